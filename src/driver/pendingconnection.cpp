#include "pendingconnection.h"

#include <QHostAddress>
#include <QTcpSocket>

#include <cstring>

#ifdef Q_OS_WIN
// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on
#else
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace {

#ifdef Q_OS_WIN
using Native = SOCKET;
const Native kNoSocket = INVALID_SOCKET;

int lastError()
{
    return WSAGetLastError();
}

bool connectStarted(int code)
{
    return code == WSAEWOULDBLOCK;
}

Native openSocket(int family)
{
    // Once for the process, whether or not Qt has set Winsock up yet.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    if (!started)
        return kNoSocket;
    const Native native = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                     WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    u_long nonBlocking = 1;
    if (native != kNoSocket && ioctlsocket(native, FIONBIO, &nonBlocking) != 0) {
        closesocket(native);
        return kNoSocket;
    }
    return native;
}

void closeSocket(Native native)
{
    closesocket(native);
}

// 1 when the connect has ended (either way), 0 while it is still on its way, -1 on an error.
int waitForEnd(Native native, int ms)
{
    fd_set writable;
    fd_set failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(native, &writable);
    FD_SET(native, &failed);
    timeval timeout{ms / 1000, (ms % 1000) * 1000};
    const int ready = select(0, nullptr, &writable, &failed, &timeout);
    return ready == SOCKET_ERROR ? -1 : (ready > 0 ? 1 : 0);
}
#else
using Native = int;
const Native kNoSocket = -1;

int lastError()
{
    return errno;
}

bool connectStarted(int code)
{
    // An interrupted connect goes on by itself.
    return code == EINPROGRESS || code == EINTR;
}

Native openSocket(int family)
{
    return ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

void closeSocket(Native native)
{
    ::close(native);
}

int waitForEnd(Native native, int ms)
{
    pollfd watched{native, POLLOUT, 0};
    const int ready = ::poll(&watched, 1, ms);
    if (ready < 0)
        return errno == EINTR ? 0 : -1;
    return ready > 0 ? 1 : 0;
}
#endif

// The address in the system's form; its size, 0 for an address of neither family.
int toNative(const QHostAddress &address, quint16 port, sockaddr_storage *out)
{
    std::memset(out, 0, sizeof *out);
    if (address.protocol() == QAbstractSocket::IPv4Protocol) {
        auto *v4 = reinterpret_cast<sockaddr_in *>(out);
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        v4->sin_addr.s_addr = htonl(address.toIPv4Address());
        return sizeof *v4;
    }
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(out);
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&v6->sin6_addr, bytes.c, sizeof bytes.c);
        return sizeof *v6;
    }
    return 0;
}

} // namespace

PendingConnection::PendingConnection(const QHostAddress &address, quint16 port)
{
    sockaddr_storage target;
    const int size = toNative(address, port, &target);
    if (size == 0) {
        outcome = Outcome::Failed;
        error = QStringLiteral("Not an IPv4 or IPv6 address: %1").arg(address.toString());
        return;
    }
    const Native native = openSocket(target.ss_family);
    if (native == kNoSocket) {
        fail(lastError());
        return;
    }
    descriptor = static_cast<qintptr>(native);
    if (::connect(native, reinterpret_cast<const sockaddr *>(&target), size) == 0)
        outcome = Outcome::Connected;
    else if (const int code = lastError(); !connectStarted(code))
        fail(code);
}

PendingConnection::~PendingConnection()
{
    close();
}

PendingConnection::Outcome PendingConnection::wait(int ms)
{
    if (outcome != Outcome::Pending)
        return outcome;
    const Native native = static_cast<Native>(descriptor);
    const int ended = waitForEnd(native, ms);
    if (ended < 0) {
        fail(lastError());
    } else if (ended > 0) {
        int code = 0;
        socklen_t length = sizeof code;
        if (::getsockopt(native, SOL_SOCKET, SO_ERROR, reinterpret_cast<char *>(&code), &length) !=
            0)
            code = lastError();
        if (code == 0)
            outcome = Outcome::Connected;
        else
            fail(code);
    }
    return outcome;
}

bool PendingConnection::handOver(QTcpSocket *socket)
{
    if (outcome != Outcome::Connected)
        return false;
    if (!socket->setSocketDescriptor(descriptor, QAbstractSocket::ConnectedState,
                                     QIODevice::ReadWrite)) {
        error = socket->errorString();
        outcome = Outcome::Failed;
        close();
        return false;
    }
    descriptor = -1;
    return true;
}

void PendingConnection::fail(int code)
{
    outcome = Outcome::Failed;
    error = qt_error_string(code);
    close();
}

void PendingConnection::close()
{
    if (descriptor == -1)
        return;
    closeSocket(static_cast<Native>(descriptor));
    descriptor = -1;
}
