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

// The calling end's row in one of the kernel's tables. Each read walks the kernel's whole
// connection hash (milliseconds on a large machine), the read that finds the end of the file as
// well: so the rows are searched as they come, and the search stops at the row.
bool findInProcTable(const char *path, const QHostAddress &peer, quint16 peerPort,
                     quint16 serverPort, TcpConnectionRow *found, bool *readable)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    *readable = fd >= 0;
    if (fd < 0)
        return false;
    // What a read left of a row split between two reads; each whole line is searched once.
    QByteArray pending;
    char buffer[65536];
    bool hit = false;
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        pending.append(buffer, int(got));
        const int whole = pending.lastIndexOf('\n') + 1;
        const QVector<TcpConnectionRow> rows = parseProcNetTcp(pending.left(whole));
        pending.remove(0, whole);
        if (const TcpConnectionRow *row = findCallingEnd(rows, peer, peerPort, serverPort)) {
            *found = *row;
            hit = true;
            break;
        }
    }
    ::close(fd);
    return hit;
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
        TcpConnectionRow row;
        bool readable = false;
        const bool hit = findInProcTable(path, peer, peerPort, serverPort, &row, &readable);
        readAny = readAny || readable;
        if (hit) {
            identity.known = true;
            identity.id = QString::number(row.owner);
            identity.account = userName(uid_t(row.owner));
            identity.inode = row.inode;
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
