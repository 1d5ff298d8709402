#pragma once

#include "gateway/TMySocketList.h"
#include "gateway/TRefusalLog.h"
#include "gateway/TRequestPolicy.h"
#include "gateway/TStoredRequest.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>

class TServerSocket;
class TClientWinSocket;

// The TCP gateway: listens on the configured port, gives every connection a
// client id, reads what each client sends as one HTTP request and announces
// accepted connections, complete requests and closed connections to the main
// window. A request is stored whole (TStoredRequest: in memory, or in a
// private temporary file when large) before the relay is told of it, so the
// device only ever sees whole requests, and a client still sending holds no
// part of the line. On the relay's demand it sends one answer to a client
// and closes it. Requests that cannot be read, that do not arrive in time,
// that announce a body over "TCP\MaxBody" or that cannot be stored are
// answered here (400, 408, 411, 413, 503) and never reach the relay, and so
// are requests that the request policy refuses (403): a foreign Host, a page
// of another site. Owns the settings "TCP\Port", "TCP\Delay", "TCP\Listen",
// "TCP\AllowedHosts", "TCP\AllowedOrigins" and "TCP\MaxBody". Never shown.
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
    // Hands over the client's request once all of it has arrived: request
    // is then the stored request, owned by the caller from now on (it stays
    // readable after the connection ends, and its file goes with it), and
    // received its size in bytes as it goes to the line. A client
    // whose request is not complete, or was taken already, leaves request
    // empty and received as it was; so does an id without a record. A
    // complete request of a connection that is no longer connected is
    // dropped, never handed over.
    void TakeRequest(qint32 id, qint32 &received, std::unique_ptr<TStoredRequest> &request);
    bool IsClientConnected(qint32 id) const;

    // The longest request body accepted ("TCP\MaxBody", 0 to
    // THttpRequestReader::MaxBodyLimit): a longer one is answered at once
    // with ContentTooLargePage, before any of it is read.
    static constexpr qint64 DefaultMaxBody = 64 * 1024 * 1024;
    qint64 MaxBody = DefaultMaxBody;
    // What the requests of all clients may take, in memory and in files,
    // and what they take now (shared with every stored request, the relay's
    // included).
    const std::shared_ptr<TStoredRequest::TBudget> RequestStore = std::make_shared<TStoredRequest::TBudget>();

    // Connections at most, open ones and closed ones that are still
    // delivering their answer or waiting for the peer to close: each holds a
    // descriptor (ConnectionLimit, smaller where the descriptor limit leaves
    // less than twice this and 64 more). Beyond it, connections give way in
    // this order: closing connections whose answer is all with the system
    // (it still goes out), oldest first; then the open connections that have
    // gone longest without a complete request, reset; only when neither is
    // left, a closing connection whose answer is still partly here, reset.
    // A connection whose request waits for the relay never goes. So a flood
    // of idle, refused or answered connections never locks a real client
    // out nor cuts a download short, while a thousand clients that each send
    // a request at once are all served (the relay serves one request at a
    // time, so the others wait here; a browser opens six connections at
    // most). Should the system run out of descriptors all the same, the same
    // connections give way in the same order (see TServerSocket).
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
    static QByteArray ContentTooLargePage();   // 413: a body over MaxBody announced
    static QByteArray NoRoomPage();            // 503: the request could not be stored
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
    // The client's request is complete: it takes its place in the relay's
    // queue.
    void joinQueue(TMySocket &record);
    // Past ConnectionLimit: connections give way in the order above.
    void enforceConnectionLimit();
    // Resets the open connection that has gone longest without a complete
    // request, once its unread bytes had their chance to complete one; false
    // when every open connection waits for the relay.
    bool resetOldestIdle();
    // The machine's names again, when they may have changed; true when they
    // did and the policy now knows them.
    bool rereadMachineNames(quint32 now);
    // Stores the bytes of the request that this read brought; false when
    // they could not be stored (the client has been refused then).
    bool storeRequestBytes(TMySocket &record, TClientWinSocket &connection, const QByteArray &bytes,
                           const THttpRequestReader::TCut &cut, qint64 bodyBefore, bool headCompleted);
    quint64 m_lastReadySeq = 0;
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
