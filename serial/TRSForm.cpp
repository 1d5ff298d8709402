#include "serial/TRSForm.h"

#include "platform/TComm.h"

// Placeholder until the serial link is built.
TRSForm::TRSForm(QObject *parent)
    : QObject(parent)
    , Comm(new TComm(this))
{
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
void TRSForm::SaveSettings() {}
void TRSForm::LoadSettings() {}
QString TRSForm::DeviceName() const { return Comm->DeviceName(); }
void TRSForm::CommRSRxChar(QObject *, int) {}
void TRSForm::CommRSTxEmpty(QObject *) {}
void TRSForm::CommRSError(QObject *, int) {}
