#include "platform/TServerSocket.h"

#include <QHostAddress>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QTcpServer>

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcSocket, "morvane.platform.socket")

namespace {

// Hands every accepted descriptor to the server socket instead of wrapping it
// in a QTcpSocket, which would hide the system's error codes.
class TListener final : public QTcpServer
{
public:
    using QTcpServer::QTcpServer;
    std::function<void(qintptr)> onIncoming;

protected:
    void incomingConnection(qintptr handle) override
    {
        if (onIncoming)
            onIncoming(handle);
        else
            ::close(int(handle));
    }
};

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

// The port is someone else's, or not ours to take; any other failure of an
// IPv6 address means the machine has no IPv6.
bool isPortRefusal(QAbstractSocket::SocketError error)
{
    return error == QAbstractSocket::AddressInUseError || error == QAbstractSocket::SocketAccessError;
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
}

TServerSocket::~TServerSocket()
{
    // The connections are children and close their descriptors when deleted.
    m_connections.clear();
}

quint16 TServerSocket::LocalPort() const
{
    return m_listeners.empty() ? 0 : m_listeners.front()->serverPort();
}

bool TServerSocket::Active() const
{
    return !m_listeners.empty() && m_listeners.front()->isListening();
}

int TServerSocket::ClosingConnections() const
{
    int count = 0;
    for (const TClientWinSocket *c : findChildren<TClientWinSocket *>(Qt::FindDirectChildrenOnly))
        if (!c->m_open && c->m_fd >= 0)
            ++count;
    return count;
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
    if (m_loopbackOnly)
        listenOnLoopback();
    else
        listenEverywhere();
    if (OnListen)
        OnListen(nullptr);
}

QTcpServer *TServerSocket::newListener()
{
    auto *listener = new TListener(this);
    // The system's largest queue: with a queue of a handful, a burst of
    // browsers connecting at once sees its connection attempts dropped and
    // retried only after a second or more.
    listener->setListenBacklogSize(SOMAXCONN);
    listener->onIncoming = [this](qintptr handle) { accept(handle); };
    return listener;
}

void TServerSocket::closeListeners()
{
    for (QTcpServer *listener : m_listeners) {
        listener->close();
        listener->deleteLater();
    }
    m_listeners.clear();
}

void TServerSocket::listenEverywhere()
{
    QTcpServer *listener = newListener();
    // Any is dual-stack; without IPv6 on the machine fall back to IPv4 only.
    bool ok = listener->listen(QHostAddress::Any, m_port);
    if (!ok && !isPortRefusal(listener->serverError()))
        ok = listener->listen(QHostAddress::AnyIPv4, m_port);
    if (!ok) {
        const QString reason = listener->errorString();
        delete listener;
        throw ESocketError(QStringLiteral("Cannot listen on port %1: %2").arg(m_port).arg(reason));
    }
    m_listeners.push_back(listener);
}

void TServerSocket::listenOnLoopback()
{
    // Both loopbacks on one port: browsers may try either for "localhost".
    // With port 0 the system picks the IPv4 one's port; when ::1 has that
    // port taken already, another pick is tried.
    constexpr int Attempts = 8;
    for (int attempt = 1;; ++attempt) {
        QTcpServer *v4 = newListener();
        if (!v4->listen(QHostAddress::LocalHost, m_port)) {
            const QString reason = v4->errorString();
            delete v4;
            throw ESocketError(QStringLiteral("Cannot listen on 127.0.0.1 port %1: %2").arg(m_port).arg(reason));
        }
        QTcpServer *v6 = newListener();
        if (v6->listen(QHostAddress::LocalHostIPv6, v4->serverPort())) {
            m_listeners = {v4, v6};
            return;
        }
        const QAbstractSocket::SocketError error = v6->serverError();
        const QString reason = v6->errorString();
        delete v6;
        if (!isPortRefusal(error)) {
            qCInfo(lcSocket) << "no IPv6 loopback (" << reason << "): listening on 127.0.0.1 only";
            m_listeners = {v4};
            return;
        }
        const quint16 picked = v4->serverPort();
        delete v4;
        if (m_port != 0 || attempt == Attempts)
            throw ESocketError(QStringLiteral("Cannot listen on ::1 port %1: %2").arg(picked).arg(reason));
    }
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
    for (auto it = m_connections.begin(); it != m_connections.end(); ++it) {
        if (*it == socket) {
            m_connections.erase(it);
            return;
        }
    }
}
