#include "api_socketreader.h"

#include "api_bareservice.h"
#include "api_stats.h"

#include "drivermessage.h"
#include "driversimulator.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>

#include <utility>

ApiSocketReader::ApiSocketReader(SimulatorThread &driver, ApiBareService *target)
    : driver(driver)
    , target(target)
{
    driver.clearReceived();
    const quint16 port = driver.port();
    thread = std::thread([this, port] { run(port); });
}

ApiSocketReader::~ApiSocketReader()
{
    stopping = true;
    thread.join();
}

bool ApiSocketReader::waitReady(int timeoutMs) const
{
    const QString cashierKey = QLatin1String(SubscriptionFlags::keyFor(CashierChange));
    // The subscription is the only thing this socket sends.
    return apiWaitUntil([this] { return state.load() != 0; }, timeoutMs) && state.load() == 1 &&
           driver.waitForReceived(1, timeoutMs) &&
           driver.subscriptions().value(cashierKey).toBool();
}

void ApiSocketReader::run(quint16 port)
{
    // The socket lives and dies on this thread, which has no event loop: every call blocks.
    QTcpSocket socket;
    socket.setSocketOption(QAbstractSocket::LowDelayOption, 1);
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!socket.waitForConnected(5000) || !subscribe(socket)) {
        state = -1;
        return;
    }
    state = 1;
    QByteArray buffer;
    while (!stopping.load()) {
        // Looks at the stop flag now and then; data wakes it at once.
        if (!socket.waitForReadyRead(50)) {
            if (socket.state() != QAbstractSocket::ConnectedState)
                return;
            continue;
        }
        buffer.append(socket.readAll());
        int start = 0;
        for (int end = buffer.indexOf('\n'); end >= 0; end = buffer.indexOf('\n', start)) {
            pushLine(buffer.mid(start, end - start));
            start = end + 1;
        }
        buffer.remove(0, start);
    }
}

bool ApiSocketReader::subscribe(QTcpSocket &socket)
{
    // The driver sends the kinds of events it was asked for: the set goes as one SetSubscribe.
    SubscriptionFlags flags;
    flags.cashierChange = true;
    const QByteArray line = DriverMessage(SetSubscribe, flags.toJson()).toWire();
    if (socket.write(line) != line.size())
        return false;
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(5000))
            return false;
    }
    return true;
}

void ApiSocketReader::pushLine(const QByteArray &line)
{
    const QJsonObject object = QJsonDocument::fromJson(line).object();
    if (object.value(QStringLiteral("type")).toInt(-1) != CashierChange)
        return;
    const QJsonObject data = object.value(QStringLiteral("data")).toObject();
    // The fields the service fills from the same event.
    dkkt_tspiot::CashierInfo message;
    message.set_operator_name(data.value(QStringLiteral("name")).toString().toStdString());
    message.set_operator_vatin(data.value(QStringLiteral("inn")).toString().toStdString());
    target->push(std::move(message));
    ++pushedCount;
}
