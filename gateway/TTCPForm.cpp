#include "gateway/TTCPForm.h"

#include "app/AppGlobals.h"
#include "app/SvMessages.h"
#include "gateway/IntText.h"
#include "platform/TMessageQueue.h"
#include "platform/TResourceLimits.h"
#include "platform/TServerSocket.h"
#include "platform/TTickCount.h"
#include "relay/TDistForm.h"
#include "settings/TFormParams.h"
#include "settings/UtilsRegistry.h"

#include <QComboBox>
#include <QLineEdit>

#include <exception>

namespace {

const QString kListen = QStringLiteral("TCP\\Listen");
const QString kAllowedHosts = QStringLiteral("TCP\\AllowedHosts");
const QString kAllowedOrigins = QStringLiteral("TCP\\AllowedOrigins");
const QString kMaxBody = QStringLiteral("TCP\\MaxBody");

// The gateway's own answers, in the style of the relay's 503 pages.
QByteArray generatedPage(const char *status, const char *message)
{
    return QByteArray("HTTP/1.1 ") + status + "\r\n"
        "Connection: close\r\n"
        "Content-Type: text/html; charset=windows-1251\r\n"
        "Cache-Control: no-cache\r\n"
        "\r\n"
        "<html><body><b>Error!</b><p><b>" + message + "</b></p></body></html>\r\n";
}

const char ContinueText[] = "HTTP/1.1 100 Continue\r\n\r\n";

constexpr int RequestCheckIntervalMs = 1000;
// While connections go on having to give way, the log counts them this often.
constexpr quint32 CrowdReportMs = 60000;

// True once the tick count has reached the deadline (both wrap at 2^32).
bool reached(quint32 now, quint32 deadline)
{
    return qint32(now - deadline) >= 0;
}

} // namespace

QByteArray TTCPForm::BadRequestPage()
{
    return generatedPage("400 Bad Request", "Bad request.");
}

QByteArray TTCPForm::LengthRequiredPage()
{
    return generatedPage("411 Length Required", "The request body needs a Content-Length.");
}

QByteArray TTCPForm::RequestTimeoutPage()
{
    return generatedPage("408 Request Timeout", "The request did not arrive in time.");
}

QByteArray TTCPForm::ContentTooLargePage()
{
    return generatedPage("413 Content Too Large", "The request body is too large.");
}

QByteArray TTCPForm::NoRoomPage()
{
    return generatedPage("503 Service Unavailable", "There is no room to hold the request now.");
}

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
    ServerSocket->OnNeedRoom = [this] { return resetOldestIdle(); };
    if (FormParams) {
        FormParams->EditTCPPort->setText(QStringLiteral("24111"));
        FormParams->EditTCPSendDelay->setText(QStringLiteral("100"));
    }
    // At most half of the descriptors for clients, less 64 (a quarter where
    // that is more): the rest is for the program's own, with room to spare.
    // Qt and the system need descriptors at any time (a thread's wake-up
    // pipe, the serial port, the settings file), and may not get them.
    const qint64 descriptors = DescriptorLimit();
    if (descriptors > 0)
        ConnectionLimit = int(qBound(qint64(1), qMax((descriptors - 64) / 2, descriptors / 4), qint64(MaxClients)));
    TimerRequest.setInterval(RequestCheckIntervalMs);
    connect(&TimerRequest, &QTimer::timeout, this, [this] {
        const quint32 now = GetTickCount();
        ExpireRequests(now);
        LogSummaries(now);
    });
    TimerRequest.start();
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
    ServerSocket->OnNeedRoom = nullptr;
}

void TTCPForm::LoadSettings()
{
    TcpPort = quint16(RegReadInt(QStringLiteral("TCP\\Port"), 24111));
    SendDelay = RegReadInt(QStringLiteral("TCP\\Delay"), 100);
    // "local" keeps the gateway to this computer; anything else, or nothing,
    // opens it on every interface.
    ListenLocal = RegReadStr(kListen, "all").trimmed().compare("local", Qt::CaseInsensitive) == 0;
    AllowedHosts = RegReadStr(kAllowedHosts, QByteArray());
    AllowedOrigins = RegReadStr(kAllowedOrigins, QByteArray());
    // A negative value is no maximum at all: the default. Larger than the
    // largest any reader takes counts as that.
    const qint32 maxBody = RegReadInt(kMaxBody, qint32(DefaultMaxBody));
    MaxBody = maxBody < 0 ? DefaultMaxBody : qMin(qint64(maxBody), THttpRequestReader::MaxBodyLimit);
    if (FormParams) {
        FormParams->EditTCPPort->setText(QString::number(TcpPort));
        FormParams->EditTCPSendDelay->setText(QString::number(SendDelay));
        FormParams->ComboBoxListen->setCurrentIndex(ListenLocal ? 1 : 0);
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
        ListenLocal = FormParams->ComboBoxListen->currentIndex() == 1;
    }
    RegWriteInt(QStringLiteral("TCP\\Port"), TcpPort);
    RegWriteInt(QStringLiteral("TCP\\Delay"), SendDelay);
    RegWriteStr(kListen, ListenLocal ? "local" : "all");
    LoadSettings();
}

void TTCPForm::RestartListener()
{
    try {
        ServerSocket->SetActive(false);   // drops every client without an event
        Clients.Clear();
        ServerSocket->SetPort(TcpPort);
        ServerSocket->SetLoopbackOnly(ListenLocal);
        ServerSocket->SetActive(true);
        m_machineNames = ReadMachineNames();
        m_namesReadAt = GetTickCount();
        Policy = TRequestPolicy(AllowedHosts, AllowedOrigins, m_machineNames, ServerSocket->LocalPort());
        Refusals.clear();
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

void TTCPForm::TakeRequest(qint32 id, qint32 &received, std::unique_ptr<TStoredRequest> &request)
{
    request.reset();
    TMySocket *record = Clients.FindById(id);
    if (!record || !record->ReadySeq || !record->Request)
        return;
    received = qint32(record->Request->Size());   // at most a head and MaxBodyLimit
    TClientWinSocket *connection = FindConnection(id);
    if (!connection)
        return;
    if (connection->Connected())
        request = std::move(record->Request);
    record->Request.reset();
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
    Clients.Add(LastClientId, MaxBody)->Deadline = GetTickCount() + RequestTimeoutMs;
    enforceConnectionLimit();
}

void TTCPForm::enforceConnectionLimit()
{
    while (ServerSocket->ActiveConnections() + ServerSocket->ClosingConnections() > ConnectionLimit) {
        if (!ServerSocket->ShedOldestDelivered() && !resetOldestIdle() && !ServerSocket->ShedOldestClosing())
            return;   // every open connection waits for the relay
    }
}

bool TTCPForm::resetOldestIdle()
{
    // The table is in the order of acceptance: the first record without a
    // complete request has gone longest without one. Clients whose request
    // waits for the relay are never the ones to go.
    const auto waits = [](const TMySocket &r) {
        return r.ReadySeq != 0 || r.Reader.State() == THttpRequestReader::TState::Complete;
    };
    for (int i = 0; i < Clients.Count(); ++i) {
        const TMySocket *record = Clients.Item(i);
        if (waits(*record))
            continue;
        const qint32 id = record->Id;
        TClientWinSocket *connection = FindConnection(id);
        if (!connection) {
            Clients.RemoveById(id);
            --i;
            continue;
        }
        // What it sent and was not read yet counts: in a burst of
        // connections its whole request may be waiting there.
        ServerSocket1ClientRead(connection);
        record = Clients.FindById(id);
        if (!record)
            return true;   // answered by the read: it is closing now, and gives way
        if (waits(*record))
            continue;
        connection->Abort();   // a reset: nothing to deliver, no lingering
        ++m_idleReset;
        return true;
    }
    return false;
}

bool TTCPForm::rereadMachineNames(quint32 now)
{
    if (now - m_namesReadAt < quint32(NamesRereadMs))
        return false;
    m_namesReadAt = now;
    const QByteArrayList names = ReadMachineNames();
    if (names == m_machineNames)
        return false;
    m_machineNames = names;
    Policy = TRequestPolicy(AllowedHosts, AllowedOrigins, m_machineNames, ServerSocket->LocalPort());
    Log("This computer's names are now: " + m_machineNames.join(", "));
    return true;
}

void TTCPForm::LogSummaries(quint32 now)
{
    const QByteArray refusals = Refusals.summaryDue(now);
    if (!refusals.isEmpty())
        Log(refusals);

    const quint64 gaveWay = ServerSocket->ShedCount() + m_idleReset;
    if (gaveWay != m_gaveWaySeen) {
        if (!m_crowded) {
            m_crowded = true;
            m_gaveWayFrom = m_gaveWaySeen;
            m_crowdToldAt = now;
        } else if (now - m_crowdToldAt >= CrowdReportMs) {
            Log("Too many connections, " + QByteArray::number(gaveWay - m_gaveWayFrom)
                + " refused in the last minute");
            m_gaveWayFrom = gaveWay;
            m_crowdToldAt = now;
        }
        m_gaveWaySeen = gaveWay;
    } else if (m_crowded) {
        m_crowded = false;
        if (gaveWay > m_gaveWayFrom)
            Log("Too many connections, " + QByteArray::number(gaveWay - m_gaveWayFrom) + " refused");
    }
}

void TTCPForm::ServerSocket1ClientRead(TClientWinSocket *Socket)
{
    const QByteArray bytes = Socket->ReceiveText();   // always read first
    if (AppIsClosing() || bytes.isEmpty())
        return;
    TMySocket *record = Clients.FindById(qint32(Socket->Data));
    if (!record)
        return;
    const qint32 id = record->Id;
    record->SentAny = true;
    const bool headWasComplete = record->Reader.HeadComplete();
    const qint64 bodyBefore = record->Reader.BodyBytesRead();
    const THttpRequestReader::TCut cut = record->Reader.Feed(bytes);

    if (record->Reader.State() == THttpRequestReader::TState::Bad) {
        const THttpRequestReader &reader = record->Reader;
        Log(Socket->RemoteAddress().toLatin1() + (reader.BodyTooLarge() ? " Request body too large: "
                                                                         : " Bad request: ")
            + reader.Fault());
        refuse(id, reader.BodyTooLarge()     ? ContentTooLargePage()
                   : reader.LengthRequired() ? LengthRequiredPage()
                                             : BadRequestPage());
        return;
    }
    const bool headCompleted = !headWasComplete && record->Reader.HeadComplete();
    if (headCompleted) {
        // Decided on the head, before any of the request is stored.
        const quint32 now = GetTickCount();
        TRequestPolicy::Result verdict = Policy.Check(record->Reader.Head());
        const bool mayBeNewName = verdict.verdict == TRequestPolicy::Verdict::ForeignHost
                                  || verdict.verdict == TRequestPolicy::Verdict::ForeignOrigin;
        if (mayBeNewName && rereadMachineNames(now))
            verdict = Policy.Check(record->Reader.Head());
        if (!verdict.allowed()) {
            const QByteArray line = Refusals.lineFor(verdict, now);
            if (!line.isEmpty())
                Log(Socket->RemoteAddress().toLatin1() + ' ' + line);
            refuse(id, TRequestPolicy::ForbiddenPage());
            return;
        }
    }
    // Wraps like the 32-bit counter it is, past 2 GiB.
    record->Received = qint32(quint32(record->Received) + quint32(cut.taken));

    const qsizetype surplus = bytes.size() - cut.skipped - cut.taken;
    if (surplus > 0 && !record->SurplusLogged) {
        // Pipelined requests: only the first is written to the line, and the
        // connection closes after its answer.
        record->SurplusLogged = true;
        Log(Socket->RemoteAddress().toLatin1()
            + " More than one request on a connection: only the first is served, the rest was dropped");
    }
    if (!storeRequestBytes(*record, *Socket, bytes, cut, bodyBefore, headCompleted))
        return;

    const quint32 now = GetTickCount();
    const bool complete = record->Reader.State() == THttpRequestReader::TState::Complete;
    if (headCompleted) {
        record->Pace.Start(now, record->Reader.BodyLength());
        if (!complete && record->Reader.ExpectsContinue())
            Socket->SendText(QByteArray(ContinueText, qsizetype(sizeof ContinueText - 1)));
    }
    if (record->Reader.HeadComplete())
        record->Pace.Read(now, record->Reader.BodyBytesRead());
    if (complete && !record->ReadySeq) {
        // A client that ends its sending side now (a script's half-close)
        // still waits for the answer.
        Socket->SetKeepOpenAtPeerEnd(true);
        joinQueue(*record);
        PostMessageToMain(WM_SV_TCP_DATA, id, 0);
    }
}

bool TTCPForm::storeRequestBytes(TMySocket &record, TClientWinSocket &connection, const QByteArray &bytes,
                                 const THttpRequestReader::TCut &cut, qint64 bodyBefore, bool headCompleted)
{
    // Nothing is stored before the head is complete: the reader holds it,
    // and gives it in the one form that every device reads alike. The body
    // follows unchanged: this read's body bytes end the bytes it took. Once
    // the request is complete (and perhaps taken), nothing more belongs to it.
    if (!record.Reader.HeadComplete() || record.ReadySeq)
        return true;
    if (headCompleted) {
        record.Request = std::make_unique<TStoredRequest>(RequestStore);
        record.Request->Append(record.Reader.WireHead());
    }
    const qint64 body = record.Reader.BodyBytesRead() - bodyBefore;
    if (body > 0)
        record.Request->Append(bytes.constData() + cut.skipped + cut.taken - body, qsizetype(body));
    if (!record.Request->Failed())
        return true;
    Log(connection.RemoteAddress().toLatin1() + " Request not stored: "
        + record.Request->Error().toLocal8Bit());
    refuse(record.Id, NoRoomPage());
    return false;
}

void TTCPForm::joinQueue(TMySocket &record)
{
    record.ReadySeq = ++m_lastReadySeq;
}

void TTCPForm::refuse(qint32 id, const QByteArray &page)
{
    SendResponse(id, page);
}

void TTCPForm::ExpireRequests(quint32 now)
{
    // Collected first: a refusal closes the connection, which removes its
    // record from the table.
    QList<qint32> late;
    for (int i = 0; i < Clients.Count(); ++i) {
        TMySocket *record = Clients.Item(i);
        if (record->Reader.State() == THttpRequestReader::TState::Complete)
            continue;
        if (record->Reader.HeadComplete()) {
            if (record->Pace.TooSlow(now))
                late.append(record->Id);
            continue;
        }
        if (reached(now, record->Deadline))
            late.append(record->Id);
    }
    for (qint32 id : std::as_const(late)) {
        const TMySocket *record = Clients.FindById(id);
        if (!record)
            continue;
        TClientWinSocket *connection = FindConnection(id);
        if (!connection)
            continue;
        if (!record->SentAny) {
            connection->Close();
            continue;
        }
        // Nothing of it has reached the line: a request is written only
        // once all of it is in.
        if (record->Reader.HeadComplete())
            Log(connection->RemoteAddress().toLatin1() + " Request body too slow: "
                + QByteArray::number(record->Reader.BodyBytesRead()) + " of "
                + QByteArray::number(record->Reader.BodyLength()) + " bytes came");
        refuse(id, RequestTimeoutPage());
    }
}

void TTCPForm::ServerSocket1ClientDisconnect(TClientWinSocket *Socket)
{
    if (!Socket)
        return;
    const qint32 id = qint32(Socket->Data);
    Clients.RemoveById(id);   // a request it had not handed over goes with it
    PostMessageToMain(WM_SV_TCP_CLOSED, id, 0);
}

void TTCPForm::ServerSocket1ClientError(TClientWinSocket *Socket, int &ErrorCode)
{
    Log(Socket->RemoteAddress().toLatin1() + " Error" + QByteArray::number(ErrorCode));
    ErrorCode = 0;
    PostMessageToMain(WM_SV_TCP_CLOSED, qint32(Socket->Data), 0);
    Socket->Close();   // raises the disconnect event: a second WM_SV_TCP_CLOSED
}
