#include "TScriptedDevice.h"
#include "TTestRig.h"

#include "app/SvMessages.h"
#include "gateway/TTCPForm.h"
#include "platform/TServerSocket.h"
#include "relay/TDistForm.h"
#include "serial/TRSForm.h"
#include "settings/UtilsRegistry.h"

// Browser requests through the whole running program to a device on a
// pseudo-terminal linked as COM7, and back.
class tst_PtyRelay : public QObject
{
    Q_OBJECT
private slots:
    void answerComesBackByteForByte();
    void requestIsWrittenInPiecesAfterTransmitEmpty_data();
    void requestIsWrittenInPiecesAfterTransmitEmpty();
    void silentDeviceGivesNotRespondingPage_data();
    void silentDeviceGivesNotRespondingPage();
    void writeFailureGivesNotAvailablePage();
    void tenClientsAreServedOneAfterAnother();
    void requestDuringProbeWaitsForIt();
    void clientLeavingBeforeItIsServedReleasesTheRelay();
    void unsolicitedBytesNeverReachAClient_data();
    void unsolicitedBytesNeverReachAClient();
    void clientLeavingWhileItsAnswerArrives();
    void answerGoesOnWhenTheTimerComesRoundLate();
    void lateAnswerOfAnAbandonedRequestGoesToNobody();
    void zeroSendDelayStillEndsAnswers();
    void reservationOfAClientDroppedByARestartIsReleased();
};

namespace {

// The program started on a temporary settings folder, its COM7 linked to the
// scripted device, listening on a free TCP port.
struct TBench
{
    TScriptedDevice device;   // outlives the modules, which close the port
    TTestRig rig;
    quint16 port = 0;

    bool start(int sendDelay = 20)
    {
        if (!device.isValid())
            return false;
        port = rig.startRelayOnCom7(device.slavePath(), sendDelay, false);
        return port != 0;
    }
};

QByteArray bytesZeroTo255()
{
    QByteArray all;
    for (int i = 0; i < 256; ++i)
        all += char(i);
    return all;
}

} // namespace

void tst_PtyRelay::answerComesBackByteForByte()
{
    TBench bench;
    QVERIFY(bench.start());
    const QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Length: 256\r\n\r\n" + bytesZeroTo255();
    bench.device.answer = [&](const QByteArray &) { return answer; };

    TTestClient client;
    QVERIFY(client.connectTo(bench.port));
    const QByteArray request = getRequest("/data", "r1");
    client.send(request);

    QTRY_VERIFY_WITH_TIMEOUT(client.closed, 5000);
    QCOMPARE(client.got, answer);
    QVERIFY(bench.device.requests.contains(request));
    QCOMPARE(DistForm->RelayState, quint8(0));
    QCOMPARE(DistForm->ActiveClient, 0);
    QVERIFY(DistForm->DeviceOnline);
    QVERIFY(DistForm->LastResponseTime >= 0);
}

void tst_PtyRelay::requestIsWrittenInPiecesAfterTransmitEmpty_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QList<int>>("pieces");
    QTest::newRow("5000") << 5000 << QList<int>{2048, 2048, 904};
    QTest::newRow("2048") << 2048 << QList<int>{2048};
    QTest::newRow("2049") << 2049 << QList<int>{2048, 1};
}

void tst_PtyRelay::requestIsWrittenInPiecesAfterTransmitEmpty()
{
    QFETCH(int, size);
    QFETCH(QList<int>, pieces);
    TBench bench;
    QVERIFY(bench.start());
    DistForm->TimerCheck.stop();   // no device check in between
    TMessageHold hold(FrmMainRSServ);
    hold.hold(WM_SV_RS_TXEMPTY);

    TTestClient client;
    QVERIFY(client.connectTo(bench.port));
    const QByteArray request = sizedRequest(size, "big");
    QCOMPARE(request.size(), size);
    client.send(request);

    int written = 0;
    for (int i = 0; i < pieces.size(); ++i) {
        written += pieces.at(i);
        QTRY_COMPARE_WITH_TIMEOUT(bench.device.received.size(), written, 5000);
        // Nothing more goes out until this piece's transmit-empty is handled.
        QCOMPARE(DistForm->RequestBuf ? DistForm->RequestBuf->Left() : 0, qint64(size - written));
        if (i + 1 < pieces.size())   // (the whole request is answered at once)
            QCOMPARE(DistForm->RelayState, quint8(1));
        QTRY_VERIFY_WITH_TIMEOUT(hold.count(WM_SV_RS_TXEMPTY) > 0, 5000);
        QCOMPARE(bench.device.received.size(), written);
        // Transmit-empty events in quick succession are served by a single
        // ContinueSend: one more piece, not two.
        hold.releaseAll(WM_SV_RS_TXEMPTY);
        FrmMainRSServ->WMSvRsTxEmpty(1);
    }
    QCOMPARE(bench.device.received, request);
    QTRY_VERIFY_WITH_TIMEOUT(client.closed, 5000);
    QCOMPARE(client.got, TScriptedDevice::standardAnswer(request));
}

void tst_PtyRelay::silentDeviceGivesNotRespondingPage_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("ticks");
    QTest::newRow("small request") << 200 << 3;
    QTest::newRow("4999 bytes") << 4999 << 3;
    QTest::newRow("5000 bytes") << 5000 << 60;
}

void tst_PtyRelay::silentDeviceGivesNotRespondingPage()
{
    QFETCH(int, size);
    QFETCH(int, ticks);
    TBench bench;
    QVERIFY(bench.start());
    DistForm->TimerCheck.stop();
    bench.device.answer = nullptr;

    TTestClient client;
    QVERIFY(client.connectTo(bench.port));
    client.send(sizedRequest(size, "quiet"));
    QTRY_COMPARE_WITH_TIMEOUT(bench.device.received.size(), size, 5000);
    QTRY_VERIFY_WITH_TIMEOUT(!DistForm->RequestBuf, 5000);
    QCOMPARE(DistForm->RequestSize, size);
    // Drive the 1000 ms ticks by hand, counted from here.
    DistForm->TimerEnd.stop();
    DistForm->WaitTicks = 0;

    for (int tick = 1; tick < ticks; ++tick)
        DistForm->TimerEndTimer();
    QCoreApplication::processEvents();
    QCOMPARE(DistForm->RelayState, quint8(1));
    QVERIFY(client.got.isEmpty());
    QVERIFY(!client.closed);

    DistForm->TimerEndTimer();
    QCOMPARE(DistForm->ActiveClient, 0);
    QCOMPARE(DistForm->RequestSize, 0);
    QVERIFY(!DistForm->DeviceOnline);
    QTRY_VERIFY_WITH_TIMEOUT(client.closed, 5000);
    QCOMPARE(client.got, TDistForm::NotRespondingPage());
    // The answer is still owed: the line stays busy for five more silent
    // ticks, so that a late answer reaches no one.
    for (int tick = 1; tick < 5; ++tick) {
        DistForm->TimerEndTimer();
        QCOMPARE(DistForm->RelayState, quint8(1));
        QVERIFY(DistForm->TimerEnd.isActive());
    }
    DistForm->TimerEndTimer();
    QCOMPARE(DistForm->RelayState, quint8(0));
    QVERIFY(!DistForm->TimerEnd.isActive());
}

void tst_PtyRelay::writeFailureGivesNotAvailablePage()
{
    TBench bench;
    QVERIFY(bench.start());
    DistForm->TimerCheck.stop();
    bench.device.unplug();

    TTestClient client;
    QVERIFY(client.connectTo(bench.port));
    client.send(getRequest("/x", "gone"));
    QTRY_VERIFY_WITH_TIMEOUT(client.closed, 10000);
    QCOMPARE(client.got, TDistForm::NotAvailablePageFor(QStringLiteral("COM7")));
    QVERIFY(client.got.contains("<b>COM7 is not available.</b>"));
    QCOMPARE(DistForm->RelayState, quint8(0));
    QCOMPARE(DistForm->ActiveClient, 0);
    QVERIFY(!DistForm->TimerEnd.isActive());
    QVERIFY(!DistForm->DeviceOnline);
}

void tst_PtyRelay::tenClientsAreServedOneAfterAnother()
{
    TBench bench;
    QVERIFY(bench.start());
    bench.device.answerDelayMs = 30;   // long enough to see a second request sneak in

    // All ten connect at once; the listener's backlog is small, so the
    // connections complete while the event loop runs.
    std::vector<std::unique_ptr<TTestClient>> clients;
    for (int i = 0; i < 10; ++i) {
        clients.push_back(std::make_unique<TTestClient>());
        clients.back()->socket.connectToHost(QHostAddress::LocalHost, bench.port);
    }
    for (const auto &c : clients)
        QTRY_COMPARE_WITH_TIMEOUT(c->socket.state(), QAbstractSocket::ConnectedState, 10000);
    for (int i = 0; i < 10; ++i)
        clients.at(size_t(i))->send(getRequest("/n", "client-" + QByteArray::number(i)));

    for (int i = 0; i < 10; ++i) {
        TTestClient &c = *clients.at(size_t(i));
        QTRY_VERIFY_WITH_TIMEOUT(c.closed, 20000);
        QCOMPARE(c.got, TScriptedDevice::standardAnswer(getRequest("/n", "client-" + QByteArray::number(i))));
    }
    QCOMPARE(bench.device.count("GET /n "), 10);
    QVERIFY(!bench.device.overlapped);
}

void tst_PtyRelay::requestDuringProbeWaitsForIt()
{
    TBench bench;
    QVERIFY(bench.start());
    DistForm->TimerCheck.stop();
    bench.device.answer = [](const QByteArray &request) {
        // The probe is answered by the test, by hand.
        return request.startsWith("GET /id.txt") ? QByteArray()
                                                 : TScriptedDevice::standardAnswer(request);
    };

    DistForm->StartDeviceCheck(false);
    QCOMPARE(DistForm->RelayState, quint8(3));
    QTRY_COMPARE_WITH_TIMEOUT(bench.device.count("GET /id.txt"), 1, 5000);

    TTestClient client;
    QVERIFY(client.connectTo(bench.port));
    const QByteArray request = getRequest("/wait", "w");
    client.send(request);
    QTRY_VERIFY_WITH_TIMEOUT(TCPForm->Clients.FirstPendingClient() > 0, 5000);
    QCoreApplication::processEvents();
    QCOMPARE(DistForm->RelayState, quint8(3));
    QCOMPARE(DistForm->ActiveClient, 0);
    QCOMPARE(bench.device.requests.size(), 1);

    bench.device.write("HTTP/1.1 200 OK\r\n\r\nID=1");
    QTRY_COMPARE_WITH_TIMEOUT(DistForm->DeviceState, quint8(7), 5000);
    QCOMPARE(DistForm->RelayState, quint8(0));
    QCOMPARE(bench.device.requests.size(), 1);

    DistForm->TimerCheckTimer();   // one check tick starts the waiting client
    QCOMPARE(DistForm->RelayState, quint8(1));
    QTRY_VERIFY_WITH_TIMEOUT(client.closed, 5000);
    QCOMPARE(client.got, TScriptedDevice::standardAnswer(request));
}

void tst_PtyRelay::clientLeavingBeforeItIsServedReleasesTheRelay()
{
    TBench bench;
    QVERIFY(bench.start());
    DistForm->TimerCheck.stop();
    TMessageHold hold(FrmMainRSServ);
    hold.hold(WM_SV_TCP_DATA);
    hold.hold(WM_SV_TCP_CLOSED);

    {
        TTestClient leaving;
        QVERIFY(leaving.connectTo(bench.port));
        leaving.send(getRequest("/never", "l"));
        QTRY_COMPARE_WITH_TIMEOUT(hold.count(WM_SV_TCP_DATA), 1, 5000);
        leaving.reset();
        QTRY_VERIFY_WITH_TIMEOUT(hold.count(WM_SV_TCP_CLOSED) > 0, 5000);
    }
    const qint32 id = qint32(hold.held.first().second);

    // Its bytes were announced, but the connection is gone when the relay
    // looks: only a reservation is left ...
    hold.releaseAll(WM_SV_TCP_DATA);
    QCOMPARE(DistForm->ActiveClient, id);
    QCOMPARE(DistForm->RelayState, quint8(0));
    // ... which its close releases.
    hold.releaseAll(WM_SV_TCP_CLOSED);
    QCOMPARE(DistForm->ActiveClient, 0);
    QCOMPARE(DistForm->RelayState, quint8(0));
    QCoreApplication::processEvents();
    QCOMPARE(bench.device.requests.size(), 0);

    // The next client is served at once.
    TTestClient next;
    QVERIFY(next.connectTo(bench.port));
    const QByteArray request = getRequest("/next", "n");
    next.send(request);
    QTRY_COMPARE_WITH_TIMEOUT(hold.count(WM_SV_TCP_DATA), 1, 5000);
    hold.releaseAll(WM_SV_TCP_DATA);
    QTRY_VERIFY_WITH_TIMEOUT(next.closed, 5000);
    QCOMPARE(next.got, TScriptedDevice::standardAnswer(request));
}

void tst_PtyRelay::unsolicitedBytesNeverReachAClient_data()
{
    QTest::addColumn<bool>("reserved");
    QTest::newRow("relay idle") << false;
    QTest::newRow("client holds a reservation") << true;
}

void tst_PtyRelay::unsolicitedBytesNeverReachAClient()
{
    QFETCH(bool, reserved);
    TBench bench;
    QVERIFY(bench.start());
    DistForm->TimerCheck.stop();
    DistForm->DeviceOnline = false;

    TTestClient client;
    QVERIFY(client.connectTo(bench.port));
    QTRY_COMPARE_WITH_TIMEOUT(TCPForm->Clients.Count(), 1, 5000);
    const qint32 id = TCPForm->LastClientId;
    if (reserved) {
        // A stale announcement for a client whose bytes were already taken
        // reserves the relay for it without a request.
        DistForm->HandleClientRequest(id);
        QCOMPARE(DistForm->ActiveClient, id);
        QCOMPARE(DistForm->RelayState, quint8(0));
    }

    bench.device.write("STRAY BYTES FROM THE DEVICE");
    QTRY_VERIFY_WITH_TIMEOUT(DistForm->DeviceOnline, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(DistForm->RelayState, quint8(0), 5000);
    QCOMPARE(DistForm->ActiveClient, 0);
    QVERIFY(DistForm->Ledger.Held().isEmpty());
    QCoreApplication::processEvents();
    QVERIFY(client.got.isEmpty());
    QVERIFY(!client.closed);

    const QByteArray request = getRequest("/own", "own");
    client.send(request);
    QTRY_VERIFY_WITH_TIMEOUT(client.closed, 5000);
    QCOMPARE(client.got, TScriptedDevice::standardAnswer(request));
}

void tst_PtyRelay::clientLeavingWhileItsAnswerArrives()
{
    TBench bench;
    QVERIFY(bench.start());
    DistForm->TimerCheck.stop();
    const QByteArray firstPart = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234";
    bench.device.answer = [&](const QByteArray &request) {
        return request.contains("/slow") ? firstPart : TScriptedDevice::standardAnswer(request);
    };

    TMessageHold hold(FrmMainRSServ);
    hold.hold(WM_SV_RS_DATA);
    {
        TTestClient leaving;
        QVERIFY(leaving.connectTo(bench.port));
        leaving.send(getRequest("/slow", "s"));
        QTRY_VERIFY_WITH_TIMEOUT(hold.count(WM_SV_RS_DATA) > 0, 5000);
        hold.releaseAll(WM_SV_RS_DATA);
        QCOMPARE(DistForm->RelayState, quint8(2));
        DistForm->TimerEnd.stop();   // the answer is still being collected
        leaving.reset();
        QTRY_COMPARE_WITH_TIMEOUT(TCPForm->Clients.Count(), 0, 5000);
    }
    // Its answer is owed now: nothing of it is kept, the rest is read by its
    // framing and dropped, and the line stays busy until it has come.
    QCOMPARE(DistForm->RelayState, quint8(2));
    QCOMPARE(DistForm->ActiveClient, 0);
    QVERIFY(DistForm->Ledger.Held().isEmpty());
    hold.releaseAll(WM_SV_RS_DATA);
    bench.device.write("56789");
    QTRY_VERIFY_WITH_TIMEOUT(hold.count(WM_SV_RS_DATA) > 0, 5000);
    hold.releaseAll(WM_SV_RS_DATA);
    QVERIFY(DistForm->Ledger.Held().isEmpty());
    QVERIFY(DistForm->TimerEnd.isActive());
    hold.unhold(WM_SV_RS_DATA);
    QTRY_COMPARE_WITH_TIMEOUT(DistForm->RelayState, quint8(0), 5000);
    QVERIFY(DistForm->Memo1->toPlainText().contains(QStringLiteral("Relay: a late answer of 5 bytes dropped")));

    TTestClient next;
    QVERIFY(next.connectTo(bench.port));
    const QByteArray request = getRequest("/next", "n");
    next.send(request);
    QTRY_VERIFY_WITH_TIMEOUT(next.closed, 5000);
    QCOMPARE(next.got, TScriptedDevice::standardAnswer(request));
}

void tst_PtyRelay::answerGoesOnWhenTheTimerComesRoundLate()
{
    // The event loop was held up past the send delay while the device went on
    // talking: the silence timer's turn comes before the bytes are announced.
    TBench bench;
    QVERIFY(bench.start());
    DistForm->TimerCheck.stop();
    const QByteArray firstPart = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n01234";
    bench.device.answer = [&](const QByteArray &) { return firstPart; };

    TMessageHold hold(FrmMainRSServ);
    hold.hold(WM_SV_RS_DATA);
    TTestClient client;
    QVERIFY(client.connectTo(bench.port));
    client.send(getRequest("/late", "l"));
    QTRY_VERIFY_WITH_TIMEOUT(hold.count(WM_SV_RS_DATA) > 0, 5000);
    hold.releaseAll(WM_SV_RS_DATA);
    QCOMPARE(DistForm->RelayState, quint8(2));
    DistForm->TimerEnd.stop();

    // The rest has reached the port (the kernel hands bytes written to a
    // pty over a moment later), read or not, but is not yet announced.
    QVERIFY(bench.device.write("56789"));
    QTRY_VERIFY_WITH_TIMEOUT(RSForm->Comm->InputWaiting() > 0 || hold.count(WM_SV_RS_DATA) > 0, 5000);
    DistForm->TimerEndTimer();
    QCOMPARE(DistForm->RelayState, quint8(2));
    QCOMPARE(DistForm->ActiveClient, TCPForm->LastClientId);

    // Read and queued, its announcement still waiting.
    QTRY_VERIFY_WITH_TIMEOUT(hold.count(WM_SV_RS_DATA) > 0, 5000);
    DistForm->TimerEndTimer();
    QCOMPARE(DistForm->RelayState, quint8(2));

    hold.releaseAll(WM_SV_RS_DATA);
    hold.unhold(WM_SV_RS_DATA);
    QCOMPARE(DistForm->Ledger.Held(), firstPart + "56789");
    QTRY_VERIFY_WITH_TIMEOUT(client.closed, 5000);
    QCOMPARE(client.got, firstPart + "56789");
}

void tst_PtyRelay::lateAnswerOfAnAbandonedRequestGoesToNobody()
{
    TBench bench;
    QVERIFY(bench.start());
    DistForm->TimerCheck.stop();
    QByteArray lateRequest;
    bench.device.answer = [&](const QByteArray &request) {
        if (!request.contains("/late"))
            return TScriptedDevice::standardAnswer(request);
        lateRequest = request;   // answered by the test, later
        return QByteArray();
    };

    {
        TTestClient leaving;
        QVERIFY(leaving.connectTo(bench.port));
        leaving.send(getRequest("/late", "first"));
        QTRY_VERIFY_WITH_TIMEOUT(!lateRequest.isEmpty(), 5000);
        leaving.reset();
        QTRY_COMPARE_WITH_TIMEOUT(TCPForm->Clients.Count(), 0, 5000);
    }
    DistForm->TimerEnd.stop();
    DistForm->WaitTicks = 0;
    DistForm->TimerEndTimer();   // notices the client has gone
    QCOMPARE(DistForm->ActiveClient, 0);

    // A second client arrives while the device still works on the first
    // request: it must wait for that answer instead of receiving it.
    TTestClient second;
    QVERIFY(second.connectTo(bench.port));
    const QByteArray request = getRequest("/second", "second");
    second.send(request);
    QTRY_VERIFY_WITH_TIMEOUT(TCPForm->Clients.FirstPendingClient() > 0, 5000);
    QCoreApplication::processEvents();
    DistForm->TimerCheckTimer();
    QCOMPARE(bench.device.count("GET /second"), 0);

    bench.device.write(TScriptedDevice::standardAnswer(lateRequest));
    QTRY_COMPARE_WITH_TIMEOUT(DistForm->RelayState, quint8(0), 5000);
    QVERIFY(!second.closed);
    DistForm->TimerCheckTimer();
    QTRY_VERIFY_WITH_TIMEOUT(second.closed, 5000);
    QCOMPARE(second.got, TScriptedDevice::standardAnswer(request));

    // Without any answer the abandoned request ends five ticks after the
    // wait limit, with no page for anyone.
    lateRequest.clear();
    TTestClient third;
    QVERIFY(third.connectTo(bench.port));
    third.send(getRequest("/late", "third"));
    QTRY_VERIFY_WITH_TIMEOUT(!lateRequest.isEmpty(), 5000);
    third.reset();
    QTRY_COMPARE_WITH_TIMEOUT(TCPForm->Clients.Count(), 0, 5000);
    DistForm->TimerEnd.stop();
    DistForm->WaitTicks = 0;
    for (int tick = 1; tick < 3 + 5; ++tick) {
        DistForm->TimerEndTimer();
        QCOMPARE(DistForm->RelayState, quint8(1));
    }
    DistForm->TimerEndTimer();
    QCOMPARE(DistForm->RelayState, quint8(0));
    QCOMPARE(DistForm->ActiveClient, 0);
}

void tst_PtyRelay::zeroSendDelayStillEndsAnswers()
{
    TBench bench;
    QVERIFY(bench.start(0));
    QCOMPARE(TCPForm->SendDelay, 0);
    DistForm->TimerCheck.stop();

    TMessageHold hold(FrmMainRSServ);
    hold.hold(WM_SV_RS_DATA);

    TTestClient client;
    QVERIFY(client.connectTo(bench.port));
    const QByteArray request = getRequest("/zero", "z");
    client.send(request);
    QTRY_VERIFY_WITH_TIMEOUT(hold.count(WM_SV_RS_DATA) > 0, 5000);
    hold.releaseOne(WM_SV_RS_DATA);
    QCOMPARE(DistForm->RelayState, quint8(2));
    QVERIFY(DistForm->TimerEnd.isActive());
    QCOMPARE(DistForm->TimerEnd.interval(), 1);
    hold.releaseAll(WM_SV_RS_DATA);
    QTRY_VERIFY_WITH_TIMEOUT(client.closed, 5000);
    QCOMPARE(client.got, TScriptedDevice::standardAnswer(request));
}

void tst_PtyRelay::reservationOfAClientDroppedByARestartIsReleased()
{
    TBench bench;
    QVERIFY(bench.start());
    DistForm->TimerCheck.stop();

    TTestClient dropped;
    QVERIFY(dropped.connectTo(bench.port));
    QTRY_COMPARE_WITH_TIMEOUT(TCPForm->Clients.Count(), 1, 5000);
    const qint32 id = TCPForm->LastClientId;
    DistForm->HandleClientRequest(id);   // a stale announcement: reservation only
    QCOMPARE(DistForm->ActiveClient, id);

    // The settings are saved: the listener restarts and drops every client
    // without a close message.
    PostMessageToMain(WM_SV_RESTART);
    QTRY_VERIFY_WITH_TIMEOUT(dropped.closed, 5000);
    QCOMPARE(TCPForm->Clients.Count(), 0);
    bench.port = TCPForm->ServerSocket->LocalPort();

    TTestClient next;
    QVERIFY(next.connectTo(bench.port));
    const QByteArray request = getRequest("/after-restart", "r");
    next.send(request);
    QTRY_VERIFY_WITH_TIMEOUT(TCPForm->Clients.FirstPendingClient() > 0, 5000);
    QCOMPARE(DistForm->ActiveClient, id);   // still held by the dropped client

    DistForm->TimerCheckTimer();   // notices the reservation's client is gone
    QCOMPARE(DistForm->ActiveClient, 0);
    DistForm->TimerCheckTimer();   // and serves the waiting client
    QTRY_VERIFY_WITH_TIMEOUT(next.closed, 5000);
    QCOMPARE(next.got, TScriptedDevice::standardAnswer(request));
}

QTEST_MAIN(tst_PtyRelay)
#include "tst_pty_relay.moc"
