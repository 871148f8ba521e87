#pragma once

#include "logcategories.h"
#include "logger.h"

#include <QString>

// The program's log set-up: one console appender and one daily rolling file per area, in
// "logs" beside the executable. What the files cannot take (on a full disk, say) is told on
// the console and in the event log of the service the process runs.
namespace Log {

// Sets up logging in logsPath(). Only the first call of either init form in a process acts.
void init();
// The same with the logs in logsDir; lets tests use a directory of their own.
void init(const QString &logsDir);

// Where the log files go: the application directory followed by "/logs".
QString logsPath();

// What the three files keep, from their next record on (the consoles are left as they are):
// records from this level up (Info after init), and this many dated files beside the current
// one (1 after init). For the start, after init and before the logger is torn down.
void setFileLevel(Logger::LogLevel level);
void setDaysKept(int days);

} // namespace Log
