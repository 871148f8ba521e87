#include "logfile.h"

#include <QFile>

namespace logfile {

qint64 nativeWrite(QFile &file, int, const char *data, qint64 size, QString *errorText)
{
    // Through QFile, which turns line feeds into CR LF (the file is open in text mode).
    const qint64 written = file.write(data, size);
    if (written == size)
        return written;
    if (errorText)
        *errorText = file.errorString();
    file.unsetError();
    return written > 0 ? written : 0;
}

} // namespace logfile
