#pragma once

#include "qtprinters.h"

#include <QStringList>

#include <gtest/gtest.h>

#include <mutex>
#include <ostream>
#include <string>

// Collects Qt's warnings while in scope instead of letting them reach the standard error.
class WarningCapture
{
public:
    WarningCapture();
    ~WarningCapture();

    QStringList warnings() const;

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &message);
    QtMessageHandler m_previous;
};

struct ExecOutput
{
    int result = 0;
    std::string out;
    std::string err;
    QStringList warnings;
};

// Runs exec with the standard output and error streams and Qt's warnings captured.
template<typename Service>
ExecOutput captureExec(Service &service)
{
    ExecOutput output;
    WarningCapture warnings;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    output.result = service.exec();
    output.out = ::testing::internal::GetCapturedStdout();
    output.err = ::testing::internal::GetCapturedStderr();
    output.warnings = warnings.warnings();
    return output;
}
