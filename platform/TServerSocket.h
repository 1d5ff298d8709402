#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <stdexcept>
#include <vector>

class QSocketNotifier;
class QTcpServer;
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
// moved for the linger time-out, whichever comes first.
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
    void finishClosing();     // a closing connection is done: release it
    void drop(bool reset);    // release the descriptor now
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
    bool Active() const;

    int ActiveConnections() const { return int(m_connections.size()); }
    TClientWinSocket *Connections(int index) const { return m_connections.at(size_t(index)); }
    // Connections closed by the program that are still delivering their
    // last bytes.
    int ClosingConnections() const;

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

private:
    friend class TClientWinSocket;
    void accept(qintptr descriptor);
    void remove(TClientWinSocket *socket);
    QTcpServer *newListener();
    void closeListeners();
    void listenEverywhere();
    void listenOnLoopback();

    std::vector<QTcpServer *> m_listeners;   // children of this object
    quint16 m_port = 0;
    bool m_loopbackOnly = false;
    int m_lingerMs = 60000;
    std::vector<TClientWinSocket *> m_connections;   // children of this object
};
