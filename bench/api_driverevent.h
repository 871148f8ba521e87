#pragma once

#include <QByteArray>

class SimulatorThread;

// A cashier event as the stand-in writes it, with a fixed-width "name" that carries the time
// of the write (apiNowNs, decimal nanoseconds) patched into the prepared bytes, so the time
// spent building the message falls outside the measurement.
class StampedDriverEvent
{
public:
    StampedDriverEvent();
    bool valid() const { return offset >= 0; }

    // Posts the write to the stand-in's thread; the stamp is taken there.
    void send(SimulatorThread &driver) const;
    // Posts count copies of the event in one write. Only the last carries the stamp, taken
    // right before the write; the others' names read as zero, which the readers skip.
    void sendBurst(SimulatorThread &driver, int count) const;

private:
    static constexpr int kWidth = 20;
    static void post(SimulatorThread &driver, QByteArray bytes, int at);

    QByteArray wire;
    int offset = -1;
};
