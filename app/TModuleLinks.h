#pragma once

#include "relay/TRelayLinks.h"

// The relay's links to the program's own modules: the serial channel
// (RSForm), the gateway (TCPForm) and the main window (FrmMainRSServ). The
// modules' owner gives them to the relay when it creates the modules.
class TModuleLinks final : public TRelayLinks
{
public:
    bool SendData(const QByteArray &piece) override;
    bool PortOpen() const override;
    bool InputWaiting() const override;
    QString DeviceName() const override;
    void OpenPort(const QString &name) override;
    void ReopenSelectedPort() override;
    void TakeRequest(qint32 client, qint32 &size, std::unique_ptr<TStoredRequest> &request) override;
    qint32 FirstPendingClient() const override;
    bool IsClientConnected(qint32 client) const override;
    void SendPartial(qint32 client, const QByteArray &bytes) override;
    void SendResponse(qint32 client, const QByteArray &bytes) override;
    void CloseClient(qint32 client) override;
    qint32 SendDelay() const override;
    void UpdateStatus() override;
    void DeviceStateReported() override;
};
