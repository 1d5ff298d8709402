#pragma once

#include <QObject>

#include <functional>
#include <initializer_list>
#include <memory>

class QSocketNotifier;

// Turns process signals (SIGINT, SIGTERM) into a call on the event loop. The
// signal handler itself only writes the signal number into a socket pair,
// the one thing that is safe there; a notifier reads it on the user-interface
// thread and calls the handler. One watcher per process; the previous
// signal dispositions come back when it is destroyed.
class TSignalWatcher final : public QObject
{
    Q_OBJECT
public:
    using THandler = std::function<void(int signalNumber)>;

    explicit TSignalWatcher(THandler handler, QObject *parent = nullptr);
    ~TSignalWatcher() override;

    // False when the socket pair or a handler cannot be set up.
    bool watch(std::initializer_list<int> signalNumbers);

private:
    void onReadable();

    THandler m_handler;
    std::unique_ptr<QSocketNotifier> m_notifier;
    struct TSaved;
    std::unique_ptr<TSaved> m_saved;
};

// A write to a pipe or socket whose reader is gone fails with EPIPE instead
// of ending the program. Caught rather than ignored, so that programs this
// one starts get the usual SIGPIPE behaviour back. Nothing on Windows.
void IgnoreBrokenPipe();
