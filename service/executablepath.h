#pragma once

#include <QString>

// The full path of the running executable, known before any application object exists.
// fallback serves where the system cannot say (the program path from the command line).
QString executablePath(const QString &fallback);
