#pragma once

// The whole program against a device the test plays on a pseudo-terminal
// linked as COM7, for tests that decide themselves when the line's answer
// ends: the send delay is a minute, so its timer never fires by itself, and
// the device check and the request time-out do not run unless the test
// calls their handlers.

#include "TScriptedDevice.h"
#include "TTestRig.h"

#include "app/SvMessages.h"
#include "gateway/TTCPForm.h"
#include "platform/TServerSocket.h"
#include "relay/TDistForm.h"
#include "serial/TRSForm.h"
#include "serial/TsvProt.h"
#include "settings/UtilsRegistry.h"

#include <QPlainTextEdit>

// Counts the answer bytes handed to the relay: each WM_SV_RS_DATA drains
// the receive queue, so what the queue holds as the message goes in is taken.
class TIntake : public QObject
{
public:
    qint64 taken = 0;

protected:
    bool eventFilter(QObject *, QEvent *e) override
    {
        if (int(e->type()) == WM_SV_RS_DATA && DistForm && DistForm->ProtocolObject)
            for (const QByteArray &chunk : DistForm->ProtocolObject->Queue)
                taken += chunk.size();
        return false;
    }
};

struct TRelayBench
{
    static constexpr int LongDelay = 60000;

    TScriptedDevice device;
    TTestRig rig;
    TIntake intake;
    quint16 port = 0;
    bool fast = false;   // every answer ends by its framing from the start

    // setting: "Relay\Fast" (false = 0, true = 1, or TTestRig::FastUnset).
    bool start(int setting)
    {
        fast = setting == 1;
        if (!device.isValid())
            return false;
        port = rig.startRelayOnCom7(device.slavePath(), LongDelay, setting);
        DistForm->TimerCheck.stop();     // the test decides when the scheduler runs
        TCPForm->TimerRequest.stop();    // and when requests run out of time
        device.answer = [](const QByteArray &) { return QByteArray(); };   // answers are played
        FrmMainRSServ->installEventFilter(&intake);
        return port != 0 && DistForm->Ledger.Trust().EndsByFraming() == fast;
    }

    // Writes the bytes as one piece of the line and waits until the relay
    // has taken them.
    bool play(const QByteArray &piece)
    {
        const qint64 want = intake.taken + piece.size();
        return device.write(piece) && QTest::qWaitFor([&] { return intake.taken >= want; }, 5000);
    }

    // Connects a client and sends its request; true once the device has it.
    bool ask(TTestClient &client, const QByteArray &request)
    {
        const qsizetype before = device.requests.size();
        if (!client.connectTo(port))
            return false;
        client.send(request);
        return QTest::qWaitFor([&] { return device.requests.size() == before + 1; }, 5000);
    }

    int logged(const QString &text) const { return DistForm->Memo1->toPlainText().count(text); }
};
