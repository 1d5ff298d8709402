#include "gateway/TTCPForm.h"

#include "app/AppGlobals.h"
#include "app/SvMessages.h"
#include "gateway/IntText.h"
#include "platform/TMessageQueue.h"
#include "platform/TServerSocket.h"
#include "relay/TDistForm.h"
#include "settings/TFormParams.h"
#include "settings/UtilsRegistry.h"

#include <QLineEdit>

#include <exception>

TTCPForm::TTCPForm(QObject *parent)
    : QObject(parent)
    , ServerSocket(new TServerSocket(this))
{
    setObjectName(QStringLiteral("TCPForm"));
    ServerSocket->SetPort(24111);
    ServerSocket->OnListen = [this](TClientWinSocket *s) { ServerSocket1Listen(s); };
    ServerSocket->OnAccept = [this](TClientWinSocket *s) { ServerSocket1Accept(s); };
    ServerSocket->OnClientRead = [this](TClientWinSocket *s) { ServerSocket1ClientRead(s); };
    ServerSocket->OnClientDisconnect = [this](TClientWinSocket *s) { ServerSocket1ClientDisconnect(s); };
    ServerSocket->OnClientError = [this](TClientWinSocket *s, int &code) { ServerSocket1ClientError(s, code); };
    if (FormParams) {
        FormParams->EditTCPPort->setText(QStringLiteral("24111"));
        FormParams->EditTCPSendDelay->setText(QStringLiteral("100"));
    }
}

TTCPForm::~TTCPForm()
{
    // The records go first; the socket (a child) follows with its connections.
    Clients.Clear();
    ServerSocket->OnListen = nullptr;
    ServerSocket->OnAccept = nullptr;
    ServerSocket->OnClientRead = nullptr;
    ServerSocket->OnClientDisconnect = nullptr;
    ServerSocket->OnClientError = nullptr;
}

void TTCPForm::LoadSettings()
{
    TcpPort = quint16(RegReadInt(QStringLiteral("TCP\\Port"), 24111));
    SendDelay = RegReadInt(QStringLiteral("TCP\\Delay"), 100);
    if (FormParams) {
        FormParams->EditTCPPort->setText(QString::number(TcpPort));
        FormParams->EditTCPSendDelay->setText(QString::number(SendDelay));
    }
}

void TTCPForm::SaveSettings()
{
    if (FormParams) {
        // A text that does not parse keeps the current value; either way only
        // the low 16 bits are kept.
        const auto port = ParseIntText(FormParams->EditTCPPort->text());
        TcpPort = quint16(port.value_or(TcpPort));
        const auto delay = ParseIntText(FormParams->EditTCPSendDelay->text());
        SendDelay = delay.value_or(SendDelay) & 0xFFFF;
    }
    RegWriteInt(QStringLiteral("TCP\\Port"), TcpPort);
    RegWriteInt(QStringLiteral("TCP\\Delay"), SendDelay);
    LoadSettings();
}

void TTCPForm::RestartListener()
{
    try {
        ServerSocket->SetActive(false);   // drops every client without an event
        Clients.Clear();
        ServerSocket->SetPort(TcpPort);
        ServerSocket->SetActive(true);
    } catch (const std::exception &) {
        Log("Open Socket Error");   // stays off until the next restart
    }
}

TClientWinSocket *TTCPForm::FindConnection(qint32 id) const
{
    for (int i = 0; i < ServerSocket->ActiveConnections(); ++i) {
        TClientWinSocket *connection = ServerSocket->Connections(i);
        if (connection->Data == id)
            return connection;
    }
    return nullptr;
}

qint32 TTCPForm::liveConnection(qint32 id, TClientWinSocket *&connection) const
{
    connection = nullptr;
    if (AppIsClosing() || !Clients.FindById(id))
        return -1;
    TClientWinSocket *found = FindConnection(id);
    if (!found)
        return -2;
    try {
        if (!found->Connected())
            return -3;
    } catch (const std::exception &) {
        return -4;
    }
    connection = found;
    return 0;
}

qint32 TTCPForm::SendResponse(qint32 id, const QByteArray &text)
{
    TClientWinSocket *connection = nullptr;
    if (const qint32 why = liveConnection(id, connection))
        return why;
    try {
        if (text.isEmpty())
            return 0;
        // The socket keeps whatever the system does not take at once and
        // delivers it before the connection really closes, so the answer
        // reaches the client whole. The close below still raises the
        // disconnect event at once: the record goes and WM_SV_TCP_CLOSED is
        // posted before this returns.
        const qint64 sent = connection->SendText(text);
        connection->Close();
        return sent < 0 ? -1 : qint32(sent);
    } catch (const std::exception &) {
        return -4;
    }
}

qint32 TTCPForm::SendPartial(qint32 id, const QByteArray &text)
{
    TClientWinSocket *connection = nullptr;
    if (const qint32 why = liveConnection(id, connection))
        return why;
    try {
        if (text.isEmpty())
            return 0;
        const qint64 sent = connection->SendText(text);
        return sent < 0 ? -1 : qint32(sent);
    } catch (const std::exception &) {
        return -4;
    }
}

qint32 TTCPForm::CloseClient(qint32 id)
{
    TClientWinSocket *connection = nullptr;
    if (const qint32 why = liveConnection(id, connection))
        return why;
    try {
        connection->Close();   // what was sent still goes out first
        return 0;
    } catch (const std::exception &) {
        return -4;
    }
}

void TTCPForm::TakeRequest(qint32 id, qint32 &received, QByteArray &text)
{
    text.clear();
    TMySocket *record = Clients.FindById(id);
    if (!record)
        return;
    received = record->Received;
    TClientWinSocket *connection = FindConnection(id);
    if (!connection)
        return;
    if (connection->Connected())
        text = record->Request;
    record->Request.clear();
}

void TTCPForm::UpdateReadPause(qint32 id)
{
    const TMySocket *record = Clients.FindById(id);
    TClientWinSocket *connection = record ? FindConnection(id) : nullptr;
    if (!connection || !connection->Connected())
        return;
    qsizetype waiting = record->Request.size();
    if (DistForm && DistForm->ActiveClient == id)
        waiting += DistForm->RequestBuf.size();
    if (!connection->ReadPaused() && waiting > MaxWaitingRequestBytes)
        connection->SetReadPaused(true);
    else if (connection->ReadPaused() && waiting <= MaxWaitingRequestBytes / 2)
        connection->SetReadPaused(false);
}

bool TTCPForm::IsClientConnected(qint32 id) const
{
    if (!Clients.FindById(id))
        return false;
    const TClientWinSocket *connection = FindConnection(id);
    return connection && connection->Connected();
}

void TTCPForm::Log(const QByteArray &text)
{
    if (DistForm)
        DistForm->AddLog(QByteArrayLiteral("TCP: ") + text, true);
}

void TTCPForm::ServerSocket1Listen(TClientWinSocket *)
{
    Log("Listen");
}

void TTCPForm::ServerSocket1Accept(TClientWinSocket *Socket)
{
    PostMessageToMain(WM_SV_TCP_ACCEPT, 0, 0);
    if (Clients.IndexOfId(qint32(Socket->Data)) >= 0)
        return;
    if (LastClientId == 0x7FFFFFFF)
        LastClientId = 0;
    ++LastClientId;
    Socket->Data = LastClientId;
    Clients.Add(LastClientId);
}

void TTCPForm::ServerSocket1ClientRead(TClientWinSocket *Socket)
{
    const QByteArray bytes = Socket->ReceiveText();   // always read first
    if (AppIsClosing() || bytes.isEmpty())
        return;
    TMySocket *record = Clients.FindById(qint32(Socket->Data));
    if (!record)
        return;
    record->Request += bytes;
    // Wraps like the 32-bit counter it is, past 2 GiB.
    record->Received = qint32(quint32(record->Received) + quint32(bytes.size()));
    UpdateReadPause(record->Id);   // a client that streams without end waits
    PostMessageToMain(WM_SV_TCP_DATA, record->Id, 0);
}

void TTCPForm::ServerSocket1ClientDisconnect(TClientWinSocket *Socket)
{
    if (!Socket)
        return;
    const qint32 id = qint32(Socket->Data);
    Clients.RemoveById(id);
    PostMessageToMain(WM_SV_TCP_CLOSED, id, 0);
}

void TTCPForm::ServerSocket1ClientError(TClientWinSocket *Socket, int &ErrorCode)
{
    Log(Socket->RemoteAddress().toLatin1() + " Error" + QByteArray::number(ErrorCode));
    ErrorCode = 0;
    PostMessageToMain(WM_SV_TCP_CLOSED, qint32(Socket->Data), 0);
    Socket->Close();   // raises the disconnect event: a second WM_SV_TCP_CLOSED
}
