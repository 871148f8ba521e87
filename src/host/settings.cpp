#include "settings.h"

#include <QRegularExpression>

#ifndef Q_OS_WIN
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pwd.h>
#include <unistd.h>
#include <vector>
#endif

namespace Settings {

QStringList splitEntries(const QString &text)
{
    QStringList entries;
    for (const QString &part : text.split(QRegularExpression(QStringLiteral("[,;]")))) {
        const QString entry = part.trimmed();
        if (!entry.isEmpty())
            entries.append(entry);
    }
    return entries;
}

bool parseLogLevel(const QString &text, Logger::LogLevel *level, QString *error)
{
    static const Logger::LogLevel accepted[] = {Logger::Trace, Logger::Debug, Logger::Info,
                                                Logger::Warning, Logger::Error};
    const QString name = text.trimmed();
    for (const Logger::LogLevel candidate : accepted) {
        if (name.compare(Logger::levelToString(candidate), Qt::CaseInsensitive) == 0) {
            *level = candidate;
            return true;
        }
    }
    *error = QStringLiteral("%1 \"%2\" is not a level: Trace, Debug, Info, Warning or Error")
                 .arg(QLatin1String(kLogLevel), name);
    return false;
}

bool parseLogDaysKept(const QString &text, int *days, QString *error)
{
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,9}$"));
    const QString number = text.trimmed();
    const int value = digits.match(number).hasMatch() ? number.toInt() : 0;
    if (value < 1 || value > kMaxLogDaysKept) {
        *error = QStringLiteral("%1 \"%2\" is not a number of days from 1 to %3")
                     .arg(QLatin1String(kLogDaysKept), number)
                     .arg(kMaxLogDaysKept);
        return false;
    }
    *days = value;
    return true;
}

bool parseFile(const QByteArray &text, Values *values, QString *error)
{
    Values parsed;
    QStringList seen;
    const QList<QByteArray> lines = text.split('\n');
    for (int index = 0; index < lines.size(); ++index) {
        const QString line = QString::fromUtf8(lines[index]).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const int equals = line.indexOf(QLatin1Char('='));
        const QString where = QStringLiteral("line %1").arg(index + 1);
        if (equals < 0) {
            *error = QStringLiteral("%1 is not \"Name = value\": %2").arg(where, line);
            return false;
        }
        const QString name = line.left(equals).trimmed();
        const QString value = line.mid(equals + 1).trimmed();
        if (name != QLatin1String(kAllowedCallers) && name != QLatin1String(kLogLevel) &&
            name != QLatin1String(kLogDaysKept)) {
            *error = QStringLiteral("%1: unknown setting \"%2\"").arg(where, name);
            return false;
        }
        if (seen.contains(name)) {
            *error = QStringLiteral("%1: %2 is set twice").arg(where, name);
            return false;
        }
        seen.append(name);
        QString reason;
        if (name == QLatin1String(kAllowedCallers)) {
            parsed.allowedCallers = splitEntries(value);
        } else if (value.isEmpty()) {
            // Set empty, as AllowedCallers may be: the default.
        } else if (name == QLatin1String(kLogLevel)) {
            Logger::LogLevel level = kDefaultLogLevel;
            if (!parseLogLevel(value, &level, &reason)) {
                *error = QStringLiteral("%1: %2").arg(where, reason);
                return false;
            }
            parsed.logLevel = level;
        } else {
            int days = kDefaultLogDaysKept;
            if (!parseLogDaysKept(value, &days, &reason)) {
                *error = QStringLiteral("%1: %2").arg(where, reason);
                return false;
            }
            parsed.logDaysKept = days;
        }
    }
    *values = parsed;
    return true;
}

#ifndef Q_OS_WIN

namespace {

constexpr char kDefaultFile[] = "/etc/meroesm/meroesm.conf";

QString settingsFile()
{
    // A variable that is set but empty counts as unset.
    const QByteArray chosen = qgetenv("MEROESM_CONF");
    return chosen.isEmpty() ? QString::fromLatin1(kDefaultFile) : QFile::decodeName(chosen);
}

// The user id of a name from the account database; false when there is none.
bool userId(const QString &name, uid_t *uid)
{
    // sysconf() gives -1 when the system states no size; 16384 bytes serve then.
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? std::size_t(size) : 16384);
    passwd entry{};
    passwd *found = nullptr;
    const QByteArray encoded = name.toLocal8Bit();
    // An unknown name is no error to getpwnam_r: it returns 0 and leaves found null, so both are
    // tested. The strings in entry point into buffer, but only the numeric id leaves this
    // function.
    if (::getpwnam_r(encoded.constData(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        !found)
        return false;
    *uid = found->pw_uid;
    return true;
}

} // namespace

QString location()
{
    return settingsFile();
}

bool read(Values *values, QString *error)
{
    const QString path = settingsFile();
    QFile file(path);
    if (!QFileInfo::exists(path)) {
        *values = Values();
        return true;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("%1 cannot be read: %2").arg(path, file.errorString());
        return false;
    }
    QString reason;
    // parseFile() knows only line numbers, so the path is put in front of its reason here.
    if (!parseFile(file.readAll(), values, &reason)) {
        *error = path + QStringLiteral(", ") + reason;
        return false;
    }
    return true;
}

bool resolveCallers(const QStringList &entries, QVector<AllowedCaller> *resolved, QString *error)
{
    static const QRegularExpression number(QStringLiteral("^[0-9]+$"));
    QVector<AllowedCaller> callers;
    for (const QString &entry : entries) {
        // An entry of digits only is taken as a user id and is not looked up as a name.
        if (number.match(entry).hasMatch()) {
            bool ok = false;
            const qulonglong uid = entry.toULongLong(&ok);
            // (uid_t)-1 is "no user" to the system calls.
            if (!ok || uid >= 0xFFFFFFFFull) {
                *error = QStringLiteral("\"%1\" is not a user id").arg(entry);
                return false;
            }
            // Writing the number anew drops leading zeros, so "0042" and "42" both give "42".
            callers.append({QString::number(uid), entry});
            continue;
        }
        uid_t uid = 0;
        if (!userId(entry, &uid)) {
            *error = QStringLiteral("\"%1\" is not a known account").arg(entry);
            return false;
        }
        callers.append({QString::number(uid), entry});
    }
    *resolved = callers;
    return true;
}

#endif

} // namespace Settings
