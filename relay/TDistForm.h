#pragma once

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
    QByteArray RequestBuf;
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
    QByteArray DeviceText;
    QByteArray LastLoggedText;
    quint8 DeviceState = 0;
    quint8 BestState = 0;
    qint32 BestIndex = 0;
    bool DeviceOnline = false;
};
