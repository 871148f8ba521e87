/*
 * Gathers Qt warnings in one process-wide list, emptied by each new capture; nested captures
 * therefore share it and must end in reverse order to restore the right handler.
 */
#include "execcapture.h"

namespace {
std::mutex warningsMutex;
QStringList collected;
} // namespace

WarningCapture::WarningCapture()
{
    std::lock_guard<std::mutex> lock(warningsMutex);
    collected.clear();
    m_previous = qInstallMessageHandler(&WarningCapture::handler);
}

WarningCapture::~WarningCapture()
{
    qInstallMessageHandler(m_previous);
}

QStringList WarningCapture::warnings() const
{
    std::lock_guard<std::mutex> lock(warningsMutex);
    return collected;
}

void WarningCapture::handler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    // Other message types are dropped, not passed to the previous handler.
    if (type != QtWarningMsg)
        return;
    std::lock_guard<std::mutex> lock(warningsMutex);
    collected.append(message);
}
