/*
 * Checks three static functions of TDistForm that run without a port: the fixed request text, the
 * state names and the sorting of an answer. ClassifyDeviceAnswer takes an incoming state and the
 * raw answer, returns the resulting state and cuts the answer in place down to an excerpt. The
 * states are small integers that also select the names, so 4 to 7 in the rows mean unknown device,
 * HTTP device, found id and found device.
 */
#include "relay/TDistForm.h"

#include <QtTest>

// The identification probe and the sorting of a device's answer.
class tst_DeviceCheck : public QObject
{
    Q_OBJECT
private slots:
    void probeIsTheIdRequest();
    void stateTexts();
    void classification_data();
    void classification();
};

void tst_DeviceCheck::probeIsTheIdRequest()
{
    const QByteArray probe = TDistForm::ProbeText();
    // The six parts add up as 22 + 17 + 24 + 21 + 24 + 2; the last two bytes are the empty line
    // that ends the request head.
    QCOMPARE(probe.size(), 110);
    QCOMPARE(probe, QByteArrayLiteral("GET /id.txt HTTP/1.1\r\nHost: localhost\r\n"
                                      "Accept: text/html, */*\r\nUser-Agent: Mozilla\r\n"
                                      "Connection: keep-alive\r\n\r\n"));
}

void tst_DeviceCheck::stateTexts()
{
    // The position in the list is the state number. The last four texts carry their own line
    // break, the first four do not.
    const QList<QByteArray> expected = {
        "none", "progress...", "COM Error", "Time Out", "Unknown device\r\n",
        "HTTP device\r\n", "Found Id\r\n", "Found Device\r\n"};
    for (int state = 0; state < expected.size(); ++state)
        QCOMPARE(TDistForm::DeviceStateText(state), expected.at(state));
}

void tst_DeviceCheck::classification_data()
{
    QTest::addColumn<int>("stateIn");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("state");
    QTest::addColumn<QByteArray>("excerpt");

    // Ends after a header line, without the empty line; each row adds "\r\n" to close the head and
    // then the body, if any.
    const QByteArray ok = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n";
    QTest::newRow("found device: body only")
        << 4 << ok + "\r\nID=123" << 7 << QByteArray("ID=123");
    QTest::newRow("found id: ends with its empty line")
        << 4 << ok + "\r\n" << 6 << QByteArray();
    // With no empty line there is no place to cut, so the head stays in the excerpt.
    const QByteArray noEmptyLine = "HTTP/1.1 200 OK\r\nX: y\r\n";
    QTest::newRow("found id: no empty line keeps the whole answer")
        << 4 << noEmptyLine << 6 << noEmptyLine;
    // Only a 200 answer loses its head; here all 48 bytes remain.
    const QByteArray notFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nno!";
    QTest::newRow("404 with an empty line is an HTTP device")
        << 4 << notFound << 5 << notFound;
    QTest::newRow("lower-case http is unknown")
        << 4 << QByteArray("http/1.1 200 OK\r\n\r\nID=1") << 4
        << QByteArray("http/1.1 200 OK\r\n\r\nID=1");
    QTest::newRow("a byte before HTTP is unknown")
        << 4 << QByteArray("\nHTTP/1.1 200 OK\r\n\r\nID=1") << 4
        << QByteArray("\nHTTP/1.1 200 OK\r\n\r\nID=1");
    // "200 OK" is looked for in the whole answer, not just in the status line.
    QTest::newRow("200 OK in the body of a 500 still counts")
        << 4 << QByteArray("HTTP/1.1 500 Oops\r\n\r\n200 OK") << 7 << QByteArray("200 OK");
    QTest::newRow("the first empty line ends the head")
        << 4 << ok + "\r\nA\r\n\r\nB" << 7 << QByteArray("A\r\n\r\nB");
    QTest::newRow("body of 300 bytes is cut to 100")
        << 4 << ok + "\r\n" + QByteArray(300, 'x') << 7 << QByteArray(100, 'x');
    // Each NUL becomes the two characters "#0", so 100 bytes grow to 200 and are then cut to 100,
    // which leaves 50 pairs. The cut has to come after the replacement.
    QTest::newRow("100 NUL bytes show as 50 #0")
        << 4 << ok + "\r\n" + QByteArray(100, '\0') << 7 << QByteArray("#0").repeated(50);
    QTest::newRow("NUL bytes inside a short body")
        << 4 << ok + "\r\nA" + QByteArray(1, '\0') + "B" << 7 << QByteArray("A#0B");
    QTest::newRow("unknown answer of 150 bytes is cut")
        << 4 << QByteArray(150, 'z') << 4 << QByteArray(100, 'z');
    // States 2 and 3 come back as they went in.
    QTest::newRow("no answer: time out")
        << 3 << QByteArray() << 3 << QByteArray();
    QTest::newRow("write failure: COM error")
        << 2 << QByteArray() << 2 << QByteArray();
}

void tst_DeviceCheck::classification()
{
    QFETCH(int, stateIn);
    QFETCH(QByteArray, answer);
    QFETCH(int, state);
    QFETCH(QByteArray, excerpt);
    // A copy, because the call changes its argument in place.
    QByteArray text = answer;
    QCOMPARE(int(TDistForm::ClassifyDeviceAnswer(quint8(stateIn), text)), state);
    QCOMPARE(text, excerpt);
}

QTEST_GUILESS_MAIN(tst_DeviceCheck)
#include "tst_devicecheck.moc"
