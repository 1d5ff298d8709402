// The whole program against the simulated device reading and answering the
// way small devices of the field do: without chunked bodies, with CR LF as
// the only line end, finding the length only where it is spelled
// "Content-Length: ", answering twice, answering late without a length and
// with a pause inside. Whatever one client sends and however the device
// reads it, the next client gets its own answer and nothing of another's.
// Every case runs with fast answers off and on; the send delay is a minute,
// so the test ends answers itself where the line's silence would.

#include "TRelayBench.h"

#include "TDeviceSimulator.h"

#include <QSignalSpy>

class tst_PtyFieldDevices : public QObject
{
    Q_OBJECT
private slots:
    void nextClientGetsItsOwnAnswer_data();
    void nextClientGetsItsOwnAnswer();
    void lateAnswerWithAPauseReachesNoOne_data();
    void lateAnswerWithAPauseReachesNoOne();
};

namespace {

enum TDeviceKind { NoChunked = 1, CrLfOnly = 2, ExactNames = 4, Twice = 8 };

struct TFieldBench
{
    TDeviceSimulator sim;
    TTestRig rig;
    TIntake intake;
    quint16 port = 0;
    QList<QByteArray> heard;     // request targets, as the device read them
    QList<QByteArray> answers;   // what it answered, in order

    bool start(bool fast)
    {
        sim.setBaudRate(0);
        QObject::connect(&sim, &TDeviceSimulator::requestReceived, &sim,
                         [this](const QByteArray &, const QByteArray &target) { heard << target; });
        QObject::connect(&sim, &TDeviceSimulator::answerQueued, &sim,
                         [this](const QByteArray &answer, qint64) { answers << answer; });
        if (!sim.start())
            return false;
        port = rig.startRelayOnCom7(sim.slavePath(), TRelayBench::LongDelay, fast);
        DistForm->TimerCheck.stop();
        TCPForm->TimerRequest.stop();
        FrmMainRSServ->installEventFilter(&intake);
        return port != 0;
    }

    // True once the device has read `lineBytes` bytes in all, has written
    // at least `answerBytes`, and the relay has taken all it wrote.
    bool lineAt(qint64 lineBytes, qint64 answerBytes = 0)
    {
        return runUntil([&] {
            return sim.bytesReceived() >= lineBytes && sim.bytesWritten() >= answerBytes
                && intake.taken >= sim.bytesWritten();
        }, 5000) && sim.bytesReceived() == lineBytes;
    }

    // The line falls silent: the relay ends what it collected, then the
    // scheduler runs.
    static void silence()
    {
        if (DistForm->RelayState == 2)
            DistForm->TimerEndTimer();
        DistForm->TimerCheckTimer();
    }

    qint64 answered() const
    {
        qint64 n = 0;
        for (const QByteArray &a : answers)
            n += a.size();
        return n;
    }
};

// The client's request is complete in the gateway, waiting or taken by the
// relay.
bool requestIn()
{
    return QTest::qWaitFor([] {
        if (TCPForm->Clients.Count() != 1)
            return false;
        const TMySocket &record = *TCPForm->Clients.Item(0);
        return record.ReadySeq != 0 || DistForm->ActiveClient == record.Id;
    }, 5000);
}

bool closed(TTestClient &client)
{
    return QTest::qWaitFor([&] { return client.closed; }, 5000);
}

// Every X-Req-Id in what a client got names that client.
bool onlyOwn(const QByteArray &got, const QByteArray &id)
{
    const QByteArray tag = "X-Req-Id: ";
    for (qsizetype at = got.indexOf(tag); at >= 0; at = got.indexOf(tag, at + 1))
        if (got.mid(at + tag.size(), id.size() + 2) != id + "\r\n")
            return false;
    return true;
}

} // namespace

void tst_PtyFieldDevices::nextClientGetsItsOwnAnswer_data()
{
    QTest::addColumn<bool>("fast");
    QTest::addColumn<int>("device");         // TDeviceKind flags
    QTest::addColumn<QByteArray>("request"); // what client A sends
    QTest::addColumn<QByteArray>("line");    // what the device must read of it; empty: nothing
    QTest::addColumn<QByteArray>("aGets");   // A's answer begins so

    const QByteArray smuggler = "POST /echo HTTP/1.1\r\nHost: localhost\r\nX-Req-Id: A\r\n"
                                "Transfer-Encoding: chunked\r\n\r\n"
                                "1a\r\nGET /secret HTTP/1.1\r\n\r\n\r\n0\r\n\r\n";
    const QByteArray lfHead = "GET / HTTP/1.1\nHost: localhost\nX-Req-Id: A\n\n";
    const QByteArray lowerLength = "POST /echo HTTP/1.1\r\nHost: localhost\r\nX-Req-Id: A\r\n"
                                   "content-length:  5\r\n\r\nhello";
    const QByteArray listLength = "POST /echo HTTP/1.1\r\nHost: localhost\r\nX-Req-Id: A\r\n"
                                  "Content-Length: 5, 5\r\n\r\nhello";
    const QByteArray plain = getRequest("/", "A");
    for (bool fast : {false, true}) {
        const QString mode = fast ? QStringLiteral(", fast") : QStringLiteral(", plain");
        QTest::newRow(qPrintable(QStringLiteral("chunked body with a hidden request, no chunked support") + mode))
            << fast << int(NoChunked) << smuggler << QByteArray() << QByteArray("HTTP/1.1 411 ");
        QTest::newRow(qPrintable(QStringLiteral("bare LF head, CR LF only") + mode))
            << fast << int(CrLfOnly) << lfHead
            << QByteArray("GET / HTTP/1.1\r\nHost: localhost\r\nX-Req-Id: A\r\n\r\n") << QByteArray("HTTP/1.1 200 ");
        QTest::newRow(qPrintable(QStringLiteral("length in lower case, exact names") + mode))
            << fast << int(ExactNames) << lowerLength
            << QByteArray("POST /echo HTTP/1.1\r\nHost: localhost\r\nX-Req-Id: A\r\nContent-Length: 5\r\n\r\nhello")
            << QByteArray("HTTP/1.1 200 ");
        QTest::newRow(qPrintable(QStringLiteral("length list, exact names") + mode))
            << fast << int(ExactNames) << listLength << QByteArray() << QByteArray("HTTP/1.1 400 ");
        QTest::newRow(qPrintable(QStringLiteral("every answer twice") + mode))
            << fast << int(Twice) << plain << plain << QByteArray("HTTP/1.1 200 ");
        QTest::newRow(qPrintable(QStringLiteral("a small device of every kind at once") + mode))
            << fast << int(NoChunked | CrLfOnly | ExactNames | Twice) << lfHead
            << QByteArray("GET / HTTP/1.1\r\nHost: localhost\r\nX-Req-Id: A\r\n\r\n") << QByteArray("HTTP/1.1 200 ");
    }
}

void tst_PtyFieldDevices::nextClientGetsItsOwnAnswer()
{
    QFETCH(bool, fast);
    QFETCH(int, device);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, aGets);
    TFieldBench bench;
    bench.sim.setNoChunked(device & NoChunked);
    bench.sim.setCrLfOnly(device & CrLfOnly);
    bench.sim.setExactNames(device & ExactNames);
    bench.sim.setTwice(device & Twice);
    QVERIFY2(bench.start(fast), qPrintable(bench.sim.lastError()));

    TTestClient a;
    QVERIFY(a.connectTo(bench.port));
    a.send(request);
    if (line.isEmpty()) {
        QVERIFY(closed(a));
    } else {
        QVERIFY(bench.lineAt(line.size(), 1));
        TFieldBench::silence();
        QVERIFY(closed(a));
        QVERIFY(bench.lineAt(line.size()));
        TFieldBench::silence();
    }
    QVERIFY2(a.got.startsWith(aGets), a.got.left(40).constData());
    QVERIFY(onlyOwn(a.got, "A"));
    QCOMPARE(bench.sim.bytesReceived(), qint64(line.size()));
    QVERIFY(!bench.heard.contains("/secret"));

    // B comes next, on a line that must be in step again.
    TTestClient b;
    const QByteArray requestB = getRequest("/", "B");
    QVERIFY(b.connectTo(bench.port));
    b.send(requestB);
    QVERIFY(requestIn());
    DistForm->TimerCheckTimer();
    const qint64 answeredBefore = bench.answered();
    QVERIFY(bench.lineAt(line.size() + requestB.size(), answeredBefore + 1));
    TFieldBench::silence();
    QVERIFY(closed(b));
    QVERIFY2(b.got.startsWith("HTTP/1.1 200 "), b.got.left(40).constData());
    QVERIFY(b.got.contains("X-Req-Id: B\r\n"));
    QVERIFY(onlyOwn(b.got, "B"));
    QCOMPARE(bench.heard.size(), line.isEmpty() ? 1 : 2);   // one request each, nothing hidden
}

void tst_PtyFieldDevices::lateAnswerWithAPauseReachesNoOne_data()
{
    QTest::addColumn<bool>("fast");
    QTest::newRow("plain") << false;
    QTest::newRow("fast") << true;
}

void tst_PtyFieldDevices::lateAnswerWithAPauseReachesNoOne()
{
    // A device that answers after the 503 page, without a length, and
    // pauses in the middle of each answer for longer than the send delay.
    QFETCH(bool, fast);
    TFieldBench bench;
    bench.sim.setNoLength(true);
    bench.sim.setDelay(300);
    bench.sim.setGap(400);
    QVERIFY2(bench.start(fast), qPrintable(bench.sim.lastError()));

    TTestClient a;
    const QByteArray requestA = getRequest("/", "A");
    QVERIFY(a.connectTo(bench.port));
    a.send(requestA);
    QVERIFY(bench.lineAt(requestA.size()));
    for (int tick = 0; tick < 3; ++tick)
        DistForm->TimerEndTimer();
    QVERIFY(closed(a));
    QCOMPARE(a.got, TDistForm::NotRespondingPage());

    TTestClient b;
    const QByteArray requestB = getRequest("/", "B");
    QVERIFY(b.connectTo(bench.port));
    b.send(requestB);
    QVERIFY(requestIn());

    // The first half of A's late answer, then its pause.
    QVERIFY(QTest::qWaitFor([&] { return bench.answers.size() == 1; }, 5000));
    const QByteArray answerA = bench.answers.at(0);
    QVERIFY(bench.lineAt(requestA.size(), answerA.size() / 2));
    TFieldBench::silence();                             // B's request goes out now
    QVERIFY(bench.lineAt(requestA.size() + requestB.size()));

    // After the pause: the rest of A's answer, then the first half of B's.
    QVERIFY(QTest::qWaitFor([&] { return bench.answers.size() == 2; }, 5000));
    const QByteArray answerB = bench.answers.at(1);
    QVERIFY(bench.lineAt(requestA.size() + requestB.size(), answerA.size() + answerB.size() / 2));
    TFieldBench::silence();
    QVERIFY(closed(b));
    QCOMPARE(b.got, TDistForm::NotRespondingPage());

    // The rest of B's answer is dropped; C, next, gets all of its own.
    QVERIFY(bench.lineAt(requestA.size() + requestB.size(), answerA.size() + answerB.size()));
    TFieldBench::silence();
    TTestClient c;
    const QByteArray requestC = getRequest("/", "C");
    QVERIFY(c.connectTo(bench.port));
    c.send(requestC);
    QVERIFY(requestIn());
    TFieldBench::silence();
    const qint64 lineC = requestA.size() + requestB.size() + requestC.size();
    QVERIFY(bench.lineAt(lineC));
    QVERIFY(QTest::qWaitFor([&] { return bench.answers.size() == 3; }, 5000));
    QVERIFY(bench.lineAt(lineC, answerA.size() + answerB.size() + bench.answers.at(2).size()));
    TFieldBench::silence();
    QVERIFY(closed(c));
    QCOMPARE(c.got, bench.answers.at(2));
    QVERIFY(c.got.contains("X-Req-Id: C\r\n"));
}

QTEST_MAIN(tst_PtyFieldDevices)
#include "tst_pty_fielddevices.moc"
