#include "relay/TDistForm.h"

#include "app/AppGlobals.h"
#include "app/TFrmMainRSServ.h"
#include "gateway/TTCPForm.h"
#include "platform/TComm.h"
#include "platform/TServerSocket.h"
#include "platform/TTickCount.h"
#include "serial/TRSForm.h"
#include "serial/TsvProt.h"
#include "settings/TFormParams.h"
#include "settings/UtilsRegistry.h"

#include <QComboBox>

// The request relay: one exchange at a time between a gateway client and the
// device, and the check timer that schedules everything else of this window.

namespace {

constexpr int PieceSize = 2048;             // at most this much per serial write
constexpr int FirstByteWaitMs = 1000;       // TimerEnd while waiting for an answer
constexpr int LargeRequestBytes = 5000;     // from here on the longer wait applies
constexpr int ShortWaitTicks = 3;
constexpr int LongWaitTicks = 60;
constexpr int CheckIntervalMs = 100;
constexpr int IdleTicksBeforeCheck = 30;
constexpr int RequestStartBytes = 16;       // enough to see the method
// Ticks of 1000 ms of silence that an owed answer is waited for after its
// request was given up, before the line is taken as free again.
constexpr int OwedAnswerTicks = 5;

const QString kRelayFast = QStringLiteral("Relay\\Fast");

const char NotRespondingText[] =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Connection: close\r\n"
    "Content-Type: text/html; charset=windows-1251\r\n"
    "Cache-Control: no-cache\r\n"
    "\r\n"
    "<html><body><b>Error!</b><p><b>Device is not responding.</b></p></body></html>\r\n";

const char NotAvailableText[] =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Connection: close\r\n"
    "Content-Type: text/html; charset=windows-1251\r\n"
    "Cache-Control: no-cache\r\n"
    "\r\n"
    "<html><body><b>Error!</b><p><b>~ is not available.</b></p></body></html>\r\n";

// After a fast exchange the next waiting client is started as soon as the
// line has drained, not at the next check tick: its browser has usually
// asked already. A scan step or a waiting probe keeps its turn at the tick.
void serveWaitingClient(TDistForm &form)
{
    if (form.RelayState != 0 || form.ActiveClient != 0 || form.ScanState == 1 || !form.ProbeBuf.isEmpty())
        return;
    const qint32 pending = TCPForm->Clients.FirstPendingClient();
    if (pending <= 0)
        return;
    form.ResponseBuf.clear();
    form.RequestBuf.reset();
    form.BeginClientRequest(pending);
}

// With answers that end only at the silence ("Relay\Fast" 0) a waiting
// client keeps its turn at the next check tick, as it always did; the other
// modes start it as soon as the line is free.
void serveWaitingClientUnlessSilenceMode(TDistForm &form)
{
    if (form.FramingTrust.Mode() != TFramingTrust::TMode::Silence)
        serveWaitingClient(form);
}

// The silence that ends an answer is silence on the line, not a late turn of
// the event loop: when the loop was held up longer than the send delay, the
// timer may come round before bytes that already arrived were announced.
// Such bytes (in the port or in the receive queue) mean the answer goes on;
// their announcement restarts the silence window.
bool lineStillTalking(const TDistForm &form)
{
    const bool queued = form.ProtocolObject && !form.ProtocolObject->Queue.empty();
    const bool atPort = RSForm && RSForm->Comm && RSForm->Comm->InputWaiting() > 0;
    return queued || atPort;
}

} // namespace

QByteArray TDistForm::NotRespondingPage()
{
    return QByteArray(NotRespondingText, qsizetype(sizeof NotRespondingText - 1));
}

QByteArray TDistForm::NotAvailablePage()
{
    return QByteArray(NotAvailableText, qsizetype(sizeof NotAvailableText - 1));
}

QByteArray TDistForm::NotAvailablePageFor(const QString &portName)
{
    QByteArray page = NotAvailablePage();
    const qsizetype at = page.indexOf('~');
    if (at >= 0)
        page.replace(at, 1, portName.toUtf8());
    return page;
}

int TDistForm::RequestWaitLimit(qint32 requestSize)
{
    return requestSize >= LargeRequestBytes ? LongWaitTicks : ShortWaitTicks;
}

int TDistForm::AnswerSilence(qint32 sendDelay)
{
    return sendDelay > 0 ? sendDelay : 1;
}

void TDistForm::LoadSettings()
{
    // 0 and 1 as they stand; anything else, or nothing, is automatic.
    FramingTrust.SetMode(TFramingTrust::ModeFromSetting(RegReadInt(kRelayFast, 2)));
    if (FormParams && FormParams->ComboBoxFast)
        FormParams->ComboBoxFast->setCurrentIndex(int(FramingTrust.Mode()));
}

void TDistForm::SaveSettings()
{
    TFramingTrust::TMode mode = FramingTrust.Mode();
    if (FormParams && FormParams->ComboBoxFast)
        mode = TFramingTrust::ModeFromSetting(FormParams->ComboBoxFast->currentIndex());
    RegWriteInt(kRelayFast, qint32(mode));
    LoadSettings();
    // Saved settings may mean another device, or a mended one: its framing
    // gets a new chance.
    FramingTrust.Forget();
}

void TDistForm::InitLink()
{
    LogBusy = false;
    TimerEnd.stop();
    ActiveClient = 0;
    RequestSize = 0;
    WaitTicks = 0;
    IdleTicks = 0;
    ResponseBuf.clear();
    RequestBuf.reset();
    ProbeBuf.clear();
    DeviceText.clear();
    LastLoggedText.clear();
    ReopenBeforeProbe = false;
    DeviceState = 0;
    ScanState = 0;
    PortList.clear();
    ScanIndex = 0;
    BestIndex = 0;
    BestState = 0;
    RelayState = 0;
    LastResponseTime = 0;
    ResponseTimed = false;
    LastRxTick = 0;
    ClearExchange();
    FramingTrust.Forget();
    m_afterQuickTurn = false;
    m_checkNextAnswer = false;

    TCPForm->ServerSocket->SetActive(false);

    RSForm->SetChannel(1);
    RSForm->OpenSelectedPort();

    ProtocolObject = std::make_unique<TsvProt>();
    RSForm->ProtocolObject = ProtocolObject.get();

    TCPForm->RestartListener();

    // The scheduler runs from here on: before the link exists it would have
    // nothing to serve and no port to probe.
    TimerCheck.setInterval(CheckIntervalMs);
    TimerCheck.start();
}

void TDistForm::StartAnswerFraming(bool headRequest)
{
    m_framer.Reset(headRequest);
    m_framing = true;
    m_framerFed = 0;
    m_framerOffset = 0;
    m_streamed = 0;
    m_framedEnd = -1;
    m_owed = false;
    m_owedRest = false;
    m_lateBytes = 0;
}

void TDistForm::FeedFramer()
{
    if (!m_framing)
        return;
    m_framer.Feed(ResponseBuf.constData() + m_framerFed, ResponseBuf.size() - m_framerFed);
    m_framerFed = ResponseBuf.size();
}

qsizetype TDistForm::FramedEndInBuffer() const
{
    if (m_framer.State() != THttpAnswerFramer::TState::Complete)
        return -1;
    return qsizetype(m_framer.AnswerLength()) - m_framerOffset;
}

bool TDistForm::AnswerStillOwed() const
{
    return m_framing && FramingTrust.Relied() && m_framer.State() == THttpAnswerFramer::TState::Incomplete;
}

bool TDistForm::PortCanOwe() const
{
    return RSForm && RSForm->Comm && RSForm->Comm->IsOpen();
}

void TDistForm::OweAnswer(int silenceTicks, bool rest)
{
    if (!PortCanOwe()) {
        // The port was lost since the request went out: nothing that was
        // asked of the device before can come back on it.
        ClearExchange();
        return;
    }
    // The answer's bytes that came so far are gone (delivered or dropped);
    // the framer goes on where it is.
    m_framerOffset += ResponseBuf.size();
    m_framerFed = 0;
    ResponseBuf.clear();
    m_streamed = 0;
    m_framedEnd = -1;
    m_answerForClient = false;
    m_checkStart = false;
    m_answerSuspect = false;
    ActiveClient = 0;
    RequestSize = 0;
    m_owed = true;
    m_owedRest = rest;
    m_owedLimit = silenceTicks;
    WaitTicks = 0;
    RelayState = 1;
    TimerEnd.setInterval(FirstByteWaitMs);
    TimerEnd.start();
}

void TDistForm::SettleOwedAnswer()
{
    if (m_lateBytes > 0)
        AddLog("Relay: a late answer of " + QByteArray::number(m_lateBytes)
                   + " bytes dropped: its request had been given up", true);
    m_owed = false;
    m_owedRest = false;
    m_lateBytes = 0;
}

void TDistForm::HandleSerialData()
{
    TimerEnd.stop();
    IdleTicks = 0;
    if (!ProtocolObject)
        return;

    QByteArray chunk;
    qsizetype arrived = 0;
    for (;;) {
        ProtocolObject->GetData(chunk);
        if (chunk.isEmpty())
            break;
        LastRxTick = GetTickCount();
        arrived += chunk.size();
        // Beyond the limit the bytes are read and dropped (see below).
        const qsizetype room = MaxAnswerBytes - ResponseBuf.size();
        if (room > 0)
            ResponseBuf.append(chunk.constData(), qMin(room, chunk.size()));
    }

    switch (RelayState) {
    case 3:
    case 4:
        RelayState = 4;
        break;
    case 1:
        // The first answer byte of a written request. With no client it is
        // owed to one that was answered or left: collected only to be dropped.
        m_answerForClient = ActiveClient != 0;
        RelayState = 2;
        if (m_answerForClient) {
            m_checkAfterQuickTurn = m_fastExchange && m_afterQuickTurn;
            m_checkStart = m_checkAfterQuickTurn || m_checkNextAnswer;
            m_checkNextAnswer = false;
            m_answerSuspect = false;
        }
        m_afterQuickTurn = false;
        break;
    case 2:
        break;
    default:
        // Nothing was asked: whatever a reservation holds, these bytes are
        // not its answer.
        if (m_afterQuickTurn)
            DistrustFraming("bytes came after the announced end of an answer");
        else
            FramingTrust.Unasked();
        m_afterQuickTurn = false;
        m_answerForClient = false;
        m_framing = false;
        RelayState = 2;
        break;
    }
    DeviceOnline = true;
    if (m_owed)
        m_lateBytes += arrived;
    if (ResponseBuf.size() >= MaxAnswerBytes)
        m_framing = false;   // past the limit the framing cannot follow
    FeedFramer();

    bool framedEnd = false;
    if (RelayState == 2 && m_answerForClient && ActiveClient != 0 && CheckAnswerStart()
        && m_fastExchange)
        framedEnd = StreamAnswer();
    if (RelayState == 2 && m_answerForClient && ActiveClient != 0 && !m_answerSuspect
        && ResponseBuf.size() >= MaxAnswerBytes) {
        // A device that never falls silent: its client gets what the relay
        // holds, and the rest is dropped until the line is silent.
        DeliverAnswer();
        AddLog("Relay: answer cut at " + QByteArray::number(MaxAnswerBytes)
                   + " bytes: the device did not fall silent", true);
        ActiveClient = 0;
        RequestSize = 0;
        m_answerForClient = false;
    }
    if (RelayState == 2 && m_owed && m_framer.State() == THttpAnswerFramer::TState::Complete) {
        // The owed answer is over by its own framing: the line is in step
        // again, and anything behind it is surplus.
        m_framedEnd = FramedEndInBuffer();
        m_lateBytes -= ResponseBuf.size() - m_framedEnd;
        SettleOwedAnswer();
        m_fastExchange = FramingTrust.EndsByFraming();
        framedEnd = m_fastExchange;
    }

    if (m_fastExchange && m_framedEnd >= 0 && ResponseBuf.size() > m_framedEnd)
        DistrustFraming("the device sent more than its framing announced");
    if (framedEnd && FramingTrust.QuickTurn() && ResponseBuf.size() == m_framedEnd && !lineStillTalking(*this)) {
        // The answer ended where its framing said and nothing follows it:
        // the line is free for the next client now.
        ClearExchange();
        m_afterQuickTurn = true;
        serveWaitingClient(*this);
        return;
    }
    TimerEnd.setInterval(AnswerSilence(TCPForm->SendDelay));
    TimerEnd.start();
}

bool TDistForm::CheckAnswerStart()
{
    if (!m_checkStart)
        return !m_answerSuspect;
    static const QByteArray httpStart("HTTP/");
    const qsizetype known = qMin(ResponseBuf.size(), httpStart.size());
    if (ResponseBuf.left(known) != httpStart.left(known)) {
        m_checkStart = false;
        m_answerSuspect = true;
        if (m_checkAfterQuickTurn)
            DistrustFraming("an answer right after a framed one did not begin with \"HTTP/\"");
        return false;
    }
    if (known < httpStart.size())
        return false;   // held until the start is known
    m_checkStart = false;
    return true;
}

void TDistForm::DistrustFraming(const QByteArray &why)
{
    NoteTrustChange(FramingTrust.Caught(), why);
}

void TDistForm::NoteTrustChange(TFramingTrust::TChange change, const QByteArray &why)
{
    switch (change) {
    case TFramingTrust::TChange::None:
        return;
    case TFramingTrust::TChange::Trusted:
        AddLog("Relay: the device frames its answers; answers end by their framing", true);
        break;
    case TFramingTrust::TChange::Lost:
        AddLog("Relay: " + why + "; answers end after the send delay again", true);
        break;
    case TFramingTrust::TChange::Caught:
        AddLog("Relay: " + why
                   + (FramingTrust.Mode() == TFramingTrust::TMode::Framing
                          ? QByteArray("; fast answers wait for the line's silence after each answer from now on")
                          : QByteArray("; its framing is not relied on from now on")),
               true);
        break;
    }
    if (FrmMainRSServ)
        FrmMainRSServ->UpdateStatus();
}

void TDistForm::WeighFramingAtSilence()
{
    if (!m_framing || m_framer.State() != THttpAnswerFramer::TState::Complete)
        return;   // not read by its framing, or the framing cannot tell
    const qsizetype end = FramedEndInBuffer();
    if (end < 0)
        return;   // it ended in bytes already dropped: nothing to weigh
    if (ResponseBuf.size() == end)
        NoteTrustChange(FramingTrust.Confirmed(), QByteArray());
    else if (ResponseBuf.size() > end)
        NoteTrustChange(FramingTrust.SurplusAtSilence(), "the device sent more than its framing announced");
}

void TDistForm::ClearExchange()
{
    TimerEnd.stop();
    m_fastExchange = false;
    m_framing = false;
    m_framerFed = 0;
    m_framerOffset = 0;
    m_framedEnd = -1;
    m_checkStart = false;
    m_answerSuspect = false;
    ResponseBuf.clear();
    ActiveClient = 0;
    RequestSize = 0;
    RelayState = 0;
    m_answerForClient = false;
    m_owed = false;
    m_owedRest = false;
    m_lateBytes = 0;
}

void TDistForm::DeliverAnswer()
{
    LastResponseTime = qint32(GetTickCount() - LastRxTick);
    ResponseTimed = true;
    if (m_fastExchange) {
        // Passed on while it arrived: the rest (if any), then the close.
        TCPForm->SendPartial(ActiveClient, ResponseBuf.mid(m_streamed));
        TCPForm->CloseClient(ActiveClient);
    } else {
        TCPForm->SendResponse(ActiveClient, ResponseBuf);
    }
}

void TDistForm::HandleClientRequest(qint32 client)
{
    IdleTicks = 0;
    switch (RelayState) {
    case 0:
        if (ActiveClient == 0) {
            ResponseBuf.clear();
            RequestBuf.reset();
            ActiveClient = client;
            RequestSize = 0;
            TimerEnd.stop();
        }
        if (client == ActiveClient)
            BeginClientRequest(client);
        break;
    case 1:
        if (client == ActiveClient)
            BeginClientRequest(client);
        break;
    default:
        // Busy: the bytes wait in the gateway until TimerCheckTimer finds
        // the relay idle.
        break;
    }
}

void TDistForm::HandleClientClosed(qint32 client)
{
    if (RelayState != 0 || client != ActiveClient)
        return;
    ResponseBuf.clear();
    RequestBuf.reset();
    ActiveClient = 0;
    RequestSize = 0;
    TimerEnd.stop();
}

void TDistForm::BeginClientRequest(qint32 client)
{
    IdleTicks = 0;
    // The gateway hands over a request only once all of it has arrived, and
    // only once: every request taken starts an exchange of its own.
    std::unique_ptr<TStoredRequest> request;
    TCPForm->TakeRequest(client, RequestSize, request);
    if (!request)
        return;
    m_fastExchange = FramingTrust.EndsByFraming();
    m_requestStart = request->Start(RequestStartBytes);
    StartAnswerFraming(THttpAnswerFramer::IsHeadRequest(m_requestStart));
    ActiveClient = client;
    RelayState = 1;
    m_answerForClient = false;
    RequestBuf = std::move(request);
    SendRequestChunk();
}

bool TDistForm::StreamAnswer()
{
    if (m_framer.State() != THttpAnswerFramer::TState::Complete) {
        // Not complete, or never to be known from the framing: pass on what
        // came; the silence ends the answer if the framing does not.
        TCPForm->SendPartial(ActiveClient, ResponseBuf.mid(m_streamed));
        m_streamed = ResponseBuf.size();
        return false;
    }
    m_framedEnd = FramedEndInBuffer();
    TCPForm->SendPartial(ActiveClient, ResponseBuf.mid(m_streamed, m_framedEnd - m_streamed));
    m_streamed = m_framedEnd;
    LastResponseTime = qint32(GetTickCount() - LastRxTick);
    ResponseTimed = true;
    TCPForm->CloseClient(ActiveClient);
    if (FrmMainRSServ)
        FrmMainRSServ->UpdateStatus();
    // The exchange stays in state 2 without a client until the caller ends
    // it: at once when nothing follows, otherwise once the line has been
    // silent for the send delay, so that anything the device still sends
    // (its framing was wrong) is dropped here instead of reaching the next
    // client.
    ActiveClient = 0;
    RequestSize = 0;
    m_answerForClient = false;
    return true;
}

void TDistForm::SendRequestChunk()
{
    if (!RequestBuf)
        return;
    const QByteArray piece = RequestBuf->Read(PieceSize);
    if (RequestBuf->Left() == 0)
        RequestBuf.reset();   // all of it read: its memory or file goes now
    if (piece.isEmpty())
        return;
    TimerEnd.stop();

    if (RSForm->SendData(piece)) {
        WaitTicks = 0;
        TimerEnd.setInterval(FirstByteWaitMs);
        TimerEnd.start();
        return;
    }

    const QString port = RSForm->DeviceName();
    if (ActiveClient != 0)
        TCPForm->SendResponse(ActiveClient, NotAvailablePageFor(port));
    ClearExchange();
    RSForm->OpenPort(port);
}

void TDistForm::ContinueSend()
{
    if (RelayState == 3)
        SendProbeChunk();
    else if (RelayState == 1)
        SendRequestChunk();
}

void TDistForm::EndOwedWait()
{
    // The owed answer did not come (or its announced rest did not): the
    // line is free again.
    if (m_owedRest)
        DistrustFraming("the device sent less than its framing announced");
    SettleOwedAnswer();
    ClearExchange();
    serveWaitingClientUnlessSilenceMode(*this);
}

void TDistForm::TimerEndTimer()
{
    switch (RelayState) {
    case 0:
        TimerEnd.stop();
        break;

    case 1:
        if (ActiveClient == 0) {
            if (!m_owed) {
                RequestSize = 0;
                RelayState = 0;
                TimerEnd.stop();
            } else if (!PortCanOwe()) {
                m_owedRest = false;   // not the framing's fault
                EndOwedWait();
            } else if (++WaitTicks >= m_owedLimit) {
                EndOwedWait();
            }
        } else if (!TCPForm->IsClientConnected(ActiveClient)) {
            // The request was written; the device may still answer it. Going
            // idle now would start the next client and hand it this answer.
            const int limit = RequestWaitLimit(RequestSize) + OwedAnswerTicks;
            const int waited = WaitTicks;
            OweAnswer(limit, false);
            WaitTicks = waited + 1;
            if (WaitTicks >= m_owedLimit)
                EndOwedWait();
        } else if (++WaitTicks >= RequestWaitLimit(RequestSize)) {
            TCPForm->SendResponse(ActiveClient, NotRespondingPage());
            DeviceOnline = false;
            // Its answer may still come: until then, or until the line has
            // been silent a while longer, no one else's request goes out.
            OweAnswer(OwedAnswerTicks, false);
        }
        break;

    case 2: {
        if (lineStillTalking(*this))
            break;
        TimerEnd.stop();
        if (m_fastExchange && m_framedEnd >= 0 && ResponseBuf.size() > m_framedEnd)
            AddLog("Relay: " + QByteArray::number(ResponseBuf.size() - m_framedEnd)
                       + " bytes after the announced end of an answer dropped", true);
        const bool forClient = ActiveClient != 0 && m_answerForClient;
        if (forClient && m_answerSuspect) {
            // It began with someone else's bytes: better no answer than a
            // mixed one. Its own may be among them or still to come: it is
            // owed, read afresh by its framing.
            TCPForm->SendResponse(ActiveClient, NotRespondingPage());
            AddLog("Relay: " + QByteArray::number(ResponseBuf.size())
                       + " bytes dropped that did not begin an answer: taken for the rest of an earlier one",
                   true);
            OweAnswer(OwedAnswerTicks, false);
            m_framer.Reset(THttpAnswerFramer::IsHeadRequest(m_requestStart));
            m_framing = true;
            m_framerOffset = 0;
            break;
        }
        if (forClient && !ResponseBuf.isEmpty()) {
            DeliverAnswer();
            if (FrmMainRSServ)
                FrmMainRSServ->UpdateStatus();
        }
        WeighFramingAtSilence();
        if ((forClient || m_owed) && AnswerStillOwed()) {
            // The answer's framing announced more than came before the
            // silence: the rest is still to come, and is no one's.
            OweAnswer(OwedAnswerTicks, true);
            break;
        }
        // Bytes that were no one's ended at a silence, not at a known end:
        // more of them may follow it.
        if (m_owed || (!forClient && ResponseBuf.size() > qMax<qsizetype>(m_framedEnd, 0)))
            m_checkNextAnswer = true;
        if (m_owed)
            SettleOwedAnswer();
        ClearExchange();
        m_afterQuickTurn = false;
        serveWaitingClientUnlessSilenceMode(*this);
        break;
    }

    case 3:
        if (++WaitTicks < ShortWaitTicks)
            break;
        ActiveClient = 0;
        RequestSize = 0;
        RelayState = 0;
        TimerEnd.stop();
        DeviceText.clear();
        DeviceState = 3;
        DeviceOnline = false;
        // The probe's answer may still come. A scan moves on to another
        // port, where it cannot arrive; otherwise it is waited for.
        if (ScanState != 1)
            OweAnswer(OwedAnswerTicks, false);
        ReportDeviceState();
        break;

    case 4: {
        if (lineStillTalking(*this))
            break;
        TimerEnd.stop();
        DeviceText = ResponseBuf;
        DeviceState = 4;
        RelayState = 0;
        m_afterQuickTurn = false;
        // A probe's answer proves the device's framing as a client's does.
        WeighFramingAtSilence();
        if (ScanState != 1 && AnswerStillOwed()) {
            OweAnswer(OwedAnswerTicks, true);
        } else {
            ResponseBuf.clear();
            m_framing = false;
        }
        ReportDeviceState();
        break;
    }

    default:
        TimerEnd.stop();
        break;
    }
}

void TDistForm::TimerCheckTimer()
{
    if (RelayState != 0 || ActiveClient != 0) {
        // A reservation is normally ended by its client's request or close.
        // A listener restart drops clients without a close message, which
        // would leave it holding the relay for good.
        if (RelayState == 0 && !TCPForm->IsClientConnected(ActiveClient))
            HandleClientClosed(ActiveClient);
        IdleTicks = 0;
        return;
    }
    if (ScanState == 1) {
        ScanNextPort();
        IdleTicks = 0;
        return;
    }
    if (!ProbeBuf.isEmpty()) {
        BeginProbe();
        IdleTicks = 0;
        return;
    }
    const qint32 pending = TCPForm->Clients.FirstPendingClient();
    if (pending > 0) {
        ResponseBuf.clear();
        RequestBuf.reset();
        TimerEnd.stop();
        BeginClientRequest(pending);
        IdleTicks = 0;
        return;
    }
    if (++IdleTicks >= IdleTicksBeforeCheck) {
        IdleTicks = 0;
        StartDeviceCheck(false);
    }
}
