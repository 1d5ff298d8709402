/*
 * Passes the relay's calls on to the serial channel, the gateway and the main window through their
 * global references, and keeps no state of its own. The references are read anew at each call, so
 * this object may be created before the modules it reaches. A call without a null check needs its
 * module to exist already.
 */
#include "app/TModuleLinks.h"

#include "app/AppGlobals.h"
#include "app/SvMessages.h"
#include "app/TFrmMainRSServ.h"
#include "gateway/TStoredRequest.h"
#include "gateway/TTCPForm.h"
#include "platform/TComm.h"
#include "platform/TMessageQueue.h"
#include "serial/TRSForm.h"

bool TModuleLinks::SendData(const QByteArray &piece)
{
    return RSForm->SendData(piece);
}

bool TModuleLinks::PortOpen() const
{
    // Tests the reference first, so a question asked while there is no serial channel gets false.
    return RSForm && RSForm->Comm && RSForm->Comm->IsOpen();
}

bool TModuleLinks::InputWaiting() const
{
    return RSForm && RSForm->Comm && RSForm->Comm->InputWaiting() > 0;
}

QString TModuleLinks::DeviceName() const
{
    return RSForm->DeviceName();
}

void TModuleLinks::OpenPort(const QString &name)
{
    RSForm->OpenPort(name);
}

void TModuleLinks::ReopenSelectedPort()
{
    RSForm->ClosePort();
    RSForm->OpenSelectedPort();
}

void TModuleLinks::TakeRequest(qint32 client, qint32 &size, std::unique_ptr<TStoredRequest> &request)
{
    TCPForm->TakeRequest(client, size, request);
}

qint32 TModuleLinks::FirstPendingClient() const
{
    return TCPForm->Clients.FirstPendingClient();
}

bool TModuleLinks::IsClientConnected(qint32 client) const
{
    return TCPForm->IsClientConnected(client);
}

void TModuleLinks::SendPartial(qint32 client, const QByteArray &bytes)
{
    TCPForm->SendPartial(client, bytes);
}

void TModuleLinks::SendResponse(qint32 client, const QByteArray &bytes)
{
    TCPForm->SendResponse(client, bytes);
}

void TModuleLinks::CloseClient(qint32 client)
{
    TCPForm->CloseClient(client);
}

qint32 TModuleLinks::SendDelay() const
{
    return TCPForm->SendDelay;
}

void TModuleLinks::UpdateStatus()
{
    if (FrmMainRSServ)
        FrmMainRSServ->UpdateStatus();
}

void TModuleLinks::DeviceStateReported()
{
    // Travels as an event message, not a direct call; both parameters are zero because
    // WMSvDeviceState takes none.
    SendMessageToMain(WM_SV_DEVICE_STATE, 0, 0);
}
