/*
 * Pins down the exact bytes of TDistForm's two error pages and the results of two small functions
 * that turn a request size or a send delay into a time limit. The functions are called on the
 * class itself, so no form, port or socket is made. Pages are compared whole against one shared
 * head, and the table rows sit on the edges where a limit changes.
 */
#include "relay/TDistForm.h"

#include <QtTest>

// The relay's fixed texts and limits, byte for byte.
class tst_Relay : public QObject
{
    Q_OBJECT
private slots:
    void notRespondingPageIsExact();
    // QtTest runs the slot with the _data suffix first and then its namesake once per row, so the
    // two names must change together.
    void notAvailablePageNamesThePort_data();
    void notAvailablePageNamesThePort();
    void waitLimitDependsOnRequestSize_data();
    void waitLimitDependsOnRequestSize();
    void answerSilenceIsAlwaysPositive_data();
    void answerSilenceIsAlwaysPositive();
};

namespace {
const QByteArray Head = QByteArrayLiteral(
    "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\n"
    "Content-Type: text/html; charset=windows-1251\r\nCache-Control: no-cache\r\n\r\n");
}

void tst_Relay::notRespondingPageIsExact()
{
    // 127 bytes of head and 80 of body make the 207.
    const QByteArray page = TDistForm::NotRespondingPage();
    QCOMPARE(page.size(), 207);
    QCOMPARE(page, Head + QByteArrayLiteral(
        "<html><body><b>Error!</b><p><b>Device is not responding.</b></p></body></html>\r\n"));
    // With no length in the head, the closing of the connection tells the client where the body
    // ends.
    QVERIFY(!page.contains("Content-Length"));
}

void tst_Relay::notAvailablePageNamesThePort_data()
{
    QTest::addColumn<QString>("port");
    QTest::addColumn<int>("size");
    // The ~ gives way to the name: 201 - 1 + 4 = 204 bytes.
    QTest::newRow("COM3") << QStringLiteral("COM3") << 201 - 1 + 4;
    QTest::newRow("COM255") << QStringLiteral("COM255") << 201 - 1 + 6;
    QTest::newRow("empty name") << QString() << 200;
    // A name that itself holds "~" is put in once; only the page's own
    // first "~" is replaced.
    QTest::newRow("name with tilde") << QStringLiteral("a~b") << 203;
}

void tst_Relay::notAvailablePageNamesThePort()
{
    QFETCH(QString, port);
    QFETCH(int, size);
    const QByteArray raw = TDistForm::NotAvailablePage();
    QCOMPARE(raw.size(), 201);
    QCOMPARE(raw.count('~'), 1);
    QCOMPARE(raw, Head + QByteArrayLiteral(
        "<html><body><b>Error!</b><p><b>~ is not available.</b></p></body></html>\r\n"));

    const QByteArray page = TDistForm::NotAvailablePageFor(port);
    QCOMPARE(page.size(), size);
    QCOMPARE(page, Head + QByteArrayLiteral("<html><body><b>Error!</b><p><b>") + port.toUtf8()
                       + QByteArrayLiteral(" is not available.</b></p></body></html>\r\n"));
}

void tst_Relay::waitLimitDependsOnRequestSize_data()
{
    QTest::addColumn<int>("requestSize");
    QTest::addColumn<int>("ticks");
    QTest::newRow("0") << 0 << 3;
    QTest::newRow("small") << 110 << 3;
    // The limit steps up at exactly 5000; 4999 still gets 3 ticks.
    QTest::newRow("4999") << 4999 << 3;
    QTest::newRow("5000") << 5000 << 60;
    QTest::newRow("large") << 1000000 << 60;
}

void tst_Relay::waitLimitDependsOnRequestSize()
{
    QFETCH(int, requestSize);
    QFETCH(int, ticks);
    QCOMPARE(TDistForm::RequestWaitLimit(requestSize), ticks);
}

void tst_Relay::answerSilenceIsAlwaysPositive_data()
{
    QTest::addColumn<int>("sendDelay");
    QTest::addColumn<int>("silence");
    QTest::newRow("default") << 100 << 100;
    QTest::newRow("one") << 1 << 1;
    // A delay of 0 or less is raised to 1; larger ones come back unchanged.
    QTest::newRow("zero") << 0 << 1;
    QTest::newRow("negative") << -5 << 1;
    QTest::newRow("largest stored") << 65535 << 65535;
}

void tst_Relay::answerSilenceIsAlwaysPositive()
{
    QFETCH(int, sendDelay);
    QFETCH(int, silence);
    QCOMPARE(TDistForm::AnswerSilence(sendDelay), silence);
}

QTEST_GUILESS_MAIN(tst_Relay)
#include "tst_relay.moc"
