#pragma once

#include "gateway/TMySocketList.h"
#include "gateway/TRefusalLog.h"
#include "gateway/TRequestPolicy.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <functional>

class TServerSocket;
class TClientWinSocket;

// The TCP gateway: listens on the configured port, gives every connection a
// client id, reads what each client sends as one HTTP request and announces
// accepted connections, complete requests and closed connections to the main
// window. On the relay's demand it sends one answer to a client and closes
// it. Requests that cannot be read, or that do not arrive in time, are
// answered here (400, 408, 411) and never reach the relay, and so are requests
// that the request policy refuses (403): a foreign Host, a page of another
// site. Owns the settings "TCP\Port", "TCP\Delay", "TCP\Listen",
// "TCP\AllowedHosts" and "TCP\AllowedOrigins". Never shown.
class TTCPForm final : public QObject
{
    Q_OBJECT
public:
    explicit TTCPForm(QObject *parent = nullptr);   // FormCreate
    ~TTCPForm() override;                          // FormDestroy

    void LoadSettings();
    void SaveSettings();
    void RestartListener();
    TClientWinSocket *FindConnection(qint32 id) const;
    // -1 no record, -2 no connection, -3 not connected, -4 failure,
    // 0 for an empty text (nothing sent, connection left open), else the
    // number of bytes that will be delivered before the connection closes.
    qint32 SendResponse(qint32 id, const QByteArray &text);
    // The first bytes of an answer that is still arriving: sent like
    // SendResponse, with the same results, but the connection stays open.
    // SendResponse with the rest, or CloseClient, ends the answer.
    qint32 SendPartial(qint32 id, const QByteArray &text);
    // Ends an answer whose bytes have all been sent: closes the connection
    // once they are out. 0 when closed, else -1..-4 as for SendResponse.
    qint32 CloseClient(qint32 id);
    // Hands over and clears the client's accumulated request. received is
    // left untouched when the id has no record.
    void TakeRequest(qint32 id, qint32 &received, QByteArray &text);
    bool IsClientConnected(qint32 id) const;
    // Bytes of one client that may wait to be written to the line (its
    // record's request, held or queued, plus the relay's unwritten rest
    // while it is the active client). A request whose body reaches it before
    // it is complete joins the queue and is written while it arrives. Beyond
    // this the client is no longer read, and TCP slows it down; reading
    // resumes once half of the bound is left.
    static constexpr qsizetype MaxWaitingRequestBytes = 4 * 1024 * 1024;
    // Bytes that all clients together may have waiting (AllWaitingLimit).
    // Beyond this, until half of it is left, only the client being served is
    // read (its bytes drain to the line) and, while no request waits to be
    // written, the one that has gone longest without a complete request, so
    // that one completes and the queue drains again. The others are not
    // timed out meanwhile: the wait is not theirs.
    static constexpr qsizetype MaxAllWaitingRequestBytes = 32 * 1024 * 1024;
    qsizetype AllWaitingLimit = MaxAllWaitingRequestBytes;
    // Pauses or resumes reading from the client by its own bound, and from
    // every client by the bound of all.
    void UpdateReadPause(qint32 id);

    // Connections at most, open ones and closed ones that are still
    // delivering their answer or waiting for the peer to close: each holds a
    // descriptor (ConnectionLimit, smaller where the descriptor limit leaves
    // less than twice this and 64 more). Beyond it, the closing connections give way
    // first, oldest first (an answer already with the system still goes
    // out), then the open connections that have gone longest without a
    // complete request are reset: a flood of idle, refused or answered
    // connections never locks a real client out, while a thousand clients
    // that each send a request at once are all served (the relay serves one
    // request at a time, so the others wait here; a browser opens six
    // connections at most). Should the system run out of descriptors all the
    // same, the same connections give way (see TServerSocket).
    static constexpr int MaxClients = 1024;
    int ConnectionLimit = MaxClients;

    // How long a client may take to send its request's head. Its body must
    // then keep the pace of TBodyPace.
    static constexpr quint32 RequestTimeoutMs = 10000;
    // Ends the requests that ran out of time by now (a tick count): a client
    // that sent part of a request gets RequestTimeoutPage, one that sent
    // nothing is closed without a word (a browser's spare connection).
    // TimerRequest calls it every second.
    void ExpireRequests(quint32 now);
    // The event log's lines that count rather than tell: refusals past the
    // refusal log's memory (once a minute), and connections that had to give
    // way ("Too many connections, N refused", once the crowding has been
    // over for a second, and once a minute while it lasts). TimerRequest
    // calls it every second.
    void LogSummaries(quint32 now);

    // This computer's names for the request policy; read when the listener
    // starts, and again, at most every NamesRereadMs, when a request is
    // refused for a host or an origin that may be a new name of it.
    std::function<QByteArrayList()> ReadMachineNames = &TRequestPolicy::MachineNames;
    int NamesRereadMs = 60000;

    // The generated answers of the gateway, in the style of the relay's.
    static QByteArray BadRequestPage();        // 400: not an HTTP/1.x request
    static QByteArray LengthRequiredPage();    // 411: a chunked body
    static QByteArray RequestTimeoutPage();    // 408: not complete in time
    void Log(const QByteArray &text);

    void ServerSocket1Listen(TClientWinSocket *Socket);
    void ServerSocket1Accept(TClientWinSocket *Socket);
    void ServerSocket1ClientRead(TClientWinSocket *Socket);
    void ServerSocket1ClientDisconnect(TClientWinSocket *Socket);
    void ServerSocket1ClientError(TClientWinSocket *Socket, int &ErrorCode);

    TServerSocket *ServerSocket = nullptr;   // owned through the QObject parent
    qint32 LastClientId = 0;
    quint16 TcpPort = 0;
    qint32 SendDelay = 0;                    // ms of silence that ends an answer
    // "TCP\Listen": the listener is kept to this computer (both loopbacks)
    // instead of every interface.
    bool ListenLocal = false;
    QByteArray AllowedHosts;     // "TCP\AllowedHosts", as stored
    QByteArray AllowedOrigins;   // "TCP\AllowedOrigins", as stored
    TRequestPolicy Policy;       // built by RestartListener
    TRefusalLog Refusals;
    TMySocketList Clients;
    QTimer TimerRequest;

private:
    // Answers a client with a generated page and closes it; the record goes
    // (and WM_SV_TCP_CLOSED is posted) before this returns.
    void refuse(qint32 id, const QByteArray &page);
    // The client's request is complete, or its upload has filled the read
    // bound: it takes its place in the relay's queue.
    void joinQueue(TMySocket &record);
    // Past ConnectionLimit: closing connections give way, then the open ones
    // that have gone longest without a complete request.
    void enforceConnectionLimit();
    // Resets the open connection that has gone longest without a complete
    // request, once its unread bytes had their chance to complete one; false
    // when every open connection waits for the relay.
    bool resetOldestIdle();
    // The machine's names again, when they may have changed; true when they
    // did and the policy now knows them.
    bool rereadMachineNames(quint32 now);
    qsizetype waitingBytes(const TMySocket &record) const;
    void applyReadPause(TMySocket &record, TClientWinSocket &connection) const;
    // Recounts every client's waiting bytes against AllWaitingLimit and
    // pauses or resumes every client when that changes the verdict.
    void updateAllWaiting();
    // Not read because of the bytes of all clients together.
    bool heldByOthers(const TMySocket &record) const;
    quint64 m_lastReadySeq = 0;
    bool m_allPaused = false;          // all clients' bytes are over their bound
    qint32 m_stillRead = 0;            // read meanwhile: the oldest without a complete request
    QByteArrayList m_machineNames;     // as the policy knows them
    quint32 m_namesReadAt = 0;
    quint64 m_idleReset = 0;           // open connections reset to make room
    quint64 m_gaveWaySeen = 0;         // all that gave way, at the last summary tick
    quint64 m_gaveWayFrom = 0;         // ... when the crowding began or was last told
    quint32 m_crowdToldAt = 0;
    bool m_crowded = false;
    // The connection of a live record, or the result code that says why
    // there is none (-1 to -4, as SendResponse gives them); 0 when found.
    qint32 liveConnection(qint32 id, TClientWinSocket *&connection) const;
};
