#pragma once

#include <QStringList>

#include <gtest/gtest.h>

#include <mutex>
#include <ostream>
#include <string>

// Readable values in test failures.
inline std::ostream &operator<<(std::ostream &stream, const QString &text)
{
    return stream << '"' << text.toStdString() << '"';
}

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &text, std::ostream *stream)
{
    *stream << text;
}
inline void PrintTo(const QStringList &list, std::ostream *stream)
{
    *stream << '{' << list.join(QStringLiteral(", ")) << '}';
}
QT_END_NAMESPACE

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
