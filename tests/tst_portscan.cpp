/*
 * Checks the order that TDistForm::OrderPortLines gives to lines of the form NAME=text. Each row
 * supplies an enumerated list, a current port and a saved flag; order() sorts a copy, compares the
 * names before the equals sign, then the full last line. Saved and listed, the current port leads;
 * lines containing USB come next and the rest follow, each group in its enumerated order. An
 * unlisted current port gets a line of its own at the end.
 */
#include "relay/TDistForm.h"

#include <QtTest>

// The order in which the port scan probes the ports.
namespace {
// Empty parts are kept, so a doubled space in a row would add an empty name and fail the
// comparison.
QStringList names(const char *spaced)
{
    return QString::fromLatin1(spaced).split(QLatin1Char(' '));
}
} // namespace

class tst_PortScan : public QObject
{
    Q_OBJECT
private slots:
    void order_data();
    void order();
};

void tst_PortScan::order_data()
{
    QTest::addColumn<QStringList>("enumerated");
    QTest::addColumn<QString>("current");
    QTest::addColumn<bool>("saved");
    QTest::addColumn<QStringList>("order");
    QTest::addColumn<QString>("lastLine");

    const QStringList four = {
        QStringLiteral("COM1=Communications Port (COM1)"),
        QStringLiteral("COM3=USB Serial Port (COM3)"),
        QStringLiteral("COM4=Modem line (COM4)"),
        QStringLiteral("COM5=Silicon bridge usb uart (COM5)")};

    // COM3 has USB in capitals and COM5 in small letters; both move ahead of COM1, so the match
    // must ignore letter case.
    QTest::newRow("saved: current first, then USB, then the rest")
        << four << QStringLiteral("COM4") << true
        << names("COM4 COM3 COM5 COM1") << four.at(0);
    QTest::newRow("not saved: USB first, current among the rest")
        << four << QStringLiteral("COM4") << false
        << names("COM3 COM5 COM1 COM4") << four.at(2);
    // Saved makes no difference here: COM7 still goes last, behind the lines without USB.
    QTest::newRow("unlisted current port appended, saved")
        << four << QStringLiteral("COM7") << true
        << names("COM3 COM5 COM1 COM4 COM7")
        << QStringLiteral("COM7=User settings (COM7)");
    QTest::newRow("unlisted current port appended, not saved")
        << four << QStringLiteral("COM7") << false
        << names("COM3 COM5 COM1 COM4 COM7")
        << QStringLiteral("COM7=User settings (COM7)");
    QTest::newRow("one line naming the current port, no line added")
        << QStringList{QStringLiteral("COM2=")} << QStringLiteral("COM2") << false
        << names("COM2") << QStringLiteral("COM2=");
    QTest::newRow("nothing enumerated: only the current port")
        << QStringList{} << QStringLiteral("COM9") << true
        << names("COM9") << QStringLiteral("COM9=User settings (COM9)");
    // The name comparison is exact: "Com2" (the name before any open) is not
    // the listed COM2, so it is added.
    QTest::newRow("current name compared case-sensitively")
        << QStringList{QStringLiteral("COM2=x")} << QStringLiteral("Com2") << true
        << names("COM2 Com2") << QStringLiteral("Com2=User settings (Com2)");
    QTest::newRow("usb in the name part counts")
        << QStringList{QStringLiteral("COM1=a"), QStringLiteral("COMUSB=b")}
        << QStringLiteral("COM1") << false
        << names("COMUSB COM1") << QStringLiteral("COM1=a");
    // If a shared beginning were enough, COM1 could pass for COM12 and stay in front.
    QTest::newRow("a name that only starts like the current one is not it")
        << QStringList{QStringLiteral("COM1=a"), QStringLiteral("COM12=b")}
        << QStringLiteral("COM12") << true
        << names("COM12 COM1") << QStringLiteral("COM1=a");
}

void tst_PortScan::order()
{
    QFETCH(QStringList, enumerated);
    QFETCH(QString, current);
    QFETCH(bool, saved);
    QFETCH(QStringList, order);
    QFETCH(QString, lastLine);

    // The sort works in place; the untouched original is needed for the check at the end.
    QStringList list = enumerated;
    TDistForm::OrderPortLines(list, current, saved);
    QStringList got;
    for (const QString &line : std::as_const(list))
        got << line.section(QLatin1Char('='), 0, 0);
    QCOMPARE(got, order);
    // Every row expects at least one name, so an empty list has already failed above and last()
    // has a line to return.
    QCOMPARE(list.last(), lastLine);
    // Lines are moved, never changed.
    for (const QString &line : std::as_const(enumerated))
        QVERIFY(list.contains(line));
}

QTEST_GUILESS_MAIN(tst_PortScan)
#include "tst_portscan.moc"
