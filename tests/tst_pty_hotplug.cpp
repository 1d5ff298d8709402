// A USB adapter pinned to its COM name, pulled and plugged in again, inside
// the whole program. Devices are pseudo-terminals; a device folder of the
// test's own holds the ttyUSB nodes and serial/by-id links as udev makes
// them, and a ttyS0 with another device behind it: the node that COM1 would
// be by number.

#include "TDevRoot.h"
#include "TScriptedDevice.h"
#include "TTestRig.h"

#include "app/TFrmMainRSServ.h"
#include "gateway/TTCPForm.h"
#include "platform/TPortWatch.h"
#include "platform/TServerSocket.h"
#include "relay/TDistForm.h"
#include "serial/TRSForm.h"
#include "settings/UtilsRegistry.h"

#include <QPlainTextEdit>
#include <QStatusBar>
#include <QtTest>

namespace {

const QString AdapterId = QStringLiteral("usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0");

// The log's lines from the first one holding `from` on, without time stamps.
QStringList logFrom(const QString &from)
{
    QStringList out;
    const QStringList lines = DistForm->Memo1->toPlainText().split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        const qsizetype rs = line.indexOf(QLatin1String("RS: "));
        const qsizetype com = line.indexOf(QLatin1String("COM1: "));
        const qsizetype at = rs >= 0 ? rs : com;
        if (at < 0)
            continue;
        const QString text = line.mid(at);
        if (out.isEmpty() && !text.contains(from))
            continue;
        out << text;
    }
    return out;
}

struct TBench
{
    TTestRig rig;
    TDevRoot dev;
    TScriptedDevice uart;                      // behind ttyS0: must never hear a thing
    std::unique_ptr<TScriptedDevice> adapter;  // the pinned device, while plugged in
    quint16 port = 0;

    bool plug(const QString &node)
    {
        adapter = std::make_unique<TScriptedDevice>();
        return adapter->isValid() && dev.plug(node, adapter->slavePath(), AdapterId);
    }

    void pull(const QString &node)
    {
        adapter.reset();   // the pty goes: the program's port sees the device go
        dev.unplug(node, AdapterId);
    }

    bool start()
    {
        if (!uart.isValid() || !dev.plug(QStringLiteral("ttyS0"), uart.slavePath())
            || !rig.config.linkPort(QStringLiteral("COM1"), dev.byId(AdapterId)))
            return false;
        RegWriteInt(QStringLiteral("TCP\\Port"), 0);
        RegWriteInt(QStringLiteral("TCP\\Delay"), 20);
        RegWriteInt(QStringLiteral("RS\\COM"), 1);
        rig.InitApplication();
        // No periodic device check: what reopens the port is told below.
        DistForm->TimerCheck.stop();
        port = TCPForm->ServerSocket->LocalPort();
        return port != 0;
    }

    QByteArray ask(const QByteArray &request)
    {
        TTestClient client;
        if (!client.connectTo(port))
            return "(no connection)";
        client.send(request);
        if (!QTest::qWaitFor([&] { return client.closed; }, 5000))
            return "(no answer)";
        return client.got;
    }
};

} // namespace

class tst_PtyHotplug : public QObject
{
    Q_OBJECT
private slots:
    void pinnedDeviceAbsentAtStartOpensNothingElse();
    void replugIsServedAgain_data();
    void replugIsServedAgain();
    void awayDeviceIsLoggedOncePerChange();
};

void tst_PtyHotplug::pinnedDeviceAbsentAtStartOpensNothingElse()
{
    TBench bench;
    QVERIFY(bench.start());
    QVERIFY(!RSForm->Comm->IsOpen());
    const QString reason = QStringLiteral("RS: COM1: the device is not connected (")
        + bench.dev.byId(AdapterId) + QStringLiteral(" is missing).");
    QCOMPARE(logFrom(QStringLiteral("COM1")),
             (QStringList{QStringLiteral("RS: COM1 Open Error!"), reason}));

    // A request gets the page that names the port; nothing reaches the
    // device on ttyS0.
    QCOMPARE(bench.ask(getRequest("/page", "p")), TDistForm::NotAvailablePageFor(QStringLiteral("COM1")));
    QVERIFY(!RSForm->Comm->IsOpen());
    QVERIFY(bench.uart.received.isEmpty());
    QVERIFY(!logFrom(QStringLiteral("COM1")).contains(QStringLiteral("RS: Open COM1")));

    // Plugged in: the watch opens the port and checks the device.
    QVERIFY(RSForm->PortWatch->isWatching());
    QVERIFY(bench.plug(QStringLiteral("ttyUSB0")));
    QTRY_COMPARE_WITH_TIMEOUT(DistForm->DeviceState, quint8(7), 5000);
    QVERIFY(RSForm->Comm->IsOpen());
    QVERIFY(!RSForm->PortWatch->isWatching());
    const QByteArray request = getRequest("/again", "a");
    QCOMPARE(bench.ask(request), TScriptedDevice::standardAnswer(request));
    QCOMPARE(bench.adapter->count("GET /id.txt"), 1);
    QVERIFY(bench.uart.received.isEmpty());
}

void tst_PtyHotplug::replugIsServedAgain_data()
{
    QTest::addColumn<QString>("backAs");          // the node the adapter gets when it is back
    QTest::addColumn<bool>("otherAdapter");      // another adapter keeps the by-id folder
    QTest::addColumn<bool>("byDeviceCheck");     // reopened by the check, not by the watch

    QTest::newRow("same node, watch") << QStringLiteral("ttyUSB0") << false << false;
    QTest::newRow("another node, watch") << QStringLiteral("ttyUSB1") << false << false;
    QTest::newRow("another node, by-id folder stays, watch") << QStringLiteral("ttyUSB1") << true << false;
    QTest::newRow("same node, device check") << QStringLiteral("ttyUSB0") << false << true;
    QTest::newRow("another node, device check") << QStringLiteral("ttyUSB1") << true << true;
}

void tst_PtyHotplug::replugIsServedAgain()
{
    QFETCH(QString, backAs);
    QFETCH(bool, otherAdapter);
    QFETCH(bool, byDeviceCheck);

    TBench bench;
    TScriptedDevice other;
    QVERIFY(other.isValid());
    if (otherAdapter)
        QVERIFY(bench.dev.plug(QStringLiteral("ttyUSB5"), other.slavePath(), QStringLiteral("usb-other")));
    QVERIFY(bench.plug(QStringLiteral("ttyUSB0")));
    QVERIFY(bench.start());
    QVERIFY(RSForm->Comm->IsOpen());
    const QByteArray before = getRequest("/before", "b");
    QCOMPARE(bench.ask(before), TScriptedDevice::standardAnswer(before));

    bench.pull(QStringLiteral("ttyUSB0"));
    QTRY_VERIFY_WITH_TIMEOUT(!logFrom(QStringLiteral("COM1 Error!")).isEmpty(), 5000);
    QVERIFY(!RSForm->Comm->IsOpen());
    QVERIFY(RSForm->PortWatch->isWatching());

    // While it is away, a request and the device check reach no other device.
    QCOMPARE(bench.ask(getRequest("/away", "w")), TDistForm::NotAvailablePageFor(QStringLiteral("COM1")));
    DistForm->StartDeviceCheck(false);
    QCOMPARE(DistForm->DeviceState, quint8(2));
    QVERIFY(!RSForm->Comm->IsOpen());
    const QString reason = QStringLiteral("RS: COM1: the device is not connected (")
        + bench.dev.byId(AdapterId) + QStringLiteral(" is missing).");
    QVERIFY(logFrom(QStringLiteral("COM1 Error!")).contains(reason));

    QVERIFY(bench.plug(backAs));
    if (byDeviceCheck) {
        // One period of the device check: thirty idle ticks, driven here
        // before the event loop could hand the watch its notice.
        for (int tick = 0; tick < 30; ++tick)
            DistForm->TimerCheckTimer();
        QCOMPARE(DistForm->RelayState, quint8(3));
        QVERIFY(RSForm->Comm->IsOpen());
    }
    QTRY_COMPARE_WITH_TIMEOUT(DistForm->DeviceState, quint8(7), 5000);
    QVERIFY(RSForm->Comm->IsOpen());
    QVERIFY(DistForm->DeviceOnline);
    QCOMPARE(bench.adapter->count("GET /id.txt"), 1);

    // The log tells each step: gone, not there, open again, found.
    const QStringList log = logFrom(QStringLiteral("COM1 Error!"));
    const qsizetype reopened = log.lastIndexOf(QStringLiteral("RS: Open COM1"));
    QVERIFY(reopened > log.indexOf(reason));
    QVERIFY(log.indexOf(QRegularExpression(QStringLiteral("^COM1: Found Device"))) > reopened);
    const QByteArray after = getRequest("/after", "a");
    QCOMPARE(bench.ask(after), TScriptedDevice::standardAnswer(after));
    QCOMPARE(bench.adapter->count("GET /after"), 1);
    QVERIFY(bench.uart.received.isEmpty());
    QVERIFY(other.received.isEmpty());
    QCOMPARE(log.count(QStringLiteral("RS: COM1 Error!")), 1);
}

void tst_PtyHotplug::awayDeviceIsLoggedOncePerChange()
{
    TBench bench;
    QVERIFY(bench.plug(QStringLiteral("ttyUSB0")));
    QVERIFY(bench.start());
    QVERIFY(RSForm->Comm->IsOpen());
    QCOMPARE(DistForm->RelayState, quint8(0));
    bench.pull(QStringLiteral("ttyUSB0"));
    QTRY_VERIFY_WITH_TIMEOUT(!logFrom(QStringLiteral("COM1 Error!")).isEmpty(), 5000);
    const int linesBefore = DistForm->Memo1->blockCount();

    // A minute of the relay's 100 ms ticks: a device check every three
    // seconds, each trying the port again. The failure and its reason are
    // logged once.
    const auto runTicks = [](int ticks) {
        for (int tick = 0; tick < ticks; ++tick)
            DistForm->TimerCheckTimer();
    };
    runTicks(300);
    const QString gone = QStringLiteral("RS: COM1: the device is not connected (") + bench.dev.byId(AdapterId)
        + QStringLiteral(" is missing).");
    const QStringList once{QStringLiteral("RS: COM1 Error!"), QStringLiteral("RS: COM1 Tx Error!"),
                           QStringLiteral("RS: COM1 Open Error!"), gone, QStringLiteral("COM1: COM Error")};
    QCOMPARE(logFrom(QStringLiteral("COM1 Error!")), once);
    // The status bar still tells why.
    QCOMPARE(FrmMainRSServ->StatusBar1->toolTip(), gone.mid(4));

    // The reason changes (udev made the by-id link, the node is not there
    // yet): the checks go on trying, and the new reason is logged, once.
    QVERIFY(QDir().mkpath(bench.dev.byIdFolder()));
    QVERIFY(QFile::link(QStringLiteral("../../ttyUSB7"), bench.dev.byId(AdapterId)));
    runTicks(300);
    const QString notYet = QStringLiteral("RS: COM1: the device is not connected (")
        + bench.dev.node(QStringLiteral("ttyUSB7")) + QStringLiteral(" is missing).");
    const QStringList changed = once + QStringList{QStringLiteral("RS: COM1 Open Error!"), notYet};
    QCOMPARE(logFrom(QStringLiteral("COM1 Error!")), changed);
    // Seven lines in a minute, the separator after the device state included.
    QCOMPARE(DistForm->Memo1->blockCount() - linesBefore, 7);

    // Back: the next check opens the port and finds the device.
    QVERIFY(QFile::remove(bench.dev.byId(AdapterId)));
    QVERIFY(bench.plug(QStringLiteral("ttyUSB7")));
    runTicks(30);
    QVERIFY(RSForm->Comm->IsOpen());
    QTRY_COMPARE_WITH_TIMEOUT(DistForm->DeviceState, quint8(7), 5000);
    const QStringList after = logFrom(QStringLiteral("COM1 Error!")).mid(once.size() + 2);
    QCOMPARE(after.value(0), QStringLiteral("RS: Open COM1"));
    QVERIFY(after.value(1).startsWith(QLatin1String("COM1: Found Device")));
    QVERIFY(FrmMainRSServ->StatusBar1->toolTip().isEmpty());
}

QTEST_MAIN(tst_PtyHotplug)
#include "tst_pty_hotplug.moc"
