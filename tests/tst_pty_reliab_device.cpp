#include "TScriptedDevice.h"
#include "TStreamDevice.h"
#include "TTestRig.h"

#include "gateway/TTCPForm.h"
#include "platform/TServerSocket.h"
#include "relay/TDistForm.h"
#include "serial/TRSForm.h"
#include "settings/UtilsRegistry.h"

#include <QPlainTextEdit>

#include <sys/resource.h>

#include <memory>

// What the running program survives on the device side: a device that is
// pulled and plugged in again (a new pseudo-terminal under the same COM
// name), and answers with NUL bytes, a huge head or no end at all.
class tst_PtyReliabDevice : public QObject
{
    Q_OBJECT
private slots:
    void unpluggedDeviceIsFoundAgain_data();
    void unpluggedDeviceIsFoundAgain();
    void deviceReplacedWhileARequestIsInFlight();
    void oddAnswersComeBackWhole_data();
    void oddAnswersComeBackWhole();
    void endlessAnswerIsCutAndTheLineRecovers_data();
    void endlessAnswerIsCutAndTheLineRecovers();
};

namespace {

// Processor time (user and system) this process has used, in ms.
qint64 cpuTimeMs()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return qint64(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000
        + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000;
}

int countInLog(const QByteArray &needle)
{
    return int(DistForm->Memo1->toPlainText().toUtf8().count(needle));
}

// The program on a temporary settings folder, COM7 selected, listening on a
// free TCP port, its timers stopped so the test drives the ticks.
struct TRig
{
    TTestRig rig;
    quint16 port = 0;

    bool start(const QString &devicePath, bool fast = false)
    {
        port = rig.startRelayOnCom7(devicePath, 20, fast);
        DistForm->TimerCheck.stop();
        return port != 0 && DistForm->Ledger.Trust().EndsByFraming() == fast;
    }

    // One request through a fresh connection; what came back once closed
    // ("(no answer)" when it did not close in time).
    QByteArray ask(const QByteArray &request, int timeoutMs = 5000)
    {
        TTestClient client;
        if (!client.connectTo(port))
            return "(no connection)";
        client.send(request);
        if (!QTest::qWaitFor([&] { return client.closed; }, timeoutMs))
            return "(no answer)";
        return client.got;
    }
};

} // namespace

void tst_PtyReliabDevice::unpluggedDeviceIsFoundAgain_data()
{
    QTest::addColumn<bool>("byDeviceCheck");
    QTest::newRow("found by the next request") << false;
    QTest::newRow("found by the periodic device check") << true;
}

void tst_PtyReliabDevice::unpluggedDeviceIsFoundAgain()
{
    QFETCH(bool, byDeviceCheck);
    auto device = std::make_unique<TScriptedDevice>();
    QVERIFY(device->isValid());
    TRig rig;
    QVERIFY(rig.start(device->slavePath()));

    const QByteArray before = getRequest("/before", "b");
    QCOMPARE(rig.ask(before), TScriptedDevice::standardAnswer(before));
    QVERIFY(DistForm->DeviceOnline);

    // The cable is pulled: the pty and its node vanish.
    const QString oldPath = device->slavePath();
    device.reset();
    QTRY_COMPARE_WITH_TIMEOUT(countInLog("RS: COM7 Error!"), 1, 5000);

    // No error loop: over a second the program sleeps, and the loss is
    // logged once.
    const qint64 cpuBefore = cpuTimeMs();
    QTest::qWait(1000);
    const qint64 cpuUsed = cpuTimeMs() - cpuBefore;
    QVERIFY2(cpuUsed < 250, QByteArray::number(cpuUsed) + " ms of processor time in 1 s idle");
    QCOMPARE(countInLog("RS: COM7 Error!"), 1);

    // A request now gets the not-available page at once, and the status is red.
    QElapsedTimer answered;
    answered.start();
    QCOMPARE(rig.ask(getRequest("/gone", "g"), 4000),
             TDistForm::NotAvailablePageFor(QStringLiteral("COM7")));
    QVERIFY2(answered.elapsed() < 4000, QByteArray::number(answered.elapsed()) + " ms");
    QVERIFY(!DistForm->DeviceOnline);
    QCOMPARE(DistForm->RelayState, quint8(0));
    QCOMPARE(DistForm->ActiveClient, 0);

    // Plugged in again: a new pty under the same COM name (the kernel may
    // even hand out the same node).
    TScriptedDevice replacement;
    QVERIFY(replacement.isValid());
    QVERIFY(rig.rig.config.linkPort(QStringLiteral("COM7"), replacement.slavePath()));
    Q_UNUSED(oldPath);

    if (byDeviceCheck) {
        // Thirty idle check ticks start the probe.
        for (int i = 0; i < 30; ++i)
            DistForm->TimerCheckTimer();
        QCOMPARE(DistForm->RelayState, quint8(3));
        QTRY_COMPARE_WITH_TIMEOUT(DistForm->DeviceState, quint8(7), 5000);
        QVERIFY(DistForm->DeviceOnline);
        QCOMPARE(replacement.count("GET /id.txt"), 1);
        QCOMPARE(DistForm->RelayState, quint8(0));
    }
    const QByteArray after = getRequest("/after", "a");
    QCOMPARE(rig.ask(after), TScriptedDevice::standardAnswer(after));
    QVERIFY(DistForm->DeviceOnline);
    QCOMPARE(replacement.count("GET /after"), 1);
    QCOMPARE(countInLog("RS: COM7 Error!"), 1);
}

void tst_PtyReliabDevice::deviceReplacedWhileARequestIsInFlight()
{
    auto device = std::make_unique<TScriptedDevice>();
    QVERIFY(device->isValid());
    device->answer = nullptr;   // it never gets to answer
    TRig rig;
    QVERIFY(rig.start(device->slavePath()));

    TTestClient client;
    QVERIFY(client.connectTo(rig.port));
    const QByteArray lost = getRequest("/in-flight", "lost");
    client.send(lost);
    QTRY_COMPARE_WITH_TIMEOUT(device->received, lost, 5000);
    QCOMPARE(DistForm->RelayState, quint8(1));

    device.reset();
    TScriptedDevice replacement;
    QVERIFY(replacement.isValid());
    QVERIFY(rig.rig.config.linkPort(QStringLiteral("COM7"), replacement.slavePath()));
    QTRY_COMPARE_WITH_TIMEOUT(countInLog("RS: COM7 Error!"), 1, 5000);
    QVERIFY(!DistForm->DeviceOnline);

    // The waiting client gets the not-responding page at the wait limit
    // (three ticks of 1000 ms, driven here).
    DistForm->TimerEnd.stop();
    DistForm->WaitTicks = 0;
    for (int tick = 0; tick < TDistForm::RequestWaitLimit(lost.size()); ++tick)
        DistForm->TimerEndTimer();
    QTRY_VERIFY_WITH_TIMEOUT(client.closed, 5000);
    QCOMPARE(client.got, TDistForm::NotRespondingPage());
    QCOMPARE(DistForm->RelayState, quint8(0));
    QVERIFY(replacement.received.isEmpty());

    // The next request reaches the new device and comes back.
    const QByteArray next = getRequest("/next", "n");
    QCOMPARE(rig.ask(next), TScriptedDevice::standardAnswer(next));
    QCOMPARE(replacement.received, next);
    QVERIFY(DistForm->DeviceOnline);
}

void tst_PtyReliabDevice::oddAnswersComeBackWhole_data()
{
    QTest::addColumn<bool>("fast");
    QTest::addColumn<QByteArray>("answer");

    QByteArray binary;
    for (int i = 0; i < 4096; ++i)
        binary += char(i % 256);
    const QByteArray withNuls = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                "Content-Length: 4096\r\n\r\n" + binary;

    QByteArray hugeHead = "HTTP/1.1 200 OK\r\n";
    const QByteArray line = "X-Filler: " + QByteArray(1000, 'f') + "\r\n";
    while (hugeHead.size() < 1024 * 1024)
        hugeHead += line;
    hugeHead += "Content-Length: 2\r\n\r\nok";

    static const char oddHead[] = "HTTP/1.1 200 OK\r\nX-Odd: a\0b\r\nContent-Length: 3\r\n\r\n\0\0\0";
    const QByteArray nulInHead(oddHead, sizeof oddHead - 1);

    for (const bool fast : {false, true}) {
        const char *mode = fast ? "fast" : "plain";
        QTest::addRow("%s: NUL bytes in the body", mode) << fast << withNuls;
        QTest::addRow("%s: NUL bytes in the head", mode) << fast << nulInHead;
        QTest::addRow("%s: 1 MiB head", mode) << fast << hugeHead;
    }
}

void tst_PtyReliabDevice::oddAnswersComeBackWhole()
{
    QFETCH(bool, fast);
    QFETCH(QByteArray, answer);
    TStreamDevice device;
    QVERIFY(device.isValid());
    device.answer = [&](const QByteArray &) { return answer; };
    TRig rig;
    QVERIFY(rig.start(device.slavePath(), fast));

    const QByteArray got = rig.ask(getRequest("/odd", "o"), 20000);
    QCOMPARE(got.size(), answer.size());
    QVERIFY(got == answer);
    QTRY_COMPARE_WITH_TIMEOUT(DistForm->RelayState, quint8(0), 5000);

    const QByteArray again = rig.ask(getRequest("/again", "a"), 20000);
    QVERIFY(again == answer);
    QCOMPARE(device.heads.size(), 2);
}

void tst_PtyReliabDevice::endlessAnswerIsCutAndTheLineRecovers_data()
{
    QTest::addColumn<bool>("fast");
    QTest::newRow("plain") << false;
    QTest::newRow("fast") << true;
}

void tst_PtyReliabDevice::endlessAnswerIsCutAndTheLineRecovers()
{
    QFETCH(bool, fast);
    TStreamDevice device;
    QVERIFY(device.isValid());
    // An answer without a length that never ends: a head, then the stream.
    const QByteArray answerHead = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";
    bool babble = true;
    device.answer = [&](const QByteArray &head) {
        if (babble) {
            device.write(answerHead);
            device.setBabbling(true);
            return QByteArray();
        }
        return TScriptedDevice::standardAnswer(head);
    };
    TRig rig;
    QVERIFY(rig.start(device.slavePath(), fast));

    TTestClient client;
    QVERIFY(client.connectTo(rig.port));
    client.send(getRequest("/babble", "b"));

    // The device never pauses. The client gets the first MaxAnswerBytes of
    // the stream and is closed; the relay holds no more than that.
    qsizetype largest = 0;
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] { largest = qMax(largest, DistForm->Ledger.Held().size()); });
    watch.start(5);
    QTRY_VERIFY_WITH_TIMEOUT(client.closed, 60000);
    QCOMPARE(client.got.size(), TDistForm::MaxAnswerBytes);
    QVERIFY(client.got.startsWith(answerHead));
    const QByteArray stream = client.got.mid(answerHead.size());
    for (qsizetype i = 0; i < stream.size(); i += 4093)
        QCOMPARE(stream.at(i), TStreamDevice::babbleByte(i));
    QCOMPARE(stream.back(), TStreamDevice::babbleByte(stream.size() - 1));

    // Still babbling: the relay keeps reading and dropping.
    const qint64 written = device.bytesWritten();
    QTRY_VERIFY_WITH_TIMEOUT(device.bytesWritten() > written + 4 * 1024 * 1024, 30000);
    QVERIFY(DistForm->RelayState != 0);
    largest = qMax(largest, DistForm->Ledger.Held().size());
    QVERIFY2(largest <= TDistForm::MaxAnswerBytes, QByteArray::number(largest));
    QCOMPARE(countInLog("Relay: answer cut"), 1);

    // The device falls silent: the line is free again.
    babble = false;
    device.setBabbling(false);
    QTRY_COMPARE_WITH_TIMEOUT(DistForm->RelayState, quint8(0), 10000);
    QVERIFY(DistForm->Ledger.Held().isEmpty());
    const QByteArray next = getRequest("/next", "n");
    QCOMPARE(rig.ask(next), TScriptedDevice::standardAnswer(next));
}

QTEST_MAIN(tst_PtyReliabDevice)
#include "tst_pty_reliab_device.moc"
