#pragma once

#include "consoleappender.h"
#include "log.h"
#include "logcategories.h"
#include "logger.h"

#include <QString>

// Logging for a benchmark: as the program sets it up (Log::init in dir), or with logsOff every
// record built and written nowhere, to show what the log output itself costs.
inline void setUpBenchLogging(const QString &dir, bool logsOff)
{
    if (!logsOff) {
        Log::init(dir);
        return;
    }
    for (const char *category : {Log::kConnector, Log::kCore, Log::kServer}) {
        auto *silent = new ConsoleAppender;
        silent->setDetailsLevel(Logger::Fatal);
        loggerInstance()->registerCategoryAppender(QString::fromLatin1(category), silent);
    }
}
