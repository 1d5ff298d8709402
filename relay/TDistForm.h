#pragma once

#include "gateway/TStoredRequest.h"
#include "relay/TLineLedger.h"
#include "relay/TRelayLinks.h"

#include <QByteArray>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <memory>

class QPlainTextEdit;
class QPushButton;
class TsvProt;

// The "Information" window. It carries one HTTP exchange at a time between a
// gateway client and the device (the relay), checks the device with an
// identification probe, scans the ports for the device, and shows the event
// log to which every module writes.
class TDistForm final : public QWidget
{
    Q_OBJECT
public:
    explicit TDistForm(QWidget *parent = nullptr);   // FormCreate
    ~TDistForm() override;                          // FormDestroy

    // Relay
    // The relay's settings ("Relay\Fast": how answers end), moved between
    // the settings store and the Settings dialog, like the other modules'
    // settings. A save gives the device's framing a new chance.
    void LoadSettings();
    void SaveSettings();
    void InitLink();
    void HandleSerialData();
    void HandleClientRequest(qint32 client);
    void HandleClientClosed(qint32 client);
    void BeginClientRequest(qint32 client);
    void SendRequestChunk();
    void ContinueSend();
    void TimerEndTimer();
    void TimerCheckTimer();

    // Device check
    void StartDeviceCheck(bool reopen);
    void SendProbeChunk();
    void ReportDeviceState();

    // Port scan
    void StartPortScan();
    void OrderPortList(QStringList &list);
    void ScanNextPort();

    // Event log
    void AddLog(const QByteArray &text, bool stamp);
    void BtEnumRSClick();
    void BtClearClick();

    // RelayState: what the line is doing, as the ledger sees it (with a
    // request still being written counted as out).
    enum TRelayState : quint8 {
        rsIdle = quint8(TLineLedger::TState::Free),
        rsRequest = quint8(TLineLedger::TState::Request),
        rsAnswer = quint8(TLineLedger::TState::Answer),
        rsProbe = quint8(TLineLedger::TState::Probe),
        rsProbeAnswer = quint8(TLineLedger::TState::ProbeAnswer)
    };

    // The two generated answers.
    static QByteArray NotRespondingPage();
    static QByteArray NotAvailablePage();   // still holding its "~"
    // The identification probe: GET /id.txt with Host localhost (110 bytes).
    static QByteArray ProbeText();
    // The state texts, indexed by DeviceState.
    static QByteArray DeviceStateText(int state);

    // NotAvailablePage with its first "~" replaced by the port name.
    static QByteArray NotAvailablePageFor(const QString &portName);
    // Ticks of 1000 ms to wait for the first answer byte of a request of
    // that many bytes: 3, or 60 from 5000 bytes on.
    static int RequestWaitLimit(qint32 requestSize);
    // The silence in ms that ends an answer for a given send delay. A delay
    // of 0 or less would end every answer before its second chunk (or spin
    // the timer), so it counts as the smallest positive silence, 1 ms.
    static int AnswerSilence(qint32 sendDelay);
    // The most of one answer the relay gives its client (TLineLedger).
    static constexpr qsizetype MaxAnswerBytes = TLineLedger::MaxAnswerBytes;
    // Sorts a device check's outcome: for state 4 with a non-empty answer,
    // returns 4..7 by the answer's form and leaves in text the excerpt to
    // show (the body for 7, else the whole answer); any other state comes
    // back unchanged. In every case text is then cut to 100 bytes, NUL bytes
    // become "#0" and the result is cut to 100 bytes again.
    static quint8 ClassifyDeviceAnswer(quint8 state, QByteArray &text);
    // The scan order: lines naming currentPort first (only when
    // currentFirst), then lines containing "USB" in any case, then the rest,
    // each group in its original order; a line "COMn=User settings (COMn)"
    // is appended when no line names currentPort.
    static void OrderPortLines(QStringList &list, const QString &currentPort,
                               bool currentFirst);

    // The most lines the event log holds: 200 old ones and the newest.
    static constexpr int LogLineCount = 201;

    QTimer TimerEnd;
    QTimer TimerCheck;
    QPlainTextEdit *Memo1 = nullptr;
    QPushButton *BtEnumRS = nullptr;
    QPushButton *BtClear = nullptr;

    bool LogBusy = false;
    std::unique_ptr<TsvProt> ProtocolObject;
    qint32 ActiveClient = 0;
    qint32 RequestSize = 0;
    // The request being written: taken whole from the gateway, read piece by
    // piece as the line takes it, let go once all of it is written. Empty
    // while no request is being written.
    std::unique_ptr<TStoredRequest> RequestBuf;
    QByteArray ProbeBuf;
    quint8 ScanState = 0;
    QStringList PortList;
    qint32 ScanIndex = 0;
    bool ReopenBeforeProbe = false;
    // Ticks of TimerEnd (1000 ms) since the last piece was written or the
    // last byte came.
    qint32 WaitTicks = 0;
    qint32 IdleTicks = 0;
    quint8 RelayState = 0;
    quint32 LastRxTick = 0;
    qint32 LastResponseTime = 0;
    // LastResponseTime holds a measured answer (false until the first answer
    // after InitLink).
    bool ResponseTimed = false;
    QByteArray DeviceText;
    QByteArray LastLoggedText;
    quint8 DeviceState = 0;
    quint8 BestState = 0;
    qint32 BestIndex = 0;
    bool DeviceOnline = false;

    // The ledger of the line: whose the device's bytes are, when an answer
    // is complete and when the line is free. The relay shows it every event
    // and does what it says; it also holds how answers end ("Relay\Fast").
    TLineLedger Ledger;
    // Where the relay's serial and gateway calls go: the program's modules
    // (set by their owner), or a simulation's device and clients. Not owned.
    TRelayLinks *Links = nullptr;
    // Counts the starts of TimerEnd, so that a simulation in virtual time
    // sees when its period began.
    quint64 TimerEndStarts = 0;

    // The line is free for the next request: the ledger awaits nothing, no
    // request is still being written, and no byte waits to be read (it
    // would be taken for the start of the next answer).
    bool LineFree() const { return Ledger.LineFree() && !RequestBuf && !LineStillTalking(); }
    // A port was opened (or reopened): what the device on the old one owed
    // will not come.
    void PortOpened();
    // Bytes arrived that the relay has not taken yet: a silence timer that
    // fires now came round late, and the answer goes on.
    bool LineStillTalking() const;

private:
    // Starts the probe waiting in ProbeBuf.
    void BeginProbe();
    // Does what a step of the ledger says: the client's bytes, page or
    // close, the log, the probe's result; then the relay's state, and the
    // next client where the line became free and answers end by framing.
    // True when the line became free.
    bool FollowLedger(const TLineLedger::TStep &step, bool mayServe = true);
    // RelayState and ActiveClient from the ledger.
    void SyncState();
    // TimerEnd as the ledger wants it: stopped, a 1000 ms tick, or the send
    // delay; restart: begin a new period even if it runs already.
    void ArmTimerEnd(bool restart);
    void StartTimerEnd(int ms);
    // Starts the first waiting client at once (after a quick turn).
    void ServeWaitingClient();
    qint32 m_clientOnLine = 0;   // the ledger's client at the last SyncState
};
