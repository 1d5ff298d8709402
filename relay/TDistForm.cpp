#include "relay/TDistForm.h"

#include "serial/TsvProt.h"

#include <QPlainTextEdit>
#include <QPushButton>

// Placeholder until the relay is built.
TDistForm::TDistForm(QWidget *parent)
    : QWidget(parent)
    , Memo1(new QPlainTextEdit(this))
    , BtEnumRS(new QPushButton(QStringLiteral("Available COM ports"), this))
    , BtClear(new QPushButton(QStringLiteral("Clear Log"), this))
{
    setWindowTitle(QStringLiteral("Information"));
}

TDistForm::~TDistForm() = default;

void TDistForm::InitLink() {}
void TDistForm::HandleSerialData() {}
void TDistForm::HandleClientRequest(qint32) {}
void TDistForm::HandleClientClosed(qint32) {}
void TDistForm::BeginClientRequest(qint32) {}
void TDistForm::SendRequestChunk() {}
void TDistForm::ContinueSend() {}
void TDistForm::TimerEndTimer() {}
void TDistForm::TimerCheckTimer() {}
void TDistForm::StartDeviceCheck(bool) {}
void TDistForm::SendProbeChunk() {}
void TDistForm::ReportDeviceState() {}
void TDistForm::StartPortScan() {}
void TDistForm::OrderPortList(QStringList &) {}
void TDistForm::ScanNextPort() {}
void TDistForm::AddLog(const QByteArray &, bool) {}
void TDistForm::BtEnumRSClick() {}
void TDistForm::BtClearClick() {}
QByteArray TDistForm::NotRespondingPage() { return QByteArray(); }
QByteArray TDistForm::NotAvailablePage() { return QByteArray(); }
QByteArray TDistForm::ProbeText() { return QByteArray(); }
QByteArray TDistForm::DeviceStateText(int) { return QByteArray(); }
