// COM names and device nodes: explicit links, the fixed family numbering,
// letter case, broken links, pins that hold, spare names, by-id identities,
// what a pin leads to when adapters share a by-id name, and the watch's
// settle time.

#include "TDevRoot.h"
#include "TTestRig.h"

#include "platform/TPortDirectory.h"
#include "platform/TPortWatch.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

class tst_PortDirectory : public QObject
{
    Q_OBJECT
private slots:
    void comNumberParsesOnlyValidNames_data();
    void comNumberParsesOnlyValidNames();
    void automaticNumberingTable_data();
    void automaticNumberingTable();
    void explicitLinkWinsAndNamesIgnoreCase();
    void brokenLinksLeadNowhereAndAreNotListed();
    void reverseMappingPrefersLinksAndGivesUpTakenNumbers();
    void configurationFolderIsReadAtEveryLookup();
    void pinHoldsWhenItsDeviceIsGone_data();
    void pinHoldsWhenItsDeviceIsGone();
    void displacedAdaptersGetSpareNames();
    void pinByIdentityNeverReplacesAnEntry();
    void pinTargetIsUniqueOrTheSocket_data();
    void pinTargetIsUniqueOrTheSocket();
    void socketPinDoesNotFollowTheSharedNameToATwin();
    void watchedFoldersFollowTheChain();
    void otherPathsAreEveryNameOfTheNode();
    void settleTimeHasAMaximum_data();
    void settleTimeHasAMaximum();
    void watchReportsWhileAFolderNeverFallsQuiet();
};

void tst_PortDirectory::comNumberParsesOnlyValidNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("number");
    QTest::newRow("COM1") << QStringLiteral("COM1") << 1;
    QTest::newRow("Com2") << QStringLiteral("Com2") << 2;
    QTest::newRow("com5") << QStringLiteral("com5") << 5;
    QTest::newRow("COM255") << QStringLiteral("COM255") << 255;
    QTest::newRow("COM0") << QStringLiteral("COM0") << 0;
    QTest::newRow("COM256") << QStringLiteral("COM256") << 0;
    QTest::newRow("COM1000") << QStringLiteral("COM1000") << 0;
    QTest::newRow("leading zero") << QStringLiteral("COM05") << 0;
    QTest::newRow("no number") << QStringLiteral("COM") << 0;
    QTest::newRow("sign") << QStringLiteral("COM+5") << 0;
    QTest::newRow("letters after") << QStringLiteral("COM5x") << 0;
    QTest::newRow("space before") << QStringLiteral(" COM5") << 0;
    QTest::newRow("other prefix") << QStringLiteral("LPT1") << 0;
    QTest::newRow("empty") << QString() << 0;
}

void tst_PortDirectory::comNumberParsesOnlyValidNames()
{
    QFETCH(QString, name);
    QFETCH(int, number);
    QCOMPARE(TPortDirectory::comNumber(name), number);
}

void tst_PortDirectory::automaticNumberingTable_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("node");
    QTest::newRow("first UART") << 1 << QStringLiteral("/dev/ttyS0");
    QTest::newRow("last UART") << 32 << QStringLiteral("/dev/ttyS31");
    QTest::newRow("first USB") << 33 << QStringLiteral("/dev/ttyUSB0");
    QTest::newRow("USB 10") << 43 << QStringLiteral("/dev/ttyUSB10");
    QTest::newRow("last USB") << 64 << QStringLiteral("/dev/ttyUSB31");
    QTest::newRow("first ACM") << 65 << QStringLiteral("/dev/ttyACM0");
    QTest::newRow("last ACM") << 96 << QStringLiteral("/dev/ttyACM31");
    QTest::newRow("AMA") << 97 << QStringLiteral("/dev/ttyAMA0");
    QTest::newRow("XRUSB") << 113 << QStringLiteral("/dev/ttyXRUSB0");
    QTest::newRow("rfcomm") << 130 << QStringLiteral("/dev/rfcomm1");
    QTest::newRow("THS") << 145 << QStringLiteral("/dev/ttyTHS0");
    QTest::newRow("last mxc") << 176 << QStringLiteral("/dev/ttymxc15");
    QTest::newRow("links only") << 177 << QString();
    QTest::newRow("COM255") << 255 << QString();
    QTest::newRow("0") << 0 << QString();
}

void tst_PortDirectory::automaticNumberingTable()
{
    QFETCH(int, number);
    QFETCH(QString, node);
    QCOMPARE(TPortDirectory::automaticDeviceNode(number), node);
    if (!node.isEmpty()) {
        QCOMPARE(TPortDirectory::automaticComNumber(node), number);
        QCOMPARE(TPortDirectory::automaticComNumber(node.mid(5)), number);   // without /dev/
    }
}

void tst_PortDirectory::explicitLinkWinsAndNamesIgnoreCase()
{
    TTempConfigHome config;
    // COM1 would be ttyS0 by number; the link takes it over. /dev/null
    // stands in for any device node.
    QVERIFY(config.linkPort(QStringLiteral("COM1"), QStringLiteral("/dev/null")));
    QCOMPARE(TPortDirectory::devicePath(QStringLiteral("COM1")), QStringLiteral("/dev/null"));
    QCOMPARE(TPortDirectory::devicePath(QStringLiteral("com1")), QStringLiteral("/dev/null"));
    QCOMPARE(TPortDirectory::devicePath(QStringLiteral("Com1")), QStringLiteral("/dev/null"));

    // A link to a link is followed to the end.
    const QString hop = config.path() + QStringLiteral("/hop");
    QVERIFY(QFile::link(QStringLiteral("/dev/zero"), hop));
    QVERIFY(config.linkPort(QStringLiteral("COM200"), hop));
    QCOMPARE(TPortDirectory::devicePath(QStringLiteral("COM200")), QStringLiteral("/dev/zero"));

    // Nothing behind the name: no path, so the open fails as for an absent port.
    QCOMPARE(TPortDirectory::devicePath(QStringLiteral("COM201")), QString());
    QCOMPARE(TPortDirectory::devicePath(QStringLiteral("ttyS0")), QString());
}

void tst_PortDirectory::brokenLinksLeadNowhereAndAreNotListed()
{
    TTempConfigHome config;
    const QString folder = config.path() + QStringLiteral("/Nuvreth/ports");
    QVERIFY(config.linkPort(QStringLiteral("COM210"), config.path() + QStringLiteral("/missing")));
    // Two links that point at each other.
    QVERIFY(QFile::link(folder + QStringLiteral("/COM212"), folder + QStringLiteral("/COM211")));
    QVERIFY(QFile::link(folder + QStringLiteral("/COM211"), folder + QStringLiteral("/COM212")));
    // A plain file and a link with no COM name.
    QFile plain(folder + QStringLiteral("/COM213"));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    QVERIFY(config.linkPort(QStringLiteral("modem"), QStringLiteral("/dev/null")));
    QVERIFY(config.linkPort(QStringLiteral("COM214"), QStringLiteral("/dev/null")));

    for (const char *name : {"COM210", "COM211", "COM212"})
        QCOMPARE(TPortDirectory::devicePath(QString::fromLatin1(name)), QString());
    QCOMPARE(TPortDirectory::resolve(QStringLiteral("COM210")).missing,
             config.path() + QStringLiteral("/missing"));
    QCOMPARE(TPortDirectory::resolve(QStringLiteral("COM211")).missing, folder + QStringLiteral("/COM211"));
    // A plain file holds its name too; it leads to itself, which the open
    // refuses as no serial device.
    QCOMPARE(TPortDirectory::devicePath(QStringLiteral("COM213")), folder + QStringLiteral("/COM213"));

    const QList<TPortDirectory::Link> links = TPortDirectory::explicitLinks();
    QCOMPARE(links.size(), 1);
    QCOMPARE(links.front().number, 214);
    QCOMPARE(links.front().target, QStringLiteral("/dev/null"));
    QCOMPARE(TPortDirectory::entries().size(), 5);
}

void tst_PortDirectory::reverseMappingPrefersLinksAndGivesUpTakenNumbers()
{
    TTempConfigHome config;
    QVERIFY(config.linkPort(QStringLiteral("COM9"), QStringLiteral("/dev/null")));
    QVERIFY(config.linkPort(QStringLiteral("COM5"), QStringLiteral("/dev/null")));
    QCOMPARE(TPortDirectory::comNameFor(QStringLiteral("/dev/null")), QStringLiteral("COM5"));

    QCOMPARE(TPortDirectory::comNameFor(QStringLiteral("/dev/ttyUSB1")), QStringLiteral("COM34"));
    QCOMPARE(TPortDirectory::comNameFor(QStringLiteral("/dev/ttyACM2")), QStringLiteral("COM67"));
    // ttyS4 would be COM5, but COM5 names another device now.
    QCOMPARE(TPortDirectory::comNameFor(QStringLiteral("/dev/ttyS4")), QString());
    QCOMPARE(TPortDirectory::comNameFor(QStringLiteral("/dev/ttyUSB32")), QString());
    QCOMPARE(TPortDirectory::comNameFor(QStringLiteral("/dev/tty0")), QString());
    QCOMPARE(TPortDirectory::comNameFor(QStringLiteral("/dev/ttyusb0")), QString());
}

void tst_PortDirectory::configurationFolderIsReadAtEveryLookup()
{
    {
        TTempConfigHome first;
        QVERIFY(first.linkPort(QStringLiteral("COM220"), QStringLiteral("/dev/null")));
        QCOMPARE(TPortDirectory::devicePath(QStringLiteral("COM220")), QStringLiteral("/dev/null"));
        QVERIFY(TPortDirectory::linkFolder().startsWith(first.path()));
    }
    TTempConfigHome second;
    QCOMPARE(TPortDirectory::devicePath(QStringLiteral("COM220")), QString());
    QCOMPARE(TPortDirectory::linkFolder(), second.path() + QStringLiteral("/Nuvreth/ports"));
}

void tst_PortDirectory::pinHoldsWhenItsDeviceIsGone_data()
{
    QTest::addColumn<QString>("entry");        // the entry's file name
    QTest::addColumn<QString>("chain");        // what it links to, below the device folder
    QTest::addColumn<QString>("missing");      // the step reported missing, below the device folder
    QTest::newRow("by-id link gone") << QStringLiteral("COM33") << QStringLiteral("serial/by-id/usb-A")
                                     << QStringLiteral("serial/by-id/usb-A");
    QTest::newRow("entry in lower case") << QStringLiteral("com33") << QStringLiteral("serial/by-id/usb-A")
                                         << QStringLiteral("serial/by-id/usb-A");
    QTest::newRow("by-id link to a gone node")
        << QStringLiteral("COM33") << QStringLiteral("serial/by-id/usb-B") << QStringLiteral("ttyUSB7");
}

void tst_PortDirectory::pinHoldsWhenItsDeviceIsGone()
{
    QFETCH(QString, entry);
    QFETCH(QString, chain);
    QFETCH(QString, missing);
    TTempConfigHome config;
    TDevRoot dev;
    // Another adapter has the node that COM33 would have by number.
    QVERIFY(dev.plug(QStringLiteral("ttyUSB0"), QStringLiteral("/dev/null")));
    QCOMPARE(TPortDirectory::devicePath(QStringLiteral("COM33")), QStringLiteral("/dev/null"));
    QCOMPARE(TPortDirectory::resolve(QStringLiteral("COM33")).kind,
             TPortDirectory::Resolution::Kind::Automatic);
    // usb-B leads to a node that is not there.
    QVERIFY(QDir().mkpath(dev.byIdFolder()));
    QVERIFY(QFile::link(QStringLiteral("../../ttyUSB7"), dev.byId(QStringLiteral("usb-B"))));

    QVERIFY(config.linkPort(entry, dev.node(chain)));
    const TPortDirectory::Resolution r = TPortDirectory::resolve(QStringLiteral("COM33"));
    QCOMPARE(r.kind, TPortDirectory::Resolution::Kind::Pinned);
    QCOMPARE(r.node, QString());
    QCOMPARE(r.missing, dev.node(missing));
    QCOMPARE(TPortDirectory::devicePath(QStringLiteral("Com33")), QString());
    // The other adapter is no longer COM33, and is still reachable.
    QCOMPARE(TPortDirectory::comNameFor(dev.node(QStringLiteral("ttyUSB0"))), QStringLiteral("COM177"));

    // The pinned device comes back: the name leads to it again.
    QVERIFY(dev.plug(QStringLiteral("ttyUSB7"), QStringLiteral("/dev/zero"), QStringLiteral("usb-A")));
    QVERIFY(QFile::remove(dev.byId(QStringLiteral("usb-B"))));
    QVERIFY(QFile::link(QStringLiteral("../../ttyUSB7"), dev.byId(QStringLiteral("usb-B"))));
    QCOMPARE(TPortDirectory::devicePath(QStringLiteral("COM33")), QStringLiteral("/dev/zero"));
}

void tst_PortDirectory::displacedAdaptersGetSpareNames()
{
    TTempConfigHome config;
    TDevRoot dev;
    QVERIFY(dev.plug(QStringLiteral("ttyUSB0"), QStringLiteral("/dev/null")));
    QVERIFY(dev.plug(QStringLiteral("ttyUSB1"), QStringLiteral("/dev/zero")));
    QVERIFY(dev.plug(QStringLiteral("ttyACM0"), QStringLiteral("/dev/full")));
    const auto nameOf = [&](const char *node) {
        return TPortDirectory::comNameFor(dev.node(QString::fromLatin1(node)));
    };
    QCOMPARE(nameOf("ttyUSB0"), QStringLiteral("COM33"));
    QCOMPARE(nameOf("ttyACM0"), QStringLiteral("COM65"));

    // COM33 and COM65 are pinned to adapters that are away; COM177 is a
    // user's own name. The displaced nodes take the free spare names in the
    // order of their own numbers.
    QVERIFY(config.linkPort(QStringLiteral("COM33"), dev.byId(QStringLiteral("usb-away-1"))));
    QVERIFY(config.linkPort(QStringLiteral("COM65"), dev.byId(QStringLiteral("usb-away-2"))));
    QVERIFY(config.linkPort(QStringLiteral("COM177"), QStringLiteral("/dev/tty")));
    QCOMPARE(nameOf("ttyUSB0"), QStringLiteral("COM178"));
    QCOMPARE(nameOf("ttyUSB1"), QStringLiteral("COM34"));
    QCOMPARE(nameOf("ttyACM0"), QStringLiteral("COM179"));
    QCOMPARE(TPortDirectory::devicePath(QStringLiteral("COM178")), QStringLiteral("/dev/null"));
    QCOMPARE(TPortDirectory::devicePath(QStringLiteral("COM179")), QStringLiteral("/dev/full"));
    QCOMPARE(TPortDirectory::resolve(QStringLiteral("COM179")).kind, TPortDirectory::Resolution::Kind::Spare);
    QCOMPARE(TPortDirectory::resolve(QStringLiteral("COM180")).kind,
             TPortDirectory::Resolution::Kind::Unassigned);
    QCOMPARE(TPortDirectory::devicePath(QStringLiteral("COM177")), QStringLiteral("/dev/tty"));

    // A node that an entry leads to keeps that name and takes no spare.
    QVERIFY(config.linkPort(QStringLiteral("COM200"), dev.node(QStringLiteral("ttyUSB0"))));
    QCOMPARE(nameOf("ttyUSB0"), QStringLiteral("COM200"));
    QCOMPARE(nameOf("ttyACM0"), QStringLiteral("COM178"));
}

void tst_PortDirectory::pinByIdentityNeverReplacesAnEntry()
{
    TTempConfigHome config;
    TDevRoot dev;
    const QString id = QStringLiteral("usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0");
    QVERIFY(dev.plug(QStringLiteral("ttyUSB3"), QStringLiteral("/dev/null"), id));
    QVERIFY(dev.plug(QStringLiteral("ttyUSB4"), QStringLiteral("/dev/zero")));
    QCOMPARE(TPortDirectory::byIdPath(dev.node(QStringLiteral("ttyUSB3"))), dev.byId(id));
    QCOMPARE(TPortDirectory::byIdPath(QStringLiteral("/dev/null")), dev.byId(id));
    QCOMPARE(TPortDirectory::byIdPath(dev.node(QStringLiteral("ttyUSB4"))), QString());

    // The folder does not exist yet: pinning makes it.
    QVERIFY(TPortDirectory::pin(36, dev.byId(id)));
    QCOMPARE(QFile::symLinkTarget(TPortDirectory::linkFolder() + QStringLiteral("/COM36")), dev.byId(id));
    QCOMPARE(TPortDirectory::resolve(QStringLiteral("COM36")).kind, TPortDirectory::Resolution::Kind::Pinned);

    QString why;
    QVERIFY(!TPortDirectory::pin(36, QStringLiteral("/dev/zero"), &why));
    QVERIFY2(why.contains(QLatin1String("exists already")), qPrintable(why));
    QCOMPARE(TPortDirectory::devicePath(QStringLiteral("COM36")), QStringLiteral("/dev/null"));
    // An entry in another letter case, or one whose target is missing,
    // is the user's just the same.
    QVERIFY(config.linkPort(QStringLiteral("com37"), dev.byId(QStringLiteral("usb-gone"))));
    QVERIFY(!TPortDirectory::pin(37, dev.byId(id), &why));
    QCOMPARE(QFile::symLinkTarget(TPortDirectory::linkFolder() + QStringLiteral("/com37")),
             dev.byId(QStringLiteral("usb-gone")));
    QVERIFY(!QFileInfo::exists(TPortDirectory::linkFolder() + QStringLiteral("/COM37")));
    QVERIFY(!TPortDirectory::pin(0, dev.byId(id)));
}

void tst_PortDirectory::pinTargetIsUniqueOrTheSocket_data()
{
    using Basis = TPortDirectory::PinTarget::Basis;
    QTest::addColumn<QString>("serialA");     // of the adapter on ttyUSB0; "-": no device tree entry
    QTest::addColumn<QString>("serialB");     // of a second adapter of the same make on ttyUSB1; "-": none
    QTest::addColumn<Basis>("basis");

    QTest::newRow("serial number of its own") << QStringLiteral("A1B2C3") << QStringLiteral("-") << Basis::Identity;
    QTest::newRow("another serial number next to it")
        << QStringLiteral("A1B2C3") << QStringLiteral("D4E5F6") << Basis::Identity;
    QTest::newRow("no serial number, alone") << QString() << QStringLiteral("-") << Basis::SocketNoSerial;
    QTest::newRow("twins without serial number") << QString() << QString() << Basis::SocketNoSerial;
    QTest::newRow("twins with the same serial number")
        << QStringLiteral("0001") << QStringLiteral("0001") << Basis::SocketSharedSerial;
    // Nothing tells about the adapter: its by-id name is all there is.
    QTest::newRow("no device tree") << QStringLiteral("-") << QStringLiteral("-") << Basis::Identity;
}

void tst_PortDirectory::pinTargetIsUniqueOrTheSocket()
{
    using Basis = TPortDirectory::PinTarget::Basis;
    QFETCH(QString, serialA);
    QFETCH(QString, serialB);
    QFETCH(Basis, basis);
    TTempConfigHome config;
    TDevRoot dev;
    const QString none = QStringLiteral("-");
    const TUsbAdapter a = TUsbAdapter::withSerial(serialA == none ? QStringLiteral("A1B2C3") : serialA);
    const QString nodeA = dev.node(QStringLiteral("ttyUSB0"));
    if (serialA == none)
        QVERIFY(dev.plug(QStringLiteral("ttyUSB0"), QStringLiteral("/dev/null"),
                         TDevRoot::byIdName(a, QStringLiteral("ttyUSB0"))));
    else
        QVERIFY(dev.plugUsb(QStringLiteral("ttyUSB0"), QStringLiteral("/dev/null"), a));
    if (serialB != none)
        QVERIFY(dev.plugUsb(QStringLiteral("ttyUSB1"), QStringLiteral("/dev/zero"),
                            TUsbAdapter::withSerial(serialB).inSocket(QStringLiteral("3"))));

    const TPortDirectory::PinTarget target = TPortDirectory::pinTarget(nodeA);
    QCOMPARE(target.basis, basis);
    if (basis == Basis::Identity)
        QCOMPARE(target.target, dev.byId(TDevRoot::byIdName(a, QStringLiteral("ttyUSB0"))));
    else
        QCOMPARE(target.target, dev.byPath(TDevRoot::byPathName(a, QStringLiteral("ttyUSB0"))));
    // The link found leads to this adapter, not to its twin.
    QCOMPARE(QFileInfo(target.target).canonicalFilePath(), QStringLiteral("/dev/null"));

    const TPortDirectory::UsbIdentity id = TPortDirectory::usbIdentity(nodeA);
    QCOMPARE(id.known, serialA != none);
    if (id.known) {
        QCOMPARE(id.ttyName, QStringLiteral("ttyUSB0"));
        QCOMPARE(id.vendorId, QStringLiteral("0403"));
        QCOMPARE(id.serial, serialA);
        QCOMPARE(id.interfaceNumber, QStringLiteral("00"));
        QCOMPARE(id.portNumber, QStringLiteral("0"));
        // Reached through the node it stands for, too.
        QCOMPARE(TPortDirectory::usbIdentity(QStringLiteral("/dev/null")).serial, serialA);
    }
}

void tst_PortDirectory::socketPinDoesNotFollowTheSharedNameToATwin()
{
    TTempConfigHome config;
    TDevRoot dev;
    // Two boards without a serial number: one by-id name, which udev points
    // at the one plugged in last.
    const TUsbAdapter a;
    const TUsbAdapter b = a.inSocket(QStringLiteral("3"));
    QVERIFY(dev.plugUsb(QStringLiteral("ttyUSB0"), QStringLiteral("/dev/null"), a));
    const QString shared = dev.byId(TDevRoot::byIdName(a, QStringLiteral("ttyUSB0")));
    QCOMPARE(QFileInfo(shared).canonicalFilePath(), QStringLiteral("/dev/null"));
    QVERIFY(dev.plugUsb(QStringLiteral("ttyUSB1"), QStringLiteral("/dev/zero"), b));
    QCOMPARE(TDevRoot::byIdName(b, QStringLiteral("ttyUSB1")), TDevRoot::byIdName(a, QStringLiteral("ttyUSB0")));
    QCOMPARE(QFileInfo(shared).canonicalFilePath(), QStringLiteral("/dev/zero"));
    QCOMPARE(TPortDirectory::byIdPath(dev.node(QStringLiteral("ttyUSB0"))), QString());

    const TPortDirectory::PinTarget target = TPortDirectory::pinTarget(dev.node(QStringLiteral("ttyUSB0")));
    QCOMPARE(target.basis, TPortDirectory::PinTarget::Basis::SocketNoSerial);
    QVERIFY(TPortDirectory::pin(33, target.target));
    QCOMPARE(TPortDirectory::devicePath(QStringLiteral("COM33")), QStringLiteral("/dev/null"));

    // A is pulled: the shared name stays with B; COM33 is absent, and never
    // B. In its socket again, A is COM33 again.
    dev.unplugUsb(QStringLiteral("ttyUSB0"));
    QCOMPARE(QFileInfo(shared).canonicalFilePath(), QStringLiteral("/dev/zero"));
    QCOMPARE(TPortDirectory::devicePath(QStringLiteral("COM33")), QString());
    QCOMPARE(TPortDirectory::resolve(QStringLiteral("COM33")).missing, target.target);
    QVERIFY(dev.plugUsb(QStringLiteral("ttyUSB2"), QStringLiteral("/dev/full"), a));
    QCOMPARE(TPortDirectory::devicePath(QStringLiteral("COM33")), QStringLiteral("/dev/full"));
    // B alone left the shared name: it goes to the one still there.
    dev.unplugUsb(QStringLiteral("ttyUSB1"));
    QCOMPARE(QFileInfo(shared).canonicalFilePath(), QStringLiteral("/dev/full"));
}

void tst_PortDirectory::watchedFoldersFollowTheChain()
{
    TTempConfigHome config;
    TDevRoot dev;
    const QString ports = TPortDirectory::linkFolder();
    // Nothing exists yet: the nearest folders that do.
    QCOMPARE(TPortDirectory::watchFolders(QStringLiteral("COM33")),
             (QStringList{config.path(), dev.path()}));

    QVERIFY(config.linkPort(QStringLiteral("COM5"), dev.byId(QStringLiteral("usb-A"))));
    QCOMPARE(TPortDirectory::watchFolders(QStringLiteral("COM5")), (QStringList{ports, dev.path()}));

    QTemporaryDir other;
    QVERIFY(dev.plug(QStringLiteral("ttyUSB0"), other.path() + QStringLiteral("/device"), QStringLiteral("usb-A")));
    QCOMPARE(TPortDirectory::watchFolders(QStringLiteral("COM5")),
             (QStringList{ports, dev.path(), dev.byIdFolder(), other.path()}));
}

void tst_PortDirectory::otherPathsAreEveryNameOfTheNode()
{
    TTempConfigHome config;
    TDevRoot dev;
    QTemporaryDir other;
    const QString device = other.path() + QStringLiteral("/device");
    QFile node(device);
    QVERIFY(node.open(QIODevice::WriteOnly));
    const TUsbAdapter adapter = TUsbAdapter::withSerial(QStringLiteral("A1B2C3"));
    QVERIFY(dev.plugUsb(QStringLiteral("ttyUSB0"), device, adapter));
    const QString byId = dev.byId(TDevRoot::byIdName(adapter, QStringLiteral("ttyUSB0")));
    const QString byPath = dev.byPath(TDevRoot::byPathName(adapter, QStringLiteral("ttyUSB0")));
    // Aliases in the device folder, and links that are none of the device's
    // names: to another file, and into /proc as /dev/stdin is.
    QVERIFY(QFile::link(device, dev.node(QStringLiteral("modem"))));
    QVERIFY(QFile::link(other.path(), dev.node(QStringLiteral("elsewhere"))));
    QVERIFY(QFile::link(QStringLiteral("/proc/self/fd/0"), dev.node(QStringLiteral("stdin"))));

    const auto others = [](const QString &name) {
        QStringList paths = TPortDirectory::otherPathsTo(TPortDirectory::resolve(name));
        paths.sort();
        return paths;
    };
    QStringList expected{byId, byPath, dev.node(QStringLiteral("modem")), dev.node(QStringLiteral("ttyUSB0"))};
    expected.sort();
    QCOMPARE(others(QStringLiteral("COM33")), expected);

    // Pinned: the pin and the links it passes on its way as well.
    QVERIFY(config.linkPort(QStringLiteral("COM5"), byId));
    expected << TPortDirectory::linkFolder() + QStringLiteral("/COM5");
    expected.sort();
    QCOMPARE(others(QStringLiteral("COM5")), expected);

    // A name that leads nowhere has no other names.
    QCOMPARE(others(QStringLiteral("COM34")), QStringList());
}

void tst_PortDirectory::settleTimeHasAMaximum_data()
{
    QTest::addColumn<qint64>("sinceFirst");
    QTest::addColumn<int>("interval");
    QTest::newRow("first change") << qint64(0) << TPortWatch::SettleMs;
    QTest::newRow("well inside") << qint64(500) << TPortWatch::SettleMs;
    QTest::newRow("just enough left") << qint64(TPortWatch::MaxSettleMs - TPortWatch::SettleMs)
                                      << TPortWatch::SettleMs;
    QTest::newRow("less left") << qint64(TPortWatch::MaxSettleMs - 50) << 50;
    QTest::newRow("none left") << qint64(TPortWatch::MaxSettleMs) << 0;
    QTest::newRow("overdue") << qint64(5000) << 0;
}

void tst_PortDirectory::settleTimeHasAMaximum()
{
    QFETCH(qint64, sinceFirst);
    QFETCH(int, interval);
    QCOMPARE(TPortWatch::settleInterval(sinceFirst), interval);
}

void tst_PortDirectory::watchReportsWhileAFolderNeverFallsQuiet()
{
    TTempConfigHome config;
    TDevRoot dev;
    // COM33's node is missing: the device folder is watched, and something
    // changes in it every 50 ms, more often than the settle time.
    TPortWatch watch;
    watch.watch(QStringLiteral("COM33"));
    QVERIFY(watch.folders().contains(dev.path()));
    QSignalSpy changed(&watch, &TPortWatch::changed);
    QTimer churn;
    int step = 0;
    QObject::connect(&churn, &QTimer::timeout, &watch, [&] {
        const QString file = dev.node(QStringLiteral("busy-") + QString::number(step++ % 4));
        if (!QFile::remove(file)) {
            QFile f(file);
            (void)f.open(QIODevice::WriteOnly);
        }
    });
    churn.start(50);
    // Reported while the churn goes on, within the longest settle time.
    QTRY_VERIFY_WITH_TIMEOUT(changed.count() > 0, 5000);
    QVERIFY(churn.isActive());
    QVERIFY(step > 4);
}

QTEST_GUILESS_MAIN(tst_PortDirectory)
#include "tst_portdirectory.moc"
