// The list of present serial ports and the conversion of raw device
// properties to text.

#include "TDevRoot.h"
#include "TPtyPair.h"
#include "TTestRig.h"

#include "serial/EnumDevices.h"

#include <QRegularExpression>
#include <QtTest>

// The first three tests list ports backed by pseudo-terminals, next to whatever real ports the
// machine has, so they pick out their own lines by number. The other two are tables for pure text
// functions and need no port.
class tst_EnumDevices : public QObject
{
    Q_OBJECT
private slots:
    void linkedPtysAreListedInComOrder();
    void brokenLinksAreNotListed();
    void nodesOfTheDeviceFolderAreListedUnderTheirNames();
    void portItemTexts_data();
    void portItemTexts();
    void propertyConversion_data();
    void propertyConversion();
};

// Links three pseudo-terminals out of order and expects them back sorted by COM number. The pairs
// and the configuration folder are locals that must live until the list has been read.
void tst_EnumDevices::linkedPtysAreListedInComOrder()
{
    TTempConfigHome config;
    TPtyPair a;
    TPtyPair b;
    TPtyPair c;
    QVERIFY(a.isValid() && b.isValid() && c.isValid());
    // Created out of order, and numbers that sort differently as text.
    QVERIFY(config.linkPort(QStringLiteral("COM250"), a.slavePath()));
    QVERIFY(config.linkPort(QStringLiteral("COM200"), b.slavePath()));
    QVERIFY(config.linkPort(QStringLiteral("COM210"), c.slavePath()));

    const std::unique_ptr<QStringList> ports = EnumComPorts();
    QVERIFY(ports);
    // Whatever real ports this machine has, every line has the form
    // COMn=description and the numbers ascend.
    const QRegularExpression form(QStringLiteral("^COM([1-9][0-9]{0,2})=([^=]*)$"));
    // Starting at 0 makes the first accepted number at least 1.
    int previous = 0;
    for (const QString &line : *ports) {
        const QRegularExpressionMatch m = form.match(line);
        QVERIFY2(m.hasMatch(), qPrintable(line));
        const int n = m.captured(1).toInt();
        // Strictly greater, so a number listed twice fails as well. The pattern lets numbers up to
        // 999 through, which is why the upper bound of 255 is checked here.
        QVERIFY2(n > previous && n <= 255, qPrintable(line));
        previous = n;
    }
    // Keeps COM200 to COM299 only, which leaves out real ports with lower numbers.
    const QStringList mine = ports->filter(QRegularExpression(QStringLiteral("^COM2[0-9][0-9]=")));
    // The pairs were linked as a to 250, b to 200 and c to 210, so the sorted order is b, c, a.
    QCOMPARE(mine, (QStringList{
        QStringLiteral("COM200=Pseudo-terminal (") + b.slavePath() + QLatin1Char(')'),
        QStringLiteral("COM210=Pseudo-terminal (") + c.slavePath() + QLatin1Char(')'),
        QStringLiteral("COM250=Pseudo-terminal (") + a.slavePath() + QLatin1Char(')'),
    }));
}

void tst_EnumDevices::brokenLinksAreNotListed()
{
    TTempConfigHome config;
    // The link itself is made, but its target does not exist in the fresh folder, as with an
    // adapter that has been pulled out.
    QVERIFY(config.linkPort(QStringLiteral("COM230"), config.path() + QStringLiteral("/unplugged")));
    const std::unique_ptr<QStringList> ports = EnumComPorts();
    // A list must come back even if it has no entries, so the filter below can use it.
    QVERIFY(ports);
    QVERIFY(ports->filter(QStringLiteral("COM230=")).isEmpty());
}

// Nodes without a link of their own still get a COM number from their name. The case of interest
// is a number already reserved by a link whose device is absent: the number is neither listed nor
// given to another node.
void tst_EnumDevices::nodesOfTheDeviceFolderAreListedUnderTheirNames()
{
    TTempConfigHome config;
    TDevRoot dev;
    TPtyPair usb0;
    TPtyPair usb1;
    TPtyPair acm;
    QVERIFY(usb0.isValid() && usb1.isValid() && acm.isValid());
    // Only this node gets an identity name; the other two are plugged without one.
    QVERIFY(dev.plug(QStringLiteral("ttyUSB0"), usb0.slavePath(), QStringLiteral("usb-A")));
    QVERIFY(dev.plug(QStringLiteral("ttyUSB1"), usb1.slavePath()));
    QVERIFY(dev.plug(QStringLiteral("ttyACM2"), acm.slavePath()));
    // COM33 belongs to an adapter that is away: ttyUSB0 takes a spare name.
    QVERIFY(config.linkPort(QStringLiteral("COM33"), dev.byId(QStringLiteral("usb-away"))));

    const std::unique_ptr<QStringList> ports = EnumComPorts();
    QVERIFY(ports);
    QVERIFY(ports->filter(QRegularExpression(QStringLiteral("^COM33="))).isEmpty());
    // Gives the line only if exactly one matches. A missing or doubled number gives an empty text,
    // and the comparison fails.
    const auto line = [&](int n) {
        const QStringList found = ports->filter(QRegularExpression(QStringLiteral("^COM%1=").arg(n)));
        return found.size() == 1 ? found.front() : QString();
    };
    // ttyUSB1 keeps 34, next to the reserved 33, so moving ttyUSB0 away does not shift its
    // neighbour.
    QCOMPARE(line(34), QStringLiteral("COM34=USB Serial Port (") + dev.node(QStringLiteral("ttyUSB1")) + QLatin1Char(')'));
    QCOMPARE(line(67), QStringLiteral("COM67=USB Serial Port (") + dev.node(QStringLiteral("ttyACM2")) + QLatin1Char(')'));
    QCOMPARE(line(177), QStringLiteral("COM177=USB Serial Port (") + dev.node(QStringLiteral("ttyUSB0")) + QLatin1Char(')'));

    const std::vector<TPresentPort> present = PresentComPorts();
    // Searched by number, since real ports may stand before it in the vector.
    const auto it = std::find_if(present.cbegin(), present.cend(), [](const TPresentPort &p) { return p.number == 177; });
    // Has to come before the iterator is used: QVERIFY leaves the test if nothing was found.
    QVERIFY(it != present.cend());
    QCOMPARE(it->node, dev.node(QStringLiteral("ttyUSB0")));
    // The product is that of the node behind the name, while the list line above describes the
    // same port as a USB serial port.
    QCOMPARE(it->product, QStringLiteral("Pseudo-terminal"));
}

// Each row gives a port and the item text expected for it. The text is built from up to three
// parts: the COM name, the node without its "/dev/" and the product.
void tst_EnumDevices::portItemTexts_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("node");      // empty: no port present
    QTest::addColumn<QString>("product");
    QTest::addColumn<bool>("pinned");
    QTest::addColumn<QString>("text");

    QTest::newRow("adapter") << 33 << QStringLiteral("/dev/ttyUSB0") << QStringLiteral("FT232R USB UART") << false
                             << QStringLiteral("COM33 \u2013 ttyUSB0, FT232R USB UART");
    // Being pinned does not show while the port is present; it matters only in the absent rows
    // below.
    QTest::newRow("pinned and present") << 5 << QStringLiteral("/dev/ttyACM0") << QStringLiteral("Arduino Uno")
                                        << true << QStringLiteral("COM5 \u2013 ttyACM0, Arduino Uno");
    // Without a product the comma goes too.
    QTest::newRow("no product") << 1 << QStringLiteral("/dev/ttyS0") << QString() << false
                                << QStringLiteral("COM1 \u2013 ttyS0");
    // Only the leading "/dev/" is dropped, so the subfolder stays: "/dev/pts/4" becomes "pts/4".
    QTest::newRow("pseudo-terminal") << 200 << QStringLiteral("/dev/pts/4") << QStringLiteral("Pseudo-terminal")
                                     << true << QStringLiteral("COM200 \u2013 pts/4, Pseudo-terminal");
    // A path that does not start with "/dev/" is shown in full.
    QTest::newRow("outside the device folder") << 201 << QStringLiteral("/tmp/x") << QString() << true
                                               << QStringLiteral("COM201 \u2013 /tmp/x");
    // An absent port is marked as not connected only if it is pinned; otherwise, as in the next
    // row, the bare name is left.
    QTest::newRow("pinned, absent") << 5 << QString() << QString() << true
                                    << QStringLiteral("COM5 \u2013 not connected");
    QTest::newRow("nothing") << 7 << QString() << QString() << false << QStringLiteral("COM7");
}

void tst_EnumDevices::portItemTexts()
{
    QFETCH(int, number);
    QFETCH(QString, node);
    QFETCH(QString, product);
    QFETCH(bool, pinned);
    QFETCH(QString, text);
    TPresentPort port;
    port.number = number;
    port.node = node;
    port.product = product;
    // The port is passed by pointer, and null stands for "not present"; the port object filled
    // above is then ignored.
    QCOMPARE(PortItemText(number, node.isEmpty() ? nullptr : &port, pinned), text);
}

void tst_EnumDevices::propertyConversion_data()
{
    // The registry type constants are cast to uint in the rows because a value must have exactly
    // the type of its column.
    QTest::addColumn<uint>("type");
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<bool>("busTypeGuid");
    QTest::addColumn<QString>("text");

    // 0x01 + 0x02 * 256 = 513. The length is given explicitly, because the literal contains zero
    // bytes that would otherwise end it.
    QTest::newRow("dword little-endian") << uint(REG_DWORD) << QByteArray("\x01\x02\x00\x00", 4) << false
                                         << QStringLiteral("513");
    QTest::newRow("dword is unsigned") << uint(REG_DWORD) << QByteArray("\xff\xff\xff\xff", 4) << false
                                       << QStringLiteral("4294967295");
    // The same number with its bytes in reverse order, so both types must give 513.
    QTest::newRow("dword big-endian") << uint(REG_DWORD_BIG_ENDIAN) << QByteArray("\x00\x00\x02\x01", 4)
                                      << false << QStringLiteral("513");
    // Two bytes do not make a number: the result is empty, not a value from the bytes at hand.
    QTest::newRow("dword too short") << uint(REG_DWORD) << QByteArray("\x01\x02", 2) << false << QString();
    // Two upper-case hex digits per byte, without separators.
    QTest::newRow("binary") << uint(REG_BINARY) << QByteArray("\x0a\xff", 2) << false << QStringLiteral("0AFF");
    // A zero byte ends a string but not binary data, so all three bytes appear.
    QTest::newRow("binary with zero") << uint(REG_BINARY) << QByteArray("\x00\x10\x00", 3) << false
                                      << QStringLiteral("001000");
    QTest::newRow("binary empty") << uint(REG_BINARY) << QByteArray() << false << QString();
    // {36FC9E60-C465-11CF-8056-444553540000}: the first three fields are
    // stored least significant byte first.
    const QByteArray guid("\x60\x9e\xfc\x36\x65\xc4\xcf\x11\x80\x56\x44\x45\x53\x54\x00\x00", 16);
    // The bytes 60 9E FC 36 read backwards give 36FC9E60, 65 C4 gives C465 and CF 11 gives 11CF;
    // the last eight bytes keep their order.
    QTest::newRow("bus type guid") << uint(REG_BINARY) << guid << true
                                   << QStringLiteral("{36FC9E60-C465-11CF-8056-444553540000}");
    // 17 bytes: the first 16 make the text.
    QTest::newRow("guid ignores extra bytes") << uint(REG_BINARY) << (guid + "\x99") << true
                                              << QStringLiteral("{36FC9E60-C465-11CF-8056-444553540000}");
    // One byte short of the 16 needed, so the result is empty and does not fall back to plain hex.
    QTest::newRow("guid too short") << uint(REG_BINARY) << guid.left(15) << true << QString();
    // 15 characters, the zero and 4 more bytes make 20; what follows the zero is dropped.
    QTest::newRow("string to first zero") << uint(REG_SZ) << QByteArray("FT232R USB UART\0junk", 20) << false
                                          << QStringLiteral("FT232R USB UART");
    // Data may lack the closing zero; the text then ends with the data.
    QTest::newRow("string without zero") << uint(REG_EXPAND_SZ) << QByteArray("Ports") << false
                                         << QStringLiteral("Ports");
    // The same stop at the first zero returns only the first of the strings.
    QTest::newRow("multi-string: first") << uint(REG_MULTI_SZ) << QByteArray("one\0two\0\0", 9) << false
                                         << QStringLiteral("one");
    QTest::newRow("empty string") << uint(REG_SZ) << QByteArray("\0", 1) << false << QString();
}

void tst_EnumDevices::propertyConversion()
{
    QFETCH(uint, type);
    QFETCH(QByteArray, data);
    QFETCH(bool, busTypeGuid);
    QFETCH(QString, text);
    // The flag is a separate argument because the type alone cannot tell a GUID from other binary
    // data: both arrive as REG_BINARY.
    QCOMPARE(GetDeviceRegistryProperty(type, data, busTypeGuid), text);
}

QTEST_GUILESS_MAIN(tst_EnumDevices)
#include "tst_enumdevices.moc"
