#pragma once

#include <QObject>

// Turns the requests to end an ordinary run of the program (Ctrl+C, SIGINT and SIGTERM; on
// Windows the console's Ctrl+C, Ctrl+Break and close events) into the signal stopRequested on
// the thread that created the object, where the service may be stopped safely. A request that
// arrives before that thread's event loop runs is delivered once it does. The first request is
// caught; a second one that arrives before the first has been handled ends the process the
// system's way, so that a stop that hangs can still be broken off. One object per process.
class StopSignals : public QObject
{
    Q_OBJECT
public:
    explicit StopSignals(QObject *parent = nullptr);
    ~StopSignals() override;

    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    // False when the system refused to let the requests be caught; they then end the process.
    bool isWatching() const { return watching; }

signals:
    // Emitted on the thread that caught the request (never this object's own), before
    // stopRequested is delivered: receivers connect directly and must be thread-safe. It lets
    // work that holds this object's thread up be released first.
    void stopAnnounced();
    void stopRequested();

private slots:
    // Runs on this object's thread for each request caught.
    void deliver();

private:
    bool watching = false;
};
