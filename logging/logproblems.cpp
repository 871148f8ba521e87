/*
 * Prints a line to standard error, then passes it to one process-wide forwarder.
 */
#include "logproblems.h"

#include <QByteArray>

#include <atomic>
#include <cstdio>

namespace LogProblems {

namespace {
std::atomic<Forwarder> forwarderInUse{nullptr};
} // namespace

void report(const QString &line)
{
    const QByteArray text = line.toLocal8Bit() + '\n';
    std::fwrite(text.constData(), 1, static_cast<std::size_t>(text.size()), stderr);
    std::fflush(stderr);
    // One load serves both test and call, so a concurrent setForwarder(nullptr) cannot null the
    // pointer in between.
    if (const Forwarder forwarder = forwarderInUse.load())
        forwarder(line);
}

void setForwarder(Forwarder forwarder)
{
    forwarderInUse.store(forwarder);
}

} // namespace LogProblems
