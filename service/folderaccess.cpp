/*
 * Limits a folder to a fixed set of accounts by building an access list as text, converting it to
 * a binary descriptor and setting it on the folder. restrict drives the sequence: it creates the
 * folder, turns the account into a SID with accountSid, gets the text from descriptorFor and
 * applies it. Failures return false or an empty string with the reason in error, which must not be
 * null.
 */
#include "folderaccess.h"

#include "advapi.h"

#include <QDir>

#include <vector>

namespace folderaccess {

namespace {

// Looks only at the part after the last backslash, so LocalSystem and .\LocalSystem both match, in
// upper or lower case. Such an account needs no lookup, as the descriptor names the system account
// already.
bool isLocalSystem(const QString &account)
{
    const QString name = account.section(QLatin1Char('\\'), -1);
    return account.isEmpty() ||
           name.compare(QLatin1String("LocalSystem"), Qt::CaseInsensitive) == 0;
}

} // namespace

QString accountSid(const QString &account, QString *error)
{
    const advapi::Table &functions = advapi::table();
    if (!functions.lookupAccountName || !functions.convertSidToStringSid || !functions.localFree) {
        *error = QStringLiteral("the security functions are not available");
        return QString();
    }
    // ".\name" is how the service manager takes a local account; the account database wants
    // the bare name for it.
    QString name = account;
    if (name.startsWith(QLatin1String(".\\")))
        name = name.mid(2);
    advapi::Dword sidSize = 0;
    advapi::Dword domainSize = 0;
    advapi::Dword use = 0;
    // The first call has no buffers and is expected to fail; it is made for the sizes it writes
    // back. A SID size still at zero means the lookup itself failed.
    functions.lookupAccountName(nullptr, advapi::wide(name), nullptr, &sidSize, nullptr,
                                &domainSize, &use);
    if (sidSize == 0) {
        *error = QStringLiteral("the account %1 is unknown: %2")
                     .arg(account, advapi::errorText(advapi::lastError()));
        return QString();
    }
    // In pointer-sized units, so that the SID is properly aligned.
    std::vector<void *> sid(sidSize / sizeof(void *) + 1);
    std::vector<advapi::WChar> domain(domainSize + 1);
    if (!functions.lookupAccountName(nullptr, advapi::wide(name), sid.data(), &sidSize,
                                     domain.data(), &domainSize, &use)) {
        *error = QStringLiteral("the account %1 is unknown: %2")
                     .arg(account, advapi::errorText(advapi::lastError()));
        return QString();
    }
    advapi::WChar *text = nullptr;
    if (!functions.convertSidToStringSid(sid.data(), &text)) {
        *error = advapi::errorText(advapi::lastError());
        return QString();
    }
    // The system allocated the text, so it is copied before localFree releases it.
    const QString result = advapi::fromWide(text);
    functions.localFree(text);
    return result;
}

QString descriptorFor(const QString &sid)
{
    // P: not inherited from the parent; OICI: inherited by files and folders inside; FA: full
    // access; SY, BA: the local system account and the Administrators group.
    QString descriptor = QStringLiteral("D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)");
    // With the SID S-1-5-20 the list ends in (A;OICI;FA;;;S-1-5-20); without one it holds just the
    // two fixed entries.
    if (!sid.isEmpty())
        descriptor += QStringLiteral("(A;OICI;FA;;;%1)").arg(sid);
    return descriptor;
}

bool restrict(const QString &folder, const QString &account, QString *error)
{
    const advapi::Table &functions = advapi::table();
    if (!functions.setFileSecurity || !functions.convertStringSecurityDescriptor ||
        !functions.lookupAccountName || !functions.convertSidToStringSid || !functions.localFree) {
        *error = QStringLiteral("the security functions are not available");
        return false;
    }
    // mkpath also succeeds for an existing folder. If a later step fails, the folder stays,
    // without the new access list.
    if (!QDir().mkpath(folder)) {
        *error = QStringLiteral("the folder cannot be created");
        return false;
    }
    QString sid;
    if (!isLocalSystem(account)) {
        sid = accountSid(account, error);
        if (sid.isEmpty())
            return false;
    }
    void *descriptor = nullptr;
    if (!functions.convertStringSecurityDescriptor(advapi::wide(descriptorFor(sid)),
                                                   advapi::SddlRevision1, &descriptor, nullptr)) {
        *error = advapi::errorText(advapi::lastError());
        return false;
    }
    const QString path = QDir::toNativeSeparators(QDir(folder).absolutePath());
    const bool set = functions.setFileSecurity(
        advapi::wide(path),
        advapi::DaclSecurityInformation | advapi::ProtectedDaclSecurityInformation, descriptor);
    if (!set)
        *error = advapi::errorText(advapi::lastError());
    // Freed on both outcomes, and after the error was read, because localFree could replace the
    // last error.
    functions.localFree(descriptor);
    return set;
}

} // namespace folderaccess
