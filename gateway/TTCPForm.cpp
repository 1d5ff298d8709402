#include "gateway/TTCPForm.h"

#include "platform/TServerSocket.h"

// Placeholder until the gateway is built.
TTCPForm::TTCPForm(QObject *parent)
    : QObject(parent)
    , ServerSocket(new TServerSocket(this))
{
}

TTCPForm::~TTCPForm() = default;

void TTCPForm::LoadSettings() {}
void TTCPForm::SaveSettings() {}
void TTCPForm::RestartListener() {}
TClientWinSocket *TTCPForm::FindConnection(qint32) const { return nullptr; }
qint32 TTCPForm::SendResponse(qint32, const QByteArray &) { return -1; }
void TTCPForm::TakeRequest(qint32, qint32 &, QByteArray &text) { text.clear(); }
bool TTCPForm::IsClientConnected(qint32) const { return false; }
void TTCPForm::Log(const QByteArray &) {}
void TTCPForm::ServerSocket1Listen(TClientWinSocket *) {}
void TTCPForm::ServerSocket1Accept(TClientWinSocket *) {}
void TTCPForm::ServerSocket1ClientRead(TClientWinSocket *) {}
void TTCPForm::ServerSocket1ClientDisconnect(TClientWinSocket *) {}
void TTCPForm::ServerSocket1ClientError(TClientWinSocket *, int &) {}
