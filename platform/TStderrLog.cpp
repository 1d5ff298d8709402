/*
 * Passes log lines to a descriptor through a queue and one writer thread, so that a caller of
 * writeLine() waits at most for a mutex and not for the reader. The queue, the counters and the
 * flags live in a TState that the object and its thread share, under one mutex and one condition
 * variable. The writer takes one line at a time and writes it with the mutex released; flush() and
 * the destructor wait on the same condition variable for its progress.
 */
#include "platform/TStderrLog.h"

#include <QString>
#include <QtGlobal>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>
#else
#include <io.h>
#endif

// Held by a shared pointer on both sides, so a writer still stuck after the destructor stopped
// waiting keeps valid memory. Everything but the constant fd is guarded by mutex.
struct TStderrLog::TState
{
    explicit TState(int descriptor) : fd(descriptor) {}

    const int fd;
    std::mutex mutex;
    std::condition_variable changed;   // queue, writing or stop changed
    std::deque<QByteArray> queue;      // lines with their line feeds
    // Counts the queue only: the line being written has already been taken off.
    qsizetype queuedBytes = 0;
    qint64 overflow = 0;               // dropped since the last queued line
    qint64 dropped = 0;                // all dropped lines
    // Without this flag flush() would report success while the last line, already off the queue,
    // is still being written.
    bool writing = false;
    bool stop = false;
    bool finished = false;
};

namespace {

// Writes all bytes; false when the descriptor refuses them (reader gone,
// closed, any error but an interruption).
bool writeAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
#ifdef Q_OS_UNIX
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Someone made the descriptor non-blocking: wait for room here.
            pollfd p {fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
            continue;
        }
#else
        const int n = ::_write(fd, bytes.constData() + done, unsigned(bytes.size() - done));
#endif
        // A result of 0 counts as a refusal too, or the loop could turn without progress.
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

void toStandardError(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    TStderrLog &log = TStderrLog::standardError();
    log.writeLine(qFormatLogMessage(type, context, message).toLocal8Bit());
    if (type == QtFatalMsg)
        log.flush(TStderrLog::FinalFlushMs);
}

} // namespace

TStderrLog::TStderrLog(int fd)
    : m_state(std::make_shared<TState>(fd))
{
    std::thread writer([state = m_state] {
#ifdef Q_OS_UNIX
        // A reader that is gone turns into EPIPE on this thread, never into
        // the end of the program.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
#endif
        qint64 failed = 0;   // lines whose write failed since the last success
        std::unique_lock<std::mutex> lock(state->mutex);
        for (;;) {
            // A stop alone does not end the loop: lines still queued are tried first, and the
            // thread leaves once the queue is empty.
            state->changed.wait(lock, [&] { return state->stop || !state->queue.empty(); });
            if (state->queue.empty())
                break;
            QByteArray line = std::move(state->queue.front());
            state->queue.pop_front();
            state->queuedBytes -= line.size();
            state->writing = true;
            lock.unlock();

            // After three failed lines the fourth goes out behind a note of 3, both in one buffer.
            // If that fails too, the next note says 4.
            const bool ok = writeAll(state->fd, failed > 0 ? DroppedNote(failed) + '\n' + line : line);

            lock.lock();
            state->writing = false;
            if (ok) {
                failed = 0;
            } else {
                ++failed;
                ++state->dropped;
            }
            state->changed.notify_all();
        }
        state->finished = true;
        state->changed.notify_all();
    });
    writer.detach();   // its state is shared: it may outlive this object
}

TStderrLog::~TStderrLog()
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    m_state->stop = true;
    m_state->changed.notify_all();
    m_state->changed.wait_for(lock, std::chrono::milliseconds(FinalFlushMs),
                              [this] { return m_state->finished; });
}

void TStderrLog::writeLine(const QByteArray &line)
{
    const QByteArray bytes = line + '\n';
    std::lock_guard<std::mutex> lock(m_state->mutex);
    TState &s = *m_state;
    // An empty queue takes a line of any size. Otherwise the limit of 262144 bytes holds: with
    // 262000 waiting, 144 more still fit and 145 are dropped.
    if (!s.queue.empty() && s.queuedBytes + bytes.size() > MaxQueuedBytes) {
        ++s.overflow;
        ++s.dropped;
        return;
    }
    // The note goes in just ahead of the first line that fits again, which is where the gap is.
    if (s.overflow > 0) {
        const QByteArray note = DroppedNote(s.overflow) + '\n';
        s.queue.push_back(note);
        s.queuedBytes += note.size();
        s.overflow = 0;
    }
    s.queue.push_back(bytes);
    s.queuedBytes += bytes.size();
    s.changed.notify_all();
}

bool TStderrLog::flush(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    return m_state->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] {
        return m_state->queue.empty() && !m_state->writing;
    });
}

qint64 TStderrLog::droppedLines() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->dropped;
}

QByteArray TStderrLog::DroppedNote(qint64 count)
{
    return "[" + QByteArray::number(count) + " log lines dropped: standard error was not read in time]";
}

TStderrLog &TStderrLog::standardError()
{
    // Never destroyed: lines may still be logged while static objects go.
    static TStderrLog *const log = [] {
        auto *created = new TStderrLog(2);
        // No destructor ever flushes this object, so the exit handler does it.
        std::atexit([] { TStderrLog::standardError().flush(FinalFlushMs); });
        return created;
    }();
    return *log;
}

void TStderrLog::InstallQtMessageHandler()
{
    qInstallMessageHandler(toStandardError);
}
