/*
 * Reads the register list over one blocking connection, with connectTo called first and each
 * exchange sending the same prepared request. Both readRegisterList forms share that exchange and
 * differ in whether they count the registers or fill a reply.
 */
#include "api_baresocket.h"

#include "drivermessage.h"
#include "meroconnector.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

bool ApiBareSocket::connectTo(quint16 port)
{
    request = DriverMessage(GetKktInfoList, {}).toWire();
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    return socket.waitForConnected(5000);
}

bool ApiBareSocket::exchange(QJsonArray *registers)
{
    socket.write(request);
    socket.flush();
    int newline = -1;
    while ((newline = buffer.indexOf('\n')) < 0) {
        // The 10 seconds apply to each wait for more bytes, not to the whole answer.
        if (!socket.waitForReadyRead(10000))
            return false;
        buffer.append(socket.readAll());
    }
    // An answer that is not valid JSON gives an empty array and still counts as success.
    const QJsonObject data = QJsonDocument::fromJson(buffer.left(newline))
                                 .object()
                                 .value(QStringLiteral("data"))
                                 .toObject();
    *registers = data.value(QStringLiteral("infoArray")).toArray();
    // With the line feed at index 5, six bytes go; later bytes stay for the next exchange.
    buffer.remove(0, newline + 1);
    return true;
}

int ApiBareSocket::readRegisterList(bool convert)
{
    QJsonArray registers;
    if (!exchange(&registers))
        return -1;
    if (!convert)
        return registers.size();
    return MeroDriverConnector::parseEcrInfoListFromJson(registers).size();
}

bool ApiBareSocket::readRegisterList(dkkt_tspiot::EcrList *reply)
{
    QJsonArray registers;
    if (!exchange(&registers))
        return false;
    const QVector<EcrInfo> devices = MeroDriverConnector::parseEcrInfoListFromJson(registers);
    for (const EcrInfo &ecr : devices)
        *reply->add_list() = ecr;
    return true;
}
