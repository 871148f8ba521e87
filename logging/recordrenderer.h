#pragma once

#include "logger.h"

#include <QDateTime>
#include <QString>

namespace logformat {

struct ParsedFormat;

// Writes one record into text as the format lays it out; text's room is kept and reused.
void renderRecord(QString &text, const ParsedFormat &format, const QDateTime &timestamp,
                  Logger::LogLevel level, const char *file, int line, const char *function,
                  const QString &category, const QString &message);

} // namespace logformat
