#include "logpass.h"

#include "perthread.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

namespace {

std::atomic<bool> groupCommit{true};

struct ThreadPass
{
    int depth = 0;
    // The few appenders this thread's records went to, in the order first reached.
    std::vector<std::shared_ptr<LogPass::Participant>> participants;
    std::vector<std::function<void()>> waiting;
};

} // namespace

LogPass::LogPass()
    : m_opened(groupCommit.load(std::memory_order_relaxed))
{
    if (m_opened)
        ++perThread<ThreadPass>().depth;
}

LogPass::~LogPass()
{
    if (!m_opened)
        return;
    // Still counted as open while committing: what the waiting work logs is gathered and
    // written by the next round.
    commit();
    --perThread<ThreadPass>().depth;
}

bool LogPass::isOpen()
{
    return perThread<ThreadPass>().depth > 0;
}

void LogPass::commit()
{
    ThreadPass &pass = perThread<ThreadPass>();
    // Rounds until nothing is left: the waiting work may write records or queue more work.
    while (!pass.participants.empty() || !pass.waiting.empty()) {
        std::vector<std::shared_ptr<Participant>> participants;
        participants.swap(pass.participants);
        for (const std::shared_ptr<Participant> &participant : participants)
            participant->commitPending();

        std::vector<std::function<void()>> waiting;
        waiting.swap(pass.waiting);
        for (const std::function<void()> &work : waiting)
            work();
    }
}

void LogPass::afterCommit(std::function<void()> work)
{
    ThreadPass &pass = perThread<ThreadPass>();
    if (pass.depth == 0) {
        work();
        return;
    }
    pass.waiting.push_back(std::move(work));
}

void LogPass::enlist(const std::shared_ptr<Participant> &participant)
{
    std::vector<std::shared_ptr<Participant>> &participants = perThread<ThreadPass>().participants;
    if (std::find(participants.cbegin(), participants.cend(), participant) == participants.cend())
        participants.push_back(participant);
}

void LogPass::setEnabled(bool enabled)
{
    groupCommit.store(enabled, std::memory_order_relaxed);
}

bool LogPass::isEnabled()
{
    return groupCommit.load(std::memory_order_relaxed);
}
