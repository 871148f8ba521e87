#include "stopsignals.h"

#ifndef Q_OS_WIN

#include "log.h"
#include "logger.h"

#include <QMetaObject>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A signal handler may do little more than write to a descriptor. A thread of its own reads the
// other end, so that a request is seen at once even while the owner's thread is busy. The pair
// lives as long as the process.
int signalPipe[2] = {-1, -1};
std::atomic<bool> watched{false};
// Ends the reading thread: the watcher writes to [1] when it goes.
int quitPipe[2] = {-1, -1};
std::thread reader;

void onStopSignal(int)
{
    const int savedErrno = errno;
    const char byte = 1;
    // Non-blocking: when the pipe is full a request is pending anyway.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
    errno = savedErrno;
}

bool makePipe(int (&pair)[2])
{
    if (pair[0] >= 0)
        return true;
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return false;
    for (int fd : pair) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    return true;
}

// Reads everything waiting on fd; true when there was anything.
bool drain(int fd)
{
    char bytes[16];
    bool any = false;
    while (::read(fd, bytes, sizeof bytes) > 0)
        any = true;
    return any;
}

void readRequests(StopSignals *watcher)
{
    pollfd fds[2] = {{signalPipe[0], POLLIN, 0}, {quitPipe[0], POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        if (fds[0].revents != 0 && drain(signalPipe[0])) {
            emit watcher->stopAnnounced();
            QMetaObject::invokeMethod(watcher, "deliver", Qt::QueuedConnection);
        }
    }
}

bool setHandler(int signalNumber, void (*handler)(int), int flags)
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = flags;
    return ::sigaction(signalNumber, &action, nullptr) == 0;
}

} // namespace

StopSignals::StopSignals(QObject *parent)
    : QObject(parent)
{
    if (watched.exchange(true)) {
        LOG_WARNING(Log::kCore) << "Stop signals are watched already";
        return;
    }
    if (!makePipe(signalPipe) || !makePipe(quitPipe)) {
        LOG_ERROR(Log::kCore) << "Cannot watch stop signals:" << ::strerror(errno);
        watched = false;
        return;
    }
    drain(quitPipe[0]);
    reader = std::thread(readRequests, this);
    // SA_RESETHAND: the handler is caught once; the next one ends the process as usual.
    const int flags = SA_RESTART | SA_RESETHAND;
    watching = setHandler(SIGINT, onStopSignal, flags) && setHandler(SIGTERM, onStopSignal, flags);
}

StopSignals::~StopSignals()
{
    if (reader.joinable()) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t written = ::write(quitPipe[1], &byte, 1);
        reader.join();
    }
    if (!watching)
        return;
    setHandler(SIGINT, SIG_DFL, 0);
    setHandler(SIGTERM, SIG_DFL, 0);
    // A request that was caught but not delivered is dropped with this object.
    drain(signalPipe[0]);
    watched = false;
}

void StopSignals::deliver()
{
    LOG_INFO(Log::kCore) << "Stop requested by signal";
    emit stopRequested();
}

#endif
