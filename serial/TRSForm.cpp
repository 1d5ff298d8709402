#include "serial/TRSForm.h"

#include "app/AppGlobals.h"
#include "app/SvMessages.h"
#include "platform/TComm.h"
#include "platform/TDialogs.h"
#include "platform/TMessageQueue.h"
#include "relay/TDistForm.h"
#include "serial/TsvProt.h"
#include "settings/TFormParams.h"
#include "settings/UtilsRegistry.h"

#include <QComboBox>
#include <QScopeGuard>
#include <QSignalBlocker>
#include <QThread>

namespace {
constexpr int PortCount = 255;

QComboBox *portCombo()
{
    return FormParams ? FormParams->ComboBox_PortRS : nullptr;
}

void logRS(const QByteArray &text)
{
    if (DistForm)
        DistForm->AddLog(QByteArrayLiteral("RS: ") + text, true);
}

void setDeviceOffline()
{
    if (DistForm)
        DistForm->DeviceOnline = false;
}

void errorBox(const QString &text)
{
    MessageDlg(text, TMsgDlgType::Error, {TMsgDlgBtn::OK});
}
} // namespace

// FormCreate
TRSForm::TRSForm(QObject *parent)
    : QObject(parent)
    , Comm(new TComm(this))
{
    setObjectName(QStringLiteral("RSForm"));
    Comm->SetDeviceName(QStringLiteral("Com2"));
    Comm->SetWriteTimeout(3000);
    Comm->SetReadBufSize(16384);
    Comm->SetMonitorEvents(511);
    Comm->SetOptions(0);
    Comm->SetFlowControl(fcNone);
    Comm->OnError = [this](QObject *sender, int errors) { CommRSError(sender, errors); };
    Comm->OnRxChar = [this](QObject *sender, int count) { CommRSRxChar(sender, count); };
    Comm->OnTxEmpty = [this](QObject *sender) { CommRSTxEmpty(sender); };

    if (QComboBox *combo = portCombo()) {
        // Filling is not an edit by the user: the dialog's change tracking
        // must not see it.
        const QSignalBlocker blocker(combo);
        QStringList items;
        items.reserve(PortCount);
        for (int n = 1; n <= PortCount; ++n)
            items << QStringLiteral("COM") + QString::number(n);
        combo->addItems(items);
        combo->setCurrentIndex(-1);
    }
}

// FormDestroy: Comm goes with its parent and closes the port.
TRSForm::~TRSForm()
{
    Comm->OnError = nullptr;
    Comm->OnRxChar = nullptr;
    Comm->OnTxEmpty = nullptr;
}

void TRSForm::SetChannel(int tag)
{
    Channel = tag;
}

bool TRSForm::OpenPort(const QString &name)
{
    RetryCount = 0;
    try {
        ClosePort();
        Comm->Close();
        Comm->SetDeviceName(name);
        Comm->SetParity(paNone);
        Comm->SetFlowControl(fcNone);
        Comm->SetBaudRate(br115200);
        Comm->Open();
        Comm->SetDTR(true);
        logRS(QByteArrayLiteral("Open ") + name.toLocal8Bit());
        return true;
    } catch (...) {
        // A failure after the device was opened leaves it open until the
        // next OpenPort closes it.
        logRS(name.toLocal8Bit() + QByteArrayLiteral(" Open Error!"));
        setDeviceOffline();
        return false;
    }
}

bool TRSForm::OpenSelectedPort()
{
    const QComboBox *combo = portCombo();
    const int index = combo ? combo->currentIndex() : -1;
    if (index < 0)
        return false;
    return OpenPort(QStringLiteral("COM") + QString::number(index + 1));
}

void TRSForm::OpenSelectedPortOrWarn()
{
    if (!OpenSelectedPort())
        errorBox(QStringLiteral("Error oppening COM port!"));
}

bool TRSForm::WritePort(const QByteArray &data)
{
    const qint64 n = data.size();
    if (n == 0)
        return false;
    qint64 written = -1;
    if (Comm->IsOpen()) {
        try {
            written = Comm->Write(data);
        } catch (const ECommError &) {
            written = -1;
        }
    }
    if (written == n) {
        RetryCount = 0;
        return true;
    }
    ResetOutput();
    logRS(DeviceName().toLocal8Bit() + QByteArrayLiteral(" Tx Error!"));
    setDeviceOffline();
    return false;
}

bool TRSForm::SendData(const QByteArray &data)
{
    bool ok = WritePort(data);
    if (!ok && RetryCount == 0) {
        OpenPort(DeviceName());
        RetryCount = RetryCount + 1;
        ok = WritePort(data);
    }
    return ok;
}

void TRSForm::ClosePort()
{
    if (!Comm->IsOpen())
        return;
    Comm->Close();
    if (Comm->IsOpen()) {
        errorBox(QStringLiteral("Error (3)"));
        return;
    }
    // Gives the device and its driver a moment before the next open. A
    // plain pause: an event loop here would let the relay's handlers run
    // in the middle of an OpenPort or a SendData.
    QThread::msleep(100);
}

void TRSForm::PurgeInput()
{
    try {
        Comm->PurgeIn();
    } catch (const ECommError &) {
    }
}

void TRSForm::ResetOutput()
{
    try {
        Comm->PurgeOut();
    } catch (const ECommError &) {
    }
    try {
        Comm->SetDTR(true);
    } catch (const ECommError &) {
    }
}

void TRSForm::SaveSettings()
{
    QComboBox *combo = portCombo();
    RegWriteInt(QStringLiteral("RS\\COM"), combo ? combo->currentIndex() + 1 : 0);
    RegWriteInt(QStringLiteral("RS\\Detect\\COM"), DetectedPort);
    RegWriteStr(QStringLiteral("RS\\Detect\\Name"), DetectedName);
    RegWriteStr(QStringLiteral("RS\\Detect\\Description"), DetectedDescription);
}

void TRSForm::LoadSettings()
{
    const int index = RegReadInt(QStringLiteral("RS\\COM"), 1) - 1;
    if (QComboBox *combo = portCombo())
        combo->setCurrentIndex(index >= 0 && index < PortCount ? index : -1);
    DetectedPort = RegReadInt(QStringLiteral("RS\\Detect\\COM"), 0);
    DetectedName = RegReadStr(QStringLiteral("RS\\Detect\\Name"), QByteArray());
    DetectedDescription = RegReadStr(QStringLiteral("RS\\Detect\\Description"), QByteArray());
}

QString TRSForm::DeviceName() const
{
    return Comm->DeviceName();
}

void TRSForm::CommRSRxChar(QObject *, int Count)
{
    if (AppIsClosing())
        return;
    if (RxBusy) {
        // The bytes stay queued for the next receive event.
        errorBox(QStringLiteral("Error (2)"));
        return;
    }
    RxBusy = true;
    const auto done = qScopeGuard([this] { RxBusy = false; });

    QByteArray chunk(Count, Qt::Uninitialized);
    qint64 got = -1;
    try {
        got = Comm->Read(chunk.data(), Count);
    } catch (const ECommError &) {
        got = -1;
    }
    if (got < Count) {
        PurgeInput();
        return;
    }
    if (ProtocolObject && ProtocolObject->AddData(chunk))
        PostMessageToMain(WM_SV_RS_DATA, Channel, 0);
}

void TRSForm::CommRSTxEmpty(QObject *)
{
    PostMessageToMain(WM_SV_RS_TXEMPTY, Channel, 0);
}

void TRSForm::CommRSError(QObject *, int)
{
    logRS(DeviceName().toLocal8Bit() + QByteArrayLiteral(" Error!"));
}
