#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <memory>

class TStoredRequest;

// What the relay needs of the modules around it: the serial channel's line
// and the gateway's clients, with the main window told of what changed. The
// program's own modules stand behind it (TModuleLinks); a simulation puts a
// device and clients of its own there and runs the relay in virtual time.
class TRelayLinks
{
public:
    virtual ~TRelayLinks() = default;

    // The serial channel.
    // Writes a piece of a request; false when the port cannot be written
    // (after the channel's own reopen and retry).
    virtual bool SendData(const QByteArray &piece) = 0;
    virtual bool PortOpen() const = 0;
    // Bytes have come that were not announced yet (at the port or queued).
    virtual bool InputWaiting() const = 0;
    // The name of the port in use, such as COM3.
    virtual QString DeviceName() const = 0;
    // Closes and reopens a port by name; the channel logs the outcome.
    virtual void OpenPort(const QString &name) = 0;
    // Closes the port and opens the one chosen in the settings.
    virtual void ReopenSelectedPort() = 0;

    // The gateway.
    // Hands over the client's request, whole, once; size: its size as it
    // goes to the line. Nothing (size untouched) while there is none.
    virtual void TakeRequest(qint32 client, qint32 &size, std::unique_ptr<TStoredRequest> &request) = 0;
    // The client whose request waits longest, or -1.
    virtual qint32 FirstPendingClient() const = 0;
    virtual bool IsClientConnected(qint32 client) const = 0;
    // Sends the first bytes of an answer; the connection stays open.
    virtual void SendPartial(qint32 client, const QByteArray &bytes) = 0;
    // Sends an answer (or its rest) and closes the connection after it.
    virtual void SendResponse(qint32 client, const QByteArray &bytes) = 0;
    // Closes the connection once what was sent has gone out.
    virtual void CloseClient(qint32 client) = 0;
    // The gateway's send delay ("TCP\Delay"), in ms.
    virtual qint32 SendDelay() const = 0;

    // The main window.
    virtual void UpdateStatus() = 0;
    // The device check's result is ready: shown before the relay goes on.
    virtual void DeviceStateReported() = 0;
};
