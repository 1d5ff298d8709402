/*
 * Owns the serial port: it opens and closes it, writes outgoing data, passes received bytes to
 * ProtocolObject and keeps the settings and the port list of the dialog. A failed open, or an
 * error that leaves the port closed, sets ReopenWanted and starts PortWatch; its changes lead to
 * PortWatchChanged, which opens the port again and starts a device check. ClosePort cancels that
 * wait, so a deliberate close stays closed. RetryCount limits SendData to one reopen per run of
 * failures, and the remembered failure lines keep a repeated fault from filling the log.
 */
#include "serial/TRSForm.h"

#include "app/AppGlobals.h"
#include "app/SvMessages.h"
#include "app/TFrmMainRSServ.h"
#include "platform/TComm.h"
#include "platform/TDialogs.h"
#include "platform/TMessageQueue.h"
#include "platform/TPortDirectory.h"
#include "platform/TPortWatch.h"
#include "relay/TDistForm.h"
#include "serial/EnumDevices.h"
#include "serial/TsvProt.h"
#include "settings/ERegistryError.h"
#include "settings/TFormParams.h"
#include "settings/UtilsRegistry.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QColor>
#include <QComboBox>
#include <QFileInfo>
#include <QFontMetrics>
#include <QScopeGuard>
#include <QSet>
#include <QSignalBlocker>
#include <QStatusBar>
#include <QThread>

namespace {
constexpr int PortCount = 255;
const QString kAutoPin = QStringLiteral("RS\\AutoPin");
// Holds the targets pinned automatically so far, one per line; a target listed here that no entry
// leads to any more counts as removed.
const QString kPins = QStringLiteral("RS\\Pins");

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

// The main window's status bar tells the reason on hovering.
void showReason(const QString &text)
{
    if (FrmMainRSServ && FrmMainRSServ->StatusBar1)
        FrmMainRSServ->StatusBar1->setToolTip(text);
}
} // namespace

// FormCreate
TRSForm::TRSForm(QObject *parent)
    : QObject(parent)
    , Comm(new TComm(this))
    , PortWatch(new TPortWatch(this))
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
    connect(PortWatch, &TPortWatch::changed, this, &TRSForm::PortWatchChanged);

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
    // Comm is a child object and is deleted only in the QObject base destructor, after this
    // class's own members are gone. The callbacks capture this, so they are cut here; an event
    // raised while the port closes would otherwise reach a half-destroyed form.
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
    // Gives SendData its one reopen again. SendData itself therefore raises the count only after
    // calling this method.
    RetryCount = 0;
    // Whatever comes of it, the device behind the port may be another one
    // now (or the same, restarted): what its framing proved is forgotten.
    if (DistForm)
        DistForm->PortOpened();
    QString reason;
    try {
        // Also clears ReopenWanted and stops the watch, so after a success nothing is waiting. The
        // failure path below must set both again.
        ClosePort();
        Comm->Close();
        Comm->SetDeviceName(name);
        Comm->SetParity(paNone);
        Comm->SetFlowControl(fcNone);
        Comm->SetBaudRate(br115200);
        Comm->Open();
        Comm->SetDTR(true);
        logRS(QByteArrayLiteral("Open ") + name.toLocal8Bit());
        clearLoggedFailures();
        OpenFailureReason.clear();
        showReason(QString());
        return true;
    } catch (const ECommError &e) {
        reason = QString::fromLocal8Bit(e.what());
    } catch (...) {
    }
    // A failure after the device was opened leaves it open until the next
    // OpenPort closes it.
    const QByteArray failed = name.toLocal8Bit() + QByteArrayLiteral(" Open Error!");
    // Name and reason together are the key: the same port failing again for the same reason is
    // logged once, while another port or another reason is logged anew. A successful open or write
    // clears the key, so a later failure shows again.
    const QByteArray lines = failed + '\n' + reason.toLocal8Bit();
    if (lines != m_loggedOpenFailure) {
        m_loggedOpenFailure = lines;
        logRS(failed);
        if (!reason.isEmpty())
            logRS(reason.toLocal8Bit());
    }
    OpenFailureReason = reason;
    showReason(reason);
    setDeviceOffline();
    ReopenWanted = true;
    // The watch follows the name that was asked for, and PortWatchChanged tries again once its
    // device is ready.
    PortWatch->watch(name);
    return false;
}

bool TRSForm::OpenSelectedPort()
{
    const QComboBox *combo = portCombo();
    const int index = combo ? combo->currentIndex() : -1;
    // An index of -1 means that no port is chosen. Otherwise the item index is one less than the
    // COM number: index 4 opens COM5.
    if (index < 0)
        return false;
    return OpenPort(QStringLiteral("COM") + QString::number(index + 1));
}

void TRSForm::OpenSelectedPortOrWarn()
{
    // Having no port selected ends in the same message as a failed open.
    if (!OpenSelectedPort())
        errorBox(QStringLiteral("Error oppening COM port!"));
}

bool TRSForm::WritePort(const QByteArray &data)
{
    const qint64 n = data.size();
    if (n == 0)
        return false;
    // Stays -1 when the port is closed or the write throws, so both cases take the same failure
    // path as a short write.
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
        clearLoggedFailures();
        return true;
    }
    // A failed write may have left part of the data in the output queue; it is purged so that it
    // does not run into the next piece.
    ResetOutput();
    const QByteArray line = DeviceName().toLocal8Bit() + QByteArrayLiteral(" Tx Error!");
    if (line != m_loggedTxError) {
        m_loggedTxError = line;
        logRS(line);
    }
    setDeviceOffline();
    return false;
}

void TRSForm::clearLoggedFailures()
{
    m_loggedOpenFailure.clear();
    m_loggedTxError.clear();
}

bool TRSForm::SendData(const QByteArray &data)
{
    bool ok = WritePort(data);
    // The first failure reopens the port and writes the whole piece once more. If that fails too,
    // RetryCount stays 1 and later calls fail without another reopen, until a write succeeds or
    // OpenPort is called from elsewhere. This spares the caller a close, a pause and an open for
    // each piece while the device is away.
    if (!ok && RetryCount == 0) {
        OpenPort(DeviceName());
        // Must follow OpenPort, which sets the count to 0; raised before it, the limit would be
        // lost and each failing call would reopen the port.
        RetryCount = RetryCount + 1;
        ok = WritePort(data);
    }
    return ok;
}

void TRSForm::ClosePort()
{
    // Done before the check for an open port, since a port that is waited for is usually closed
    // already and the wait must end all the same.
    ReopenWanted = false;
    PortWatch->stop();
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
    // A separate try, so that DTR is raised again even when the purge fails.
    try {
        Comm->SetDTR(true);
    } catch (const ECommError &) {
    }
}

void TRSForm::SaveSettings()
{
    QComboBox *combo = portCombo();
    // Stored as the COM number, with 0 for no selection: index -1 is written as 0, index 4 as 5.
    RegWriteInt(QStringLiteral("RS\\COM"), combo ? combo->currentIndex() + 1 : 0);
    RegWriteInt(QStringLiteral("RS\\Detect\\COM"), DetectedPort);
    RegWriteStr(QStringLiteral("RS\\Detect\\Name"), DetectedName);
    RegWriteStr(QStringLiteral("RS\\Detect\\Description"), DetectedDescription);
    if (FormParams && FormParams->CheckBoxAutoPin)
        RegWriteInt(kAutoPin, FormParams->CheckBoxAutoPin->isChecked() ? 1 : 0);
}

void TRSForm::LoadSettings()
{
    const int index = RegReadInt(QStringLiteral("RS\\COM"), 1) - 1;
    // A stored 0 or a number above 255 selects nothing: 256 gives index 255, which is past the
    // last item. Without a stored value COM1 is chosen.
    if (QComboBox *combo = portCombo())
        combo->setCurrentIndex(index >= 0 && index < PortCount ? index : -1);
    DetectedPort = RegReadInt(QStringLiteral("RS\\Detect\\COM"), 0);
    DetectedName = RegReadStr(QStringLiteral("RS\\Detect\\Name"), QByteArray());
    DetectedDescription = RegReadStr(QStringLiteral("RS\\Detect\\Description"), QByteArray());
    if (FormParams && FormParams->CheckBoxAutoPin)
        FormParams->CheckBoxAutoPin->setChecked(RegReadInt(kAutoPin, 1) != 0);
}

QString TRSForm::DeviceName() const
{
    return Comm->DeviceName();
}

void TRSForm::CommRSRxChar(QObject *, int Count)
{
    if (AppIsClosing())
        return;
    // A message box runs an event loop of its own, so a receive event can arrive while an earlier
    // one is still being handled.
    if (RxBusy) {
        // The bytes stay queued for the next receive event.
        errorBox(QStringLiteral("Error (2)"));
        return;
    }
    RxBusy = true;
    // Clears the flag on each way out below; left set, it would turn away all later receive
    // events.
    const auto done = qScopeGuard([this] { RxBusy = false; });

    QByteArray chunk(Count, Qt::Uninitialized);
    qint64 got = -1;
    try {
        got = Comm->Read(chunk.data(), Count);
    } catch (const ECommError &) {
        got = -1;
    }
    // An exception and a short read are treated alike: the chunk is dropped, not passed on in
    // part, and the input still waiting is purged with it.
    if (got < Count) {
        PurgeInput();
        return;
    }
    // The main window is told only when AddData returns true; otherwise the bytes just stay with
    // ProtocolObject.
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
    // The device went away: the port comes back with it.
    if (!Comm->IsOpen() && !AppIsClosing()) {
        ReopenWanted = true;
        PortWatch->watch(DeviceName());
    }
}

void TRSForm::PortWatchChanged()
{
    // The wait is over when the program or the channel shuts down, when it was cancelled, or when
    // the port is already open; only then is the watch stopped. The returns further down keep it
    // running.
    if (AppIsClosing() || CommShutdown || !ReopenWanted || Comm->IsOpen()) {
        PortWatch->stop();
        return;
    }
    if (DistForm && DistForm->ScanState == 1)
        return;
    // Not back yet, or not ours to open yet (udev sets the permissions
    // after the node appears): the next change tells.
    if (!TPortWatch::deviceReady(DeviceName()))
        return;
    // The relay is in the middle of something, and OpenPort would tell it of a new port there.
    // Since the device is already back, no further change may come, so another look is asked for.
    if (DistForm && DistForm->RelayState != 0) {
        PortWatch->recheckLater();
        return;
    }
    // If the open fails, OpenPort has set the wait up again by itself.
    if (OpenPort(DeviceName()) && DistForm)
        DistForm->StartDeviceCheck(false);
}

void TRSForm::RefreshPortItems()
{
    QComboBox *combo = portCombo();
    if (!combo)
        return;
    // Changing the text of the selected item makes a combo box emit a signal, which would look
    // like an edit by the user.
    const QSignalBlocker blocker(combo);
    const std::vector<TPresentPort> present = PresentComPorts();
    QSet<int> pinned;
    for (const TPortDirectory::Entry &entry : TPortDirectory::entries())
        pinned.insert(entry.number);
    const QColor absent = combo->palette().color(QPalette::Disabled, QPalette::Text);
    const QFontMetrics metrics(combo->view()->font());
    int widest = 0;
    auto port = present.cbegin();
    // Walks the numbers and the present ports side by side in one pass, which relies on
    // PresentComPorts being in ascending order. With COM3 and COM33 present, the iterator rests on
    // COM3 until n is 4, then on COM33. Where two entries share a number, the first is shown.
    for (int n = 1; n <= PortCount && n <= combo->count(); ++n) {
        while (port != present.cend() && port->number < n)
            ++port;
        const TPresentPort *here = port != present.cend() && port->number == n ? &*port : nullptr;
        const QString text = PortItemText(n, here, pinned.contains(n));
        combo->setItemText(n - 1, text);
        // An empty QVariant removes the grey or the tooltip left by an earlier refresh, when the
        // port was absent or present.
        combo->setItemData(n - 1, here ? QVariant() : QVariant(absent), Qt::ForegroundRole);
        combo->setItemData(n - 1, here ? QVariant(here->description) : QVariant(), Qt::ToolTipRole);
        widest = qMax(widest, metrics.horizontalAdvance(text));
    }
    // The open list is as wide as the longest text; the dialog sizes the
    // closed box to it (TFormParams::FitPortBox).
    combo->view()->setMinimumWidth(widest + 40);
}

void TRSForm::PinByIdentity(const QString &name)
{
    if (FormParams && FormParams->CheckBoxAutoPin && !FormParams->CheckBoxAutoPin->isChecked())
        return;
    const TPortDirectory::Resolution where = TPortDirectory::resolve(name);
    using Kind = TPortDirectory::Resolution::Kind;
    // Only a name that came to its device automatically or as a spare is pinned; any other kind of
    // resolution is left as it is.
    if ((where.kind != Kind::Automatic && where.kind != Kind::Spare) || where.node.isEmpty())
        return;
    const TPortDirectory::PinTarget choice = TPortDirectory::pinTarget(where.node);
    if (choice.target.isEmpty())
        return;   // no USB adapter, or one udev gives no name
    const int number = TPortDirectory::comNumber(name);
    const QByteArray port = TPortDirectory::comName(number).toLocal8Bit();
    const QByteArray target = choice.target.toLocal8Bit();
    // Checked before pinning, so that a pin the user took away does not come back at the next
    // call.
    if (pinWasRemoved(choice.target)) {
        logRS(port + QByteArrayLiteral(" not pinned: its pin to ") + target
              + QByteArrayLiteral(" was removed, and stays so"));
        return;
    }
    QString why;
    if (!TPortDirectory::pin(number, choice.target, &why)) {
        logRS(port + QByteArrayLiteral(" not pinned: ") + why.toLocal8Bit());
        return;
    }
    // Recorded only after the pin exists. Recorded earlier, a failed attempt would look like a
    // removed pin next time and block pinning for good.
    rememberPin(choice.target);
    using Basis = TPortDirectory::PinTarget::Basis;
    switch (choice.basis) {
    case Basis::SocketNoSerial:
        logRS(port + QByteArrayLiteral(" pinned to the USB port ") + target
              + QByteArrayLiteral(", since the adapter has no serial number"));
        break;
    case Basis::SocketSharedSerial:
        logRS(port + QByteArrayLiteral(" pinned to the USB port ") + target
              + QByteArrayLiteral(", since another adapter has the same serial number"));
        break;
    default:
        logRS(port + QByteArrayLiteral(" pinned to ") + target);
        break;
    }
}

bool TRSForm::pinWasRemoved(const QString &target) const
{
    QByteArray written;
    try {
        written = RegReadStr(kPins, QByteArray());
    } catch (const ERegistryError &) {
        return false;   // no record to go by
    }
    // A target never recorded cannot have been removed, so it may be pinned.
    if (!written.split('\n').contains(target.toLocal8Bit()))
        return false;
    // Empty when the target does not exist at the moment; the check below then keeps it from
    // matching an entry whose own target is empty.
    const QString node = QFileInfo(target).canonicalFilePath();
    for (const TPortDirectory::Entry &e : TPortDirectory::entries()) {
        // An entry counts as the pin when its link names the target itself or when it leads to the
        // same node by another path. Either way the pin still stands, perhaps under another COM
        // number.
        if (QFileInfo(e.path).symLinkTarget() == target || (!node.isEmpty() && e.target == node))
            return false;
    }
    return true;
}

void TRSForm::rememberPin(const QString &target)
{
    try {
        QByteArray written = RegReadStr(kPins, QByteArray());
        // Each target is kept once, so pinning the same adapter again does not lengthen the list.
        if (written.split('\n').contains(target.toLocal8Bit()))
            return;
        if (!written.isEmpty())
            written += '\n';
        RegWriteStr(kPins, written + target.toLocal8Bit());
    } catch (const ERegistryError &) {
        // The pin holds all the same; only its removal would not be remembered.
    }
}
