/*
 * Test double for the service: it runs the base class's machinery with a real QCoreApplication and
 * notes every operation in calls. Each override records itself first and then runs its hook, if it
 * has one, so a hook already finds its own call in the list. Tests set the hooks before starting
 * the service and read the public fields afterwards.
 */
#pragma once

#include "applicationservice.h"

#include <QCoreApplication>
#include <QStringList>
#include <QThread>

#include <functional>
#include <string>
#include <vector>

// An argument vector built from text, alive as long as this object.
class ArgumentVector
{
public:
    explicit ArgumentVector(const QStringList &arguments)
    {
        for (const QString &argument : arguments)
            m_storage.push_back(argument.toLocal8Bit());
        // A second pass, since the pointers must refer to byte arrays in a vector that no longer
        // grows.
        for (QByteArray &argument : m_storage)
            m_argv.push_back(argument.data());
        // The closing null pointer that main() also gets; argc() doesn't count it.
        m_argv.push_back(nullptr);
    }
    int argc() const { return int(m_storage.size()); }
    char **argv() { return m_argv.data(); }

private:
    std::vector<QByteArray> m_storage;
    std::vector<char *> m_argv;
};

// A service that records which of its operations ran, in order, and in which thread.
class TestService : public ApplicationService<QCoreApplication>
{
public:
    explicit TestService(const QStringList &arguments,
                         const QString &name = QStringLiteral("MeroEsm"))
        : TestService(ArgumentVector(arguments), name)
    {}

    std::vector<std::string> calls;
    QStringList applicationArguments;
    bool allInMainThread = true;
    std::function<void()> onStart;
    std::function<void()> onStop;
    std::function<void(int)> onCommand;

    using ApplicationService<QCoreApplication>::application;

protected:
    void start() override
    {
        record("start");
        applicationArguments = QCoreApplication::arguments();
        if (onStart)
            onStart();
    }
    void stop() override
    {
        record("stop");
        if (onStop)
            onStop();
    }
    void pause() override { record("pause"); }
    void resume() override { record("resume"); }
    // onCommand runs before the built-in codes act, so for code 1 it still sees the old flags.
    // Code 9 makes the event loop return 5.
    void processCommand(int code) override
    {
        record("command " + std::to_string(code));
        if (onCommand)
            onCommand(code);
        // Commands with a meaning for the tests.
        if (code == 1)
            setServiceFlags(Suspendable | StopOnShutdown);
        if (code == 9)
            QCoreApplication::exit(5);
    }

private:
    // Gives the temporary a name, so that argc() and argv() come from the same object.
    TestService(ArgumentVector &&arguments, const QString &name)
        : ApplicationService<QCoreApplication>(arguments.argc(), arguments.argv(), name)
    {}

    // One call outside the application's thread, or without an application, clears allInMainThread
    // for good; nothing sets it again.
    void record(const std::string &call)
    {
        calls.push_back(call);
        if (!QCoreApplication::instance() ||
            QThread::currentThread() != QCoreApplication::instance()->thread())
            allInMainThread = false;
    }
};
