#include "gateway/TTCPForm.h"

#include "app/AppGlobals.h"
#include "gateway/IntText.h"
#include "platform/TServerSocket.h"
#include "settings/TFormParams.h"
#include "settings/UtilsRegistry.h"

#include <QLineEdit>

TTCPForm::TTCPForm(QObject *parent)
    : QObject(parent)
    , ServerSocket(new TServerSocket(this))
{
    setObjectName(QStringLiteral("TCPForm"));
    if (FormParams) {
        FormParams->EditTCPPort->setText(QStringLiteral("24111"));
        FormParams->EditTCPSendDelay->setText(QStringLiteral("100"));
    }
}

TTCPForm::~TTCPForm() = default;

void TTCPForm::LoadSettings()
{
    TcpPort = quint16(RegReadInt(QStringLiteral("TCP\\Port"), 24111));
    SendDelay = RegReadInt(QStringLiteral("TCP\\Delay"), 100);
    if (FormParams) {
        FormParams->EditTCPPort->setText(QString::number(TcpPort));
        FormParams->EditTCPSendDelay->setText(QString::number(SendDelay));
    }
}

void TTCPForm::SaveSettings()
{
    if (FormParams) {
        // A text that does not parse keeps the current value; either way only
        // the low 16 bits are kept.
        const auto port = ParseIntText(FormParams->EditTCPPort->text());
        TcpPort = quint16(port.value_or(TcpPort));
        const auto delay = ParseIntText(FormParams->EditTCPSendDelay->text());
        SendDelay = delay.value_or(SendDelay) & 0xFFFF;
    }
    RegWriteInt(QStringLiteral("TCP\\Port"), TcpPort);
    RegWriteInt(QStringLiteral("TCP\\Delay"), SendDelay);
    LoadSettings();
}

// Placeholders until the listener is built.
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
