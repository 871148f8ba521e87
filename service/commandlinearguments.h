#pragma once

#include <QStringList>

// The process's arguments as text, known before any application object exists. On Windows
// they come from the wide command line: the narrow argv holds them in the ANSI code page, where
// an account name in another script (Cyrillic on a code page 1252 machine) is lost to "?".
// Elsewhere argv in the local encoding.
QStringList commandLineArguments(int argc, char **argv);
