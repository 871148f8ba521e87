#include "log.h"

#include "consoleappender.h"
#include "logger.h"
#include "logproblems.h"
#include "rollingfileappender.h"
#include "servicebase.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QVector>

#include <atomic>

namespace Log {

namespace {

// The three files' appenders, which the logger owns; set once by init.
QMutex filesMutex;
QVector<RollingFileAppender *> files;

// Registration under an empty category would file the appenders under a name no record
// carries; they serve as general appenders then.
void registerWithLogger(const QString &category, AbstractAppender *appender)
{
    if (category.isEmpty())
        loggerInstance()->registerAppender(appender);
    else
        loggerInstance()->registerCategoryAppender(category, appender);
}

void addCategoryAppenders(const QString &logsDir, const QString &baseName, const QString &category)
{
    registerWithLogger(category, new ConsoleAppender);

    // Other threads may already be logging: the appender is complete before the logger sees it.
    auto *file =
        new RollingFileAppender(logsDir + QLatin1Char('/') + baseName + QStringLiteral(".log"));
    file->setDatePattern(RollingFileAppender::Daily);
    file->setLogFilesLimit(2);
    file->setDetailsLevel(Logger::Info);
    registerWithLogger(category, file);
    QMutexLocker locker(&filesMutex);
    files.append(file);
}

// A service's console leads nowhere: what the log files cannot take is told in the event log of
// the service this process runs as well (elsewhere than on Windows there is none).
void toEventLog(const QString &line)
{
    if (ServiceBase *service = ServiceBase::instance())
        service->logMessage(line, ServiceBase::Warning);
}

} // namespace

QString logsPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/logs");
}

void init()
{
    init(logsPath());
}

void init(const QString &logsDir)
{
    // A second set-up would register every appender again and write each record twice.
    static std::atomic<bool> done{false};
    if (done.exchange(true))
        return;

    QDir dir(logsDir);
    if (!dir.exists()) {
        const QString absolute = dir.absolutePath();
        LOG_WARNING(kCore) << "creating " << absolute << " directory";
        if (!QDir().mkpath(absolute))
            LOG_ERROR(kCore) << QStringLiteral(" create dir: ") + absolute +
                                    QStringLiteral(" failed!");
#ifndef Q_OS_WIN
        // The logs hold cashiers' names and tax numbers: the service's account reads them, and
        // its group (the operators'), nobody else. A folder that was there is left as it is.
        else
            QFile::setPermissions(absolute, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                QFileDevice::ExeOwner | QFileDevice::ReadGroup |
                                                QFileDevice::ExeGroup);
#endif
    }

    LogProblems::setForwarder(&toEventLog);
    addCategoryAppenders(logsDir, QStringLiteral("core"), QString::fromLatin1(kCore));
    addCategoryAppenders(logsDir, QStringLiteral("server_gprc"), QString::fromLatin1(kServer));
    addCategoryAppenders(logsDir, QStringLiteral("merodriver_connector"),
                         QString::fromLatin1(kConnector));
}

void setFileLevel(Logger::LogLevel level)
{
    QMutexLocker locker(&filesMutex);
    for (RollingFileAppender *file : qAsConst(files))
        file->setDetailsLevel(level);
}

void setDaysKept(int days)
{
    // The appender's limit counts the file being written as well.
    QMutexLocker locker(&filesMutex);
    for (RollingFileAppender *file : qAsConst(files))
        file->setLogFilesLimit(days + 1);
}

} // namespace Log
