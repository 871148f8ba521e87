#pragma once

#include <functional>
#include <memory>

// Group commit of log records. While a pass is open on a thread, the file appenders gather the
// records that thread writes and put them in their files with one write each when the pass
// commits: at its end, or earlier where the thread calls commit() (before it blocks, say). A
// record written on a thread without an open pass goes to its file at once, together with
// anything another thread's pass has gathered for that file before it, so every file keeps its
// records in the order they were written.
//
// Work that must not become visible before the pass's records are in their files (a reply, an
// event on its way to a terminal) is handed to afterCommit().
//
// Passes nest: an inner pass commits what is gathered so far when it ends, and the outer one
// goes on gathering.
class LogPass
{
public:
    // Something that gathers a thread's records for a pass: a file appender's pending bytes.
    class Participant
    {
    public:
        virtual ~Participant() = default;
        // Writes what is gathered. Called without any of the logger's locks held.
        virtual void commitPending() = 0;
    };

    LogPass();
    ~LogPass();

    LogPass(const LogPass &) = delete;
    LogPass &operator=(const LogPass &) = delete;

    // Whether records written on this thread are gathered now.
    static bool isOpen();
    // Writes what this thread's pass has gathered, then runs the work waiting for it. Does
    // nothing without an open pass.
    static void commit();
    // Runs the work once this thread's pass has committed; without an open pass, at once.
    static void afterCommit(std::function<void()> work);
    // Registers a participant holding records of this thread's pass; called by the appenders.
    static void enlist(const std::shared_ptr<Participant> &participant);

    // Group commit is on by default. Switched off, no pass opens and every record is written at
    // once on its own (the way to compare both).
    static void setEnabled(bool enabled);
    static bool isEnabled();

private:
    bool m_opened;
};
