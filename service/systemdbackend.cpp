#include "systemdbackend.h"

#include "advapi.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <utility>
#include <vector>

#ifndef Q_OS_WIN
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace {

// systemctl stop returns once the unit has stopped, which systemd bounds (90 s by default); a
// systemctl that does not return well after that is given up on.
constexpr int kSystemctlTimeoutMs = 120000;

std::optional<SystemdSettings> &platformSettings()
{
#ifdef MERO_HAVE_SYSTEMD
    static std::optional<SystemdSettings> settings{SystemdSettings()};
#else
    static std::optional<SystemdSettings> settings;
#endif
    return settings;
}

// systemd reads "%" in most settings as the start of a specifier.
QString withoutSpecifiers(const QString &value)
{
    QString escaped = value;
    escaped.replace(QLatin1Char('%'), QStringLiteral("%%"));
    return escaped;
}

// The executable as the first word of ExecStart: quoted when it has blanks, quotes or
// backslashes, which would split or change it otherwise.
QString commandWord(const QString &path)
{
    QString word = withoutSpecifiers(path);
    const bool plain = std::none_of(word.cbegin(), word.cend(), [](QChar c) {
        return c.isSpace() || c == QLatin1Char('"') || c == QLatin1Char('\'') ||
               c == QLatin1Char('\\');
    });
    if (plain)
        return word;
    word.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    word.replace(QLatin1Char('"'), QStringLiteral("\\\""));
    return QLatin1Char('"') + word + QLatin1Char('"');
}

// One line per setting: line breaks in a value would start settings of their own.
QString oneLine(const QString &value)
{
    return value.simplified();
}

bool isControl(QChar c)
{
    return c.unicode() < 0x20 || c.unicode() == 0x7f;
}

// A value as an operator can read it in a message: control characters as \xHH.
QString visible(const QString &value)
{
    QString shown;
    for (const QChar c : value) {
        if (isControl(c))
            shown += QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0'));
        else
            shown += c;
    }
    return shown;
}

// Why a value cannot go into the unit file, or nothing. systemd ends a line at any line break
// and joins a line ending in a backslash with the next, so either would let the rest of the
// value become settings of its own; the other control characters have no place in a path, an
// account or a description.
QString unfitForUnitFile(const QString &what, const QString &value)
{
    if (std::any_of(value.cbegin(), value.cend(), isControl))
        return QStringLiteral("refused: the %1 \"%2\" holds a control character, which a unit file "
                              "cannot carry")
            .arg(what, visible(value));
    // systemd looks for the backslash past any blanks that end the line.
    int end = value.size();
    while (end > 0 && value.at(end - 1) == QLatin1Char(' '))
        --end;
    if (end > 0 && value.at(end - 1) == QLatin1Char('\\'))
        return QStringLiteral("refused: the %1 \"%2\" ends in a backslash, which would join the "
                              "unit file's next line to it")
            .arg(what, value);
    return QString();
}

// systemd would only find out at the unit's start that User= names no account.
bool accountExists(const QString &account)
{
#ifdef Q_OS_WIN
    Q_UNUSED(account)
    return true;
#else
    return ::getpwnam(account.toLocal8Bit().constData()) != nullptr;
#endif
}

// The sandbox of the Debian package's unit (packaging/MeroEsm.service.in, whose comments say what
// it leaves the service), but for the lines that depend on the account and on where the program
// is.
const char *const kSandbox[] = {
    "NoNewPrivileges=yes",
    "CapabilityBoundingSet=",
    "AmbientCapabilities=",
    "ProtectSystem=strict",
    "PrivateTmp=yes",
    "PrivateDevices=yes",
    "PrivateMounts=yes",
    "ProtectKernelTunables=yes",
    "ProtectKernelModules=yes",
    "ProtectKernelLogs=yes",
    "ProtectControlGroups=yes",
    "ProtectClock=yes",
    "ProtectHostname=yes",
    "ProtectProc=invisible",
    "IPAddressAllow=localhost",
    "IPAddressDeny=any",
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6",
    "RestrictNamespaces=yes",
    "RestrictRealtime=yes",
    "RestrictSUIDSGID=yes",
    "LockPersonality=yes",
    "MemoryDenyWriteExecute=yes",
    "SystemCallArchitectures=native",
    "SystemCallFilter=@system-service",
    "SystemCallFilter=~@privileged @resources",
    "SystemCallErrorNumber=EPERM",
};

bool isWithin(const QString &path, const QString &folder)
{
    const QString clean = QDir::cleanPath(path);
    return clean == folder || clean.startsWith(folder + QLatin1Char('/'));
}

// ProtectHome=yes hides the homes altogether, and with them a program or its logs kept there;
// in that case the homes are only kept from being written.
QString homeProtection(const QString &executable, const QStringList &writableFolders)
{
    for (const QString &path : QStringList{executable} + writableFolders) {
        for (const char *home : {"/home", "/root", "/run/user"}) {
            if (isWithin(path, QLatin1String(home)))
                return QStringLiteral("read-only");
        }
    }
    return QStringLiteral("yes");
}

// Makes the folder if it is missing and gives it, and the files an earlier run under another
// account left in it (a console run as root, say), to the account and its group, for them alone
// (0750). Links in the folder are not followed. Why it failed, or nothing.
QString giveFolderTo(const QString &folder, const QString &account)
{
#ifdef Q_OS_WIN
    Q_UNUSED(folder)
    Q_UNUSED(account)
    return QString();
#else
    const passwd *entry = ::getpwnam(account.toLocal8Bit().constData());
    if (!entry)
        return QStringLiteral("this machine has no account named \"%1\"").arg(account);
    const uid_t uid = entry->pw_uid;
    const gid_t gid = entry->pw_gid;
    if (!QDir().mkpath(folder))
        return QStringLiteral("it cannot be created");
    const QByteArray path = QFile::encodeName(folder);
    if (::chown(path.constData(), uid, gid) != 0 || ::chmod(path.constData(), 0750) != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    const QDir dir(folder);
    for (const QString &name :
         dir.entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks)) {
        if (::lchown(QFile::encodeName(dir.filePath(name)).constData(), uid, gid) != 0)
            return name + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
    }
    return QString();
#endif
}

} // namespace

SystemdBackend::SystemdBackend(const QString &serviceName, const SystemdSettings &settings)
    : m_serviceName(serviceName)
    , m_settings(settings)
{}

std::optional<SystemdBackend> SystemdBackend::forService(const QString &serviceName)
{
    if (advapi::advapiReady())
        return std::nullopt;
    const std::optional<SystemdSettings> settings = platform();
    if (!settings)
        return std::nullopt;
    return SystemdBackend(serviceName, *settings);
}

std::optional<SystemdSettings> SystemdBackend::platform()
{
    return platformSettings();
}

void SystemdBackend::setPlatform(const std::optional<SystemdSettings> &settings)
{
    platformSettings() = settings;
}

QString SystemdBackend::unitName() const
{
    return m_serviceName + QStringLiteral(".service");
}

QString SystemdBackend::unitFilePath() const
{
    return QDir(m_settings.unitFolder).filePath(unitName());
}

QString SystemdBackend::unitFileText(const QString &executable, const QString &account,
                                     const QString &description,
                                     const QStringList &writableFolders) const
{
    const QString shown = description.isEmpty() ? m_serviceName : description;
    QString text;
    text += QStringLiteral("[Unit]\n");
    text += QStringLiteral("Description=") + oneLine(withoutSpecifiers(shown)) + QLatin1Char('\n');
    text += QStringLiteral("After=network.target\n");
    text += QStringLiteral("\n[Service]\n");
    // The service tells systemd once it serves (READY=1), not when the process has started.
    text += QStringLiteral("Type=notify\n");
    text += QStringLiteral("ExecStart=") + commandWord(executable) + QLatin1Char('\n');
    if (!account.isEmpty())
        text += QStringLiteral("User=") + oneLine(withoutSpecifiers(account)) + QLatin1Char('\n');
    text += QStringLiteral("Restart=on-failure\n");
    // The sandbox is made for an account that owns the logs folder and nothing else; a unit
    // without an account stays as it was before there was one.
    if (!account.isEmpty()) {
        text += QStringLiteral("UMask=0027\n");
        // At the stop systemd removes every SysV IPC object of the account: only the service
        // account is sure to have none but the service's own (another may be a desktop's).
        if (account == m_settings.serviceAccount)
            text += QStringLiteral("RemoveIPC=yes\n");
        // "-": a folder removed later costs the logs, not the start.
        for (const QString &folder : writableFolders)
            text += QStringLiteral("ReadWritePaths=") + commandWord(QLatin1Char('-') + folder) +
                    QLatin1Char('\n');
        text += QStringLiteral("ProtectHome=") + homeProtection(executable, writableFolders) +
                QLatin1Char('\n');
        for (const char *line : kSandbox)
            text += QLatin1String(line) + QLatin1Char('\n');
    }
    text += QStringLiteral("\n[Install]\n");
    text += QStringLiteral("WantedBy=multi-user.target\n");
    return text;
}

bool SystemdBackend::isInstalled() const
{
    const std::optional<UnitState> state = unitState();
    return (state && state->loadState != "not-found") || QFile::exists(unitFilePath());
}

bool SystemdBackend::isRunning() const
{
    // is-active ends with a failure for every state but "active"; the state itself is printed.
    QByteArray output;
    systemctl({QStringLiteral("is-active"), unitName()}, &output);
    const QByteArray state = output.trimmed();
    return state == "active" || state == "activating" || state == "deactivating" ||
           state == "reloading";
}

bool SystemdBackend::install(const QString &executable, const QString &account,
                             const QString &description, bool enable,
                             const QStringList &writableFolders)
{
    std::vector<std::pair<QString, QString>> values = {
        {QStringLiteral("executable's path"), executable},
        {QStringLiteral("account"), account},
        {QStringLiteral("description"), description}};
    for (const QString &folder : writableFolders)
        values.emplace_back(QStringLiteral("folder"), folder);
    for (const auto &[what, value] : values) {
        m_lastError = unfitForUnitFile(what, value);
        if (!m_lastError.isEmpty())
            return false;
    }
    if (!account.isEmpty() && !accountExists(account)) {
        m_lastError =
            QStringLiteral("refused: this machine has no account named \"%1\"").arg(account);
        return false;
    }
    QString runAs = account;
    if (runAs.isEmpty() && accountExists(m_settings.serviceAccount))
        runAs = m_settings.serviceAccount;
    const QStringList folders = runAs.isEmpty() ? QStringList() : writableFolders;
    // The unit is installed all the same: the service runs, its logs may go missing.
    for (const QString &folder : folders) {
        const QString why = giveFolderTo(folder, runAs);
        if (!why.isEmpty())
            qWarning("The folder %s is not the account %s's, and the service may not write there: "
                     "%s",
                     qPrintable(folder), qPrintable(runAs), qPrintable(why));
    }

    QFile file(unitFilePath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        m_lastError = file.errorString();
        return false;
    }
    const QByteArray text = unitFileText(executable, runAs, description, folders).toUtf8();
    const bool written = file.write(text) == text.size() && file.flush();
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    if (!written)
        m_lastError = file.errorString();
    file.close();

    if (written && systemctl({QStringLiteral("daemon-reload")}) &&
        (!enable || systemctl({QStringLiteral("enable"), unitName()}))) {
        if (runAs.isEmpty())
            qWarning("The unit runs %s as root, without a sandbox: this machine has no account "
                     "\"%s\". The Debian package makes it; by hand, adduser --system --group %s, "
                     "then -u and -i again",
                     qPrintable(m_serviceName), qPrintable(m_settings.serviceAccount),
                     qPrintable(m_settings.serviceAccount));
        return true;
    }

    const QString error = m_lastError;
    QFile::remove(unitFilePath());
    systemctl({QStringLiteral("daemon-reload")});
    m_lastError = error;
    return false;
}

bool SystemdBackend::uninstall()
{
    // A unit systemd has from another file is not ours to remove: removing the unit folder's file
    // would leave it in place, and a package's file is the package's to remove. A mask is the
    // operator's.
    const std::optional<UnitState> state = unitState();
    if (state && state->loadState == "masked") {
        m_lastError =
            QStringLiteral("refused: %1 is masked; systemctl unmask %1 lifts that").arg(unitName());
        return false;
    }
    if (state && state->loadState != "not-found" &&
        QDir::cleanPath(state->fragmentPath) != QFileInfo(unitFilePath()).absoluteFilePath()) {
        m_lastError =
            QStringLiteral("refused: systemd has %1 from %2, not from a unit file written into %3 "
                           "by -i; remove the package that installed it, or use systemctl "
                           "disable %1 instead")
                .arg(unitName(),
                     state->fragmentPath.isEmpty() ? QStringLiteral("no unit file")
                                                   : state->fragmentPath,
                     m_settings.unitFolder);
        return false;
    }
    if (!systemctl({QStringLiteral("disable"), unitName()}))
        return false;
    QFile file(unitFilePath());
    if (!file.remove()) {
        m_lastError = file.errorString();
        return false;
    }
    return systemctl({QStringLiteral("daemon-reload")});
}

bool SystemdBackend::stop()
{
    return systemctl({QStringLiteral("stop"), unitName()});
}

std::optional<SystemdBackend::UnitState> SystemdBackend::unitState() const
{
    QByteArray output;
    if (!systemctl({QStringLiteral("show"), QStringLiteral("-p"),
                    QStringLiteral("LoadState,FragmentPath"), unitName()},
                   &output))
        return std::nullopt;
    UnitState state;
    for (const QByteArray &line : output.split('\n')) {
        const int equals = line.indexOf('=');
        const QByteArray key = line.left(equals);
        const QByteArray value = line.mid(equals + 1);
        if (key == "LoadState")
            state.loadState = value.trimmed();
        else if (key == "FragmentPath")
            state.fragmentPath = QFile::decodeName(value);
    }
    if (state.loadState.isEmpty())
        return std::nullopt;
    return state;
}

bool SystemdBackend::systemctl(const QStringList &arguments, QByteArray *output) const
{
    QProcess process;
    process.start(m_settings.systemctl, arguments);
    if (!process.waitForFinished(kSystemctlTimeoutMs)) {
        m_lastError = m_settings.systemctl + QStringLiteral(": ") + process.errorString();
        process.kill();
        process.waitForFinished(1000);
        return false;
    }
    if (output)
        *output = process.readAllStandardOutput();
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return true;
    m_lastError = QString::fromLocal8Bit(process.readAllStandardError()).trimmed();
    if (m_lastError.isEmpty())
        m_lastError = QStringLiteral("%1 %2 failed")
                          .arg(m_settings.systemctl, arguments.join(QLatin1Char(' ')));
    return false;
}
