// The owner of a terminal API connection on Windows: the process that the TCP table names for
// the calling end, and the user of that process's token.
#include "callercheck.h"
#include "processtable.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <sddl.h>
// clang-format on

#include <cstring>
#include <vector>

namespace {

QString errorText(DWORD code)
{
    return QStringLiteral("system error %1").arg(code);
}

// One family's table, grown until it fits (connections come and go between the calls).
bool readTable(ULONG family, std::vector<unsigned char> *buffer, QString *error)
{
    // A call that finds the buffer too small sets size to what the table needs at that moment, and
    // the 4096 added below leaves room for connections opened before the next call. If 40000 bytes
    // are needed, the second attempt offers 44096. The eight attempts keep a busy machine from
    // holding the caller here forever.
    DWORD size = 16384;
    for (int attempt = 0; attempt < 8; ++attempt) {
        buffer->resize(size);
        const DWORD result = ::GetExtendedTcpTable(buffer->data(), &size, FALSE, family,
                                                   TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
        if (result == NO_ERROR)
            return true;
        if (result != ERROR_INSUFFICIENT_BUFFER) {
            *error = errorText(result);
            return false;
        }
        size += 4096;
    }
    *error = QStringLiteral("the table keeps growing");
    return false;
}

// The tables keep a port in the low 16 bits, in network byte order, and the upper bits may hold
// anything, so they are masked off. On a little-endian machine port 5000 (0x1388) reads as 0x8813
// until ntohs swaps it.
quint16 portOf(DWORD networkOrder)
{
    return ::ntohs(u_short(networkOrder & 0xFFFF));
}

// Appends the IPv4 rows first, then the IPv6 ones. A failure on IPv4 fails the whole read, one on
// IPv6 leaves the IPv4 rows as the result. The second readTable reuses the buffer, so v4 must not
// be used after it.
bool tcpTable(QVector<TcpConnectionRow> *rows, QString *error)
{
    std::vector<unsigned char> buffer;
    if (!readTable(AF_INET, &buffer, error))
        return false;
    const auto *v4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID *>(buffer.data());
    for (DWORD i = 0; i < v4->dwNumEntries; ++i) {
        const MIB_TCPROW_OWNER_PID &entry = v4->table[i];
        TcpConnectionRow row;
        row.local.setAddress(quint32(::ntohl(entry.dwLocalAddr)));
        row.localPort = portOf(entry.dwLocalPort);
        row.remote.setAddress(quint32(::ntohl(entry.dwRemoteAddr)));
        row.remotePort = portOf(entry.dwRemotePort);
        // Here the owner is a process id, not a user id as in the Linux tables; tokenUser turns it
        // into an account.
        row.owner = entry.dwOwningPid;
        row.listening = entry.dwState == MIB_TCP_STATE_LISTEN;
        rows->append(row);
    }
    // A dual-stack client socket shows in the IPv6 table with a mapped address; without IPv6
    // there is no such table, which is no failure.
    QString ignored;
    if (!readTable(AF_INET6, &buffer, &ignored))
        return true;
    const auto *v6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID *>(buffer.data());
    for (DWORD i = 0; i < v6->dwNumEntries; ++i) {
        const MIB_TCP6ROW_OWNER_PID &entry = v6->table[i];
        TcpConnectionRow row;
        row.local.setAddress(entry.ucLocalAddr);
        row.localPort = portOf(entry.dwLocalPort);
        row.remote.setAddress(entry.ucRemoteAddr);
        row.remotePort = portOf(entry.dwRemotePort);
        row.owner = entry.dwOwningPid;
        row.listening = entry.dwState == MIB_TCP_STATE_LISTEN;
        rows->append(row);
    }
    return true;
}

QString accountName(PSID sid)
{
    wchar_t name[256];
    wchar_t domain[256];
    DWORD nameSize = 256;
    DWORD domainSize = 256;
    SID_NAME_USE use;
    if (!::LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use))
        return QString();
    const QString user = QString::fromWCharArray(name, int(nameSize));
    if (domainSize == 0)
        return user;
    return QString::fromWCharArray(domain, int(domainSize)) + QLatin1Char('\\') + user;
}

bool tokenUser(std::uint32_t pid, QString *sidText, QString *account, QString *error)
{
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process) {
        *error = errorText(::GetLastError());
        return false;
    }
    HANDLE token = nullptr;
    const BOOL opened = ::OpenProcessToken(process, TOKEN_QUERY, &token);
    // Read before CloseHandle, which may overwrite the thread's last error.
    const DWORD openError = ::GetLastError();
    ::CloseHandle(process);
    if (!opened) {
        *error = errorText(openError);
        return false;
    }
    // The first query has no buffer and is meant to fail: it only sets size to the bytes needed.
    // If it stays 0, the second query is skipped.
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    // In pointer-sized units, so that the structure is aligned.
    std::vector<void *> buffer(size / sizeof(void *) + 1);
    bool ok = size > 0 && ::GetTokenInformation(token, TokenUser, buffer.data(),
                                                DWORD(buffer.size() * sizeof(void *)), &size);
    if (!ok)
        *error = errorText(::GetLastError());
    ::CloseHandle(token);
    if (!ok)
        return false;
    // The SID that User.Sid points to lies in this same buffer, so the buffer must live until
    // accountName is done.
    const auto *user = reinterpret_cast<const TOKEN_USER *>(buffer.data());
    // ConvertSidToStringSidW allocates the text, and it has to be given back with LocalFree.
    wchar_t *text = nullptr;
    if (!::ConvertSidToStringSidW(user->User.Sid, &text)) {
        *error = errorText(::GetLastError());
        return false;
    }
    *sidText = QString::fromWCharArray(text);
    ::LocalFree(text);
    *account = accountName(user->User.Sid);
    // The SID alone decides success; account may be empty here.
    return true;
}

QString programPath(std::uint32_t pid)
{
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!process)
        return QString();
    // size goes in as the buffer's capacity in characters and comes back as the path's length. A
    // path that does not fit gives an empty result.
    wchar_t path[MAX_PATH * 4];
    DWORD size = DWORD(sizeof path / sizeof path[0]);
    const bool ok = ::QueryFullProcessImageNameW(process, 0, path, &size);
    ::CloseHandle(process);
    return ok ? QString::fromWCharArray(path, int(size)) : QString();
}

} // namespace

ProcessTableSystem windowsProcessTable()
{
    return {&tcpTable, &tokenUser, &programPath};
}

CallerLookup systemCallerLookup()
{
    return processTableLookup(windowsProcessTable());
}
