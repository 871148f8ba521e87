#include "stopsignals.h"

#ifndef Q_OS_WIN

#include "log.h"
#include "logger.h"

#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A signal handler may do little more than write to a descriptor; the notifier reads the other
// end on the owner's thread. The pair lives as long as the process.
int signalPipe[2] = {-1, -1};
std::atomic<bool> watched{false};

void onStopSignal(int)
{
    const int savedErrno = errno;
    const char byte = 1;
    // Non-blocking: when the pipe is full a request is pending anyway.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
    errno = savedErrno;
}

bool makePipe()
{
    if (signalPipe[0] >= 0)
        return true;
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return false;
    for (int fd : signalPipe) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    return true;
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
    if (!makePipe()) {
        LOG_ERROR(Log::kCore) << "Cannot watch stop signals:" << ::strerror(errno);
        watched = false;
        return;
    }
    auto *notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &StopSignals::deliver);
    // SA_RESETHAND: the handler is caught once; the next one ends the process as usual.
    const int flags = SA_RESTART | SA_RESETHAND;
    watching = setHandler(SIGINT, onStopSignal, flags) && setHandler(SIGTERM, onStopSignal, flags);
}

StopSignals::~StopSignals()
{
    if (!watching)
        return;
    setHandler(SIGINT, SIG_DFL, 0);
    setHandler(SIGTERM, SIG_DFL, 0);
    // A request that was caught but not delivered is dropped with this object.
    char bytes[16];
    while (::read(signalPipe[0], bytes, sizeof bytes) > 0) {
    }
    watched = false;
}

void StopSignals::deliver()
{
    char bytes[16];
    bool caught = false;
    while (::read(signalPipe[0], bytes, sizeof bytes) > 0)
        caught = true;
    if (!caught)
        return;
    LOG_INFO(Log::kCore) << "Stop requested by signal";
    emit stopRequested();
}

#endif
