// The port list on Windows: ports that port drivers register in the serial
// device map (HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM) and that
// SetupAPI does not describe, as Wine's ports are. The test registers ports
// there as a driver would (which needs administrator rights; Wine has them).

#include "platform/TPortDirectory.h"
#include "platform/TPortWatch.h"
#include "serial/EnumDevices.h"

#include <QtTest>

#include <algorithm>

#include <windows.h>

namespace {

// Relative to HKEY_LOCAL_MACHINE. Windows builds the HARDWARE branch anew at each start and does
// not keep it on disk.
const wchar_t *const DeviceMap = L"HARDWARE\\DEVICEMAP\\SERIALCOMM";

// The pointer is into the string's own buffer and ends with it.
const wchar_t *wide(const QString &text)
{
    return reinterpret_cast<const wchar_t *>(text.utf16());
}

// The device is the value's name and the port name its data, so two devices can carry the same
// port name.
bool registerPort(const QString &device, const QString &name)
{
    // The size is in bytes and includes the terminating zero: "COM207" takes (6 + 1) * 2 = 14.
    return RegSetKeyValueW(HKEY_LOCAL_MACHINE, DeviceMap, wide(device), REG_SZ, wide(name),
                           DWORD((name.size() + 1) * sizeof(wchar_t)))
        == ERROR_SUCCESS;
}

void unregisterPort(const QString &device)
{
    RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, DeviceMap, wide(device));
}

// Gives the first match, or null when there is none. The pointer is into the caller's vector, so
// it is valid only as long as that vector is neither changed nor destroyed.
const TPresentPort *findPort(const std::vector<TPresentPort> &ports, int number)
{
    const auto it = std::find_if(ports.cbegin(), ports.cend(), [number](const TPresentPort &p) {
        return p.number == number;
    });
    return it == ports.cend() ? nullptr : &*it;
}

} // namespace

// The ports are registered once for the whole run, and the tests only read them. The machine's own
// ports may be listed too, so the tests look for a number or a line and never for a position or a
// total.
class tst_WinPorts : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void registeredPortsAreListedInOrder();
    void linesReadAsNameAndDescription();
    void namesThatAreNoComPortAreLeftOut();
    void comNamesResolveToTheDeviceNamespace_data();
    void comNamesResolveToTheDeviceNamespace();
    void pinningIsWindowsOwn();
    void absentPortIsNotReady();

private:
    // Devices registered by this run, which cleanupTestCase() takes out again.
    QStringList m_devices;
};

void tst_WinPorts::initTestCase()
{
    // Out of order on purpose, 212 before 207, so that a list in order has really been sorted.
    // LPT9 and COM300 are there to be left out.
    const QList<QPair<QString, QString>> ports = {
        {QStringLiteral("\\Device\\TestSerial12"), QStringLiteral("com212")},   // lower case, as some drivers write it
        {QStringLiteral("\\Device\\TestSerial7"), QStringLiteral("COM207")},
        {QStringLiteral("\\Device\\TestSerial7b"), QStringLiteral("COM207")},   // the same name twice
        {QStringLiteral("\\Device\\TestParallel"), QStringLiteral("LPT9")},
        {QStringLiteral("\\Device\\TestSerial300"), QStringLiteral("COM300")},
    };
    for (const auto &[device, name] : ports) {
        // A skip at this point skips the test functions of the whole class, since without the
        // ports they have nothing to look for.
        if (!registerPort(device, name))
            QSKIP("The serial device map cannot be written here (administrator rights needed)");
        // Noted only after the write succeeded, so that the clean-up removes nothing this run did
        // not add.
        m_devices << device;
    }
}

void tst_WinPorts::cleanupTestCase()
{
    for (const QString &device : std::as_const(m_devices))
        unregisterPort(device);
}

void tst_WinPorts::registeredPortsAreListedInOrder()
{
    const std::vector<TPresentPort> ports = PresentComPorts();
    // Compares numbers, not text: as text, COM10 would come before COM2.
    QVERIFY(std::is_sorted(ports.cbegin(), ports.cend(),
                           [](const TPresentPort &a, const TPresentPort &b) { return a.number < b.number; }));
    const TPresentPort *seven = findPort(ports, 207);
    QVERIFY(seven);
    QCOMPARE(seven->description, QStringLiteral("Serial Port (COM207)"));
    // Two devices claim COM207 and either may be the one kept, as the order in which the registry
    // lists values is not fixed. The count below checks that only one entry remains.
    QVERIFY(seven->node == QStringLiteral("\\Device\\TestSerial7")
            || seven->node == QStringLiteral("\\Device\\TestSerial7b"));
    QCOMPARE(std::count_if(ports.cbegin(), ports.cend(), [](const TPresentPort &p) { return p.number == 207; }), 1);
    const TPresentPort *twelve = findPort(ports, 212);
    QVERIFY(twelve);
    QCOMPARE(twelve->node, QStringLiteral("\\Device\\TestSerial12"));
    // The item text carries the device node after the dash, not the description. The name is in
    // capitals although it was registered as "com212".
    QCOMPARE(PortItemText(212, twelve, false), QStringLiteral("COM212 \u2013 \\Device\\TestSerial12"));
}

// Each line has the form name=description, with the name in capitals whatever the driver wrote.
void tst_WinPorts::linesReadAsNameAndDescription()
{
    const std::unique_ptr<QStringList> lines = EnumComPorts();
    QVERIFY(lines);
    QVERIFY(lines->contains(QStringLiteral("COM207=Serial Port (COM207)")));
    QVERIFY(lines->contains(QStringLiteral("COM212=Serial Port (COM212)")));
}

void tst_WinPorts::namesThatAreNoComPortAreLeftOut()
{
    const std::unique_ptr<QStringList> lines = EnumComPorts();
    QVERIFY(lines);
    for (const QString &line : *lines) {
        // Catches LPT9, and the check after it COM300, which has the right prefix but a number
        // above 255.
        QVERIFY2(line.startsWith(QLatin1String("COM")), qPrintable(line));
        QVERIFY2(!line.startsWith(QLatin1String("COM300=")), qPrintable(line));
    }
}

void tst_WinPorts::comNamesResolveToTheDeviceNamespace_data()
{
    // An empty node stands for a name that must be refused.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("node");
    QTest::newRow("COM1") << QStringLiteral("COM1") << QStringLiteral("\\\\.\\COM1");
    QTest::newRow("lower case") << QStringLiteral("com12") << QStringLiteral("\\\\.\\COM12");
    QTest::newRow("COM255") << QStringLiteral("COM255") << QStringLiteral("\\\\.\\COM255");
    // One past the highest number accepted, the 255 of the row above.
    QTest::newRow("COM256") << QStringLiteral("COM256") << QString();
    QTest::newRow("leading zero") << QStringLiteral("COM05") << QString();
    QTest::newRow("Com2") << QStringLiteral("Com2") << QStringLiteral("\\\\.\\COM2");
}

void tst_WinPorts::comNamesResolveToTheDeviceNamespace()
{
    QFETCH(QString, name);
    QFETCH(QString, node);
    // A refused name compares equal to QString(), since Qt treats null and empty strings as equal
    // here.
    QCOMPARE(TPortDirectory::devicePath(name), node);
    // The way back gives capitals: com12 becomes \\.\COM12 and then COM12.
    if (!node.isEmpty())
        QCOMPARE(TPortDirectory::comNameFor(node), name.toUpper());
}

// On Windows the directory holds no entries and finds no basis for a pin, and an attempt to pin
// must fail with a reason the caller can show.
void tst_WinPorts::pinningIsWindowsOwn()
{
    QVERIFY(TPortDirectory::entries().isEmpty());
    QCOMPARE(TPortDirectory::pinTarget(QStringLiteral("\\\\.\\COM3")).basis, TPortDirectory::PinTarget::Basis::None);
    QString why;
    QVERIFY(!TPortDirectory::pin(3, QStringLiteral("anything"), &why));
    QVERIFY(!why.isEmpty());
}

void tst_WinPorts::absentPortIsNotReady()
{
    // 254 is within the accepted range but not among the ports registered above, so it is absence
    // that makes it not ready. LPT1 fails as a name that is no COM port.
    QVERIFY(!TPortWatch::deviceReady(QStringLiteral("COM254")));
    QVERIFY(!TPortWatch::deviceReady(QStringLiteral("LPT1")));
}

QTEST_GUILESS_MAIN(tst_WinPorts)
#include "tst_win_ports.moc"
