#pragma once

// What the end-to-end programs share: the fixed ports, a copy of MeroEsm in a folder of the
// test's own (its "logs" beside it are the test's), and the two processes, ended whatever
// happens.
#include "programwaits.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>

namespace e2e {

constexpr char kServiceAddress[] = "127.0.0.1:4042";
constexpr quint16 kServicePort = 4042;
constexpr quint16 kDriverPort = 5919;

using programwaits::in;
using programwaits::portFree;
using programwaits::readText;
using programwaits::waitUntil;

class ProgramTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The ports are fixed: a run of these tests elsewhere on the machine (another build
        // tree's) holds them for a while.
        ASSERT_TRUE(
            waitUntil([] { return portFree(kServicePort) && portFree(kDriverPort); }, 60000))
            << "127.0.0.1:4042 or 127.0.0.1:5919 stays taken";
        ASSERT_TRUE(dir.isValid());
        // The settings are the test's own, not the machine's: none unless a test writes them.
        qputenv("MEROESM_CONF", QFile::encodeName(settingsPath()));
        executable = dir.filePath(QStringLiteral("MeroEsm"));
        ASSERT_TRUE(QFile::copy(QStringLiteral(MEROESM_EXE), executable));
        QFile::setPermissions(executable, QFile(QStringLiteral(MEROESM_EXE)).permissions());
    }

    void TearDown() override
    {
        // What the processes wrote and logged is kept for a failed test, to be read.
        if (HasFailure()) {
            dir.setAutoRemove(false);
            std::printf("kept for reading: %s\n", qPrintable(dir.path()));
        }
        for (QProcess *process : {&service, &driver}) {
            if (process->state() == QProcess::NotRunning)
                continue;
            process->kill();
            process->waitForFinished(5000);
        }
    }

    QString settingsPath() const { return dir.filePath(QStringLiteral("meroesm.conf")); }

    // Written at once: the test's thread may block next, and nothing else would write it.
    void tellDriver(const QByteArray &command)
    {
        driver.write(command + '\n');
        driver.waitForBytesWritten(5000);
    }

    QTemporaryDir dir;
    QString executable;
    QProcess driver;
    QProcess service;
};

} // namespace e2e
