#pragma once

#include <QByteArray>

#include <memory>

// A copy of the log on standard error (or on any descriptor) that never
// holds up its caller: lines are handed to a writer thread of their own.
// When the reader is slow (MaxQueuedBytes already wait) or gone (writes
// fail), lines are dropped and counted, and the count goes out as a line of
// its own (DroppedNote) where the gap is, as soon as writing works again.
// A write to a reader that is gone fails with EPIPE instead of ending the
// program, whatever the process does with SIGPIPE.
class TStderrLog
{
public:
    static constexpr qsizetype MaxQueuedBytes = 256 * 1024;

    explicit TStderrLog(int fd);   // the descriptor stays the caller's
    // Waits for the queue at most FinalFlushMs; a writer that is still stuck
    // in a write then finishes on its own.
    ~TStderrLog();
    TStderrLog(const TStderrLog &) = delete;
    TStderrLog &operator=(const TStderrLog &) = delete;

    static constexpr int FinalFlushMs = 1000;

    // Queues one line; a line feed is added.
    void writeLine(const QByteArray &line);
    // Waits until every queued line has been written or dropped, at most
    // timeoutMs; true when nothing is left.
    bool flush(int timeoutMs);
    // Lines dropped so far, reported or not.
    qint64 droppedLines() const;

    static QByteArray DroppedNote(qint64 count);

    // The process's standard error, created at first use and never
    // destroyed; what is queued at exit gets FinalFlushMs to go out.
    static TStderrLog &standardError();

    // Hands Qt's own messages (the warnings of its classes, and those of our
    // logging categories) to standardError() as well, formatted as Qt would
    // (QT_MESSAGE_PATTERN): no thread waits for the reader of standard error
    // for them either. A fatal message gets FinalFlushMs to go out before Qt
    // ends the program.
    static void InstallQtMessageHandler();

private:
    struct TState;
    std::shared_ptr<TState> m_state;   // shared with the writer thread
};
