#pragma once

#include <QByteArray>
#include <QTcpSocket>

// The driver's register list read the plainest way: one blocking socket, the request line
// written, the answer read up to its line feed and its JSON parsed.
class ApiBareSocket
{
public:
    bool connectTo(quint16 port);
    // One GetKktInfoList exchange; the number of registers in the answer, -1 on failure.
    // convert also turns them into the API's register messages, as the connector does.
    int readRegisterList(bool convert);

private:
    QTcpSocket socket;
    QByteArray buffer;
    QByteArray request;
};
