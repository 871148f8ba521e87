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

int ApiBareSocket::readRegisterList(bool convert)
{
    socket.write(request);
    socket.flush();
    int newline = -1;
    while ((newline = buffer.indexOf('\n')) < 0) {
        if (!socket.waitForReadyRead(10000))
            return -1;
        buffer.append(socket.readAll());
    }
    const QJsonObject data = QJsonDocument::fromJson(buffer.left(newline))
                                 .object()
                                 .value(QStringLiteral("data"))
                                 .toObject();
    const QJsonArray registers = data.value(QStringLiteral("infoArray")).toArray();
    buffer.remove(0, newline + 1);
    if (!convert)
        return registers.size();
    return MeroDriverConnector::parseEcrInfoListFromJson(registers).size();
}
