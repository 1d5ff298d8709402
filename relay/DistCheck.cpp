#include "relay/TDistForm.h"


// The device check: an identification request for /id.txt travels the
// relay's states 3 and 4, and its answer is sorted into one of eight device
// states, shown by the main window and logged when it changes.

namespace {

const char ProbeTemplate[] =
    "GET ~ HTTP/1.1\r\nHost: ~\r\nAccept: text/html, */*\r\nUser-Agent: Mozilla\r\n"
    "Connection: keep-alive\r\n\r\n";
const char ProbePath[] = "/id.txt";
const char ProbeHost[] = "localhost";
const char LogSeparator[] = "----------------";

constexpr int PieceSize = 2048;
constexpr int ProbeWaitTicks = 3;          // seconds the probe's answer is awaited
constexpr qsizetype ExcerptLimit = 100;

void replaceFirstTilde(QByteArray &text, const QByteArray &by)
{
    const qsizetype at = text.indexOf('~');
    if (at >= 0)
        text.replace(at, 1, by);
}

} // namespace

QByteArray TDistForm::ProbeText()
{
    QByteArray probe(ProbeTemplate, qsizetype(sizeof ProbeTemplate - 1));
    replaceFirstTilde(probe, QByteArray(ProbePath));
    replaceFirstTilde(probe, QByteArray(ProbeHost));
    return probe;
}

QByteArray TDistForm::DeviceStateText(int state)
{
    switch (state) {
    case 0: return QByteArrayLiteral("none");
    case 1: return QByteArrayLiteral("progress...");
    case 2: return QByteArrayLiteral("COM Error");
    case 3: return QByteArrayLiteral("Time Out");
    case 4: return QByteArrayLiteral("Unknown device\r\n");
    case 5: return QByteArrayLiteral("HTTP device\r\n");
    case 6: return QByteArrayLiteral("Found Id\r\n");
    case 7: return QByteArrayLiteral("Found Device\r\n");
    default: return QByteArray();
    }
}

quint8 TDistForm::ClassifyDeviceAnswer(quint8 state, QByteArray &text)
{
    if (state == 4 && !text.isEmpty() && text.startsWith("HTTP")) {
        state = 5;
        if (text.contains("200 OK")) {
            state = 6;
            const qsizetype headEnd = text.indexOf("\r\n\r\n");
            if (headEnd >= 0) {
                text.remove(0, headEnd + 4);
                if (!text.isEmpty())
                    state = 7;
            }
        }
    }
    if (text.size() > ExcerptLimit)
        text.truncate(ExcerptLimit);
    text.replace(QByteArray(1, '\0'), QByteArrayLiteral("#0"));
    if (text.size() > ExcerptLimit)
        text.truncate(ExcerptLimit);
    return state;
}

void TDistForm::StartDeviceCheck(bool reopen)
{
    IdleTicks = 0;
    if (!ProbeBuf.isEmpty())
        return;
    ReopenBeforeProbe = reopen;
    DeviceText.clear();
    DeviceState = 1;
    ProbeBuf = ProbeText();
    if (LineFree())
        BeginProbe();
}

void TDistForm::BeginProbe()
{
    IdleTicks = 0;
    // The port chosen in the settings is opened before the probe goes out
    // (and before the ledger is asked, which a port opened anew clears).
    if (ReopenBeforeProbe) {
        ReopenBeforeProbe = false;
        Links->ReopenSelectedPort();
    }
    FollowLedger(Ledger.Ask(TLineLedger::ProbeOwner, ProbeWaitTicks, false), false);
    SendProbeChunk();
}

void TDistForm::SendProbeChunk()
{
    IdleTicks = 0;
    if (ProbeBuf.isEmpty())
        return;
    const QByteArray piece = ProbeBuf.left(PieceSize);
    ProbeBuf.remove(0, piece.size());

    if (Links->SendData(piece)) {
        WaitTicks = 0;
        SyncState();
        ArmTimerEnd(Ledger.Timer() == TLineLedger::TTimer::Wait);
        return;
    }

    ProbeBuf.clear();
    DeviceText.clear();
    DeviceState = 2;
    Ledger.Abandon();
    SyncState();
    TimerEnd.stop();
    // The failed port is reopened before the report, under its own name: the
    // report of a scan opens and probes the next port at once, and a reopen
    // after it would close that port under its probe. During a scan the next
    // step opens a port anyway, so the reopen is left to it.
    if (ScanState != 1)
        Links->OpenPort(Links->DeviceName());
    ReportDeviceState();
}

void TDistForm::ReportDeviceState()
{
    DeviceState = ClassifyDeviceAnswer(DeviceState, DeviceText);

    QByteArray shown = Links->DeviceName().toUtf8();
    shown += ": ";
    shown += DeviceStateText(DeviceState);
    if (DeviceState >= 4)
        shown += DeviceText;
    DeviceText = shown;

    if (DeviceText != LastLoggedText) {
        LastLoggedText = DeviceText;
        AddLog(DeviceText, true);
        AddLog(QByteArray(LogSeparator), false);
    }

    Links->DeviceStateReported();

    if (ScanState == 1) {
        if (DeviceState > BestState) {
            BestIndex = ScanIndex;
            BestState = DeviceState;
            if (DeviceState == 7)
                ScanIndex = PortList.size();
        }
        ScanNextPort();
    }
}
