/*
 * Answers on Windows whether the process holds administrator rights and launches a program with
 * them through the shell. Each AdminAuthorization method here lets a test override answer first
 * and otherwise asks the system: the token for group membership, the registry for the user account
 * control policy. The relaunch combines both answers before it calls the shell, and logs how the
 * launch went.
 */
#include "adminauthorization_win.h"

#ifdef Q_OS_WIN

#include "log.h"
#include "logger.h"

#include <QMetaType>
#include <QSettings>
#include <QVariant>

#include <qt_windows.h>

#include <objbase.h>
#include <shellapi.h>

namespace {

// Undoes CoInitialize on every way out, but only when this call initialised COM itself.
class ComScope
{
public:
    ComScope()
        : owned(CoInitialize(nullptr) == S_OK)
    {}
    ~ComScope()
    {
        if (owned)
            CoUninitialize();
    }

    ComScope(const ComScope &) = delete;
    ComScope &operator=(const ComScope &) = delete;

private:
    const bool owned;
};

// The type is tested apart from the value because toLongLong also gives 0 for a missing value or
// for text that is no number; without this test both would read as a policy of 0.
bool isInteger(const QVariant &value)
{
    switch (value.userType()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
        return true;
    default:
        return false;
    }
}

} // namespace

bool AdminAuthorizationWin::userAccountControlOff()
{
    const QSettings policy(
        QStringLiteral(
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System"),
        QSettings::NativeFormat);
    const QVariant enableLua = policy.value(QStringLiteral("EnableLUA"));
    // A missing value is no integer, so user account control then counts as on.
    return isInteger(enableLua) && enableLua.toLongLong() == 0;
}

bool AdminAuthorization::isAdministrator()
{
    if (const Overrides *test = overrides(); test && test->isAdministrator)
        return test->isAdministrator();
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    // Builds the SID of the built-in Administrators group from two sub-authorities; the six zeros
    // fill unused places. On failure nothing was allocated, so there is nothing to free.
    if (!AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                  DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &administrators))
        return false;

    BOOL member = FALSE;
    // A null token means the calling thread's own identity. Under user account control an
    // administrator's unelevated process carries the group for denial only, so the answer is false
    // until it is elevated. A failed check counts as no membership.
    if (!CheckTokenMembership(nullptr, administrators, &member))
        member = FALSE;
    FreeSid(administrators);
    return member != FALSE;
}

bool AdminAuthorization::canRelaunchElevated()
{
    if (const Overrides *test = overrides(); test && test->canRelaunchElevated)
        return test->canRelaunchElevated();
    return !AdminAuthorizationWin::userAccountControlOff();
}

bool AdminAuthorization::getAdminRights(const QString &program, const QStringList &arguments)
{
    if (const Overrides *test = overrides(); test && test->getAdminRights)
        return test->getAdminRights(program, arguments);
    // The shell may pass the launch to extensions that need COM, so it is set up on this thread
    // until the function returns.
    const ComScope com;

    // Without user account control "runas" gives the copy no more rights than this process has;
    // the caller reports the missing rights.
    if (!isAdministrator() && AdminAuthorizationWin::userAccountControlOff())
        return false;

    QString file = program;
    file.replace(QLatin1Char('/'), QLatin1Char('\\'));
    const QString parameters = buildCommandLine(QString(), arguments);

    LOG_ERROR(Log::kCore) << "Starting elevated process" << file << "with arguments" << parameters;

    SHELLEXECUTEINFOW info;
    ZeroMemory(&info, sizeof(info));
    info.cbSize = sizeof(info);
    info.fMask = 0; // no process handle: nothing waits for the elevated copy
    info.hwnd = nullptr;
    info.lpVerb = L"runas";
    // These pointers borrow the buffers of file and parameters, so both strings must stay alive
    // and unchanged until ShellExecuteExW returns.
    info.lpFile = reinterpret_cast<LPCWSTR>(file.utf16());
    info.lpParameters = reinterpret_cast<LPCWSTR>(parameters.utf16());
    info.lpDirectory = nullptr;
    info.nShow = SW_SHOWNORMAL;

    if (ShellExecuteExW(&info)) {
        LOG_ERROR(Log::kCore) << "Finished starting elevated process.";
        return true;
    }

    // Taken before logging, since calls made there could overwrite the thread's last error. A
    // refused elevation prompt also ends up here.
    const DWORD error = GetLastError();
    LOG_ERROR(Log::kCore) << "Error while starting elevated process" << program << ":"
                          << static_cast<quint32>(error);
    return false;
}

#endif // Q_OS_WIN
