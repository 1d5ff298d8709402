#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <stdexcept>
#include <vector>

class QSocketNotifier;
class TServerSocket;

// A failure of the listener (create, bind, listen), or a connection error
// that its handler left standing.
class ESocketError : public std::runtime_error
{
public:
    explicit ESocketError(const QString &message, int code = 0)
        : std::runtime_error(message.toStdString()), Code(code) {}
    const int Code;
};

// One accepted connection of a TServerSocket, on its own descriptor with
// socket notifiers: every event runs on the user-interface thread, and read
// and write errors carry the system's error code.
//
// Sending never blocks and never drops bytes: what the system does not take
// at once waits in the connection and goes out as the peer reads. A close by
// the program raises the disconnect event at once and takes the connection
// off the server's list, but the descriptor lives on until everything sent
// has been handed over and the peer has closed its side, or until nothing
// moved for the linger time-out, whichever comes first, unless it has to
// give way to a new connection first (TServerSocket::ShedOldestClosing).
class TClientWinSocket final : public QObject
{
    Q_OBJECT
public:
    ~TClientWinSocket() override;

    // The program's word for this connection; 0 when new.
    qintptr Data = 0;

    // True from acceptance until the connection is closed by the program, by
    // the peer, by an error or by switching the listener off.
    bool Connected() const { return m_open; }
    // Peer address: dotted IPv4 text for IPv4 clients (also when seen through
    // the dual-stack listener), IPv6 text for IPv6 clients; empty once the
    // connection is no longer connected.
    QString RemoteAddress() const { return m_open ? m_peer : QString(); }
    quint16 RemotePort() const { return m_open ? m_peerPort : 0; }

    // Reads every byte available now. A read error is kept and reported
    // through OnClientError once the current read event is over.
    QByteArray ReceiveText();
    // Queues the whole text for sending and returns its length, or -1 when
    // the connection is closed or already broken.
    qint64 SendText(const QByteArray &text);
    // Closes the connection: OnClientDisconnect runs before this returns,
    // while Connected() is still true and Data still set. Does nothing when
    // the connection is already closed.
    void Close();
    // Ends the connection at once with a reset, dropping whatever was not
    // delivered; the descriptor goes now. OnClientDisconnect runs first, as
    // for Close(). Does nothing when the connection is already closed.
    void Abort();

    // From now on the peer's end of stream (a half-close: it has sent all it
    // will send) does not close the connection: it stays open for sending
    // until the program closes it. A peer that went away altogether shows
    // up as a failed send then.
    void SetKeepOpenAtPeerEnd(bool keep) { m_keepAtPeerEnd = keep; }

    // Stops (true) or resumes (false) taking bytes from the peer; bytes wait
    // in the system meanwhile, and the peer is slowed down by TCP itself.
    void SetReadPaused(bool paused);
    bool ReadPaused() const { return m_readPaused; }

    // Bytes accepted by SendText that the system has not taken yet.
    qint64 BytesToWrite() const { return m_out.size() - m_outPos; }

private:
    friend class TServerSocket;
    TClientWinSocket(TServerSocket *server, qintptr descriptor);

    void onReadable();
    void onWritable();
    void flush();
    void reportError(int code);
    void closeNow(bool reset);   // OnClientDisconnect, then release at once
    void detach();            // off the server's list, no event
    void drop(bool reset);    // release the descriptor now
    void shed();              // a closing connection gives way: release it now
    void lingerExpired();

    TServerSocket *m_server = nullptr;
    int m_fd = -1;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    QString m_peer;
    quint16 m_peerPort = 0;
    bool m_open = true;
    bool m_closing = false;   // closed by the program, still delivering
    bool m_writeShut = false; // our side has sent its FIN
    bool m_readPaused = false;
    bool m_keepAtPeerEnd = false;
    bool m_peerEnded = false;  // the peer's end of stream was read
    int m_pendingError = 0;
    QByteArray m_out;
    qsizetype m_outPos = 0;
    QTimer m_linger;
};

// A non-blocking TCP listener whose events run on the user-interface thread.
// Switching it on binds every local interface (IPv6 and IPv4 where the
// machine has them), or only the loopback addresses 127.0.0.1 and ::1 (the
// latter where the machine has IPv6) when the listener is kept to this
// computer, and raises OnListen; a failure to bind or listen throws
// ESocketError from SetActive(true). Switching it off drops every open
// connection without any event.
//
// The listener never stops taking connections for lack of descriptors. It
// keeps one descriptor in reserve; when the system has none left for a new
// connection, the oldest closing connection whose answer is all with the
// system gives way (ShedOldestDelivered), then, through OnNeedRoom, one of
// the owner's, then the oldest closing connection whose answer is still
// partly here (ShedOldestClosing); with nothing left to give way, the
// connection is taken with the reserve and reset at once, so that it does
// not wait in the queue, and the reserve is opened again.
class TServerSocket final : public QObject
{
    Q_OBJECT
public:
    using SocketEvent = std::function<void(TClientWinSocket *)>;
    using ErrorEvent = std::function<void(TClientWinSocket *, int &)>;

    explicit TServerSocket(QObject *parent = nullptr);
    ~TServerSocket() override;

    // 0 means any free port; LocalPort() tells which one was bound.
    void SetPort(quint16 port) { m_port = port; }
    quint16 Port() const { return m_port; }
    quint16 LocalPort() const;

    // Takes effect at the next SetActive(true).
    void SetLoopbackOnly(bool loopbackOnly) { m_loopbackOnly = loopbackOnly; }
    bool LoopbackOnly() const { return m_loopbackOnly; }

    void SetActive(bool active);
    bool Active() const { return !m_listeners.empty(); }

    int ActiveConnections() const { return int(m_connections.size()); }
    TClientWinSocket *Connections(int index) const { return m_connections.at(size_t(index)); }
    // Connections closed by the program that are still delivering their
    // last bytes or waiting for the peer to close. Each holds a descriptor.
    int ClosingConnections() const { return int(m_closing.size()); }

    // Makes room: ends the oldest closing connection whose answer is all
    // with the system already (the system still delivers it). False when
    // there is none.
    bool ShedOldestDelivered();
    // Makes room: ends the oldest closing connection now, preferring one
    // whose answer is all with the system already to one whose peer has not
    // taken all of it yet (reset, its answer cut short). False when no
    // connection is closing.
    bool ShedOldestClosing();
    // Connections ended early to make room: closing connections shed, and
    // connections reset at once because nothing could give way.
    quint64 ShedCount() const { return m_shedCount; }

    // How long a closing connection may go without progress before it is
    // aborted (60 s unless changed).
    void SetLingerTimeout(int ms) { m_lingerMs = ms; }
    int LingerTimeout() const { return m_lingerMs; }

    SocketEvent OnListen;            // argument: nullptr (the listener itself)
    SocketEvent OnAccept;
    SocketEvent OnClientRead;
    SocketEvent OnClientDisconnect;
    // Code in: the system error number. A handler that sets it to 0 keeps the
    // error from being thrown as ESocketError.
    ErrorEvent OnClientError;
    // No descriptor for a new connection and no closing connection left to
    // give way: the owner may end one of its open connections; true when it
    // did.
    std::function<bool()> OnNeedRoom;

private:
    friend class TClientWinSocket;
    struct TListener
    {
        int fd = -1;
        QSocketNotifier *notifier = nullptr;
    };

    void accept(qintptr descriptor);
    void remove(TClientWinSocket *socket);
    void forgetClosing(TClientWinSocket *socket);
    void addListener(int fd);
    void closeListeners();
    void listenEverywhere();
    void listenOnLoopback();
    bool listening(int fd) const;
    void acceptPending(int listenFd);
    bool makeRoom();
    bool turnAway(int listenFd);
    void pauseAccepting();
    void resumeAccepting();

    std::vector<TListener> m_listeners;
    quint16 m_port = 0;
    bool m_loopbackOnly = false;
    int m_lingerMs = 60000;
    int m_reserve = -1;            // a descriptor kept for the moment there is none
    quint64 m_shedCount = 0;
    QTimer m_retry;                // accepting again after a pause
    std::vector<TClientWinSocket *> m_connections;   // children of this object
    std::vector<TClientWinSocket *> m_closing;       // children, oldest first
};
