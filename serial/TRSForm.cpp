#include "serial/TRSForm.h"

#include "app/AppGlobals.h"
#include "platform/TComm.h"
#include "settings/TFormParams.h"
#include "settings/UtilsRegistry.h"

#include <QComboBox>
#include <QSignalBlocker>

namespace {
constexpr int PortCount = 255;

QComboBox *portCombo()
{
    return FormParams ? FormParams->ComboBox_PortRS : nullptr;
}
} // namespace

// FormCreate
TRSForm::TRSForm(QObject *parent)
    : QObject(parent)
    , Comm(new TComm(this))
{
    setObjectName(QStringLiteral("RSForm"));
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

TRSForm::~TRSForm() = default;

void TRSForm::SetChannel(int tag) { Channel = tag; }
bool TRSForm::OpenPort(const QString &name) { Comm->SetDeviceName(name); return false; }
bool TRSForm::OpenSelectedPort() { return false; }
void TRSForm::OpenSelectedPortOrWarn() {}
bool TRSForm::WritePort(const QByteArray &) { return false; }
bool TRSForm::SendData(const QByteArray &) { return false; }
void TRSForm::ClosePort() {}
void TRSForm::PurgeInput() {}
void TRSForm::ResetOutput() {}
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
QString TRSForm::DeviceName() const { return Comm->DeviceName(); }
void TRSForm::CommRSRxChar(QObject *, int) {}
void TRSForm::CommRSTxEmpty(QObject *) {}
void TRSForm::CommRSError(QObject *, int) {}
