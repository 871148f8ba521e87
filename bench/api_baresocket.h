#pragma once

#include "dkkt_tspiot.pb.h"

#include <QByteArray>
#include <QJsonArray>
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
    // The same exchange with the registers converted into the reply; false on failure.
    bool readRegisterList(dkkt_tspiot::EcrList *reply);

private:
    // Writes the request and reads the answer's register array; false when none came.
    bool exchange(QJsonArray *registers);

    QTcpSocket socket;
    QByteArray buffer;
    QByteArray request;
};
