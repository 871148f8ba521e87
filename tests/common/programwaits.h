#pragma once

// What the tests that run the program and the stand-in driver as processes share: waits that
// serve this thread's events, the fixed ports' probe, deadlines, files read whole, and the
// stand-in started on its fixed port.
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QStringList>
#include <QTcpServer>
#include <QTest>

#include <chrono>
#include <functional>

namespace programwaits {

// Polls a condition, serving this thread's events in between, until it holds or time is up.
inline bool waitUntil(const std::function<bool()> &condition, int timeoutMs = 20000)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(20);
    }
    return true;
}

// Probed by listening, which, unlike connecting, disturbs nobody who holds the port.
inline bool portFree(quint16 port)
{
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, port);
}

inline std::chrono::system_clock::time_point in(std::chrono::milliseconds time)
{
    return std::chrono::system_clock::now() + time;
}

inline QString readText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

// Whether the stand-in started in the folder has printed the text.
inline bool standInSaid(const QString &folder, const QString &text)
{
    return readText(QDir(folder).filePath(QStringLiteral("driver.out"))).contains(text);
}

// The stand-in driver (program) on the fixed port, its output in the folder and its commands
// read from the caller; whether it listens.
inline bool startStandIn(QProcess &driver, const QString &program, const QString &folder)
{
    const QDir dir(folder);
    driver.setStandardOutputFile(dir.filePath(QStringLiteral("driver.out")));
    driver.setStandardErrorFile(dir.filePath(QStringLiteral("driver.err")));
    driver.start(program, QStringList());
    if (!driver.waitForStarted(10000))
        return false;
    const QString listening = QStringLiteral("listening on 127.0.0.1:5919");
    // It ends at once when it cannot listen.
    waitUntil(
        [&] { return standInSaid(folder, listening) || driver.state() == QProcess::NotRunning; });
    return driver.state() == QProcess::Running && standInSaid(folder, listening);
}

} // namespace programwaits
