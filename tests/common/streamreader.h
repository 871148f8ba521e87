#pragma once

// One open subscription stream of the terminal API, read on a thread of its own; each message
// is kept as one line of text, in order of arrival. For the tests that run the program itself
// (on Linux, or the Windows build under Wine) with a real gRPC client.
#include <google/protobuf/message.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class StreamReader
{
public:
    using Format = std::function<std::string(const google::protobuf::Message &)>;

    // protobuf's one-line debug form (non-ASCII text escaped).
    static std::string shortText(const google::protobuf::Message &message)
    {
        return message.ShortDebugString();
    }

    template<typename T, typename OpenStream>
    static std::unique_ptr<StreamReader> start(OpenStream open, Format format = shortText)
    {
        auto reader = std::unique_ptr<StreamReader>(new StreamReader);
        StreamReader *self = reader.get();
        self->thread = std::thread([self, open, format] {
            std::unique_ptr<grpc::ClientReader<T>> stream = open(&self->context);
            T message;
            while (stream->Read(&message)) {
                std::lock_guard<std::mutex> lock(self->mutex);
                self->messages.push_back(format(message));
                self->changed.notify_all();
            }
            stream->Finish();
            std::lock_guard<std::mutex> lock(self->mutex);
            self->ended = true;
            self->changed.notify_all();
        });
        return reader;
    }

    ~StreamReader()
    {
        context.TryCancel();
        if (thread.joinable())
            thread.join();
    }

    bool waitForMessages(size_t count, int timeoutMs = 30000)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            return messages.size() >= count || ended;
        }) && messages.size() >= count;
    }
    bool waitForEnd(int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return ended; });
    }
    std::vector<std::string> received()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return messages;
    }

private:
    StreamReader()
    {
        context.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(3));
    }

    grpc::ClientContext context;
    std::thread thread;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> messages;
    bool ended = false;
};
