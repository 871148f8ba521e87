#pragma once

#include "callercheck.h"
#include "logger.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <optional>

// The service's settings, where each platform's operators keep them: on Windows the values of
// the service's registry key Parameters, on Linux /etc/meroesm/meroesm.conf (MEROESM_CONF names
// another file). A setting that cannot be read is an error, never a default: an operator who
// meant to restrict the service must not get an open one by a typo.
namespace Settings {

// The settings' names, in the file and in the registry.
inline constexpr const char kAllowedCallers[] = "AllowedCallers";
inline constexpr const char kLogLevel[] = "LogLevel";
inline constexpr const char kLogDaysKept[] = "LogDaysKept";

// What the log files keep when nothing is set: from Info up, and the most recent dated file
// beside the current one.
inline constexpr Logger::LogLevel kDefaultLogLevel = Logger::Info;
inline constexpr int kDefaultLogDaysKept = 1;
// Ten years of days: more is a typo, not a wish.
inline constexpr int kMaxLogDaysKept = 3650;

struct Values
{
    // The accounts whose programs may use the terminal API, as the operator wrote them. Empty:
    // every local account.
    QStringList allowedCallers;
    // The level the log files keep records from; none: kDefaultLogLevel.
    std::optional<Logger::LogLevel> logLevel;
    // How many dated files each log keeps beside the current one; none: kDefaultLogDaysKept.
    std::optional<int> logDaysKept;
};

// Where the settings are read from, for the log.
QString location();

// Reads the settings. Missing settings (no file, no key) are the defaults; false with the
// reason in error when anything there cannot be read.
bool read(Values *values, QString *error);

// The file's text: "Name = value" lines, '#' comment lines and blank lines.
bool parseFile(const QByteArray &text, Values *values, QString *error);

// A list of entries separated by commas or semicolons, trimmed, without empty ones.
QStringList splitEntries(const QString &text);

// A level's name, any case: Trace, Debug, Info, Warning or Error. (Fatal alone would leave the
// files all but empty.) False with the reason otherwise.
bool parseLogLevel(const QString &text, Logger::LogLevel *level, QString *error);
// A whole number of days from 1 to kMaxLogDaysKept, in decimal digits. (0 cannot be had: the
// files' pruning keeps everything below a limit of two.) False with the reason otherwise.
bool parseLogDaysKept(const QString &text, int *days, QString *error);

// Each entry as the account it names: a user name or uid on Linux, an account name or SID on
// Windows. False naming the first entry that names no account.
bool resolveCallers(const QStringList &entries, QVector<AllowedCaller> *resolved, QString *error);

// The Windows forms, built on every system for the tests: the registry key's values through
// the advapi table, and accounts as SIDs (names through LookupAccountNameW, SID texts as they
// are).
QString registryLocation();
bool readRegistry(Values *values, QString *error);
bool resolveAccountSids(const QStringList &entries, QVector<AllowedCaller> *resolved,
                        QString *error);

} // namespace Settings
