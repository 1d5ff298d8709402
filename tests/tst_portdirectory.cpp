// COM names and device nodes: explicit links, the fixed family numbering,
// letter case, broken links.

#include "TTestRig.h"

#include "platform/TPortDirectory.h"

#include <QFile>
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
    void brokenLinksAndStrangeEntriesAreSkipped();
    void reverseMappingPrefersLinksAndGivesUpTakenNumbers();
    void configurationFolderIsReadAtEveryLookup();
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

void tst_PortDirectory::brokenLinksAndStrangeEntriesAreSkipped()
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

    for (const char *name : {"COM210", "COM211", "COM212", "COM213"})
        QCOMPARE(TPortDirectory::devicePath(QString::fromLatin1(name)), QString());
    const QList<TPortDirectory::Link> links = TPortDirectory::explicitLinks();
    QCOMPARE(links.size(), 1);
    QCOMPARE(links.front().number, 214);
    QCOMPARE(links.front().target, QStringLiteral("/dev/null"));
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

QTEST_GUILESS_MAIN(tst_PortDirectory)
#include "tst_portdirectory.moc"
