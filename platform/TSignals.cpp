/*
 * On Unix, carries signal numbers from an asynchronous handler to the event loop through a
 * process-wide socket pair: onSignal writes to end 0 and onReadable drains end 1. The first watch
 * call creates the pair, and later calls add signals to it. On other platforms watch returns false
 * and the rest does nothing.
 */
#include "platform/TSignals.h"

#include <QSocketNotifier>

#include <vector>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
int g_signalFds[2] = {-1, -1};

extern "C" void onSignal(int signalNumber)
{
    // A signal can arrive between a failed call and the check of its errno, so the interrupted
    // code must find errno unchanged.
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    [[maybe_unused]] const ssize_t n = ::write(g_signalFds[0], &byte, 1);
    errno = savedErrno;
}

extern "C" void onBrokenPipe(int) {}
} // namespace

struct TSignalWatcher::TSaved
{
    std::vector<std::pair<int, struct sigaction>> actions;
};

TSignalWatcher::TSignalWatcher(THandler handler, QObject *parent)
    : QObject(parent)
    , m_handler(std::move(handler))
    , m_saved(std::make_unique<TSaved>())
{
}

TSignalWatcher::~TSignalWatcher()
{
    // The order matters: handlers are replaced before the sockets close, so that onSignal does not
    // write to a closed descriptor, and the notifier goes before the descriptor it watches.
    for (const auto &[number, action] : m_saved->actions)
        ::sigaction(number, &action, nullptr);
    m_notifier.reset();
    if (g_signalFds[0] >= 0) {
        ::close(g_signalFds[0]);
        ::close(g_signalFds[1]);
        g_signalFds[0] = g_signalFds[1] = -1;
    }
}

bool TSignalWatcher::watch(std::initializer_list<int> signalNumbers)
{
    if (g_signalFds[0] < 0) {
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalFds) != 0)
            return false;
        // Non-blocking mode keeps onSignal from hanging on a full socket and lets the read loop in
        // onReadable end once it is empty. Close-on-exec keeps both ends out of programs started
        // later.
        for (const int fd : g_signalFds) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        }
        m_notifier = std::make_unique<QSocketNotifier>(g_signalFds[1], QSocketNotifier::Read);
        connect(m_notifier.get(), &QSocketNotifier::activated, this, &TSignalWatcher::onReadable);
    }
    for (const int number : signalNumbers) {
        struct sigaction action {};
        action.sa_handler = onSignal;
        sigemptyset(&action.sa_mask);
        // System calls that support it resume after the handler instead of failing with EINTR.
        action.sa_flags = SA_RESTART;
        struct sigaction previous {};
        if (::sigaction(number, &action, &previous) != 0)
            return false;
        m_saved->actions.emplace_back(number, previous);
    }
    return true;
}

void IgnoreBrokenPipe()
{
    struct sigaction action {};
    action.sa_handler = onBrokenPipe;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGPIPE, &action, nullptr);
}

void TSignalWatcher::onReadable()
{
    unsigned char byte = 0;
    // Several signals may be waiting at one activation; each byte is one number, so bytes 2 and 15
    // give two handler calls, in that order.
    while (::read(g_signalFds[1], &byte, 1) == 1) {
        if (m_handler)
            m_handler(byte);
    }
}

#else

struct TSignalWatcher::TSaved {};

TSignalWatcher::TSignalWatcher(THandler handler, QObject *parent)
    : QObject(parent), m_handler(std::move(handler)), m_saved(std::make_unique<TSaved>())
{
}

TSignalWatcher::~TSignalWatcher() = default;

bool TSignalWatcher::watch(std::initializer_list<int>)
{
    return false;
}

void TSignalWatcher::onReadable() {}

void IgnoreBrokenPipe() {}

#endif
