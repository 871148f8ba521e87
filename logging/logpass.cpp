#include "logpass.h"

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

thread_local ThreadPass threadPass;

} // namespace

LogPass::LogPass()
    : m_opened(groupCommit.load(std::memory_order_relaxed))
{
    if (m_opened)
        ++threadPass.depth;
}

LogPass::~LogPass()
{
    if (!m_opened)
        return;
    // Still counted as open while committing: what the waiting work logs is gathered and
    // written by the next round.
    commit();
    --threadPass.depth;
}

bool LogPass::isOpen()
{
    return threadPass.depth > 0;
}

void LogPass::commit()
{
    // Rounds until nothing is left: the waiting work may write records or queue more work.
    while (!threadPass.participants.empty() || !threadPass.waiting.empty()) {
        std::vector<std::shared_ptr<Participant>> participants;
        participants.swap(threadPass.participants);
        for (const std::shared_ptr<Participant> &participant : participants)
            participant->commitPending();

        std::vector<std::function<void()>> waiting;
        waiting.swap(threadPass.waiting);
        for (const std::function<void()> &work : waiting)
            work();
    }
}

void LogPass::afterCommit(std::function<void()> work)
{
    if (threadPass.depth == 0) {
        work();
        return;
    }
    threadPass.waiting.push_back(std::move(work));
}

void LogPass::enlist(const std::shared_ptr<Participant> &participant)
{
    std::vector<std::shared_ptr<Participant>> &participants = threadPass.participants;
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
