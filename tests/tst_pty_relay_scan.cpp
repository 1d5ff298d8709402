/*
 * Runs DistForm's port scan end to end and checks which port it selects, what it saves and when it
 * writes a link, a pin, into the ports folder. A scan lists the ports, probes them in order, keeps
 * the best result in BestState and BestIndex, and ends by opening a port and sending
 * WM_SV_SCAN_DONE to the main window. Tests hold that message back to look at the result before
 * the final check starts. Some tests link devices by COM number through TBench; the pinning tests
 * plug adapters into a TDevRoot and let the program name them.
 */
#include "TDevRoot.h"
#include "TScriptedDevice.h"
#include "TTestRig.h"

#include "app/SvMessages.h"
#include "gateway/TTCPForm.h"
#include "platform/TServerSocket.h"
#include "relay/TDistForm.h"
#include "serial/EnumDevices.h"
#include "serial/TRSForm.h"
#include "settings/TFormParams.h"
#include "settings/UtilsRegistry.h"

#include <QCheckBox>
#include <QComboBox>
#include <QPlainTextEdit>

#include <map>

// The port scan through the running program, over pseudo-terminals linked as
// COM11 and COM12.
class tst_PtyRelayScan : public QObject
{
    Q_OBJECT
private slots:
    // QTest takes the rows for a test from the slot of the same name with _data added, and runs
    // the test once per row.
    void scanSelectsTheBestPort_data();
    void scanSelectsTheBestPort();
    void noAnsweringPortChangesNothing();
    void probeWaitingWhenTheScanStartsDoesNotSkipPorts();
    void checkDeviceDuringAScanProbeDoesNotSkipPorts();
    void scanPinsTheAdapterByIdentity_data();
    void scanPinsTheAdapterByIdentity();
    void adapterWithoutAUniqueNameIsPinnedByItsSocket_data();
    void adapterWithoutAUniqueNameIsPinnedByItsSocket();
    void removedPinStaysRemoved();
    void autoPinOffWritesNothing();
    void storeThatCannotBeWrittenDoesNotStopTheScan();
};

namespace {

// A found device gives state 7, http gives state 5, and a silent one ends in state 3 by time-out.
// An unknown kind falls through and counts as silent.
QByteArray replyOfKind(const QByteArray &kind)
{
    if (kind == "found")
        return QByteArrayLiteral("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nID=42");
    if (kind == "http")
        return QByteArrayLiteral("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    if (kind == "garbage")
        return QByteArrayLiteral("\x01\x02 not http at all");
    return QByteArray();   // silent
}

// Members are destroyed in reverse order: the program in the rig goes first, then the
// pseudo-terminals it has open.
struct TBench
{
    std::map<int, std::unique_ptr<TScriptedDevice>> devices;   // by COM number
    TTestRig rig;
    quint16 port = 0;

    bool addDevice(int n, const QByteArray &kind)
    {
        auto device = std::make_unique<TScriptedDevice>();
        const QByteArray reply = replyOfKind(kind);
        // The reply is captured by value, because the lambda outlives this call.
        device->answer = [reply](const QByteArray &) { return reply; };
        if (!device->isValid()
            || !rig.config.linkPort(QStringLiteral("COM") + QString::number(n), device->slavePath()))
            return false;
        // Stored after the link succeeded, so a number in the map is a port the program can find.
        devices[n] = std::move(device);
        return true;
    }

    // Starts the program with the given current port. Without saved, the Config\Saved value is not
    // written and the program must take it as 0. TimerCheck keeps running here, so a test that
    // steps the scheduler itself has to stop it.
    bool start(int selected, bool saved)
    {
        RegWriteInt(QStringLiteral("TCP\\Port"), 0);
        RegWriteInt(QStringLiteral("TCP\\Delay"), 20);
        RegWriteInt(QStringLiteral("RS\\COM"), selected);
        if (saved)
            RegWriteInt(QStringLiteral("Config\\Saved"), 1);
        rig.InitApplication();
        port = TCPForm->ServerSocket->LocalPort();
        return port != 0 && FormParams->ConfigSaved == (saved ? 1 : 0);
    }

    int probes(int n) const { return devices.at(n)->count("GET /id.txt"); }
    int logged(const QString &text) const { return DistForm->Memo1->toPlainText().count(text); }
};

QStringList lineNames(const QStringList &lines)
{
    QStringList names;
    // Keeps what stands before the first equals sign; a line without one is taken whole.
    for (const QString &line : lines)
        names << line.section(QLatin1Char('='), 0, 0);
    return names;
}

// The names of the test's own ports, in list order. The machine may have
// serial ports of its own, which the scan lists and probes as well.
QStringList ownNames(const QStringList &lines)
{
    QStringList names;
    for (const QString &name : lineNames(lines)) {
        // COM7 has no device; it is here for the row whose current port is not in the list.
        if (name == QLatin1String("COM7") || name == QLatin1String("COM11")
            || name == QLatin1String("COM12"))
            names << name;
    }
    return names;
}

} // namespace

void tst_PtyRelayScan::scanSelectsTheBestPort_data()
{
    QTest::addColumn<QByteArray>("com11");
    QTest::addColumn<QByteArray>("com12");
    QTest::addColumn<int>("current");
    QTest::addColumn<bool>("saved");
    // The expected order of the test's own ports, separated by spaces.
    QTest::addColumn<QString>("order");
    QTest::addColumn<int>("best");        // COM number selected
    QTest::addColumn<int>("bestState");

    QTest::newRow("first port found: the scan stops there")
        << QByteArray("found") << QByteArray("found") << 11 << false
        << QStringLiteral("COM11 COM12") << 11 << 7;
    // Without saved settings the current port, COM12, gets no preference: both ports reach state 5
    // and the first in the list keeps the place.
    QTest::newRow("a tie goes to the earlier port")
        << QByteArray("http") << QByteArray("http") << 12 << false
        << QStringLiteral("COM11 COM12") << 11 << 5;
    QTest::newRow("COM12 is best: item 11")
        << QByteArray("garbage") << QByteArray("found") << 11 << false
        << QStringLiteral("COM11 COM12") << 12 << 7;
    // The current port moves to the front, is found and ends the scan, so COM11 gets no probe.
    QTest::newRow("saved settings: the current port goes first")
        << QByteArray("found") << QByteArray("found") << 12 << true
        << QStringLiteral("COM12 COM11") << 12 << 7;
    QTest::newRow("an unlisted current port is probed last")
        << QByteArray("http") << QByteArray("garbage") << 7 << true
        << QStringLiteral("COM11 COM12 COM7") << 11 << 5;
}

void tst_PtyRelayScan::scanSelectsTheBestPort()
{
    QFETCH(QByteArray, com11);
    QFETCH(QByteArray, com12);
    QFETCH(int, current);
    QFETCH(bool, saved);
    QFETCH(QString, order);
    QFETCH(int, best);
    QFETCH(int, bestState);

    TBench bench;
    QVERIFY(bench.addDevice(11, com11));
    QVERIFY(bench.addDevice(12, com12));
    QVERIFY(bench.start(current, saved));
    // Holds back the message that would start the final check, which would change the probe counts
    // and the device state compared below.
    TMessageHold hold(FrmMainRSServ);
    hold.hold(WM_SV_SCAN_DONE);

    FrmMainRSServ->BitBtnDetectClick();   // "Connect"
    QCOMPARE(DistForm->ScanState, quint8(1));
    QCOMPARE(ownNames(DistForm->PortList), order.split(QLatin1Char(' ')));
    std::unique_ptr<QStringList> enumerated = EnumComPorts();
    QVERIFY(enumerated);
    // The expected list is built from a fresh enumeration with the program's own ordering, so it
    // also matches on a machine with more ports.
    TDistForm::OrderPortLines(*enumerated, QStringLiteral("COM") + QString::number(current), saved);
    QCOMPARE(DistForm->PortList, *enumerated);
    for (const QString &line : std::as_const(DistForm->PortList))
        QVERIFY(bench.logged(line) >= 1);

    // A second start while the scan runs changes nothing.
    const QStringList list = DistForm->PortList;
    const qint32 index = DistForm->ScanIndex;
    DistForm->StartPortScan();
    QCOMPARE(DistForm->PortList, list);
    QCOMPARE(DistForm->ScanIndex, index);

    QTRY_COMPARE_WITH_TIMEOUT(hold.count(WM_SV_SCAN_DONE), 1, 30000);
    QCOMPARE(DistForm->ScanState, quint8(2));
    QCOMPARE(int(DistForm->BestState), bestState);
    const QString bestName = QStringLiteral("COM") + QString::number(best);
    // BestIndex counts from 1: the first port in the list is 1.
    QCOMPARE(lineNames(DistForm->PortList).at(DistForm->BestIndex - 1), bestName);

    // Ports behind a full success are never probed.
    const QStringList names = lineNames(DistForm->PortList);
    // Index of the last port probed. In the first row, on a machine with no other ports, it is 0,
    // so COM11 has one probe and COM12 none; with a best state of 5 it is the end of the list.
    const int stop = bestState == 7 ? int(names.indexOf(bestName)) : int(names.size()) - 1;
    for (int i = 0; i < names.size(); ++i) {
        const int n = names.at(i).mid(3).toInt();
        if (bench.devices.count(n))
            QCOMPARE(bench.probes(n), i <= stop ? 1 : 0);
    }

    // The box counts from 0, so COM12 is item 11.
    QCOMPARE(FormParams->ComboBox_PortRS->currentIndex(), best - 1);
    QCOMPARE(RSForm->DetectedPort, best);
    QCOMPARE(RSForm->DetectedName, bestName.toUtf8());
    QVERIFY(RSForm->DetectedDescription.startsWith("Pseudo-terminal ("));
    QCOMPARE(RegReadInt(QStringLiteral("RS\\COM"), 0), best);
    QCOMPARE(RegReadInt(QStringLiteral("RS\\Detect\\COM"), 0), best);
    QCOMPARE(RegReadStr(QStringLiteral("RS\\Detect\\Name"), QByteArray()), bestName.toUtf8());
    // A scan that finds a port saves the settings, also in the rows that began without saved ones.
    QCOMPARE(FormParams->ConfigSaved, 1);
    QCOMPARE(RSForm->DeviceName(), bestName);   // the selected port is open again

    // The main window checks once more and opens the browser.
    hold.releaseAll(WM_SV_SCAN_DONE);
    // The message sets the pending flag; it drops to 0 once the final check has led to the browser
    // call, which the rig records in opened.
    QCOMPARE(FrmMainRSServ->OpenBrowserPending, 1);
    QTRY_COMPARE_WITH_TIMEOUT(FrmMainRSServ->OpenBrowserPending, 0, 5000);
    QCOMPARE(bench.rig.opened.size(), 1);
    QVERIFY(bench.rig.opened.first().contains(QLatin1String("localhost")));
}

void tst_PtyRelayScan::noAnsweringPortChangesNothing()
{
    TBench bench;
    QVERIFY(bench.addDevice(11, "silent"));
    QVERIFY(bench.start(11, false));
    DistForm->TimerCheck.stop();
    TMessageHold hold(FrmMainRSServ);
    hold.hold(WM_SV_SCAN_DONE);
    const int opens = bench.logged(QStringLiteral("RS: Open COM11"));

    DistForm->StartPortScan();
    QCOMPARE(ownNames(DistForm->PortList), QStringList{QStringLiteral("COM11")});
    // Once the probe is out, its time-out is played by hand: three ticks from a count of zero.
    QTRY_COMPARE_WITH_TIMEOUT(bench.probes(11), 1, 30000);
    DistForm->TimerEnd.stop();
    DistForm->WaitTicks = 0;
    for (int tick = 0; tick < 3; ++tick)
        DistForm->TimerEndTimer();

    QCOMPARE(DistForm->ScanState, quint8(2));
    // A best state of 3 selects nothing: the box stays on COM11, item 10, and no port is recorded
    // as detected or saved.
    QCOMPARE(DistForm->BestState, quint8(3));
    QCOMPARE(FormParams->ComboBox_PortRS->currentIndex(), 10);
    QCOMPARE(RSForm->DetectedPort, 0);
    // The default of -1 coming back shows that the value is absent, not stored as 0.
    QCOMPARE(RegReadInt(QStringLiteral("RS\\Detect\\COM"), -1), -1);
    QCOMPARE(RegReadInt(QStringLiteral("Config\\Saved"), 0), 0);
    // Opened for its probe and once more at the end.
    QCOMPARE(bench.logged(QStringLiteral("RS: Open COM11")), opens + 2);
    QTRY_COMPARE_WITH_TIMEOUT(hold.count(WM_SV_SCAN_DONE), 1, 5000);

    hold.releaseAll(WM_SV_SCAN_DONE);
    QCOMPARE(FrmMainRSServ->OpenBrowserPending, 0);
    QCOMPARE(DistForm->DeviceState, quint8(1));   // the final check is under way
    QVERIFY(bench.rig.opened.isEmpty());
}

void tst_PtyRelayScan::probeWaitingWhenTheScanStartsDoesNotSkipPorts()
{
    TBench bench;
    QVERIFY(bench.addDevice(11, "found"));
    QVERIFY(bench.start(11, false));
    DistForm->TimerCheck.stop();
    TScriptedDevice &device = *bench.devices.at(11);
    QByteArray heldRequest;
    device.answer = [&](const QByteArray &request) {
        if (request.startsWith("GET /id.txt"))
            return replyOfKind("found");
        heldRequest = request;
        return QByteArray();
    };

    TTestClient client;
    QVERIFY(client.connectTo(bench.port));
    client.send(getRequest("/busy", "b"));
    QTRY_VERIFY_WITH_TIMEOUT(!heldRequest.isEmpty(), 5000);

    // The check is asked for first, so its probe is already waiting when the scan starts. The scan
    // must not take that probe for one of its own steps: ScanIndex stays 0 until COM11 itself is
    // opened.
    FrmMainRSServ->CheckDevice1Click();   // waits: the relay is busy
    FrmMainRSServ->BitBtnDetectClick();   // so does the scan
    QCOMPARE(DistForm->ScanState, quint8(1));
    QCOMPARE(DistForm->ScanIndex, 0);

    device.write(TScriptedDevice::standardAnswer(heldRequest));
    QTRY_VERIFY_WITH_TIMEOUT(client.closed, 5000);
    QCOMPARE(DistForm->RelayState, quint8(0));

    DistForm->TimerCheckTimer();   // the scan's turn: COM11 is opened and probed
    QCOMPARE(DistForm->ScanIndex, 1);
    QCOMPARE(DistForm->RelayState, quint8(3));
    QTRY_COMPARE_WITH_TIMEOUT(DistForm->ScanState, quint8(2), 5000);
    QCOMPARE(DistForm->BestState, quint8(7));
    QCOMPARE(RSForm->DetectedPort, 11);
    // A single probe in all: the scan's own, with none from the check that waited.
    QCOMPARE(device.count("GET /id.txt"), 1);
}

void tst_PtyRelayScan::checkDeviceDuringAScanProbeDoesNotSkipPorts()
{
    // "Check Device" while the scan's probe of COM12 is on the line: its
    // probe waits, and the scan's later steps must still probe their ports.
    TBench bench;
    QVERIFY(bench.addDevice(11, "found"));
    QVERIFY(bench.addDevice(12, "http"));
    TScriptedDevice &first = *bench.devices.at(12);
    first.answer = [](const QByteArray &) { return QByteArray(); };   // held by the test
    QVERIFY(bench.start(12, true));   // saved: the current port COM12 goes first
    DistForm->TimerCheck.stop();
    TMessageHold hold(FrmMainRSServ);
    hold.hold(WM_SV_SCAN_DONE);

    DistForm->StartPortScan();
    QCOMPARE(ownNames(DistForm->PortList).first(), QStringLiteral("COM12"));
    QTRY_COMPARE_WITH_TIMEOUT(bench.probes(12), 1, 5000);
    FrmMainRSServ->CheckDevice1Click();
    // Ends the COM12 probe with state 5, which is not enough to stop the scan.
    QVERIFY(first.write(replyOfKind("http")));

    // Further ports are started by the scheduler's ticks between probes.
    QVERIFY(runUntil([&] {
        // TimerCheck is stopped, so each pass makes one tick by hand until the scan has ended or
        // 30 seconds are over.
        DistForm->TimerCheckTimer();
        return DistForm->ScanState == 2;
    }, 30000));
    // Had the waiting check used up the turn of COM11, the count would be 0 and COM12 would stay
    // the best port.
    QCOMPARE(bench.probes(11), 1);
    QCOMPARE(DistForm->BestState, quint8(7));
    QCOMPARE(RSForm->DetectedPort, 11);
}

void tst_PtyRelayScan::scanPinsTheAdapterByIdentity_data()
{
    QTest::addColumn<QString>("userEntry");   // COM33 in the ports folder: none, the adapter, an absent one
    QTest::addColumn<bool>("byId");           // the adapter has a serial/by-id name
    QTest::addColumn<int>("found");           // the COM number the scan selects
    QTest::addColumn<bool>("pinned");         // the scan writes a link for it

    // With no entry in the ports folder, ttyUSB0 appears as COM33.
    QTest::newRow("automatic name: pinned") << QString() << true << 33 << true;
    QTest::newRow("no identity: not pinned") << QString() << false << 33 << false;
    QTest::newRow("the user's own entry stays") << QStringLiteral("adapter") << true << 33 << false;
    // COM33 belongs to a link whose adapter is away, so the same ttyUSB0 appears as COM177 and is
    // pinned under that number.
    QTest::newRow("spare name of a displaced adapter: pinned")
        << QStringLiteral("away") << true << 177 << true;
}

void tst_PtyRelayScan::scanPinsTheAdapterByIdentity()
{
    QFETCH(QString, userEntry);
    QFETCH(bool, byId);
    QFETCH(int, found);
    QFETCH(bool, pinned);

    TTestRig rig;
    TDevRoot dev;
    TScriptedDevice adapter;
    QVERIFY(adapter.isValid());
    adapter.answer = [](const QByteArray &) { return replyOfKind("found"); };
    const QString id = QStringLiteral("usb-Prolific_PL2303_0042-if00-port0");
    QVERIFY(dev.plug(QStringLiteral("ttyUSB0"), adapter.slavePath(), byId ? id : QString()));
    const QString folder = rig.config.path() + QStringLiteral("/Nuvreth/ports");
    if (userEntry == QLatin1String("adapter"))
        QVERIFY(rig.config.linkPort(QStringLiteral("COM33"), adapter.slavePath()));
    if (userEntry == QLatin1String("away"))
        QVERIFY(rig.config.linkPort(QStringLiteral("COM33"), dev.byId(QStringLiteral("usb-away"))));

    RegWriteInt(QStringLiteral("TCP\\Port"), 0);
    RegWriteInt(QStringLiteral("TCP\\Delay"), 20);
    rig.InitApplication();
    DistForm->TimerCheck.stop();
    TMessageHold hold(FrmMainRSServ);
    hold.hold(WM_SV_SCAN_DONE);
    DistForm->StartPortScan();
    const QString name = QStringLiteral("COM") + QString::number(found);
    QVERIFY(lineNames(DistForm->PortList).contains(name));
    QTRY_COMPARE_WITH_TIMEOUT(hold.count(WM_SV_SCAN_DONE), 1, 30000);
    QCOMPARE(RSForm->DetectedPort, found);
    QCOMPARE(FormParams->ComboBox_PortRS->currentIndex(), found - 1);

    const QString entry = folder + QLatin1Char('/') + name;
    const QString log = DistForm->Memo1->toPlainText();
    if (pinned) {
        // The link goes to the by-id name and not to ttyUSB0, since the kernel gives that number
        // out in the order of plugging in.
        QCOMPARE(QFile::symLinkTarget(entry), dev.byId(id));
        QVERIFY(log.contains(QStringLiteral("RS: ") + name + QStringLiteral(" pinned to ") + dev.byId(id)));
    } else {
        QVERIFY(!log.contains(QLatin1String(" pinned to ")));
        // symLinkTarget() is empty when there is no link, so the empty QString stands for no entry
        // written.
        QCOMPARE(QFile::symLinkTarget(entry), userEntry.isEmpty() ? QString() : adapter.slavePath());
    }
    if (userEntry == QLatin1String("away"))
        QCOMPARE(QFile::symLinkTarget(folder + QStringLiteral("/COM33")), dev.byId(QStringLiteral("usb-away")));

    // The chosen port is open again, through the new link where there is one.
    QCOMPARE(RSForm->DeviceName(), name);
    QVERIFY(RSForm->Comm->IsOpen());
    // The one probe is the scan's; the final check is still held back.
    QCOMPARE(adapter.count("GET /id.txt"), 1);
}

namespace {

// Runs a scan to its end, the message that ends it held back.
bool scanToTheEnd()
{
    TMessageHold hold(FrmMainRSServ);
    hold.hold(WM_SV_SCAN_DONE);
    DistForm->StartPortScan();
    // Gives false after 30 seconds. The helper reports by value because QVERIFY returns without
    // one and so cannot be used here; the callers wrap it in their own QVERIFY. The wait runs the
    // event loop, which lets the probes go on.
    return QTest::qWaitFor([&] { return hold.count(WM_SV_SCAN_DONE) == 1; }, 30000);
}

} // namespace

void tst_PtyRelayScan::adapterWithoutAUniqueNameIsPinnedByItsSocket_data()
{
    QTest::addColumn<QString>("serialA");   // the adapter the device is on, ttyUSB0
    QTest::addColumn<QString>("serialB");   // another of the same make, ttyUSB1, plugged in after it
    QTest::addColumn<QString>("pinnedBy");  // "id", or the reason for the socket

    QTest::newRow("twins without serial number")
        << QString() << QString() << QStringLiteral("the adapter has no serial number");
    QTest::newRow("twins with one serial number")
        << QStringLiteral("0001") << QStringLiteral("0001")
        << QStringLiteral("another adapter has the same serial number");
    QTest::newRow("serial numbers of their own") << QStringLiteral("A1") << QStringLiteral("B2") << QStringLiteral("id");
}

void tst_PtyRelayScan::adapterWithoutAUniqueNameIsPinnedByItsSocket()
{
    QFETCH(QString, serialA);
    QFETCH(QString, serialB);
    QFETCH(QString, pinnedBy);

    TTestRig rig;
    TDevRoot dev;
    // On the heap, so that the test can take the device away halfway through.
    auto deviceA = std::make_unique<TScriptedDevice>();
    TScriptedDevice deviceB;   // another device, on the twin adapter
    QVERIFY(deviceA->isValid() && deviceB.isValid());
    deviceA->answer = [](const QByteArray &) { return replyOfKind("found"); };
    deviceB.answer = [](const QByteArray &) { return replyOfKind("http"); };
    TUsbAdapter a;
    a.serial = serialA;
    // Same make in another socket, so that without a serial number of its own it differs from a by
    // socket alone.
    TUsbAdapter b = a.inSocket(QStringLiteral("3"));
    b.serial = serialB;
    QVERIFY(dev.plugUsb(QStringLiteral("ttyUSB0"), deviceA->slavePath(), a));
    QVERIFY(dev.plugUsb(QStringLiteral("ttyUSB1"), deviceB.slavePath(), b));

    RegWriteInt(QStringLiteral("TCP\\Port"), 0);
    RegWriteInt(QStringLiteral("TCP\\Delay"), 20);
    rig.InitApplication();
    DistForm->TimerCheck.stop();
    QVERIFY(scanToTheEnd());
    QCOMPARE(RSForm->DetectedPort, 33);

    const QString entry = rig.config.path() + QStringLiteral("/Nuvreth/ports/COM33");
    const QString log = DistForm->Memo1->toPlainText();
    if (pinnedBy == QLatin1String("id")) {
        const QString byId = dev.byId(TDevRoot::byIdName(a, QStringLiteral("ttyUSB0")));
        QCOMPARE(QFile::symLinkTarget(entry), byId);
        // The line break right after the path shows that no reason follows, as one does for a
        // socket.
        QVERIFY2(log.contains(QStringLiteral("RS: COM33 pinned to ") + byId + QLatin1Char('\n')), qPrintable(log));
        return;
    }
    // A by-path name stands for the socket, which tells the twins apart where their by-id name
    // cannot.
    const QString byPath = dev.byPath(TDevRoot::byPathName(a, QStringLiteral("ttyUSB0")));
    QCOMPARE(QFile::symLinkTarget(entry), byPath);
    QVERIFY2(log.contains(QStringLiteral("RS: COM33 pinned to the USB port ") + byPath + QStringLiteral(", since ")
                          + pinnedBy),
             qPrintable(log));
    QVERIFY(RSForm->Comm->IsOpen());
    // Bytes B has received so far; the same number at the end proves that nothing more was sent to
    // it.
    const qsizetype heardB = deviceB.received.size();

    // A is pulled; B keeps the by-id name they shared. COM33 stays away
    // from B, whatever reopens it.
    deviceA.reset();
    dev.unplugUsb(QStringLiteral("ttyUSB0"));
    QTRY_VERIFY_WITH_TIMEOUT(!RSForm->Comm->IsOpen(), 5000);
    // Three ways back are tried: opening by name, a device check, which ends at once in state 2,
    // and the wait below for the watch.
    QVERIFY(!RSForm->OpenPort(QStringLiteral("COM33")));
    DistForm->StartDeviceCheck(false);
    QCOMPARE(DistForm->DeviceState, quint8(2));
    QTest::qWait(300);   // the watch has had its say
    QVERIFY(!RSForm->Comm->IsOpen());
    QCOMPARE(deviceB.received.size(), heardB);
}

void tst_PtyRelayScan::removedPinStaysRemoved()
{
    TTestRig rig;
    TDevRoot dev;
    TScriptedDevice device;
    QVERIFY(device.isValid());
    device.answer = [](const QByteArray &) { return replyOfKind("found"); };
    const TUsbAdapter adapter = TUsbAdapter::withSerial(QStringLiteral("A1B2C3"));
    QVERIFY(dev.plugUsb(QStringLiteral("ttyUSB0"), device.slavePath(), adapter));
    const QString byId = dev.byId(TDevRoot::byIdName(adapter, QStringLiteral("ttyUSB0")));
    RegWriteInt(QStringLiteral("TCP\\Port"), 0);
    RegWriteInt(QStringLiteral("TCP\\Delay"), 20);
    rig.InitApplication();
    DistForm->TimerCheck.stop();

    QVERIFY(scanToTheEnd());
    const QString entry = rig.config.path() + QStringLiteral("/Nuvreth/ports/COM33");
    QCOMPARE(QFile::symLinkTarget(entry), byId);

    // The user takes the pin away; Connect finds the device again, under
    // its automatic name, and leaves it so.
    QVERIFY(QFile::remove(entry));
    // Empties the log, so that the pinned line of the first scan cannot spoil the comparisons
    // below.
    DistForm->BtClearClick();
    QVERIFY(scanToTheEnd());
    QCOMPARE(RSForm->DetectedPort, 33);
    // exists() follows a link and is false for a broken one, so the entry itself is checked as
    // well.
    QVERIFY(!QFileInfo::exists(entry) && !QFileInfo(entry).isSymLink());
    QVERIFY(QDir(rig.config.path() + QStringLiteral("/Nuvreth/ports")).isEmpty());
    const QString log = DistForm->Memo1->toPlainText();
    QVERIFY2(log.contains(QStringLiteral("RS: COM33 not pinned: its pin to ") + byId
                          + QStringLiteral(" was removed, and stays so")),
             qPrintable(log));
    QVERIFY(!log.contains(QLatin1String(" pinned to ")));

    // Pinned by hand, it holds.
    QVERIFY(rig.config.linkPort(QStringLiteral("COM40"), byId));
    QVERIFY(scanToTheEnd());
    // The same adapter now has a number of the user's choice: the scan reports COM40 and still
    // writes nothing for COM33.
    QCOMPARE(RSForm->DetectedPort, 40);
    QVERIFY(!QFileInfo(entry).isSymLink());
}

void tst_PtyRelayScan::autoPinOffWritesNothing()
{
    TTestRig rig;
    TDevRoot dev;
    TScriptedDevice device;
    QVERIFY(device.isValid());
    device.answer = [](const QByteArray &) { return replyOfKind("found"); };
    // The adapter has a serial number of its own, so a link would be written were the setting on.
    QVERIFY(dev.plugUsb(QStringLiteral("ttyUSB0"), device.slavePath(), TUsbAdapter::withSerial(QStringLiteral("A1"))));
    RegWriteInt(QStringLiteral("TCP\\Port"), 0);
    RegWriteInt(QStringLiteral("TCP\\Delay"), 20);
    // Written before InitApplication(), which sets the check box from it.
    RegWriteInt(QStringLiteral("RS\\AutoPin"), 0);
    rig.InitApplication();
    DistForm->TimerCheck.stop();
    QVERIFY(!FormParams->CheckBoxAutoPin->isChecked());

    QVERIFY(scanToTheEnd());
    QCOMPARE(RSForm->DetectedPort, 33);
    QVERIFY(!QFileInfo::exists(rig.config.path() + QStringLiteral("/Nuvreth/ports")));
    QVERIFY(!DistForm->Memo1->toPlainText().contains(QLatin1String("pinned")));
    // The scan saved the settings: the choice stays off.
    QCOMPARE(RegReadInt(QStringLiteral("RS\\AutoPin"), 1), 0);

    // On, it pins.
    FormParams->CheckBoxAutoPin->setChecked(true);
    QVERIFY(scanToTheEnd());
    QVERIFY(QFileInfo(rig.config.path() + QStringLiteral("/Nuvreth/ports/COM33")).isSymLink());
    // The default given to the read is the opposite of the expected value, here and above, so a
    // missing entry would fail the comparison.
    QCOMPARE(RegReadInt(QStringLiteral("RS\\AutoPin"), 0), 1);
}

void tst_PtyRelayScan::storeThatCannotBeWrittenDoesNotStopTheScan()
{
    TBench bench;
    QVERIFY(bench.addDevice(12, "found"));
    // The current port is COM11, which has no device, so ending on COM12 proves that the scan
    // changed the selection.
    QVERIFY(bench.start(11, false));
    TMessageHold hold(FrmMainRSServ);
    hold.hold(WM_SV_SCAN_DONE);
    // A folder where the settings file should be: it can be neither read
    // nor written, even by root.
    QVERIFY(QFile::remove(RegistryFilePath()));
    // mkpath() cannot make a folder where a file stands, hence the removal first.
    QVERIFY(QDir().mkpath(RegistryFilePath()));

    FrmMainRSServ->BitBtnDetectClick();
    QTRY_COMPARE_WITH_TIMEOUT(hold.count(WM_SV_SCAN_DONE), 1, 30000);
    QCOMPARE(DistForm->ScanState, quint8(2));
    QCOMPARE(int(DistForm->BestState), 7);

    // The failure is shown in the program's error box, once; the scan still
    // selects the port it found and opens it, and only the saving is lost.
    QCOMPARE(bench.rig.boxes.size(), size_t(1));
    // front() needs that one box; the comparison above has left the test otherwise.
    const TMsgDlgRequest &box = bench.rig.boxes.front();
    QCOMPARE(box.caption, QStringLiteral("Morvane"));
    QCOMPARE(box.type, TMsgDlgType::Error);
    QVERIFY2(box.text.startsWith(QStringLiteral("Cannot store the value")), qPrintable(box.text));
    QVERIFY(box.text.endsWith(QLatin1Char('.')));
    QCOMPARE(FormParams->ComboBox_PortRS->currentIndex(), 11);
    QCOMPARE(RSForm->DeviceName(), QStringLiteral("COM12"));
    // Stays 0, because the saving that would set it failed.
    QCOMPARE(FormParams->ConfigSaved, 0);
    QVERIFY(QFileInfo(RegistryFilePath()).isDir());
}

QTEST_MAIN(tst_PtyRelayScan)
#include "tst_pty_relay_scan.moc"
