#pragma once

#include <QString>

#ifdef Q_OS_WIN
#include <QSharedMemory>
#endif

// Detects another copy of the program, so that a second one is refused rather than running
// beside the first without its API. The claim is given up when the guard is destroyed, and the
// system gives it up when its holder ends in any other way (killed, crashed): nothing is left
// behind that refuses a later start, whichever account that start runs under.
//
// On Windows the signal is the existence of a small named shared memory segment in the global
// namespace: named objects otherwise live in their session's own, and the service (session 0)
// and a copy started in a user's console would not see each other. The creation of a named
// mapping is atomic and the mapping ends with the last process that holds it. The holder keeps
// its pid in the segment's first bytes.
//
// Elsewhere it is an exclusive flock on a file in /tmp, which every account can use: the kernel
// drops the lock with the last descriptor of its holder. The file is made readable by every
// account whatever the umask (the lock needs only a read-only descriptor), is opened without
// following links and must be a regular file with no other names. The kernel's lock table
// tells the holder's pid.
class InstanceGuard
{
public:
    enum class Outcome {
        Claimed,       // this process holds the guard
        HeldElsewhere, // another process holds it
        Unavailable,   // the guard could not be checked; errorString() says why
    };

    explicit InstanceGuard(const QString &key);
    ~InstanceGuard();

    InstanceGuard(const InstanceGuard &) = delete;
    InstanceGuard &operator=(const InstanceGuard &) = delete;

    // True if this process may run (it holds the guard now); false if another process holds it
    // or it could not be checked, which outcome() tells apart.
    bool claim();

    // What the last claim found.
    Outcome outcome() const { return lastOutcome; }
    // After HeldElsewhere: the holder's pid, 0 when it cannot be learnt.
    qint64 holderPid() const { return holder; }
    // After Unavailable: what could not be done, and why.
    QString errorString() const { return error; }

    // The cross-process keys derived from a guard's key: 40 lowercase hexadecimal digits each.
    static QString lockKeyFor(const QString &key);
    static QString segmentKeyFor(const QString &key);
    // The name the system knows the segment by, on Windows "Global\\" and the segment's key.
    static QString nativeSegmentNameFor(const QString &key);
#ifndef Q_OS_WIN
    // The file whose lock is the claim.
    static QString lockFilePathFor(const QString &key);
#endif

private:
    void release();

    const QString key;
    Outcome lastOutcome = Outcome::Unavailable;
    qint64 holder = 0;
    QString error;
#ifdef Q_OS_WIN
    QSharedMemory segment;
#else
    const QString lockFilePath;
    int fd = -1;
    // Whether this process may remove the file when it gives the claim up (its own file).
    bool removable = false;
#endif
};
