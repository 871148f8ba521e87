#pragma once

#include "callercheck.h"
#include "tcptable.h"

#include <QString>
#include <QVector>

#include <cstdint>
#include <functional>

// The owner of a connection as Windows tells it: the TCP tables of both families with each
// row's owning process, then the user of that process's token. Each step is a function, so that
// tests can play the system.
struct ProcessTableSystem
{
    // The connections with their owning process ids (TcpConnectionRow::owner).
    std::function<bool(QVector<TcpConnectionRow> *rows, QString *error)> tcpTable;
    // The user SID of the process's token, as text, and the account's name where it reads.
    std::function<bool(std::uint32_t pid, QString *sid, QString *account, QString *error)>
        tokenUser;
    // The process's program, empty where it cannot be read.
    std::function<QString(std::uint32_t pid)> programPath;
};

CallerLookup processTableLookup(ProcessTableSystem system);

#ifdef Q_OS_WIN
// GetExtendedTcpTable, OpenProcess, OpenProcessToken and GetTokenInformation.
ProcessTableSystem windowsProcessTable();
#endif
