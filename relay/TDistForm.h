#pragma once

#include "gateway/TStoredRequest.h"
#include "relay/TFramingTrust.h"
#include "relay/THttpAnswerFramer.h"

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
    // The most of one answer the relay holds. A device that sends more
    // without falling silent (at 115200 baud that is some 25 minutes) gets
    // this much delivered to its client, which is then closed; the rest is
    // read and dropped until the line falls silent for the send delay.
    static constexpr qsizetype MaxAnswerBytes = 16 * 1024 * 1024;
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
    QByteArray ResponseBuf;
    // The request being written, taken whole from the gateway: the relay
    // reads the next piece from it as the line takes the last, and lets it
    // go once all of it is written.
    std::unique_ptr<TStoredRequest> RequestBuf;
    QByteArray ProbeBuf;
    quint8 ScanState = 0;
    QStringList PortList;
    qint32 ScanIndex = 0;
    bool ReopenBeforeProbe = false;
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

    // True while the collected answer follows a request written for
    // ActiveClient; bytes that arrive while the relay is idle (unsolicited,
    // or late answers to an abandoned request) are never handed to a client.
    bool m_answerForClient = false;

    // Answer accounting. Every answer is read by its HTTP framing (with fast
    // answers off too) from the moment its request is written, so the relay
    // knows whether the device still owes bytes of it. An answer is owed
    // when its request was given up (the client got the not-responding page
    // or left, a probe timed out) or when the line fell silent before the
    // end its framing announced. While one is owed the relay stays busy
    // (state 1, ActiveClient 0): the owed bytes are collected and dropped up
    // to their framed end, or up to the silence where the framing cannot
    // tell, and no one else's request goes out meanwhile. A debt that the
    // device does not pay within m_owedLimit ticks of silence expires.
    bool m_framing = false;       // the bytes arriving belong to the framed answer
    bool m_owed = false;
    bool m_owedRest = false;      // what is owed is the rest of a framed answer
    int m_owedLimit = 0;          // WaitTicks at which the debt expires
    qint64 m_lateBytes = 0;       // owed bytes that came, for the log
    qsizetype m_framerOffset = 0; // framer bytes no longer in ResponseBuf
    // Starts reading the answer to a request that is being written.
    void StartAnswerFraming(bool headRequest);
    void FeedFramer();
    // Where the framed answer ends in ResponseBuf; -1 while not Complete.
    qsizetype FramedEndInBuffer() const;
    // The framed answer is announced but not complete, and the device's
    // framing has not been caught lying.
    bool AnswerStillOwed() const;
    // The answer so far is done with; the relay waits (state 1, no client)
    // for the owed bytes, at most silenceTicks of 1000 ms.
    void OweAnswer(int silenceTicks, bool rest);
    // The owed answer came, or will not: logs what was dropped.
    void SettleOwedAnswer();
    // The debt expired: the line is free again.
    void EndOwedWait();
    // False once the port was lost: no owed answer can arrive on it.
    bool PortCanOwe() const;
    // Starts the probe waiting in ProbeBuf (state 3).
    void BeginProbe();

    // How answers end ("Relay\Fast", TFramingTrust): at the silence of the
    // send delay, by their framing, or by their framing once the device has
    // proved that it frames them. An exchange that ends by its framing
    // passes the answer on while it arrives and delivers and closes as soon
    // as the framing says it is complete; where the framing cannot tell, the
    // silence ends it as usual.
    //
    // After a framed end, the next exchange starts at once when nothing more
    // waits at the port, as long as the device has never been caught sending
    // past the end its framing announced (TFramingTrust::QuickTurn). The
    // answer after such a quick turn must open with "HTTP/": anything else
    // is taken for late bytes of the previous answer, nothing of it reaches
    // the client (which gets the not-responding page once the line is
    // silent). Once caught, the relay stays busy after every framed end
    // until the line has been silent for the send delay (with "Relay\Fast"
    // 1), or ends every answer at the silence again (automatic), so surplus
    // bytes reach nobody.
    TFramingTrust FramingTrust;
    // This exchange started with fast answers on.
    bool m_fastExchange = false;
    // The first bytes of the request written in this exchange: a HEAD
    // request's answer has no body.
    QByteArray m_requestStart;
    THttpAnswerFramer m_framer;
    qsizetype m_framerFed = 0;    // bytes of ResponseBuf the framer has read
    qsizetype m_streamed = 0;     // bytes of ResponseBuf passed to the client
    // Where the delivered answer ended in ResponseBuf, -1 while none was
    // delivered by its framing; bytes after it are surplus.
    qsizetype m_framedEnd = -1;
    bool m_afterQuickTurn = false;   // no silence on the line since a framed end
    // Bytes that were no one's (an owed answer, surplus, unasked bytes)
    // ended at a silence instead of a known end, so more may follow: the
    // next client answer, in either mode, must begin with "HTTP/" before
    // any of it is passed on, and one that does not costs its client the
    // not-responding page and is owed.
    bool m_checkNextAnswer = false;
    bool m_checkStart = false;       // this answer's first bytes are still held for the check
    bool m_checkAfterQuickTurn = false;  // failing the check is the framing's fault
    bool m_answerSuspect = false;    // this answer began with bytes that are not its own
    // Passes newly arrived answer bytes to the client; at the framed end,
    // delivers the rest and closes the connection. True when it ended so.
    bool StreamAnswer();
    // False while the answer must not be passed on: its start is not known
    // to be "HTTP/" yet, or it was found to begin with someone else's bytes.
    bool CheckAnswerStart();
    void DistrustFraming(const QByteArray &why);
    // Logs what a change of the framing trust means; why: what the device did.
    void NoteTrustChange(TFramingTrust::TChange change, const QByteArray &why);
    // At the silence that ended an answer read by its framing: nothing past
    // its announced end confirms the framing, bytes past it break it.
    void WeighFramingAtSilence();
    // Back to idle after an exchange, whatever it ended with.
    void ClearExchange();
    // Hands what the active client has not yet got of ResponseBuf to it and
    // closes its connection; sets LastResponseTime.
    void DeliverAnswer();
};
