/*
 * Prepares the bytes of one cashier event once, then for each send queues a copy on the
 * simulator's thread, where the current time overwrites the name digits just before the write.
 */
#include "api_driverevent.h"

#include "api_stats.h"

#include "drivermessage.h"
#include "driversimulator.h"

#include <QJsonObject>
#include <QMetaObject>

#include <cstring>
#include <utility>

StampedDriverEvent::StampedDriverEvent()
{
    QJsonObject data = DriverSimulator::sampleEventData(CashierChange);
    data.insert(QStringLiteral("name"), QString(kWidth, QLatin1Char('0')));
    wire = DriverMessage(CashierChange, data, DriverSimulator::kSender).toWire();
    offset = wire.indexOf(QByteArray(kWidth, '0'));
}

void StampedDriverEvent::send(SimulatorThread &driver) const
{
    post(driver, wire, offset);
}

void StampedDriverEvent::sendBurst(SimulatorThread &driver, int count) const
{
    if (count <= 0)
        return;
    // With 100 bytes in wire, offset 30 and count 3, the stamp lands at 2 * 100 + 30 = 230.
    post(driver, wire.repeated(count), (count - 1) * wire.size() + offset);
}

void StampedDriverEvent::post(SimulatorThread &driver, QByteArray bytes, int at)
{
    DriverSimulator *simulator = driver.simulator();
    QMetaObject::invokeMethod(
        simulator,
        [simulator, bytes = std::move(bytes), at]() mutable {
            // Copies bytes still shared with wire before the clock is read, so the copying stays
            // out of the stamped time.
            bytes.detach();
            const QByteArray stamp =
                QByteArray::number(static_cast<qlonglong>(apiNowNs())).rightJustified(kWidth, '0');
            std::memcpy(bytes.data() + at, stamp.constData(), kWidth);
            simulator->sendRaw(bytes);
        },
        Qt::QueuedConnection);
}
