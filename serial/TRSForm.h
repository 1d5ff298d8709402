#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class TComm;
class TPortWatch;
class TsvProt;

// The serial channel: the only module that touches the serial port. Opens a
// port by name at 115200 8N1 with DTR raised, writes request text with one
// reopen-and-retry, queues every received chunk in the protocol object and
// announces it to the main window, logs port events with "RS: " (a failed
// open with a second line that says why), and keeps the selected and the
// detected port in the settings. A port whose open failed or whose device
// went away is watched and reopened as soon as its device is back. Never
// shown.
class TRSForm final : public QObject
{
    Q_OBJECT
public:
    explicit TRSForm(QObject *parent = nullptr);   // FormCreate
    ~TRSForm() override;                          // FormDestroy: frees Comm, closing the port

    void SetChannel(int tag);
    bool OpenPort(const QString &name);
    bool OpenSelectedPort();
    void OpenSelectedPortOrWarn();
    bool WritePort(const QByteArray &data);
    bool SendData(const QByteArray &data);
    void ClosePort();
    void PurgeInput();
    void ResetOutput();
    void SaveSettings();
    void LoadSettings();

    // The port name in use: the name passed to the most recent OpenPort,
    // "Com2" before the first one.
    QString DeviceName() const;

    // The port list of the Settings dialog shows what is behind each name
    // now: the device node and product of a present port, "not connected"
    // for a pinned name whose device is absent; names with no device are
    // greyed. The 255 items and the selection stay as they are.
    void RefreshPortItems();

    // Pins the COM name the port scan chose to the USB adapter behind it,
    // so that the adapter keeps the name whatever the plugging order: to its
    // /dev/serial/by-id link when that name is the adapter's alone, else to
    // the USB socket it is plugged into (/dev/serial/by-path). Only a name
    // of the automatic numbering (or a spare name) is pinned; an entry of
    // the user's is never touched, nothing is pinned while "Remember the
    // adapter found by Connect" is off, and a pin the user removed is not
    // written again. Logs what it did.
    void PinByIdentity(const QString &name);

    // The watch's handler: while the port should be open but is not, opens
    // it once its device is ready again and checks the device, unless a
    // scan runs (it reopens the chosen port itself) or the relay is busy
    // (tried again shortly).
    void PortWatchChanged();

    void CommRSRxChar(QObject *Sender, int Count);
    void CommRSTxEmpty(QObject *Sender);
    void CommRSError(QObject *Sender, int Errors);

    bool RxBusy = false;
    int Channel = 0;
    int RetryCount = 0;
    TComm *Comm = nullptr;                 // owned through the QObject parent
    TsvProt *ProtocolObject = nullptr;     // not owned: the relay's
    int DetectedPort = 0;
    QByteArray DetectedName;
    QByteArray DetectedDescription;

    // The port should be open but is not: its last open failed, or its
    // device went away. Cleared by a successful open and by ClosePort.
    bool ReopenWanted = false;
    TPortWatch *PortWatch = nullptr;      // owned through the QObject parent
    // Why the last open failed, as logged; empty after a successful one.
    QString OpenFailureReason;

private:
    // While a port cannot be opened or written, its failure lines are
    // written once: the next come when something changes (another reason,
    // another port), and after an open or a write that succeeds. The
    // status bar keeps showing the reason all the same.
    QByteArray m_loggedOpenFailure;   // the "Open Error!" line and its reason, as written
    QByteArray m_loggedTxError;       // the " Tx Error!" line, as written
    void clearLoggedFailures();

    // The targets of the pins this program wrote ("RS\Pins", one a line):
    // a pin whose entry is gone was removed by the user.
    bool pinWasRemoved(const QString &target) const;
    void rememberPin(const QString &target);
};
