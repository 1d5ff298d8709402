#include "platform/TServerSocket.h"

#include <QHostAddress>
#include <QLoggingCategory>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcSocket, "morvane.platform.socket")

namespace {

constexpr qsizetype ReadChunk = 64 * 1024;
// At most this much per read event: a client that writes as fast as we read
// would otherwise keep one read going (system buffers of several MB), past
// the point where the gateway stops reading it. The rest waits for the
// next event.
constexpr qsizetype MaxReadPerEvent = 4 * ReadChunk;
constexpr qsizetype WriteChunk = 1024 * 1024;

bool wouldBlock(int err)
{
    return err == EAGAIN || err == EWOULDBLOCK;
}

// Connections taken from the queue per read event of the listener: a flood
// of them must not keep the event loop from everything else.
constexpr int MaxAcceptsPerEvent = 64;
// After a pause for want of descriptors, accepting is tried again this soon.
constexpr int AcceptRetryMs = 250;

// The port is someone else's, or not ours to take; any other failure of an
// IPv6 address means the machine has no IPv6.
bool isPortRefusal(int error)
{
    return error == EADDRINUSE || error == EACCES;
}

bool isOutOfDescriptors(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// A connection that failed before it was taken, whose error accept() passes
// on (as Linux does), or an interruption: the next one may be fine.
bool isPassingFailure(int error)
{
    return error == EINTR || error == ECONNABORTED || error == EPROTO || error == ENETDOWN
        || error == ENOPROTOOPT || error == EHOSTDOWN || error == ENONET || error == EHOSTUNREACH
        || error == EOPNOTSUPP || error == ENETUNREACH || error == EPERM;
}

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// A listening socket bound to the address, or -1 with the error.
int openListener(const sockaddr *address, socklen_t length, bool v6Only, int &error)
{
    const int fd = ::socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = errno;
        return -1;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (address->sa_family == AF_INET6) {
        const int only = v6Only ? 1 : 0;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    // The system's largest queue: with a queue of a handful, a burst of
    // browsers connecting at once sees its connection attempts dropped and
    // retried only after a second or more.
    if (::bind(fd, address, length) != 0 || ::listen(fd, SOMAXCONN) != 0) {
        error = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

int openListener4(in_addr_t address, quint16 port, int &error)
{
    sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(address);
    a.sin_port = htons(port);
    return openListener(reinterpret_cast<const sockaddr *>(&a), sizeof a, false, error);
}

int openListener6(const in6_addr &address, quint16 port, bool v6Only, int &error)
{
    sockaddr_in6 a {};
    a.sin6_family = AF_INET6;
    a.sin6_addr = address;
    a.sin6_port = htons(port);
    return openListener(reinterpret_cast<const sockaddr *>(&a), sizeof a, v6Only, error);
}

quint16 boundPort(int fd)
{
    sockaddr_storage a {};
    socklen_t length = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &length) != 0)
        return 0;
    if (a.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in *>(&a)->sin_port);
    if (a.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6 *>(&a)->sin6_port);
    return 0;
}

int openReserve()
{
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// A connection waits in the listener's queue. The system wants a free
// descriptor before it looks at the queue, so without one, accept() fails
// whether a connection waits or not.
bool connectionWaits(int listenFd)
{
    pollfd p {listenFd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

} // namespace

// ---------------------------------------------------------------------------
// TClientWinSocket

TClientWinSocket::TClientWinSocket(TServerSocket *server, qintptr descriptor)
    : QObject(server)
    , m_server(server)
    , m_fd(int(descriptor))
{
    const int flags = ::fcntl(m_fd, F_GETFL, 0);
    ::fcntl(m_fd, F_SETFL, flags | O_NONBLOCK);

    sockaddr_storage peer {};
    socklen_t length = sizeof peer;
    if (::getpeername(m_fd, reinterpret_cast<sockaddr *>(&peer), &length) == 0) {
        const QHostAddress address(reinterpret_cast<const sockaddr *>(&peer));
        bool isV4 = false;
        const quint32 v4 = address.toIPv4Address(&isV4);   // also unwraps ::ffff:a.b.c.d
        m_peer = isV4 ? QHostAddress(v4).toString() : address.toString();
        if (peer.ss_family == AF_INET)
            m_peerPort = ntohs(reinterpret_cast<const sockaddr_in *>(&peer)->sin_port);
        else if (peer.ss_family == AF_INET6)
            m_peerPort = ntohs(reinterpret_cast<const sockaddr_in6 *>(&peer)->sin6_port);
    }

    m_readNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    m_writeNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Write, this);
    m_writeNotifier->setEnabled(false);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &TClientWinSocket::onReadable);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &TClientWinSocket::onWritable);

    m_linger.setSingleShot(true);
    connect(&m_linger, &QTimer::timeout, this, &TClientWinSocket::lingerExpired);
}

TClientWinSocket::~TClientWinSocket()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

QByteArray TClientWinSocket::ReceiveText()
{
    QByteArray bytes;
    if (m_fd < 0 || !m_open)
        return bytes;
    while (bytes.size() < MaxReadPerEvent) {
        const qsizetype before = bytes.size();
        bytes.resize(before + ReadChunk);
        const ssize_t n = ::recv(m_fd, bytes.data() + before, size_t(ReadChunk), 0);
        const int err = errno;
        bytes.resize(before + (n > 0 ? n : 0));
        if (n > 0)
            continue;
        if (n < 0 && err == EINTR)
            continue;
        // n == 0 (the peer closed its side) shows up again at the next read
        // event; an error would not, so keep it for this event's end.
        if (n < 0 && !wouldBlock(err))
            m_pendingError = err;
        break;
    }
    return bytes;
}

qint64 TClientWinSocket::SendText(const QByteArray &text)
{
    if (m_fd < 0 || !m_open || m_pendingError != 0)
        return -1;
    if (text.isEmpty())
        return 0;
    if (m_outPos > 0 && m_outPos == m_out.size()) {
        m_out.clear();
        m_outPos = 0;
    }
    m_out.append(text);
    flush();
    return m_pendingError != 0 ? -1 : text.size();
}

void TClientWinSocket::Close()
{
    if (!m_open || m_closing)
        return;
    m_closing = true;
    if (m_server->OnClientDisconnect)
        m_server->OnClientDisconnect(this);   // still open: Data and address readable
    detach();
    if (m_pendingError != 0) {   // broken: nothing more can be delivered
        drop(false);
        return;
    }
    m_server->m_closing.push_back(this);
    // Keep reading (and discarding) to see the peer's end of the connection.
    m_readNotifier->setEnabled(true);
    m_linger.start(m_server->m_lingerMs);
    flush();
}

void TClientWinSocket::Abort()
{
    closeNow(true);
}

void TClientWinSocket::SetReadPaused(bool paused)
{
    m_readPaused = paused;
    if (m_open && m_readNotifier)
        m_readNotifier->setEnabled(!paused && !m_peerEnded);
}

void TClientWinSocket::onReadable()
{
    if (m_fd < 0)
        return;

    if (!m_open) {
        // Closed by the program and still delivering: the peer's bytes are
        // of no use any more, only its end of the stream matters.
        char scratch[4096];
        for (;;) {
            const ssize_t n = ::recv(m_fd, scratch, sizeof scratch, 0);
            if (n > 0)
                continue;
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && wouldBlock(errno))
                return;
            if (n == 0 && BytesToWrite() > 0) {
                // Half-closed peer that may still read the rest.
                m_readNotifier->setEnabled(false);
                return;
            }
            drop(false);   // peer finished (or reset): nothing left to do
            return;
        }
    }

    if (m_pendingError != 0) {
        reportError(m_pendingError);
        return;
    }

    char probe = 0;
    const ssize_t n = ::recv(m_fd, &probe, 1, MSG_PEEK);
    if (n > 0) {
        if (m_server->OnClientRead)
            m_server->OnClientRead(this);
        else
            ReceiveText();
        if (m_open && m_pendingError != 0)
            reportError(m_pendingError);
    } else if (n == 0 && m_keepAtPeerEnd) {
        // Nothing more will come, but the answer is still to go out.
        m_peerEnded = true;
        m_readNotifier->setEnabled(false);
    } else if (n == 0) {
        closeNow(false);   // the peer closed its end
    } else if (errno != EINTR && !wouldBlock(errno)) {
        reportError(errno);
    }
}

void TClientWinSocket::onWritable()
{
    flush();
}

void TClientWinSocket::flush()
{
    if (m_fd < 0)
        return;
    bool progress = false;
    while (m_outPos < m_out.size()) {
        const qsizetype chunk = qMin(m_out.size() - m_outPos, WriteChunk);
        const ssize_t n = ::send(m_fd, m_out.constData() + m_outPos, size_t(chunk), MSG_NOSIGNAL);
        if (n > 0) {
            m_outPos += n;
            progress = true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && wouldBlock(errno)) {
            m_writeNotifier->setEnabled(true);
            if (progress && m_closing)
                m_linger.start(m_server->m_lingerMs);
            return;
        }
        const int err = n < 0 ? errno : EPIPE;
        m_out.clear();
        m_outPos = 0;
        m_writeNotifier->setEnabled(false);
        if (!m_open) {
            qCDebug(lcSocket) << "closing connection to" << m_peer << "failed:" << err;
            drop(false);
            return;
        }
        // Reported after the caller's handler, as an asynchronous
        // notification would be.
        m_pendingError = err;
        QTimer::singleShot(0, this, [this] {
            if (m_open && m_pendingError != 0)
                reportError(m_pendingError);
        });
        return;
    }

    m_out.clear();
    m_outPos = 0;
    m_writeNotifier->setEnabled(false);
    if (m_closing && !m_writeShut) {
        // Everything is with the system now: send our FIN behind it and wait
        // for the peer to close, so that no reset can cut the answer short.
        ::shutdown(m_fd, SHUT_WR);
        m_writeShut = true;
        m_linger.start(m_server->m_lingerMs);
        if (!m_readNotifier->isEnabled())
            drop(false);   // the peer had already closed its side
    }
}

void TClientWinSocket::reportError(int code)
{
    m_pendingError = code;   // marks the connection broken for Close()
    if (!m_open)
        return;
    int errorCode = code;
    if (m_server->OnClientError)
        m_server->OnClientError(this, errorCode);
    if (m_open)
        Close();
    if (errorCode != 0)
        throw ESocketError(QStringLiteral("Socket error %1 on connection to %2")
                               .arg(errorCode).arg(m_peer), errorCode);
}

void TClientWinSocket::closeNow(bool reset)
{
    if (!m_open || m_closing)
        return;
    m_closing = true;
    if (m_server->OnClientDisconnect)
        m_server->OnClientDisconnect(this);
    detach();
    drop(reset);
}

void TClientWinSocket::detach()
{
    m_open = false;
    m_server->remove(this);
}

void TClientWinSocket::drop(bool reset)
{
    m_open = false;
    m_server->forgetClosing(this);
    m_linger.stop();
    if (m_readNotifier)
        m_readNotifier->setEnabled(false);
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(false);
    if (m_fd >= 0) {
        if (reset) {
            const linger abortive {1, 0};
            ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        }
        ::close(m_fd);
        m_fd = -1;
    }
    m_out.clear();
    m_outPos = 0;
    deleteLater();
}

void TClientWinSocket::shed()
{
    if (m_fd < 0)
        return;
    if (!m_writeShut) {
        drop(true);   // its peer has not taken the answer: it is cut short
        return;
    }
    // The answer is with the system, which delivers it after the close too.
    // Unread bytes would turn the close into a reset that may overtake it.
    char scratch[4096];
    for (int i = 0; i < 64 && ::recv(m_fd, scratch, sizeof scratch, 0) > 0; ++i) {
    }
    drop(false);
}

void TClientWinSocket::lingerExpired()
{
    if (m_fd < 0)
        return;
    if (!m_writeShut) {
        qCWarning(lcSocket) << "connection to" << m_peer << "aborted:" << BytesToWrite()
                            << "bytes of its answer not taken for" << m_server->m_lingerMs << "ms";
        drop(true);
    } else {
        // Our side is finished; the system delivers what it still holds.
        drop(false);
    }
}

// ---------------------------------------------------------------------------
// TServerSocket

TServerSocket::TServerSocket(QObject *parent)
    : QObject(parent)
{
    m_retry.setSingleShot(true);
    connect(&m_retry, &QTimer::timeout, this, &TServerSocket::resumeAccepting);
}

TServerSocket::~TServerSocket()
{
    closeListeners();
    if (m_reserve >= 0)
        ::close(m_reserve);
    // The connections are children and close their descriptors when deleted.
    m_connections.clear();
    m_closing.clear();
}

quint16 TServerSocket::LocalPort() const
{
    return m_listeners.empty() ? 0 : boundPort(m_listeners.front().fd);
}

void TServerSocket::SetActive(bool active)
{
    if (!active) {
        closeListeners();
        const std::vector<TClientWinSocket *> open = std::move(m_connections);
        m_connections.clear();
        for (TClientWinSocket *c : open)
            c->drop(false);   // silently: no disconnect event
        return;
    }
    if (Active())
        return;
    if (m_reserve < 0)
        m_reserve = openReserve();
    if (m_loopbackOnly)
        listenOnLoopback();
    else
        listenEverywhere();
    if (OnListen)
        OnListen(nullptr);
}

void TServerSocket::addListener(int fd)
{
    TListener listener;
    listener.fd = fd;
    listener.notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(listener.notifier, &QSocketNotifier::activated, this, [this, fd] { acceptPending(fd); });
    m_listeners.push_back(listener);
}

void TServerSocket::closeListeners()
{
    m_retry.stop();
    for (const TListener &listener : m_listeners) {
        // Its own read event may be running: the notifier goes later.
        listener.notifier->setEnabled(false);
        listener.notifier->deleteLater();
        ::close(listener.fd);
    }
    m_listeners.clear();
}

bool TServerSocket::listening(int fd) const
{
    return std::any_of(m_listeners.cbegin(), m_listeners.cend(),
                       [fd](const TListener &l) { return l.fd == fd; });
}

void TServerSocket::listenEverywhere()
{
    // Any is dual-stack; without IPv6 on the machine fall back to IPv4 only.
    int error = 0;
    int fd = openListener6(in6addr_any, m_port, false, error);
    if (fd < 0 && !isPortRefusal(error))
        fd = openListener4(INADDR_ANY, m_port, error);
    if (fd < 0)
        throw ESocketError(QStringLiteral("Cannot listen on port %1: %2").arg(m_port).arg(errorText(error)));
    addListener(fd);
}

void TServerSocket::listenOnLoopback()
{
    // Both loopbacks on one port: browsers may try either for "localhost".
    // With port 0 the system picks the IPv4 one's port; when ::1 has that
    // port taken already, another pick is tried.
    constexpr int Attempts = 8;
    for (int attempt = 1;; ++attempt) {
        int error = 0;
        const int v4 = openListener4(INADDR_LOOPBACK, m_port, error);
        if (v4 < 0)
            throw ESocketError(QStringLiteral("Cannot listen on 127.0.0.1 port %1: %2")
                                   .arg(m_port).arg(errorText(error)));
        const quint16 picked = boundPort(v4);
        const int v6 = openListener6(in6addr_loopback, picked, true, error);
        if (v6 >= 0) {
            addListener(v4);
            addListener(v6);
            return;
        }
        if (!isPortRefusal(error)) {
            qCInfo(lcSocket) << "no IPv6 loopback (" << errorText(error) << "): listening on 127.0.0.1 only";
            addListener(v4);
            return;
        }
        ::close(v4);
        if (m_port != 0 || attempt == Attempts)
            throw ESocketError(QStringLiteral("Cannot listen on ::1 port %1: %2").arg(picked).arg(errorText(error)));
    }
}

void TServerSocket::acceptPending(int listenFd)
{
    for (int taken = 0; taken < MaxAcceptsPerEvent && listening(listenFd); ++taken) {
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            accept(fd);
            continue;
        }
        const int error = errno;
        if (wouldBlock(error))
            return;
        if (isPassingFailure(error))
            continue;
        if (isOutOfDescriptors(error) && !connectionWaits(listenFd))
            return;   // nothing to make room for
        if (isOutOfDescriptors(error) && (makeRoom() || turnAway(listenFd)))
            continue;
        if (!isOutOfDescriptors(error))
            qCWarning(lcSocket) << "taking a connection failed:" << errorText(error);
        // Tried again shortly, when the room may be there.
        pauseAccepting();
        return;
    }
}

bool TServerSocket::makeRoom()
{
    // An answer that is still partly here goes last: its client is reading
    // it, perhaps slowly, and cutting it wastes the whole exchange.
    return ShedOldestDelivered() || (OnNeedRoom && OnNeedRoom()) || ShedOldestClosing();
}

bool TServerSocket::turnAway(int listenFd)
{
    if (m_reserve < 0)
        return false;
    ::close(m_reserve);
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        const linger abortive {1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        ::close(fd);
        ++m_shedCount;
    }
    m_reserve = openReserve();
    return fd >= 0 && m_reserve >= 0;
}

void TServerSocket::pauseAccepting()
{
    for (const TListener &listener : m_listeners)
        listener.notifier->setEnabled(false);
    m_retry.start(AcceptRetryMs);
}

void TServerSocket::resumeAccepting()
{
    if (m_reserve < 0)
        m_reserve = openReserve();
    for (const TListener &listener : m_listeners)
        listener.notifier->setEnabled(true);
}

bool TServerSocket::ShedOldestDelivered()
{
    const auto delivered = std::find_if(m_closing.cbegin(), m_closing.cend(),
                                        [](const TClientWinSocket *c) { return c->m_writeShut; });
    if (delivered == m_closing.cend())
        return false;
    (*delivered)->shed();
    ++m_shedCount;
    return true;
}

bool TServerSocket::ShedOldestClosing()
{
    if (m_closing.empty())
        return false;
    if (ShedOldestDelivered())
        return true;
    m_closing.front()->shed();
    ++m_shedCount;
    return true;
}

void TServerSocket::accept(qintptr descriptor)
{
    auto *connection = new TClientWinSocket(this, descriptor);
    m_connections.push_back(connection);
    if (OnAccept)
        OnAccept(connection);
}

void TServerSocket::remove(TClientWinSocket *socket)
{
    const auto it = std::find(m_connections.begin(), m_connections.end(), socket);
    if (it != m_connections.end())
        m_connections.erase(it);
}

void TServerSocket::forgetClosing(TClientWinSocket *socket)
{
    const auto it = std::find(m_closing.begin(), m_closing.end(), socket);
    if (it != m_closing.end())
        m_closing.erase(it);
}
