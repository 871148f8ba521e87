#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// Where the systemd back-end finds systemd: the folder the unit file goes to and the systemctl
// program that does the rest; and the account a unit runs the service as when -i names none.
struct SystemdSettings
{
    QString unitFolder = QStringLiteral("/etc/systemd/system");
    QString systemctl = QStringLiteral("systemctl");
    // The Debian package makes it. A machine without it gets a unit that runs as root.
    QString serviceAccount = QStringLiteral("meroesm");
};

// The service as a systemd unit, "<name>.service": what the service functions do for the command
// line on Windows, done on Linux with a unit file in the unit folder and systemctl. systemd has
// no pause, resume or user commands, so there are none here.
class SystemdBackend
{
public:
    explicit SystemdBackend(const QString &serviceName,
                            const SystemdSettings &settings = SystemdSettings());

    // The back-end standing in for the service functions, for the service of that name: none
    // where the service functions are there (Windows, or a test's fake manager) or where systemd
    // is not the platform.
    static std::optional<SystemdBackend> forService(const QString &serviceName);

    // systemd as the platform: by default (the default settings) exactly when the framework is
    // built with systemd's notifications, as the unit it writes expects them. Tests point it at a
    // folder and a systemctl of their own, or switch it off, while no service code runs.
    static std::optional<SystemdSettings> platform();
    static void setPlatform(const std::optional<SystemdSettings> &settings);

    QString unitName() const;
    QString unitFilePath() const;

    // The unit file for a run of the executable, under the account when one is given (else
    // systemd's default, root). Under an account the service runs in the Debian package's
    // sandbox, where of the file system it may write the writable folders alone.
    QString unitFileText(const QString &executable, const QString &account,
                         const QString &description,
                         const QStringList &writableFolders = QStringList()) const;

    // Installed when systemd has a unit of that name, wherever its file is (the Debian package
    // puts one in /lib/systemd/system), or, when systemctl cannot say, when the unit folder has
    // its file.
    bool isInstalled() const;
    // In any state of systemd's but stopped (inactive or failed).
    bool isRunning() const;

    // Writes the unit file, has systemd reload its units and, when asked, enables the unit for
    // the next boot. All or nothing: on a failure the file goes again. Values that would break
    // the file's lines (control characters, a trailing backslash) and an account the machine
    // does not have are refused before anything is written. Without an account the unit runs
    // as the service account, or, where the machine has none, as root without the sandbox
    // (a warning says so). The writable folders are made and given to the unit's account.
    bool install(const QString &executable, const QString &account, const QString &description,
                 bool enable, const QStringList &writableFolders = QStringList());
    // Disables the unit, removes its file and has systemd reload its units. Refuses a unit that
    // systemd has from anywhere but the unit folder (a package's, say): that file is not ours.
    bool uninstall();
    // Stops the unit; systemctl returns once it has stopped.
    bool stop();

    // Why the last operation failed: systemctl's message, or the unit file's error.
    QString lastError() const { return m_lastError; }

private:
    // What systemd says of the unit: its load state ("loaded", "not-found", "masked", ...) and
    // the file it has it from.
    struct UnitState
    {
        QByteArray loadState;
        QString fragmentPath;
    };
    // None when systemctl cannot say (absent, failing, no systemd running).
    std::optional<UnitState> unitState() const;

    bool systemctl(const QStringList &arguments, QByteArray *output = nullptr) const;

    QString m_serviceName;
    SystemdSettings m_settings;
    mutable QString m_lastError;
};
