#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>

class TComm;
class TsvProt;

// The serial channel: the only module that touches the serial port. Opens a
// port by name at 115200 8N1 with DTR raised, writes request text with one
// reopen-and-retry, queues every received chunk in the protocol object and
// announces it to the main window, logs port events with "RS: ", and keeps
// the selected and the detected port in the settings. Never shown.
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
};
