#pragma once

#include <QByteArray>
#include <QString>

namespace logformat {

// The qualified name in a full function signature as the compiler's signature macro gives it:
// "void Core::exit(void)" becomes "Core::exit". Return type, calling convention, argument
// lists and template arguments go; a lambda's name becomes "::lambda". Null gives empty text.
QByteArray cleanFunctionSignature(const char *function);

// The same, read as Latin-1. The names of the signatures a thread passed last are kept, so a
// call site's literal is cleaned only once.
QString strippedFunctionName(const char *function);

} // namespace logformat
