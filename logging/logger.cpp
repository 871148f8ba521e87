#include "logger.h"

#include "abstractappender.h"
#include "abstractstringappender.h"
#include "logclock.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QMultiMap>
#include <QMutex>
#include <QMutexLocker>
#include <QReadWriteLock>
#include <QStringList>
#include <QVector>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// What dispatch needs to know about one category. Worked out once and reused for as long as
// the registry stays unchanged, so a record costs no map look-ups and no allocations.
struct CategoryRoute
{
    QByteArray latin1;
    QString name;
    quint64 generation = 0;
    QVector<AbstractAppender *> appenders; // newest first
    bool isDefault = false;
    bool linked = false;

    // Records without a category, of the default category and of linked categories also go
    // to the general appenders.
    bool reachesGeneral() const { return name.isNull() || isDefault || linked; }
};

class LoggerPrivate
{
public:
    QList<AbstractAppender *> appenders;
    QMutex loggerMutex;
    QMap<QString, bool> categories;
    QMultiMap<QString, AbstractAppender *> categoryAppenders;
    QStringList noAppendersCategories;
    QString defaultCategory;
    bool writeDefaultCategoryToGlobalInstance = false;

    // Set once by globalInstance(); saves taking the instance lock on every record.
    bool isGlobalInstance = false;

    // Everything below is guarded by loggerMutex. Any change to the registry, the links or
    // the default category bumps the generation, which invalidates every route.
    quint64 generation = 1;
    CategoryRoute defaultRoute; // records without a category; name is the default category
    std::vector<CategoryRoute> routes;
    static constexpr size_t maxCachedRoutes = 64;

    void invalidateRoutes() { ++generation; }

    // Takes every appender off the logger and deletes each one once; owner is the logger this
    // belongs to.
    void deleteAppenders(const Logger *owner);

    void refresh(CategoryRoute &route) const
    {
        if (route.generation == generation)
            return;
        route.appenders.clear();
        if (!route.name.isNull()) {
            for (auto it = categoryAppenders.constFind(route.name);
                 it != categoryAppenders.cend() && it.key() == route.name; ++it)
                route.appenders.append(it.value());
        }
        route.isDefault = route.name == defaultCategory;
        route.linked = isGlobalInstance && categories.value(route.name, false);
        route.generation = generation;
    }

    // Call sites pass the same few category literals over and over; they are matched by their
    // bytes. An unusual flood of distinct names falls back to the scratch route.
    CategoryRoute &route(const char *category, CategoryRoute &scratch)
    {
        const int length = int(std::strlen(category));
        for (CategoryRoute &route : routes) {
            if (route.latin1.size() == length &&
                std::memcmp(route.latin1.constData(), category, size_t(length)) == 0) {
                refresh(route);
                return route;
            }
        }
        CategoryRoute *fresh = &scratch;
        if (routes.size() < maxCachedRoutes) {
            routes.emplace_back();
            fresh = &routes.back();
        }
        fresh->latin1 = QByteArray(category, length);
        fresh->name = QString::fromLatin1(category, length);
        refresh(*fresh);
        return *fresh;
    }
};

namespace {

std::atomic<Logger *> globalInstancePointer{nullptr};
QReadWriteLock globalInstanceLock;
std::atomic<bool> noAppendersWarned{false};

// The loggers this thread is dispatching on (or destroying), innermost first. A record that
// arrives for one of them, e.g. a Qt warning raised by file handling inside an appender and
// routed back by the message handler, would otherwise block on the logger's own lock.
struct DispatchFrame
{
    const Logger *logger;
    DispatchFrame *outer;
};
thread_local DispatchFrame *dispatchingOnThread = nullptr;

bool isDispatchingOnThisThread(const Logger *logger)
{
    for (const DispatchFrame *frame = dispatchingOnThread; frame; frame = frame->outer) {
        if (frame->logger == logger)
            return true;
    }
    return false;
}

class DispatchScope
{
public:
    explicit DispatchScope(const Logger *logger)
        : m_frame{logger, dispatchingOnThread}
    {
        dispatchingOnThread = &m_frame;
    }
    ~DispatchScope() { dispatchingOnThread = m_frame.outer; }

    DispatchScope(const DispatchScope &) = delete;
    DispatchScope &operator=(const DispatchScope &) = delete;

private:
    DispatchFrame m_frame;
};

void writeLineToStderr(QByteArray line)
{
    line.append('\n');
    std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
    std::fflush(stderr);
}

void writeFallbackLine(Logger::LogLevel level, const char *function, const QString &message)
{
    const QString line = QStringLiteral("[%1] <%2> %3")
                             .arg(Logger::levelToString(level).leftJustified(7, QLatin1Char(' ')),
                                  AbstractStringAppender::stripFunctionName(function), message);
    writeLineToStderr(line.toLocal8Bit());
}

void qtMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    Logger::LogLevel level = Logger::Debug;
    switch (type) {
    case QtDebugMsg:
        level = Logger::Debug;
        break;
    case QtInfoMsg:
        level = Logger::Info;
        break;
    case QtWarningMsg:
        level = Logger::Warning;
        break;
    case QtCriticalMsg:
        level = Logger::Error;
        break;
    case QtFatalMsg:
        level = Logger::Fatal;
        break;
    }

    const char *category = context.category;
    if (category && std::strcmp(category, "default") == 0)
        category = nullptr;

    Logger::globalInstance()->write(LogClock::now(), level, context.file, context.line,
                                    context.function, category, message);
}

} // namespace

void LoggerPrivate::deleteAppenders(const Logger *owner)
{
    QMutexLocker locker(&loggerMutex);
    // Anything an appender logs on us while it is being destroyed goes to stderr.
    DispatchScope scope(owner);

    QVector<AbstractAppender *> owned;
    owned.reserve(appenders.size() + categoryAppenders.size());
    for (AbstractAppender *appender : qAsConst(appenders))
        owned.append(appender);
    for (auto it = categoryAppenders.cbegin(); it != categoryAppenders.cend(); ++it)
        owned.append(it.value());
    std::sort(owned.begin(), owned.end());
    owned.erase(std::unique(owned.begin(), owned.end()), owned.end());

    appenders.clear();
    categoryAppenders.clear();
    // The cached routes still point at the appenders about to go.
    invalidateRoutes();
    for (AbstractAppender *appender : qAsConst(owned))
        delete appender;
}

Logger::Logger()
    : d(new LoggerPrivate)
{}

Logger::Logger(const QString &defaultCategory, bool writeToGlobalInstance)
    : d(new LoggerPrivate)
{
    d->writeDefaultCategoryToGlobalInstance = writeToGlobalInstance;
    setDefaultCategory(defaultCategory);
}

Logger::~Logger()
{
    d->deleteAppenders(this);
    delete d;
}

Logger *Logger::globalInstance()
{
    if (Logger *instance = globalInstancePointer.load(std::memory_order_acquire))
        return instance;

    QWriteLocker locker(&globalInstanceLock);
    if (Logger *instance = globalInstancePointer.load(std::memory_order_acquire))
        return instance;

    Logger *instance = new Logger;
    instance->d->isGlobalInstance = true;
    instance->d->invalidateRoutes();
    globalInstancePointer.store(instance, std::memory_order_release);
    qInstallMessageHandler(qtMessageHandler);
    qAddPostRoutine(closeGlobalInstance);
    return instance;
}

void Logger::closeGlobalInstance()
{
    // Threads the program could not stop in time (a server thread that outlives the wait at
    // the end) may still log: one may have loaded the instance pointer and not yet taken the
    // lock, or hold a MessageLogger that dispatches at the end of its statement. So the
    // instance is never freed, only emptied: its appenders go under its lock, which waits for
    // a record under way and flushes and closes their files, and later records find no
    // appenders and take the stderr fallback. The instance stays reachable from
    // globalInstancePointer, so leak checkers do not count it as lost.
    if (Logger *instance = globalInstancePointer.load(std::memory_order_acquire))
        instance->d->deleteAppenders(instance);
}

Logger *loggerInstance()
{
    return Logger::globalInstance();
}

QString Logger::levelToString(LogLevel level)
{
    switch (level) {
    case Trace:
        return QStringLiteral("Trace");
    case Debug:
        return QStringLiteral("Debug");
    case Info:
        return QStringLiteral("Info");
    case Warning:
        return QStringLiteral("Warning");
    case Error:
        return QStringLiteral("Error");
    case Fatal:
        return QStringLiteral("Fatal");
    }
    return QString();
}

Logger::LogLevel Logger::levelFromString(const QString &s)
{
    const QString name = s.trimmed().toLower();
    if (name == QLatin1String("trace"))
        return Trace;
    if (name == QLatin1String("debug"))
        return Debug;
    if (name == QLatin1String("info"))
        return Info;
    if (name == QLatin1String("warning"))
        return Warning;
    if (name == QLatin1String("error"))
        return Error;
    if (name == QLatin1String("fatal"))
        return Fatal;
    return Debug;
}

void Logger::registerAppender(AbstractAppender *appender)
{
    QMutexLocker locker(&d->loggerMutex);
    if (d->appenders.contains(appender)) {
        writeLineToStderr("Trying to register appender that was already registered");
        return;
    }
    d->appenders.append(appender);
}

void Logger::registerCategoryAppender(const QString &category, AbstractAppender *appender)
{
    QMutexLocker locker(&d->loggerMutex);
    for (auto it = d->categoryAppenders.cbegin(); it != d->categoryAppenders.cend(); ++it) {
        if (it.value() == appender) {
            writeLineToStderr("Trying to register appender that was already registered");
            return;
        }
    }
    // QMultiMap puts the newest entry ahead of the older ones with the same key.
    d->categoryAppenders.insert(category, appender);
    d->invalidateRoutes();
}

void Logger::removeAppender(AbstractAppender *appender)
{
    QMutexLocker locker(&d->loggerMutex);
    d->appenders.removeAll(appender);
    for (auto it = d->categoryAppenders.begin(); it != d->categoryAppenders.end();) {
        if (it.value() == appender)
            it = d->categoryAppenders.erase(it);
        else
            ++it;
    }
    d->invalidateRoutes();
}

void Logger::logToGlobalInstance(const QString &category, bool link)
{
    Logger *global = globalInstance();
    if (global != this) {
        global->logToGlobalInstance(category, link);
        return;
    }
    QMutexLocker locker(&d->loggerMutex);
    d->categories.insert(category, link);
    d->invalidateRoutes();
}

void Logger::setDefaultCategory(const QString &category)
{
    QMutexLocker locker(&d->loggerMutex);
    d->defaultCategory = category;
    d->defaultRoute.name = category;
    d->defaultRoute.latin1 = category.toLatin1();
    d->invalidateRoutes();
}

QString Logger::defaultCategory() const
{
    QMutexLocker locker(&d->loggerMutex);
    return d->defaultCategory;
}

void Logger::write(const QDateTime &timestamp, LogLevel level, const char *file, int line,
                   const char *function, const char *category, const QString &message)
{
    write(timestamp, level, file, line, function, category, message, false);
}

void Logger::write(LogLevel level, const char *file, int line, const char *function,
                   const char *category, const QString &message)
{
    write(LogClock::now(), level, file, line, function, category, message, false);
}

void Logger::write(const QDateTime &timestamp, LogLevel level, const char *file, int line,
                   const char *function, const char *category, const QString &message,
                   bool forwarded)
{
    if (isDispatchingOnThisThread(this)) {
        // Nested record from inside one of our appenders: taking the lock again would block
        // this thread for good.
        writeFallbackLine(level, function, message);
        if (level == Fatal)
            std::abort();
        return;
    }

    QMutexLocker locker(&d->loggerMutex);
    DispatchScope scope(this);

    CategoryRoute scratch;
    CategoryRoute &route = category ? d->route(category, scratch) : d->defaultRoute;
    d->refresh(route);
    const QString &categoryName = route.name;
    bool written = false;

    if (!categoryName.isNull()) {
        if (route.appenders.isEmpty()) {
            if (!route.isDefault && !route.linked && !forwarded &&
                !d->noAppendersCategories.contains(categoryName)) {
                writeLineToStderr(QByteArrayLiteral("No appenders associated with category ") +
                                  categoryName.toLocal8Bit());
                d->noAppendersCategories.append(categoryName);
            }
        } else {
            for (AbstractAppender *appender : qAsConst(route.appenders))
                appender->write(timestamp, level, file, line, function, categoryName, message);
            written = true;
        }
    }

    if (route.reachesGeneral()) {
        if (d->appenders.isEmpty()) {
            if (!noAppendersWarned.exchange(true, std::memory_order_relaxed))
                writeLineToStderr("No appenders registered with logger");
        } else {
            for (AbstractAppender *appender : qAsConst(d->appenders))
                appender->write(timestamp, level, file, line, function, categoryName, message);
            written = true;
        }
    }

    if (!d->isGlobalInstance) {
        // Our own lock stays held: the order is always this logger first, then the global one.
        Logger *global = globalInstance();
        if (!categoryName.isNull()) {
            global->write(timestamp, level, file, line, function, route.latin1.constData(), message,
                          true);
            written = true;
        }
        if (d->writeDefaultCategoryToGlobalInstance && route.isDefault) {
            global->write(timestamp, level, file, line, function, nullptr, message, true);
            written = true;
        }
    }

    if (!written && !forwarded)
        writeFallbackLine(level, function, message);

    if (level == Fatal)
        std::abort();
}

bool Logger::isEnabled(LogLevel level, const char *category)
{
    // Fatal aborts after dispatch; a nested record goes to its fallback line.
    if (level == Fatal || isDispatchingOnThisThread(this))
        return true;

    QMutexLocker locker(&d->loggerMutex);
    // Records forwarded to the process-wide logger are left to it.
    if (!d->isGlobalInstance)
        return true;

    CategoryRoute scratch;
    CategoryRoute &route = category ? d->route(category, scratch) : d->defaultRoute;
    d->refresh(route);
    const QString &categoryName = route.name;

    // Mirrors write(): a record that reaches no appender at all gets the fallback line (or a
    // warning), so it is built.
    bool delivered = false;
    bool taken = false;
    if (!categoryName.isNull() && !route.appenders.isEmpty()) {
        delivered = true;
        for (const AbstractAppender *appender : qAsConst(route.appenders))
            taken = taken || appender->takes(level);
    }
    if (route.reachesGeneral()) {
        if (!d->appenders.isEmpty()) {
            delivered = true;
            for (const AbstractAppender *appender : qAsConst(d->appenders))
                taken = taken || appender->takes(level);
        }
    }
    return !delivered || taken;
}

void Logger::writeAssert(const char *file, int line, const char *function, const char *condition)
{
    write(Fatal, file, line, function, nullptr,
          QStringLiteral("ASSERT: \"%1\"").arg(QString::fromLatin1(condition)));
}

MessageLogger::~MessageLogger()
{
    m_logger->write(m_level, m_file, m_line, m_function, m_category, m_message);
}

LogStream MessageLogger::write()
{
    return LogStream(&m_message);
}

void MessageLogger::write(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    m_message = QString::vasprintf(format, args);
    va_end(args);
}

void MessageLogger::write(const QString &message)
{
    m_message = message;
}

LoggerTimingHelper::LoggerTimingHelper(Logger *logger, Logger::LogLevel level, const char *file,
                                       int line, const char *function)
    : m_logger(logger)
    , m_level(level)
    , m_file(file)
    , m_line(line)
    , m_function(function)
{}

void LoggerTimingHelper::start(const QString &block)
{
    m_block = block;
    m_startMs = LogClock::monotonicMs();
}

void LoggerTimingHelper::start(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    m_block = QString::vasprintf(format, args);
    va_end(args);
    m_startMs = LogClock::monotonicMs();
}

void LoggerTimingHelper::start(Logger::TimingMode mode, const QString &block)
{
    m_mode = mode;
    m_block = block;
    m_startMs = LogClock::monotonicMs();
}

LoggerTimingHelper::~LoggerTimingHelper()
{
    QString text = m_block.isEmpty()
                       ? QStringLiteral("Function %1 finished in ")
                             .arg(AbstractStringAppender::stripFunctionName(m_function))
                       : QStringLiteral("\"%1\" finished in ").arg(m_block);

    // A helper that was never started has nothing to measure.
    const qint64 elapsed = m_startMs < 0 ? 0 : LogClock::monotonicMs() - m_startMs;
    if (elapsed >= 10000 && m_mode == Logger::Auto)
        text += QStringLiteral("%1 s.").arg(elapsed / 1000);
    else
        text += QStringLiteral("%1 ms.").arg(elapsed);

    m_logger->write(LogClock::now(), m_level, m_file, m_line, m_function, nullptr, text);
}
