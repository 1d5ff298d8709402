// The queue between the serial receive handler and the relay.

#include "serial/TsvProt.h"

#include <QtTest>

class tst_Protocol : public QObject
{
    Q_OBJECT
private slots:
    void emptyQueueDeliversEmpty();
    void chunksComeOutInOrderAndEmptyOnesAreDropped();
    void zeroBytesSurvive();
    void encodeLeavesTextUnchanged_data();
    void encodeLeavesTextUnchanged();
};

void tst_Protocol::emptyQueueDeliversEmpty()
{
    // The buffer starts filled to show that an empty queue clears it instead of leaving old bytes
    // for the caller.
    TsvProt prot;
    QByteArray out("left over");
    prot.GetData(out);
    QVERIFY(out.isEmpty());
}

void tst_Protocol::chunksComeOutInOrderAndEmptyOnesAreDropped()
{
    TsvProt prot;
    QVERIFY(prot.AddData("A"));
    QVERIFY(prot.AddData(QByteArray()));   // announced like any other chunk
    QVERIFY(prot.AddData("B"));
    QVERIFY(prot.AddData("A"));            // duplicates stay separate
    QVERIFY(prot.AddData(QByteArray()));

    QByteArray out;
    prot.GetData(out);
    QCOMPARE(out, QByteArray("A"));
    prot.GetData(out);
    QCOMPARE(out, QByteArray("B"));       // never merged with its neighbours
    prot.GetData(out);
    QCOMPARE(out, QByteArray("A"));
    // Five chunks went in and three reads took A, B and A, passing over the empty one before B.
    // The last empty chunk is still queued, so a queue that is not empty does not promise data.
    QCOMPARE(prot.Queue.size(), size_t(1));
    prot.GetData(out);
    QVERIFY(out.isEmpty());
    QVERIFY(prot.Queue.empty());           // the trailing empty entry is gone too
}

void tst_Protocol::zeroBytesSurvive()
{
    TsvProt prot;
    // The length is given because the constructor would otherwise stop at the first zero byte and
    // make an empty chunk.
    const QByteArray chunk("\0a\0\0b\0", 6);
    QVERIFY(prot.AddData(chunk));
    QByteArray out;
    prot.GetData(out);
    QCOMPARE(out.size(), 6);
    QCOMPARE(out, chunk);
}

void tst_Protocol::encodeLeavesTextUnchanged_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("request") << QByteArray("GET /id.txt HTTP/1.1\r\nHost: localhost\r\n\r\n");
    // 0xff and 0x80 are not valid UTF-8 here, so a detour through decoded text would change them.
    QTest::newRow("binary") << QByteArray("\0\xff\x80\r\n", 5);
}

void tst_Protocol::encodeLeavesTextUnchanged()
{
    QFETCH(QByteArray, text);
    TsvProt prot;
    QCOMPARE(prot.Encode(text), text);
    // Encode hands its result straight back; nothing is queued for GetData.
    QVERIFY(prot.Queue.empty());
}

QTEST_GUILESS_MAIN(tst_Protocol)
#include "tst_protocol.moc"
