/*
 * Runs the program's device check end to end and compares what it leaves in DistForm, on the main
 * window and in the log. Each test builds a TBench, whose start() writes the settings, starts the
 * program and stops the scheduler timer, so that a check begins when the test asks for it. The
 * scripted device then answers, stays silent or is unplugged, and the test follows DeviceState for
 * the result and RelayState for the line. Where timing matters, the timer handlers are called by
 * hand, so that a test counts ticks instead of seconds.
 */
#include "TScriptedDevice.h"
#include "TTestRig.h"

#include "app/SvMessages.h"
#include "gateway/TTCPForm.h"
#include "platform/TServerSocket.h"
#include "relay/TDistForm.h"
#include "serial/TRSForm.h"
#include "settings/UtilsRegistry.h"

#include <QLabel>
#include <QPlainTextEdit>

// The device check through the running program, against a device on a
// pseudo-terminal linked as COM3.
class tst_PtyRelayCheck : public QObject
{
    Q_OBJECT
private slots:
    void answerIsClassifiedShownAndLoggedOnce();
    void silentDeviceTimesOutOnTheThirdTick();
    void probeWriteFailureIsComError();
    void checkDuringARequestWaitsAndReopensFirst();
    void idleRelayChecksAfterThirtyTicks();
};

namespace {

// The device is declared before the rig, so it is destroyed after it and the pseudo-terminal
// outlives the program that has it open.
struct TBench
{
    TScriptedDevice device;
    TTestRig rig;

    bool start()
    {
        // Link and settings must be in place before InitApplication(), which opens COM3 and the
        // server socket from them.
        if (!device.isValid() || !rig.config.linkPort(QStringLiteral("COM3"), device.slavePath()))
            return false;
        // Port 0 lets the system choose a free port; LocalPort() below gives the real one.
        RegWriteInt(QStringLiteral("TCP\\Port"), 0);
        RegWriteInt(QStringLiteral("TCP\\Delay"), 20);
        RegWriteInt(QStringLiteral("RS\\COM"), 3);
        rig.InitApplication();
        DistForm->TimerCheck.stop();   // checks start when the test says so
        return RSForm->DeviceName() == QLatin1String("COM3") && TCPForm->ServerSocket->LocalPort() != 0;
    }

    // Counts over the whole log, lines from startup included, so tests take a count beforehand and
    // compare the difference where the text may already be there.
    int logged(const QString &text) const { return DistForm->Memo1->toPlainText().count(text); }
};

} // namespace

void tst_PtyRelayCheck::answerIsClassifiedShownAndLoggedOnce()
{
    TBench bench;
    QVERIFY(bench.start());
    QByteArray reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nID=123";
    // The reply is captured by reference: assigning to it later changes the next answer.
    bench.device.answer = [&](const QByteArray &) { return reply; };
    const int separators = bench.logged(QStringLiteral("----------------"));

    DistForm->StartDeviceCheck(false);
    QCOMPARE(DistForm->DeviceState, quint8(1));
    QCOMPARE(DistForm->RelayState, quint8(3));
    QTRY_COMPARE_WITH_TIMEOUT(DistForm->DeviceState, quint8(7), 5000);
    QCOMPARE(bench.device.received, TDistForm::ProbeText());
    // On a full success the text holds the body alone, here ID=123, under the port name and the
    // verdict; the label below shows the same with plain line feeds.
    QCOMPARE(DistForm->DeviceText, QByteArray("COM3: Found Device\r\nID=123"));
    QCOMPARE(DistForm->RelayState, quint8(0));
    QVERIFY(DistForm->DeviceOnline);
    QCOMPARE(FrmMainRSServ->StaticTextDevice->text(), QStringLiteral("COM3: Found Device\nID=123"));
    QCOMPARE(bench.logged(QStringLiteral("COM3: Found Device")), 1);
    QCOMPARE(bench.logged(QStringLiteral("----------------")), separators + 1);

    // The same result again: not logged again.
    DistForm->StartDeviceCheck(false);
    // The second probe at the device shows that the check really ran again, so an unchanged log is
    // not just a check that never happened.
    QTRY_COMPARE_WITH_TIMEOUT(bench.device.count("GET /id.txt"), 2, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(DistForm->DeviceState, quint8(7), 5000);
    QCOMPARE(bench.logged(QStringLiteral("COM3: Found Device")), 1);
    QCOMPARE(bench.logged(QStringLiteral("----------------")), separators + 1);

    // A different result is logged with its separator.
    reply = "HTTP/1.1 404 Not Found\r\n\r\n";
    DistForm->StartDeviceCheck(false);
    QTRY_COMPARE_WITH_TIMEOUT(DistForm->DeviceState, quint8(5), 5000);
    QCOMPARE(DistForm->DeviceText, QByteArray("COM3: HTTP device\r\nHTTP/1.1 404 Not Found\r\n\r\n"));
    QCOMPARE(bench.logged(QStringLiteral("COM3: HTTP device")), 1);
    QCOMPARE(bench.logged(QStringLiteral("----------------")), separators + 2);
}

void tst_PtyRelayCheck::silentDeviceTimesOutOnTheThirdTick()
{
    TBench bench;
    QVERIFY(bench.start());
    bench.device.answer = nullptr;

    DistForm->StartDeviceCheck(false);
    QTRY_COMPARE_WITH_TIMEOUT(bench.device.count("GET /id.txt"), 1, 5000);
    // The real timer is stopped and the count set to zero, so that just the calls below count:
    // after two the probe is still waiting, the third ends it.
    DistForm->TimerEnd.stop();
    DistForm->WaitTicks = 0;
    DistForm->TimerEndTimer();
    DistForm->TimerEndTimer();
    QCOMPARE(DistForm->RelayState, quint8(3));
    QCOMPARE(DistForm->DeviceState, quint8(1));

    // Set by hand, so that false afterwards proves the time-out cleared it.
    DistForm->DeviceOnline = true;
    DistForm->TimerEndTimer();
    // The report was sent, not posted: the main window shows it already.
    QCOMPARE(FrmMainRSServ->StaticTextDevice->text(), QStringLiteral("COM3: Time Out"));
    QCOMPARE(DistForm->DeviceState, quint8(3));
    QCOMPARE(DistForm->DeviceText, QByteArray("COM3: Time Out"));
    QVERIFY(!DistForm->DeviceOnline);
    // The probe's answer may still come: the line is kept for it for five
    // silent ticks.
    QCOMPARE(DistForm->RelayState, quint8(1));
    for (int tick = 0; tick < 5; ++tick)
        DistForm->TimerEndTimer();
    QCOMPARE(DistForm->RelayState, quint8(0));
    QVERIFY(!DistForm->TimerEnd.isActive());
}

void tst_PtyRelayCheck::probeWriteFailureIsComError()
{
    TBench bench;
    QVERIFY(bench.start());
    // With the line gone the write fails inside StartDeviceCheck(), so the results can be compared
    // at once, without waiting.
    bench.device.unplug();

    DistForm->StartDeviceCheck(false);
    QCOMPARE(DistForm->DeviceState, quint8(2));
    QCOMPARE(DistForm->DeviceText, QByteArray("COM3: COM Error"));
    QCOMPARE(DistForm->RelayState, quint8(0));
    QVERIFY(DistForm->ProbeBuf.isEmpty());
    QVERIFY(!DistForm->TimerEnd.isActive());
    QCOMPARE(RSForm->DeviceName(), QStringLiteral("COM3"));
    QCOMPARE(bench.logged(QStringLiteral("COM3: COM Error")), 1);
    // The failed port was tried once more after the channel's own retry
    // (which had left RetryCount at 1); the failure is logged once.
    QCOMPARE(RSForm->RetryCount, 0);
    QCOMPARE(bench.logged(QStringLiteral("RS: COM3 Open Error!")), 1);
}

void tst_PtyRelayCheck::checkDuringARequestWaitsAndReopensFirst()
{
    TBench bench;
    QVERIFY(bench.start());
    QByteArray heldRequest;
    // Probes are answered at once; the client's request is held, which keeps the relay in state 1
    // until the test writes the answer itself.
    bench.device.answer = [&](const QByteArray &request) {
        if (request.startsWith("GET /id.txt"))
            return TScriptedDevice::standardAnswer(request);
        heldRequest = request;
        return QByteArray();
    };
    const int opens = bench.logged(QStringLiteral("RS: Open COM3"));

    TTestClient client;
    QVERIFY(client.connectTo(TCPForm->ServerSocket->LocalPort()));
    client.send(getRequest("/busy", "b"));
    QTRY_VERIFY_WITH_TIMEOUT(!heldRequest.isEmpty(), 5000);
    QCOMPARE(DistForm->RelayState, quint8(1));

    FrmMainRSServ->CheckDevice1Click();   // "Check Device"
    QCOMPARE(DistForm->DeviceState, quint8(1));
    QCOMPARE(DistForm->ProbeBuf, TDistForm::ProbeText());
    QCOMPARE(DistForm->RelayState, quint8(1));
    QVERIFY(DistForm->ReopenBeforeProbe);

    bench.device.write(TScriptedDevice::standardAnswer(heldRequest));
    QTRY_VERIFY_WITH_TIMEOUT(client.closed, 5000);
    QCOMPARE(client.got, TScriptedDevice::standardAnswer(heldRequest));
    // The end of the request does not send the probe; that takes a scheduler tick, and start() has
    // stopped that timer.
    QCOMPARE(bench.device.count("GET /id.txt"), 0);

    DistForm->TimerCheckTimer();   // the waiting probe goes out now
    QVERIFY(!DistForm->ReopenBeforeProbe);
    QCOMPARE(bench.logged(QStringLiteral("RS: Open COM3")), opens + 1);
    QTRY_COMPARE_WITH_TIMEOUT(DistForm->DeviceState, quint8(7), 5000);
    QCOMPARE(bench.device.count("GET /id.txt"), 1);
}

void tst_PtyRelayCheck::idleRelayChecksAfterThirtyTicks()
{
    TBench bench;
    QVERIFY(bench.start());
    DistForm->IdleTicks = 0;
    // Ticks 1 to 29 just count; the 30th resets IdleTicks to 0 and puts a probe on the line.
    for (int tick = 1; tick < 30; ++tick)
        DistForm->TimerCheckTimer();
    QCOMPARE(DistForm->IdleTicks, 29);
    QCOMPARE(DistForm->RelayState, quint8(0));
    QVERIFY(DistForm->ProbeBuf.isEmpty());

    DistForm->TimerCheckTimer();
    QCOMPARE(DistForm->IdleTicks, 0);
    QCOMPARE(DistForm->RelayState, quint8(3));
    QTRY_COMPARE_WITH_TIMEOUT(DistForm->DeviceState, quint8(7), 5000);

    // Any activity starts the count again.
    for (int tick = 0; tick < 10; ++tick)
        DistForm->TimerCheckTimer();
    QCOMPARE(DistForm->IdleTicks, 10);
    // A single byte nobody asked for is enough.
    bench.device.write("x");
    QTRY_COMPARE_WITH_TIMEOUT(DistForm->IdleTicks, 0, 5000);
}

// The class is declared in this .cpp, so its moc output has to be included here.
QTEST_MAIN(tst_PtyRelayCheck)
#include "tst_pty_relay_check.moc"
