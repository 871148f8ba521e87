#pragma once

#include <QString>

// Where the logging classes tell of their own troubles that a reader of the files would
// otherwise never learn of (the files cannot be written): the standard error stream, which the
// journal keeps, and whatever the program adds, such as a Windows service's event log.
namespace LogProblems {

// Writes the line to the standard error stream and hands it to the forwarder, if one is set.
// Never through a logger.
void report(const QString &line);

// The program's addition; nullptr removes it. Called on the thread that logs, under its file's
// locks: it must not log.
using Forwarder = void (*)(const QString &line);
void setForwarder(Forwarder forwarder);

} // namespace LogProblems
