#pragma once

#include "logcategories.h"

#include <QString>

// The program's log set-up: one console appender and one daily rolling file per area, in
// "logs" beside the executable.
namespace Log {

// Sets up logging in logsPath(). Only the first call of either init form in a process acts.
void init();
// The same with the logs in logsDir; lets tests use a directory of their own.
void init(const QString &logsDir);

// Where the log files go: the application directory followed by "/logs".
QString logsPath();

} // namespace Log
