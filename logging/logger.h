#pragma once

#include "logstream.h"

#include <QDebug>
#include <QString>

class QDateTime;
class AbstractAppender;
class LoggerPrivate;

// The logger: receives records from every component and hands each one to the appenders that
// are registered for its category (or to the general appenders). One process-wide instance
// serves the program; other instances with a default category forward to it.
class Logger
{
public:
    enum LogLevel { Trace, Debug, Info, Warning, Error, Fatal };
    enum TimingMode { Auto, Milliseconds };

    Logger();
    Logger(const QString &defaultCategory, bool writeToGlobalInstance = false);
    ~Logger();

    Logger(const Logger &) = delete;
    Logger &operator=(const Logger &) = delete;

    static Logger *globalInstance();
    // Deletes the global instance's appenders but keeps the instance, so threads that still
    // log are safe. Runs by itself when the QCoreApplication is destroyed; public so that tests
    // can run the end of the process.
    static void closeGlobalInstance();

    static QString levelToString(LogLevel level);
    static LogLevel levelFromString(const QString &s);

    // The logger takes ownership of registered appenders; removeAppender hands it back.
    void registerAppender(AbstractAppender *appender);
    void registerCategoryAppender(const QString &category, AbstractAppender *appender);
    void removeAppender(AbstractAppender *appender);

    void logToGlobalInstance(const QString &category, bool link = false);

    void setDefaultCategory(const QString &category);
    QString defaultCategory() const;

    void write(const QDateTime &timestamp, LogLevel level, const char *file, int line,
               const char *function, const char *category, const QString &message);
    void write(LogLevel level, const char *file, int line, const char *function,
               const char *category, const QString &message);
    void writeAssert(const char *file, int line, const char *function, const char *condition);

    // False only when a record of the level and category would reach no appender that writes
    // it and would not fall back to stderr either; call sites then skip building it. Fatal
    // records are always built.
    bool isEnabled(LogLevel level, const char *category);

private:
    void write(const QDateTime &timestamp, LogLevel level, const char *file, int line,
               const char *function, const char *category, const QString &message, bool forwarded);

    LoggerPrivate *d;
};

Logger *loggerInstance();

// Builds one record at a call site; the record is dispatched when the builder is destroyed,
// at the end of the call site's statement.
class MessageLogger
{
public:
    MessageLogger(Logger *logger, Logger::LogLevel level, const char *file, int line,
                  const char *function)
        : m_logger(logger)
        , m_level(level)
        , m_file(file)
        , m_line(line)
        , m_function(function)
        , m_category(nullptr)
    {}
    MessageLogger(Logger *logger, Logger::LogLevel level, const char *file, int line,
                  const char *function, const char *category)
        : m_logger(logger)
        , m_level(level)
        , m_file(file)
        , m_line(line)
        , m_function(function)
        , m_category(category)
    {}
    ~MessageLogger();

    MessageLogger(const MessageLogger &) = delete;
    MessageLogger &operator=(const MessageLogger &) = delete;

    LogStream write();
    void write(const char *format, ...)
#if defined(Q_CC_GNU) || defined(Q_CC_CLANG)
        __attribute__((format(printf, 2, 3)))
#endif
        ;
    void write(const QString &message);

private:
    Logger *m_logger;
    Logger::LogLevel m_level;
    const char *m_file;
    int m_line;
    const char *m_function;
    const char *m_category;
    QString m_message;
};

// Logs how long a scope took when it is destroyed.
class LoggerTimingHelper
{
public:
    LoggerTimingHelper(Logger *logger, Logger::LogLevel level, const char *file, int line,
                       const char *function);
    ~LoggerTimingHelper();

    LoggerTimingHelper(const LoggerTimingHelper &) = delete;
    LoggerTimingHelper &operator=(const LoggerTimingHelper &) = delete;

    void start(const QString &block);
    void start(const char *format, ...)
#if defined(Q_CC_GNU) || defined(Q_CC_CLANG)
        __attribute__((format(printf, 2, 3)))
#endif
        ;
    void start(Logger::TimingMode mode, const QString &block);

private:
    Logger *m_logger;
    qint64 m_startMs = -1;
    Logger::LogLevel m_level;
    Logger::TimingMode m_mode = Logger::Auto;
    const char *m_file;
    int m_line;
    const char *m_function;
    QString m_block;
};

// Call-site helpers. Each area passes its own category, e.g. LOG_INFO(kCategory) << "text";
// A record that nobody would write is not built: its stream expressions are not evaluated.
#define MERO_LOG(level, category)                                                                  \
    for (bool meroLogOn = loggerInstance()->isEnabled(Logger::level, category); meroLogOn;         \
         meroLogOn = false)                                                                        \
    MessageLogger(loggerInstance(), Logger::level, __FILE__, __LINE__, Q_FUNC_INFO, category)      \
        .write()
// The same for a record written on behalf of another function, whose Q_FUNC_INFO is given: work
// that a function hands to another thread logs under that function's name.
#define MERO_LOG_FOR(level, category, function)                                                    \
    for (bool meroLogOn = loggerInstance()->isEnabled(Logger::level, category); meroLogOn;         \
         meroLogOn = false)                                                                        \
    MessageLogger(loggerInstance(), Logger::level, __FILE__, __LINE__, function, category).write()
#define LOG_TRACE(category) MERO_LOG(Trace, category)
#define LOG_DEBUG(category) MERO_LOG(Debug, category)
#define LOG_INFO(category) MERO_LOG(Info, category)
#define LOG_WARNING(category) MERO_LOG(Warning, category)
#define LOG_ERROR(category) MERO_LOG(Error, category)
#define LOG_FATAL(category) MERO_LOG(Fatal, category)

#define MERO_TIMING_CAT2(a, b) a##b
#define MERO_TIMING_CAT(a, b) MERO_TIMING_CAT2(a, b)
#define LOG_TIMING(level, ...)                                                                     \
    LoggerTimingHelper MERO_TIMING_CAT(meroTimingHelper, __LINE__)(                                \
        loggerInstance(), Logger::level, __FILE__, __LINE__, Q_FUNC_INFO);                         \
    MERO_TIMING_CAT(meroTimingHelper, __LINE__).start(__VA_ARGS__)

#define LOG_ASSERT(cond)                                                                           \
    ((!(cond)) ? loggerInstance()->writeAssert(__FILE__, __LINE__, Q_FUNC_INFO, #cond) : qt_noop())
