#pragma once

#include "qtprinters.h"

#include <QString>
#include <QStringList>

// One of the test programs beside this one: its full native path.
QString probePath(const QString &name);

// What a finished program left behind.
struct ProbeRun
{
    bool finished = false;
    int exitCode = -1;
    QString output; // standard output and standard error, merged
};

// Runs a program beside this one to its end (30 s at most; killed after that).
ProbeRun runProbe(const QString &name, const QStringList &arguments);

// The lines of a text file, without the empty last one; empty if the file is missing.
QStringList fileLines(const QString &path);
