// The owner of a terminal API connection on Linux: the uid column of the kernel's TCP tables.
#include "callercheck.h"
#include "tcptable.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace {

// The whole of a /proc file (its size reads as 0, so it is read to its end).
bool readProcFile(const char *path, QByteArray *text)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ::close(fd);
            return got == 0;
        }
        text->append(buffer, int(got));
    }
}

QString userName(uid_t uid)
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? std::size_t(size) : 16384);
    passwd entry{};
    passwd *found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return QString();
    return QString::fromLocal8Bit(found->pw_name);
}

CallerIdentity ownerFromProc(const QHostAddress &peer, quint16 peerPort, quint16 serverPort)
{
    CallerIdentity identity;
    bool readAny = false;
    // A client's socket may be IPv4 or a dual-stack IPv6 one connected to a mapped address.
    for (const char *path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        QByteArray text;
        if (!readProcFile(path, &text))
            continue;
        readAny = true;
        const QVector<TcpConnectionRow> rows = parseProcNetTcp(text);
        if (const TcpConnectionRow *row = findCallingEnd(rows, peer, peerPort, serverPort)) {
            identity.known = true;
            identity.id = QString::number(row->owner);
            identity.account = userName(uid_t(row->owner));
            identity.inode = row->inode;
            return identity;
        }
    }
    identity.reason = readAny ? QStringLiteral("the connection is not in /proc/net/tcp or tcp6")
                              : QStringLiteral("/proc/net/tcp cannot be read");
    return identity;
}

// What a link says, as it says it (a socket's link names no file).
QString linkText(const QString &path)
{
    char target[4096];
    const ssize_t size = ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
    return size > 0 ? QFile::decodeName(QByteArray(target, int(size))) : QString();
}

// The process holding the socket: the one with a descriptor linked to "socket:[inode]". Other
// accounts' processes can only be read with the rights to trace them, so from the service's
// own account the process of another account stays unknown.
void processFromProc(CallerIdentity *identity)
{
    if (identity->inode == 0)
        return;
    const QString wanted = QStringLiteral("socket:[%1]").arg(identity->inode);
    const QStringList pids =
        QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &pid : pids) {
        bool numeric = false;
        const qint64 value = pid.toLongLong(&numeric);
        if (!numeric)
            continue;
        const QString fdDir = QStringLiteral("/proc/") + pid + QStringLiteral("/fd");
        const QStringList fds = QDir(fdDir).entryList(QDir::Files | QDir::System);
        for (const QString &fd : fds) {
            if (linkText(fdDir + QLatin1Char('/') + fd) == wanted) {
                identity->pid = value;
                identity->program =
                    linkText(QStringLiteral("/proc/") + pid + QStringLiteral("/exe"));
                return;
            }
        }
    }
}

} // namespace

CallerLookup systemCallerLookup()
{
    return {&ownerFromProc, &processFromProc};
}
