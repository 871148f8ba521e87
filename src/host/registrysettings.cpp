// The settings as Windows keeps them: the values of the service's registry key Parameters,
// read through the advapi table (so that tests can play the registry on any system).
#include "settings.h"

#include "advapi.h"
#include "coreService.h"
#include "folderaccess.h"

#include <QRegularExpression>

#include <cstring>
#include <vector>

namespace Settings {

namespace {

// Gives SYSTEM\CurrentControlSet\Services\MeroEsm\Parameters, without the hive, because the open
// call takes the hive separately; registryLocation() puts HKLM in front for messages.
QString keyPath()
{
    return QStringLiteral("SYSTEM\\CurrentControlSet\\Services\\%1\\Parameters")
        .arg(QLatin1String(Identity::kApplicationName));
}

// The strings of a REG_MULTI_SZ value: UTF-16, each ended by a null, the list by another.
QStringList multiStrings(const std::vector<advapi::Byte> &data, advapi::Dword size)
{
    const auto *text = reinterpret_cast<const advapi::WChar *>(data.data());
    // The size is in bytes and the loop counts UTF-16 units. Twelve bytes holding "ab", null, "c",
    // null, null are 6 units: "ab" ends at index 2, "c" at index 4, and the null at index 5 adds
    // nothing.
    const int units = int(size / sizeof(advapi::WChar));
    QStringList strings;
    int start = 0;
    for (int i = 0; i < units; ++i) {
        if (text[i] != 0)
            continue;
        // Skips empty strings, among them the one the list's closing null would make.
        if (i > start)
            strings.append(
                QString::fromUtf16(reinterpret_cast<const char16_t *>(text + start), i - start));
        start = i + 1;
    }
    // A value written without its final null still counts its last string.
    if (start < units)
        strings.append(
            QString::fromUtf16(reinterpret_cast<const char16_t *>(text + start), units - start));
    return strings;
}

// A REG_SZ value's text: UTF-16 up to its first null (or its end, written without one).
QString stringValue(const std::vector<advapi::Byte> &data, advapi::Dword size)
{
    const QStringList strings = multiStrings(data, size);
    return strings.isEmpty() ? QString() : strings.first();
}

// The value types beside those advapi.h names.
constexpr advapi::Dword kRegSz = 1;

// One value of the key into parsed; false with the reason (without the key's name).
bool parseValue(const QString &name, advapi::Dword type, const std::vector<advapi::Byte> &data,
                advapi::Dword size, Values *parsed, QString *error)
{
    if (name.compare(QLatin1String(kAllowedCallers), Qt::CaseInsensitive) == 0) {
        if (type != advapi::RegMultiSz) {
            *error = QStringLiteral("%1 must be a multi-string value (REG_MULTI_SZ)").arg(name);
            return false;
        }
        for (const QString &line : multiStrings(data, size))
            parsed->allowedCallers += splitEntries(line);
        return true;
    }
    if (name.compare(QLatin1String(kLogLevel), Qt::CaseInsensitive) == 0) {
        if (type != kRegSz) {
            *error = QStringLiteral("%1 must be a string value (REG_SZ)").arg(name);
            return false;
        }
        const QString text = stringValue(data, size).trimmed();
        if (text.isEmpty())
            return true; // set empty: the default
        Logger::LogLevel level = kDefaultLogLevel;
        if (!parseLogLevel(text, &level, error))
            return false;
        parsed->logLevel = level;
        return true;
    }
    if (name.compare(QLatin1String(kLogDaysKept), Qt::CaseInsensitive) == 0) {
        // A number as reg add makes it (REG_DWORD), or as text, as the installer writes it.
        QString text;
        if (type == advapi::RegDword && size == sizeof(advapi::Dword)) {
            advapi::Dword number = 0;
            std::memcpy(&number, data.data(), sizeof number);
            text = QString::number(number);
        } else if (type == kRegSz) {
            text = stringValue(data, size).trimmed();
            if (text.isEmpty())
                return true; // set empty: the default
        } else {
            *error =
                QStringLiteral("%1 must be a number (REG_DWORD) or its text (REG_SZ)").arg(name);
            return false;
        }
        int days = kDefaultLogDaysKept;
        if (!parseLogDaysKept(text, &days, error))
            return false;
        parsed->logDaysKept = days;
        return true;
    }
    *error = QStringLiteral("unknown setting \"%1\"").arg(name);
    return false;
}

} // namespace

QString registryLocation()
{
    return QStringLiteral("HKLM\\") + keyPath();
}

bool readRegistry(Values *values, QString *error)
{
    const advapi::Table &functions = advapi::table();
    advapi::advapiReady();
    Values parsed;
    if (!functions.regOpenKeyEx || !functions.regEnumValue || !functions.regCloseKey) {
        // A system without a registry has no settings in it.
        *values = parsed;
        return true;
    }
    advapi::Key key = nullptr;
    const advapi::Status opened = functions.regOpenKeyEx(
        advapi::localMachine(), advapi::wide(keyPath()), 0, advapi::KeyQueryValue, &key);
    if (opened == advapi::ErrorFileNotFound) {
        *values = parsed;
        return true;
    }
    if (opened != 0) {
        *error = QStringLiteral("%1 cannot be opened: %2")
                     .arg(registryLocation(), advapi::errorText(advapi::Dword(opened)));
        return false;
    }
    bool ok = true;
    for (advapi::Dword index = 0; ok; ++index) {
        std::vector<advapi::WChar> name(16384);
        advapi::Dword nameSize = advapi::Dword(name.size());
        advapi::Dword type = 0;
        advapi::Dword size = 0;
        advapi::Status status = functions.regEnumValue(key, index, name.data(), &nameSize, nullptr,
                                                       &type, nullptr, &size);
        if (status == advapi::ErrorNoMoreItems)
            break;
        std::vector<advapi::Byte> data(size + 4);
        if (status == 0) {
            nameSize = advapi::Dword(name.size());
            size = advapi::Dword(data.size());
            status = functions.regEnumValue(key, index, name.data(), &nameSize, nullptr, &type,
                                            data.data(), &size);
        }
        if (status != 0) {
            *error = QStringLiteral("%1 cannot be read: %2")
                         .arg(registryLocation(), advapi::errorText(advapi::Dword(status)));
            ok = false;
            break;
        }
        const QString valueName = advapi::fromWide(name.data());
        QString reason;
        if (!parseValue(valueName, type, data, size, &parsed, &reason)) {
            *error = QStringLiteral("%1: %2").arg(registryLocation(), reason);
            ok = false;
            break;
        }
    }
    functions.regCloseKey(key);
    if (ok)
        *values = parsed;
    return ok;
}

bool resolveAccountSids(const QStringList &entries, QVector<AllowedCaller> *resolved,
                        QString *error)
{
    // Text such as S-1-5-18 matches and is taken without a lookup; "S-1" alone has no further
    // number and is looked up as an account name.
    static const QRegularExpression sidText(QStringLiteral("^S-1(-[0-9]+)+$"),
                                            QRegularExpression::CaseInsensitiveOption);
    QVector<AllowedCaller> callers;
    for (const QString &entry : entries) {
        if (sidText.match(entry).hasMatch()) {
            // Upper case gives one spelling per SID, so "s-1-5-18" becomes "S-1-5-18"; the
            // operator's own text is kept beside it.
            callers.append({entry.toUpper(), entry});
            continue;
        }
        QString reason;
        const QString sid = folderaccess::accountSid(entry, &reason);
        if (sid.isEmpty()) {
            *error = QStringLiteral("\"%1\" is not a known account: %2").arg(entry, reason);
            return false;
        }
        callers.append({sid, entry});
    }
    *resolved = callers;
    return true;
}

#ifdef Q_OS_WIN
QString location()
{
    return registryLocation();
}

bool read(Values *values, QString *error)
{
    return readRegistry(values, error);
}

bool resolveCallers(const QStringList &entries, QVector<AllowedCaller> *resolved, QString *error)
{
    return resolveAccountSids(entries, resolved, error);
}
#endif

} // namespace Settings
