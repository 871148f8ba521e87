#pragma once

#include "callercheck.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

// The service's settings, where each platform's operators keep them: on Windows the values of
// the service's registry key Parameters, on Linux /etc/meroesm/meroesm.conf (MEROESM_CONF names
// another file). A setting that cannot be read is an error, never a default: an operator who
// meant to restrict the service must not get an open one by a typo.
namespace Settings {

// The name of the one setting so far, in the file and in the registry.
inline constexpr const char kAllowedCallers[] = "AllowedCallers";

struct Values
{
    // The accounts whose programs may use the terminal API, as the operator wrote them. Empty:
    // every local account.
    QStringList allowedCallers;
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
