#pragma once

#include <QString>
#include <QtGlobal>

class QHostAddress;
class QTcpSocket;

// A TCP connection to one address on its way up, for a thread that runs no event loop while it
// waits: it waits in slices of its own choosing and looks up between them. (A socket's own
// waitForConnected abandons the attempt when its time is up, so it cannot be waited for in
// slices.)
class PendingConnection
{
public:
    enum class Outcome { Pending, Connected, Failed };

    // Starts connecting at once.
    PendingConnection(const QHostAddress &address, quint16 port);
    // Closes the connection unless it was handed over.
    ~PendingConnection();

    PendingConnection(const PendingConnection &) = delete;
    PendingConnection &operator=(const PendingConnection &) = delete;

    // Waits up to ms for the outcome: Pending when it is not known by then. Once Connected or
    // Failed it stays so and returns at once.
    Outcome wait(int ms);
    // Gives a Connected connection to socket, which owns it from then on; false when there is
    // none or the socket does not take it (errorString says why).
    bool handOver(QTcpSocket *socket);
    // Why the connection failed.
    QString errorString() const { return error; }

private:
    void fail(int code);
    void close();

    qintptr descriptor = -1;
    Outcome outcome = Outcome::Pending;
    QString error;
};
