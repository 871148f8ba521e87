#pragma once

#include <QString>

// Renaming a log file as the file system does it, and nothing more: where the rename is refused
// (on Windows another program holding the file open without delete sharing: a log viewer, a
// virus or backup scan) it fails. QFile::rename would then copy the whole file instead, fail to
// remove the original and remove the copy again, under the logger's lock.
namespace logrename {

// Never replaces what holds the target name: the rename fails then. A log file a roll-over
// would replace holds records (the same day rolled once already, before the clock was set
// back). The reason of a failure is in errorText.
bool renameFile(const QString &from, const QString &to, QString *errorText = nullptr);

// The system's rename alone, whatever a test put in its place.
bool nativeRename(const QString &from, const QString &to, QString *errorText);

// Tests replace the rename to count attempts or make them fail; nullptr restores the real one.
using RenameFunction = bool (*)(const QString &from, const QString &to, QString *errorText);
void setRenameForTesting(RenameFunction rename);

} // namespace logrename
