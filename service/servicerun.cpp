#include "servicebase_p.h"

#include "handlerthread.h"
#include "servicecontrollerhandler.h"
#include "servicerunstate.h"

#ifdef Q_OS_WIN
#include "serviceappeventfilter_win.h"
#endif

#include <QCoreApplication>

#include <vector>

namespace {
constexpr int argumentsTimeoutMs = 20000;
constexpr unsigned long dispatcherWaitMs = 1000;
constexpr int handlerWaitMs = 5000;
} // namespace

bool ServiceBasePrivate::runUnderServiceManager()
{
    auto *state = new ServiceRunState(acceptedControls(flags));
    runState = state;
    ServiceRunState::setCurrent(state);

    HandlerThread *thread = nullptr;
    // A dispatcher thread that is still running may still use the state; then both are
    // left for the process's end rather than freed under it.
    const auto finish = [&]() {
        const bool threadDone = !thread || thread->isFinished();
        if (thread && threadDone)
            delete thread;
        delete QCoreApplication::instance();
        runState = nullptr;
        ServiceRunState::setCurrent(nullptr);
        if (threadDone)
            delete state;
    };

    if (!advapi::advapiReady()) {
        finish();
        return false;
    }

    thread = new HandlerThread(controller.serviceName(), state);
    thread->start(QThread::InheritPriority);

    if (!state->argumentsReady.tryAcquire(1, argumentsTimeoutMs)) {
        finish();
        return false;
    }

    if (!thread->dispatcherRan) {
        bool started = false;
        if (thread->startedFromConsole)
            started = controller.start(args.mid(1));
        thread->wait();
        finish();
        return started;
    }

    int argc = 0;
    QList<QByteArray> storage;
    std::vector<char *> argv;
    if (!makeApplication(state->serviceArgs, argc, storage, argv)) {
        // Lets the service entry return instead of waiting for ever.
        state->applicationReady.release();
        finish();
        return false;
    }
    state->applicationCreated = true;

#ifdef Q_OS_WIN
    ServiceAppEventFilter::install();
#endif

    auto *handler = new ServiceControllerHandler(this, state);
    state->startAcceptingControls(handler);
    state->startProgress();
    state->applicationReady.release();

    const int result = q_ptr->runApplication();
    state->stopAcceptingControls();
    state->stopProgress();
    // A handler still running (the stop's own, finishing its report) is let finish before the
    // stopped state goes out; from now on handlers return at once.
    if (!state->waitForHandlers(handlerWaitMs))
        qWarning("ServiceBase: a control handler is still running at the end of the run.");
    state->setExitCode(result);
    state->setState(advapi::StateStopped);

    if (thread->isRunning())
        thread->wait(dispatcherWaitMs);

    delete state->takeHandler();
    finish();
    return true;
}
