#pragma once

#include "gateway/TMySocketList.h"

#include <QByteArray>
#include <QObject>

class TServerSocket;
class TClientWinSocket;

// The TCP gateway: listens on the configured port, gives every connection a
// client id, collects what each client sends and announces accepted
// connections, arriving bytes and closed connections to the main window. On
// the relay's demand it sends one answer to a client and closes it. Owns the
// settings "TCP\Port" and "TCP\Delay". Never shown.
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
    // record's request, plus the relay's unwritten rest while it is the
    // active client). Beyond this the client is no longer read, and TCP
    // slows it down; reading resumes once half of the bound is left.
    static constexpr qsizetype MaxWaitingRequestBytes = 4 * 1024 * 1024;
    // Pauses or resumes reading from the client by that bound.
    void UpdateReadPause(qint32 id);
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
    TMySocketList Clients;

private:
    // The connection of a live record, or the result code that says why
    // there is none (-1 to -4, as SendResponse gives them); 0 when found.
    qint32 liveConnection(qint32 id, TClientWinSocket *&connection) const;
};
