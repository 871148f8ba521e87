#include "instanceguard.h"

#include <QCoreApplication>
#include <QCryptographicHash>

#ifdef Q_OS_WIN
#include <cstring>
#else
#include <QFile>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

namespace {

QString hashedKey(const QString &key, const char *salt)
{
    // Different suffixes give the semaphore and the segment distinct names from one key. Changing
    // a suffix hides this program from running copies that use the old one.
    QByteArray data = key.toUtf8();
    data.append(salt);
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex());
}

} // namespace

QString InstanceGuard::lockKeyFor(const QString &key)
{
    return hashedKey(key, "_memLockKey");
}

QString InstanceGuard::segmentKeyFor(const QString &key)
{
    return hashedKey(key, "_sharedmemKey");
}

QString InstanceGuard::nativeSegmentNameFor(const QString &key)
{
    return QStringLiteral("Global\\") + segmentKeyFor(key);
}

InstanceGuard::~InstanceGuard()
{
    release();
}

#ifdef Q_OS_WIN

namespace {

// Room for the holder's pid; the system maps a whole page all the same.
constexpr int kSegmentSize = 8;

} // namespace

InstanceGuard::InstanceGuard(const QString &key)
    : key(key)
{
    segment.setNativeKey(nativeSegmentNameFor(key));
}

bool InstanceGuard::claim()
{
    holder = 0;
    error.clear();
    if (segment.isAttached()) {
        lastOutcome = Outcome::Claimed;
        return true;
    }
    // Reading is all a look at another holder's segment needs, and all that an account without
    // the service's rights may be granted.
    if (segment.attach(QSharedMemory::ReadOnly)) {
        qint64 pid = 0;
        std::memcpy(&pid, segment.constData(), sizeof pid);
        holder = pid > 0 ? pid : 0; // 0 also while the holder has not written it yet
        segment.detach();
        lastOutcome = Outcome::HeldElsewhere;
        return false;
    }
    if (segment.create(kSegmentSize, QSharedMemory::ReadWrite)) {
        const qint64 pid = QCoreApplication::applicationPid();
        std::memcpy(segment.data(), &pid, sizeof pid);
        lastOutcome = Outcome::Claimed;
        return true;
    }
    // A mapping there that could not be attached is still held: it ends with its last process.
    if (segment.error() == QSharedMemory::AlreadyExists) {
        lastOutcome = Outcome::HeldElsewhere;
        return false;
    }
    // Refused outright (an account without the right to name objects globally, say): nothing
    // tells whether another copy runs.
    error = QStringLiteral("the segment %1 cannot be created: %2")
                .arg(segment.nativeKey(), segment.errorString());
    lastOutcome = Outcome::Unavailable;
    return false;
}

void InstanceGuard::release()
{
    if (segment.isAttached())
        segment.detach();
}

#else

namespace {

QString systemError(int number)
{
    return QString::fromLocal8Bit(std::strerror(number));
}

// The guard's file, opened read-only, made when it is missing. Never through a link: /tmp is
// anyone's, and whoever can write there could lead a privileged run to a file of its choice.
int openLockFile(const QByteArray &path, bool *created)
{
    constexpr int kFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
    for (;;) {
        int fd = ::open(path.constData(), kFlags);
        if (fd >= 0 || errno != ENOENT) {
            *created = false;
            return fd;
        }
        // O_EXCL: a file (or link) someone put there meanwhile is opened as found, above.
        fd = ::open(path.constData(), kFlags | O_CREAT | O_EXCL, 0644);
        if (fd >= 0) {
            // Readable by every account whatever the umask (the unit's is 0027): a later run
            // under another account needs to open it for the lock.
            ::fchmod(fd, 0644);
            *created = true;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
    }
}

// The pid that holds an flock on the file, from the kernel's lock table; 0 when none is found.
// Its lines read "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF", waiters with "->" before
// the kind.
qint64 flockHolder(const struct stat &file)
{
    FILE *locks = std::fopen("/proc/locks", "re");
    if (!locks)
        return 0;
    qint64 found = 0;
    char line[512];
    while (!found && std::fgets(line, sizeof line, locks)) {
        char kind[16] = {};
        char mode[16] = {};
        char access[16] = {};
        long long pid = 0;
        unsigned int major = 0;
        unsigned int minor = 0;
        unsigned long long inode = 0;
        if (std::sscanf(line, "%*d: %15s %15s %15s %lld %x:%x:%llu", kind, mode, access, &pid,
                        &major, &minor, &inode) != 7)
            continue; // a waiter's line among them
        if (std::strcmp(kind, "FLOCK") == 0 && pid > 0 && inode == file.st_ino &&
            major == ::major(file.st_dev) && minor == ::minor(file.st_dev))
            found = pid;
    }
    std::fclose(locks);
    return found;
}

// The part of a key that may stand in a file name, so that the file says whose it is.
QString fileNamePart(const QString &key)
{
    QString part;
    for (const QChar c : key) {
        if ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
            (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
            (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('-') ||
            c == QLatin1Char('_'))
            part.append(c);
    }
    return part;
}

} // namespace

QString InstanceGuard::lockFilePathFor(const QString &key)
{
    // /tmp itself, not $TMPDIR: runs under different accounts (or from sudo) must meet.
    return QStringLiteral("/tmp/%1.%2.lock").arg(fileNamePart(key), lockKeyFor(key));
}

InstanceGuard::InstanceGuard(const QString &key)
    : key(key)
    , lockFilePath(lockFilePathFor(key))
{}

bool InstanceGuard::claim()
{
    holder = 0;
    error.clear();
    if (fd >= 0) {
        lastOutcome = Outcome::Claimed;
        return true;
    }
    lastOutcome = Outcome::Unavailable;
    const QByteArray path = QFile::encodeName(lockFilePath);
    // A holder that ends removes its file; one that was opened just before may then be locked
    // and found gone, and the claim starts over with the file now there.
    for (int attempt = 0; attempt < 10; ++attempt) {
        bool created = false;
        const int opened = openLockFile(path, &created);
        if (opened < 0) {
            error = QStringLiteral("%1 cannot be opened: %2").arg(lockFilePath, systemError(errno));
            return false;
        }
        struct stat file
        {
        };
        if (::fstat(opened, &file) != 0) {
            error = QStringLiteral("%1 cannot be read: %2").arg(lockFilePath, systemError(errno));
            ::close(opened);
            return false;
        }
        // Its last holder removed it since it was opened here: start over.
        if (S_ISREG(file.st_mode) && file.st_nlink == 0) {
            ::close(opened);
            continue;
        }
        if (!S_ISREG(file.st_mode) || file.st_nlink != 1) {
            error = QStringLiteral("%1 is not a plain file of its own (a folder, a device, or a "
                                   "file with other names): remove it")
                        .arg(lockFilePath);
            ::close(opened);
            return false;
        }
        if (::flock(opened, LOCK_EX | LOCK_NB) != 0) {
            const int reason = errno;
            if (reason == EWOULDBLOCK) {
                holder = flockHolder(file);
                lastOutcome = Outcome::HeldElsewhere;
            } else {
                error = QStringLiteral("%1 cannot be locked: %2")
                            .arg(lockFilePath, systemError(reason));
            }
            ::close(opened);
            return false;
        }
        struct stat now
        {
        };
        if (::lstat(path.constData(), &now) == 0 && now.st_dev == file.st_dev &&
            now.st_ino == file.st_ino) {
            fd = opened;
            // A file of another account stays for it to remove (/tmp is sticky; root could,
            // but does not touch what is not its own).
            removable = created || file.st_uid == ::geteuid();
            lastOutcome = Outcome::Claimed;
            return true;
        }
        ::close(opened);
    }
    error = QStringLiteral("%1 keeps being replaced").arg(lockFilePath);
    return false;
}

void InstanceGuard::release()
{
    if (fd < 0)
        return;
    // Removed while still locked, so that nobody takes the lock of a file about to go; one
    // who opened it before finds it gone once locked, and starts over.
    if (removable) {
        const QByteArray path = QFile::encodeName(lockFilePath);
        struct stat file
        {
        };
        struct stat now
        {
        };
        if (::fstat(fd, &file) == 0 && ::lstat(path.constData(), &now) == 0 &&
            now.st_dev == file.st_dev && now.st_ino == file.st_ino)
            ::unlink(path.constData());
    }
    ::close(fd);
    fd = -1;
    removable = false;
}

#endif
