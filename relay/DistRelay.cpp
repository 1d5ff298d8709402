#include "relay/TDistForm.h"

#include "app/AppGlobals.h"
#include "gateway/TStoredRequest.h"
#include "gateway/TTCPForm.h"
#include "platform/TServerSocket.h"
#include "platform/TTickCount.h"
#include "serial/TRSForm.h"
#include "serial/TsvProt.h"
#include "settings/TFormParams.h"
#include "settings/UtilsRegistry.h"

#include <QComboBox>

// The request relay: one exchange at a time between a gateway client and the
// device, and the check timer that schedules everything else of this window.
// Whose the device's bytes are, when an answer is over and when the line is
// free is the ledger's to say (TLineLedger); the relay writes the requests,
// runs the timers and carries out what the ledger says.

namespace {

constexpr int PieceSize = 2048;             // at most this much per serial write
constexpr int FirstByteWaitMs = 1000;       // TimerEnd while a first byte or a rest is awaited
constexpr int LargeRequestBytes = 5000;     // from here on the longer wait applies
constexpr int ShortWaitTicks = 3;
constexpr int LongWaitTicks = 60;
constexpr int CheckIntervalMs = 100;
constexpr int IdleTicksBeforeCheck = 30;
constexpr int RequestStartBytes = 16;       // enough to see the method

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
    Ledger.SetMode(TFramingTrust::ModeFromSetting(RegReadInt(kRelayFast, 2)));
    if (FormParams && FormParams->ComboBoxFast)
        FormParams->ComboBoxFast->setCurrentIndex(int(Ledger.Trust().Mode()));
}

void TDistForm::SaveSettings()
{
    TFramingTrust::TMode mode = Ledger.Trust().Mode();
    if (FormParams && FormParams->ComboBoxFast)
        mode = TFramingTrust::ModeFromSetting(FormParams->ComboBoxFast->currentIndex());
    RegWriteInt(kRelayFast, qint32(mode));
    LoadSettings();
    // Saved settings may mean another device, or a mended one: its framing
    // gets a new chance.
    Ledger.Trust().Forget();
}

void TDistForm::InitLink()
{
    LogBusy = false;
    TimerEnd.stop();
    ActiveClient = 0;
    RequestSize = 0;
    WaitTicks = 0;
    IdleTicks = 0;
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
    LastResponseTime = 0;
    ResponseTimed = false;
    LastRxTick = 0;
    Ledger.Forget();
    SyncState();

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

void TDistForm::PortOpened()
{
    // Called while the port is being opened: nothing is started from here.
    FollowLedger(Ledger.PortOpened(), false);
    ArmTimerEnd(false);
}

bool TDistForm::LineStillTalking() const
{
    // The silence that ends an answer is silence on the line, not a late
    // turn of the event loop: bytes that came meanwhile (queued, or still at
    // the port) mean the answer goes on, and their announcement restarts
    // the silence.
    const bool queued = ProtocolObject && !ProtocolObject->Queue.empty();
    return queued || Links->InputWaiting();
}

void TDistForm::SyncState()
{
    const TLineLedger::TState state = Ledger.State();
    RelayState = state == TLineLedger::TState::Free && RequestBuf ? quint8(rsRequest) : quint8(state);
    // The client whose exchange is on the line; once it ends, none. A
    // reservation (a client whose request is not taken yet) stays until
    // its request is taken or its client goes.
    const qint32 onLine = Ledger.Client();
    if (onLine != 0 || m_clientOnLine != 0)
        ActiveClient = onLine;
    m_clientOnLine = onLine;
    if (ActiveClient == 0)
        RequestSize = 0;
}

void TDistForm::StartTimerEnd(int ms)
{
    TimerEnd.setInterval(ms);
    TimerEnd.start();
    ++TimerEndStarts;
}

void TDistForm::ArmTimerEnd(bool restart)
{
    int ms = 0;
    switch (Ledger.Timer()) {
    case TLineLedger::TTimer::None:
        TimerEnd.stop();
        return;
    case TLineLedger::TTimer::Wait:
        ms = FirstByteWaitMs;
        break;
    case TLineLedger::TTimer::Silence:
        ms = AnswerSilence(Links->SendDelay());
        break;
    }
    if (restart || !TimerEnd.isActive() || TimerEnd.interval() != ms)
        StartTimerEnd(ms);
}

bool TDistForm::FollowLedger(const TLineLedger::TStep &step, bool mayServe)
{
    if (step.client != 0) {
        if (step.notResponding) {
            Links->SendResponse(step.client, NotRespondingPage());
        } else {
            if (step.answered) {
                LastResponseTime = qint32(GetTickCount() - LastRxTick);
                ResponseTimed = true;
            }
            if (!step.close)
                Links->SendPartial(step.client, step.send);
            else if (step.send.isEmpty())
                Links->CloseClient(step.client);
            else
                Links->SendResponse(step.client, step.send);
        }
    }
    if (step.silent)
        DeviceOnline = false;
    for (const QByteArray &line : step.log)
        AddLog(line, true);
    if (step.lineFreed && Ledger.Client() == 0)
        ActiveClient = 0;   // the line is free: no reservation outlives what came
    SyncState();
    if (step.answered || step.trustChanged)
        Links->UpdateStatus();
    if (step.probeEnded) {
        if (step.probeTimedOut) {
            DeviceText.clear();
            DeviceState = 3;
            // A scan moves on to another port, where the probe's answer
            // cannot come.
            if (ScanState == 1) {
                Ledger.PortClosed();
                SyncState();
            }
        } else {
            DeviceText = step.probeAnswer;
            DeviceState = 4;
        }
        ReportDeviceState();
    }
    if (step.lineFreed && mayServe && Ledger.Trust().EndsByFraming())
        ServeWaitingClient();
    return step.lineFreed;
}

void TDistForm::ServeWaitingClient()
{
    // Where answers end by their framing the next waiting client is started
    // as soon as the line is free, not at the next check tick: its browser
    // has usually asked already. A scan step or a waiting probe keeps its
    // turn at the tick.
    if (!LineFree() || ActiveClient != 0 || ScanState == 1 || !ProbeBuf.isEmpty())
        return;
    const qint32 pending = Links->FirstPendingClient();
    if (pending > 0)
        BeginClientRequest(pending);
}

void TDistForm::HandleSerialData()
{
    IdleTicks = 0;
    if (!ProtocolObject)
        return;
    QByteArray chunk;
    bool came = false;
    for (;;) {
        ProtocolObject->GetData(chunk);
        if (chunk.isEmpty())
            break;
        LastRxTick = GetTickCount();
        came = true;
        DeviceOnline = true;
        WaitTicks = 0;
        FollowLedger(Ledger.Bytes(chunk, LineStillTalking()));
    }
    // Every arrival restarts the silence window.
    ArmTimerEnd(came);
}

void TDistForm::HandleClientRequest(qint32 client)
{
    IdleTicks = 0;
    if (!LineFree())
        return;   // its request waits in the gateway until the line is free
    if (ActiveClient == 0) {
        ActiveClient = client;   // reserved until its request is taken
        RequestSize = 0;
    }
    if (client == ActiveClient)
        BeginClientRequest(client);
}

void TDistForm::HandleClientClosed(qint32 client)
{
    if (client != 0 && client == Ledger.Client()) {
        // Its answer is owed now: read and dropped, never another's.
        FollowLedger(Ledger.ClientGone(client));
        ArmTimerEnd(false);
        return;
    }
    if (LineFree() && client == ActiveClient) {
        ActiveClient = 0;   // a reservation whose request never came
        RequestSize = 0;
    }
}

void TDistForm::BeginClientRequest(qint32 client)
{
    IdleTicks = 0;
    std::unique_ptr<TStoredRequest> request;
    Links->TakeRequest(client, RequestSize, request);
    if (!request)
        return;
    FollowLedger(Ledger.Ask(client, RequestWaitLimit(RequestSize),
                            THttpAnswerFramer::IsHeadRequest(request->Start(RequestStartBytes))),
                 false);
    RequestBuf = std::move(request);
    SendRequestChunk();
}

void TDistForm::SendRequestChunk()
{
    if (!RequestBuf)
        return;
    const QByteArray piece = RequestBuf->Read(PieceSize);
    if (RequestBuf->Left() == 0)
        RequestBuf.reset();   // all of it read: its memory or file goes
    if (piece.isEmpty()) {
        SyncState();   // nothing left (or the file could not be read)
        return;
    }

    if (Links->SendData(piece)) {
        WaitTicks = 0;
        SyncState();
        ArmTimerEnd(Ledger.Timer() == TLineLedger::TTimer::Wait);
        return;
    }

    const QString port = Links->DeviceName();
    if (Ledger.Client() != 0)
        Links->SendResponse(Ledger.Client(), NotAvailablePageFor(port));
    Ledger.Abandon();
    RequestBuf.reset();
    SyncState();
    TimerEnd.stop();
    Links->OpenPort(port);
}

void TDistForm::ContinueSend()
{
    // A request is always written whole, also once its client has left or
    // its answer has begun: a device left holding half a request would take
    // the next one for its rest.
    if (RelayState == rsProbe)
        SendProbeChunk();
    else
        SendRequestChunk();
}

void TDistForm::TimerEndTimer()
{
    switch (Ledger.Timer()) {
    case TLineLedger::TTimer::None:
        TimerEnd.stop();
        return;
    case TLineLedger::TTimer::Silence:
        if (LineStillTalking())
            return;
        FollowLedger(Ledger.Silence());
        break;
    case TLineLedger::TTimer::Wait:
        ++WaitTicks;
        if (!Links->PortOpen() && FollowLedger(Ledger.PortClosed()))
            break;
        if (const qint32 client = Ledger.Client(); client != 0 && !Links->IsClientConnected(client)) {
            // Gone without a word (a listener restart drops its clients):
            // its answer is owed.
            if (FollowLedger(Ledger.ClientGone(client)))
                break;
        }
        FollowLedger(Ledger.Tick(WaitTicks));
        break;
    }
    ArmTimerEnd(false);
}

void TDistForm::TimerCheckTimer()
{
    if (!LineFree() || ActiveClient != 0) {
        // A reservation is normally ended by its client's request or close.
        // A listener restart drops clients without a close message, which
        // would leave it holding the relay for good.
        if (LineFree() && !Links->IsClientConnected(ActiveClient))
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
    const qint32 pending = Links->FirstPendingClient();
    if (pending > 0) {
        BeginClientRequest(pending);
        IdleTicks = 0;
        return;
    }
    if (++IdleTicks >= IdleTicksBeforeCheck) {
        IdleTicks = 0;
        StartDeviceCheck(false);
    }
}
