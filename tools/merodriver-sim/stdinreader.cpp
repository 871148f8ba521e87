/*
 * Passes input lines from a detached thread to the receiver as queued calls. The thread co-owns
 * Shared, so the mutex outlives the reader, and start() and stop() set and clear the receiver
 * under it.
 */
#include "stdinreader.h"

#include <QMetaObject>

#include <iostream>
#include <mutex>
#include <string>
#include <thread>

struct StdinReader::Shared
{
    std::mutex mutex;
    StdinReader *receiver = nullptr;
};

StdinReader::StdinReader(QObject *parent)
    : QObject(parent)
    , m_shared(std::make_shared<Shared>())
{}

StdinReader::~StdinReader()
{
    stop();
}

void StdinReader::start()
{
    {
        std::lock_guard<std::mutex> lock(m_shared->mutex);
        m_shared->receiver = this;
    }
    std::thread([shared = m_shared] {
        std::string line;
        while (std::getline(std::cin, line)) {
            // Held over both the check and the posting, so the destructor, which calls stop(),
            // cannot finish between them. Qt drops calls still queued for a destroyed receiver.
            std::lock_guard<std::mutex> lock(shared->mutex);
            StdinReader *receiver = shared->receiver;
            if (!receiver)
                return;
            const QString text = QString::fromStdString(line);
            QMetaObject::invokeMethod(
                receiver, [receiver, text] { emit receiver->lineRead(text); },
                Qt::QueuedConnection);
        }
    }).detach();
}

void StdinReader::stop()
{
    std::lock_guard<std::mutex> lock(m_shared->mutex);
    m_shared->receiver = nullptr;
}
