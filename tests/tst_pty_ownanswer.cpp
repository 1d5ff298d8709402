#include "TRelayBench.h"

#include "platform/TTickCount.h"

#include <sys/socket.h>

// Every client gets only bytes that answer its own request, or a generated
// page, whatever the client sends and whenever the device answers: late
// answers, unfinished and trickling requests, pipelined requests, refused
// bytes. The whole program runs against a device on a pseudo-terminal; the
// send delay is a minute, so the test drives TimerEndTimer and
// TimerCheckTimer itself and every case runs with fast answers off and on.
class tst_PtyOwnAnswer : public QObject
{
    Q_OBJECT
private slots:
    void lateAnswerReachesNobody_data();
    void lateAnswerReachesNobody();
    void restOfAnAnswerAfterTheSilenceReachesNobody_data();
    void restOfAnAnswerAfterTheSilenceReachesNobody();
    void lateProbeAnswerReachesNobody();
    void lateAnswerWithoutLengthAndAPauseReachesNobody_data();
    void lateAnswerWithoutLengthAndAPauseReachesNobody();
    void unfinishedRequestHoldsNothing_data();
    void unfinishedRequestHoldsNothing();
    void pipelinedRequestsGoOneAtATime_data();
    void pipelinedRequestsGoOneAtATime();
    void tricklingClientHoldsNothing_data();
    void tricklingClientHoldsNothing();
    void clientsAreServedInTheOrderTheirRequestsCompleted();
    void validRequestsReachTheDeviceByteForByte_data();
    void validRequestsReachTheDeviceByteForByte();
    void refusedRequestsGetAGeneratedPage_data();
    void refusedRequestsGetAGeneratedPage();
    void requestsThatDoNotArriveInTimeGetTheTimeoutPage();
    void expectContinueGetsAnInterimAnswer();
    void bodyTimeStartsWithTheInterimAnswer();
    void completeUploadThatWaitsForTheLineIsNotTimedOut();
    void requestStartedOnTheLineIsWrittenWhole_data();
    void requestStartedOnTheLineIsWrittenWhole();
    void halfClosedClientGetsItsAnswer_data();
    void halfClosedClientGetsItsAnswer();
    void tricklingBodyIsCut_data();
    void tricklingBodyIsCut();
    void tricklingUploadInAFileHoldsNothing_data();
    void tricklingUploadInAFileHoldsNothing();
};

namespace {

struct TBench : TRelayBench
{
    // Plays the device's answer to the request the relay wrote last and lets
    // it end: by its framing with fast answers, else by the silence.
    bool answer(const QByteArray &bytes)
    {
        if (!play(bytes))
            return false;
        if (!fast)
            DistForm->TimerEndTimer();
        return true;
    }

    bool waitForRequests(int n)
    {
        return QTest::qWaitFor([&] { return device.requests.size() >= n; }, 5000)
            && device.requests.size() == n;
    }

    // Connects a client and sends its request while the line is busy; true
    // once the request waits, complete, in the gateway.
    bool queue(TTestClient &client, const QByteArray &request)
    {
        if (!client.connectTo(port))
            return false;
        const int waiting = waitingClients();
        client.send(request);
        return QTest::qWaitFor([&] { return waitingClients() == waiting + 1; }, 5000);
    }

    static int waitingClients()
    {
        int n = 0;
        for (int i = 0; i < TCPForm->Clients.Count(); ++i)
            n += TCPForm->Clients.Item(i)->ReadySeq != 0 ? 1 : 0;
        return n;
    }

    // Ticks of TimerEnd as the 1000 ms timer would give them.
    static void ticks(int n)
    {
        for (int i = 0; i < n; ++i)
            DistForm->TimerEndTimer();
    }
};

QByteArray answerFor(const QByteArray &id)
{
    const QByteArray body = "answer for " + id;
    return "HTTP/1.1 200 OK\r\nX-Req-Id: " + id + "\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

bool closedWith(TTestClient &client, const QByteArray &expected)
{
    return QTest::qWaitFor([&] { return client.closed; }, 5000) && client.got == expected;
}

void addFastColumn()
{
    QTest::addColumn<bool>("fast");
}

// One row with fast answers off, one with them on.
void plainAndFastRows()
{
    addFastColumn();
    QTest::newRow("plain") << false;
    QTest::newRow("fast") << true;
}

} // namespace

void tst_PtyOwnAnswer::lateAnswerReachesNobody_data()
{
    addFastColumn();
    // How the device answers the request whose client got the 503 page.
    QTest::addColumn<QByteArray>("late");
    const QByteArray framed = answerFor("A");
    const QByteArray unframed = "HTTP/1.1 200 OK\r\nX-Req-Id: A\r\n\r\nanswer for A, no length";
    for (bool fast : {false, true}) {
        const char *mode = fast ? "fast" : "plain";
        QTest::newRow(qPrintable(QStringLiteral("framed, %1").arg(QLatin1String(mode)))) << fast << framed;
        QTest::newRow(qPrintable(QStringLiteral("unframed, %1").arg(QLatin1String(mode)))) << fast << unframed;
        QTest::newRow(qPrintable(QStringLiteral("never, %1").arg(QLatin1String(mode)))) << fast << QByteArray();
    }
}

void tst_PtyOwnAnswer::lateAnswerReachesNobody()
{
    QFETCH(bool, fast);
    QFETCH(QByteArray, late);
    TBench bench;
    QVERIFY(bench.start(fast));

    TTestClient a;
    QVERIFY(bench.ask(a, getRequest("/a", "A")));
    TBench::ticks(3);
    QVERIFY(closedWith(a, TDistForm::NotRespondingPage()));

    // B's request is complete and waits; while A's answer is owed it does
    // not go out, whatever the scheduler does.
    TTestClient b;
    QVERIFY(bench.queue(b, getRequest("/b", "B")));
    DistForm->TimerCheckTimer();
    QCOMPARE(TBench::waitingClients(), 1);

    if (late.isEmpty()) {
        TBench::ticks(4);
        DistForm->TimerCheckTimer();
        QCOMPARE(TBench::waitingClients(), 1);       // still owed
        TBench::ticks(1);                            // five silent ticks: the debt expires
    } else {
        QVERIFY(bench.play(late));
        const bool framedEnd = late.contains("Content-Length");
        if (!(fast && framedEnd))
            DistForm->TimerEndTimer();               // the silence ends it
    }
    DistForm->TimerCheckTimer();
    QVERIFY(bench.waitForRequests(2));
    QVERIFY(bench.device.requests.at(1).contains("X-Req-Id: B"));
    QVERIFY(bench.answer(answerFor("B")));
    QVERIFY(closedWith(b, answerFor("B")));
    QCOMPARE(a.got, TDistForm::NotRespondingPage());
    QCOMPARE(bench.logged(QStringLiteral("late answer")), late.isEmpty() ? 0 : 1);
}

void tst_PtyOwnAnswer::restOfAnAnswerAfterTheSilenceReachesNobody_data()
{
    plainAndFastRows();
}

void tst_PtyOwnAnswer::restOfAnAnswerAfterTheSilenceReachesNobody()
{
    // The device pauses longer than the send delay in the middle of an
    // answer whose length it announced. With the silence rule the first
    // part is the client's answer, and the rest, when it comes, is no one's;
    // where answers end by their framing the pause does not end it, and the
    // client gets it whole. Either way the waiting client gets its own.
    QFETCH(bool, fast);
    TBench bench;
    QVERIFY(bench.start(fast));
    TTestClient a;
    QVERIFY(bench.ask(a, getRequest("/a", "A")));
    const QByteArray whole = answerFor("A");
    const QByteArray first = whole.left(whole.size() - 4);
    QVERIFY(bench.play(first));
    DistForm->TimerEndTimer();                       // the silence
    if (!fast)
        QVERIFY(closedWith(a, first));

    TTestClient b;
    QVERIFY(bench.queue(b, getRequest("/b", "B")));
    DistForm->TimerCheckTimer();
    QCOMPARE(TBench::waitingClients(), 1);       // the rest is awaited
    DistForm->TimerEndTimer();                       // a second of it
    QCOMPARE(TBench::waitingClients(), 1);
    QVERIFY(bench.play(whole.right(4)));
    if (fast)
        QVERIFY(closedWith(a, whole));
    else
        DistForm->TimerEndTimer();
    DistForm->TimerCheckTimer();
    QVERIFY(bench.waitForRequests(2));
    QVERIFY(bench.answer(answerFor("B")));
    QVERIFY(closedWith(b, answerFor("B")));
}

void tst_PtyOwnAnswer::lateProbeAnswerReachesNobody()
{
    // The device check's probe times out; its answer comes later, while a
    // client waits: the client gets its own answer, not the probe's.
    TBench bench;
    QVERIFY(bench.start(false));
    DistForm->StartDeviceCheck(false);
    QVERIFY(bench.waitForRequests(1));
    TBench::ticks(3);
    QCOMPARE(DistForm->DeviceState, quint8(3));
    TTestClient b;
    QVERIFY(bench.queue(b, getRequest("/b", "B")));
    DistForm->TimerCheckTimer();
    QCOMPARE(TBench::waitingClients(), 1);
    QVERIFY(bench.play("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nID=LATE"));
    DistForm->TimerEndTimer();
    DistForm->TimerCheckTimer();
    QVERIFY(bench.waitForRequests(2));
    QVERIFY(bench.answer(answerFor("B")));
    QVERIFY(closedWith(b, answerFor("B")));
}

void tst_PtyOwnAnswer::lateAnswerWithoutLengthAndAPauseReachesNobody_data()
{
    plainAndFastRows();
}

void tst_PtyOwnAnswer::lateAnswerWithoutLengthAndAPauseReachesNobody()
{
    // A's answer comes after its 503 page, without a length, and pauses
    // longer than the send delay: its first part is dropped at the silence,
    // its second part arrives when B's request is out. B must not get it.
    QFETCH(bool, fast);
    TBench bench;
    QVERIFY(bench.start(fast));
    TTestClient a;
    QVERIFY(bench.ask(a, getRequest("/a", "A")));
    TBench::ticks(3);
    QVERIFY(closedWith(a, TDistForm::NotRespondingPage()));
    TTestClient b;
    QVERIFY(bench.queue(b, getRequest("/b", "B")));

    QVERIFY(bench.play("HTTP/1.1 200 OK\r\nX-Req-Id: A\r\n\r\nfirst part of A, "));
    DistForm->TimerEndTimer();                       // the pause: A's debt is settled
    DistForm->TimerCheckTimer();
    QVERIFY(bench.waitForRequests(2));
    QVERIFY(bench.device.requests.at(1).contains("X-Req-Id: B"));
    QVERIFY(bench.play("second part of A"));
    // Not the start of an answer: B gets the not-responding page at once.
    QVERIFY(closedWith(b, TDistForm::NotRespondingPage()));
    QVERIFY(bench.play(answerFor("B")));             // B's own answer behind it
    DistForm->TimerEndTimer();

    // B's answer did not begin a line of its own among those bytes: for all
    // the relay knows it is still coming. It is owed, as long as an answer
    // to a request given up is awaited, and C waits for it.
    TTestClient c;
    QVERIFY(bench.queue(c, getRequest("/c", "C")));
    DistForm->TimerCheckTimer();
    QCOMPARE(TBench::waitingClients(), 1);
    TBench::ticks(TDistForm::RequestWaitLimit(0) + TLineLedger::OwedAnswerTicks - 1);
    DistForm->TimerCheckTimer();
    QCOMPARE(TBench::waitingClients(), 1);
    TBench::ticks(1);
    QCOMPARE(bench.logged(QStringLiteral("dropped that did not begin an answer")), 1);
    DistForm->TimerCheckTimer();
    QVERIFY(bench.waitForRequests(3));
    QVERIFY(bench.answer(answerFor("C")));
    QVERIFY(closedWith(c, answerFor("C")));
}

void tst_PtyOwnAnswer::unfinishedRequestHoldsNothing_data()
{
    plainAndFastRows();
}

void tst_PtyOwnAnswer::unfinishedRequestHoldsNothing()
{
    QFETCH(bool, fast);
    TBench bench;
    QVERIFY(bench.start(fast));

    // A's body is shorter than its length says, and A waits.
    TTestClient a;
    QVERIFY(a.connectTo(bench.port));
    const QByteArray unfinished = "POST /echo HTTP/1.1\r\nHost: localhost\r\nX-Req-Id: A\r\n"
                                  "Content-Length: 100\r\n\r\n0123456789";
    a.send(unfinished);
    QVERIFY(QTest::qWaitFor([&] { return TCPForm->Clients.Count() == 1
                                         && TCPForm->Clients.Item(0)->Received == unfinished.size(); }, 5000));

    // B is served at once, as if A were not there.
    TTestClient b;
    QVERIFY(bench.ask(b, getRequest("/b", "B")));
    QVERIFY(bench.answer(answerFor("B")));
    QVERIFY(closedWith(b, answerFor("B")));

    // A runs out of time: it gets the 408 page, and the line never saw it.
    TCPForm->ExpireRequests(GetTickCount() + TTCPForm::RequestTimeoutMs);
    QVERIFY(closedWith(a, TTCPForm::RequestTimeoutPage()));
    QVERIFY(!bench.device.received.contains("X-Req-Id: A"));
    QCOMPARE(bench.device.requests.size(), 1);
}

void tst_PtyOwnAnswer::pipelinedRequestsGoOneAtATime_data()
{
    plainAndFastRows();
}

void tst_PtyOwnAnswer::pipelinedRequestsGoOneAtATime()
{
    QFETCH(bool, fast);
    TBench bench;
    QVERIFY(bench.start(fast));

    // Two requests in one write, and a third that follows later.
    TTestClient a;
    QVERIFY(bench.ask(a, getRequest("/1", "A1") + getRequest("/2", "A2")));
    a.send(getRequest("/3", "A3"));
    TTestClient b;
    QVERIFY(bench.queue(b, getRequest("/b", "B")));

    QVERIFY(bench.answer(answerFor("A1")));
    QVERIFY(closedWith(a, answerFor("A1")));
    DistForm->TimerCheckTimer();
    QVERIFY(bench.waitForRequests(2));
    QVERIFY(bench.device.requests.at(1).contains("X-Req-Id: B"));
    // The device answers late, after a pause: still B's own.
    QVERIFY(bench.answer(answerFor("B")));
    QVERIFY(closedWith(b, answerFor("B")));

    QVERIFY(!bench.device.received.contains("A2"));
    QVERIFY(!bench.device.received.contains("A3"));
    QCOMPARE(bench.logged(QStringLiteral("More than one request on a connection")), 1);
}

void tst_PtyOwnAnswer::tricklingClientHoldsNothing_data()
{
    plainAndFastRows();
}

void tst_PtyOwnAnswer::tricklingClientHoldsNothing()
{
    QFETCH(bool, fast);
    TBench bench;
    QVERIFY(bench.start(fast));
    const QByteArray slow = getRequest("/slow", "A");

    // A sends its request a byte at a time; B, coming later, is served
    // between A's bytes, and the device check runs when the relay is idle.
    TTestClient a;
    QVERIFY(a.connectTo(bench.port));
    qsizetype sent = 0;
    const auto trickle = [&](qsizetype n) {
        for (qsizetype end = qMin(sent + n, slow.size() - 1); sent < end; ++sent) {
            a.send(slow.mid(sent, 1));
            QTest::qWait(1);
        }
    };
    trickle(10);
    TTestClient b;
    QVERIFY(bench.ask(b, getRequest("/b", "B")));
    trickle(10);
    QVERIFY(bench.answer(answerFor("B")));
    QVERIFY(closedWith(b, answerFor("B")));

    DistForm->StartDeviceCheck(false);
    QVERIFY(bench.waitForRequests(2));
    QVERIFY(bench.device.requests.at(1).startsWith("GET /id.txt "));
    trickle(10);
    QVERIFY(bench.play("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nID=DEV"));
    DistForm->TimerEndTimer();
    QCOMPARE(DistForm->DeviceState, quint8(7));

    // The last byte completes A's request: now it goes out, whole.
    trickle(slow.size());
    a.send(slow.right(1));
    QVERIFY(bench.waitForRequests(3));
    QCOMPARE(bench.device.requests.at(2), slow);
    QVERIFY(bench.answer(answerFor("A")));
    QVERIFY(closedWith(a, answerFor("A")));
}

void tst_PtyOwnAnswer::clientsAreServedInTheOrderTheirRequestsCompleted()
{
    TBench bench;
    QVERIFY(bench.start(false));
    TTestClient busy;
    QVERIFY(bench.ask(busy, getRequest("/busy", "0")));

    // First connects first but completes its request last.
    TTestClient first;
    QVERIFY(first.connectTo(bench.port));
    const QByteArray firstRequest = getRequest("/first", "1");
    first.send(firstRequest.left(10));
    TTestClient second;
    QVERIFY(bench.queue(second, getRequest("/second", "2")));
    first.send(firstRequest.mid(10));
    QVERIFY(QTest::qWaitFor([] { return TBench::waitingClients() == 2; }, 5000));

    QVERIFY(bench.answer(answerFor("0")));
    DistForm->TimerCheckTimer();
    QVERIFY(bench.waitForRequests(2));
    QVERIFY(bench.device.requests.at(1).contains("X-Req-Id: 2"));
    QVERIFY(bench.answer(answerFor("2")));
    DistForm->TimerCheckTimer();
    QVERIFY(bench.waitForRequests(3));
    QVERIFY(bench.device.requests.at(2).contains("X-Req-Id: 1"));
    QVERIFY(bench.answer(answerFor("1")));
    QVERIFY(closedWith(second, answerFor("2")));
    QVERIFY(closedWith(first, answerFor("1")));
}

void tst_PtyOwnAnswer::validRequestsReachTheDeviceByteForByte_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<int>("piece");   // the client writes pieces of this size; 0: all at once
    QTest::addColumn<QByteArray>("onTheLine");   // empty: the request byte for byte

    QByteArray binary;
    for (int i = 0; i < 3000; ++i)
        binary += char(i * 7 % 256);
    binary += QByteArray("\r\n\r\nGET / HTTP/1.1\r\n\r\n");
    QTest::newRow("Content-Length body with every byte value")
        << "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + QByteArray::number(binary.size())
               + "\r\n\r\n" + binary
        << 0 << QByteArray();
    QTest::newRow("HEAD") << QByteArray("HEAD /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n") << 0 << QByteArray();
    QTest::newRow("HTTP/1.0 without Host") << QByteArray("GET /id.txt HTTP/1.0\r\n\r\n") << 0 << QByteArray();
    QTest::newRow("5000 bytes in pieces of 2048") << sizedRequest(5000, "big") << 2048 << QByteArray();
    QTest::newRow("20000 bytes in pieces of 2048") << sizedRequest(20000, "bigger") << 2048 << QByteArray();
    // Forms a small device may read otherwise go on in the one form.
    QTest::newRow("bare LF line ends, in pieces")
        << QByteArray("POST /echo HTTP/1.1\nHost: localhost\nContent-Length: 3\n\na\nb") << 5
        << QByteArray("POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3\r\n\r\na\nb");
    QTest::newRow("the length spelled otherwise")
        << QByteArray("POST /echo HTTP/1.1\r\ncontent-length:\t007\r\nHost: localhost\r\n\r\n1234567") << 0
        << QByteArray("POST /echo HTTP/1.1\r\nContent-Length: 7\r\nHost: localhost\r\n\r\n1234567");
}

void tst_PtyOwnAnswer::validRequestsReachTheDeviceByteForByte()
{
    QFETCH(QByteArray, request);
    QFETCH(int, piece);
    QFETCH(QByteArray, onTheLine);
    if (onTheLine.isEmpty())
        onTheLine = request;
    TBench bench;
    QVERIFY(bench.start(false));
    TTestClient client;
    QVERIFY(client.connectTo(bench.port));
    for (qsizetype at = 0; at < request.size(); at += piece > 0 ? piece : request.size()) {
        client.send(request.mid(at, piece > 0 ? piece : -1));
        QTest::qWait(5);
    }
    QVERIFY(bench.waitForRequests(1));
    QVERIFY(QTest::qWaitFor([&] { return bench.device.received.size() >= onTheLine.size(); }, 10000));
    QCOMPARE(bench.device.received, onTheLine);
    QVERIFY(bench.answer(answerFor("x")));
    QVERIFY(closedWith(client, answerFor("x")));
}

void tst_PtyOwnAnswer::refusedRequestsGetAGeneratedPage_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("why");
    QTest::addColumn<QByteArray>("page");   // empty: the 400 page
    QTest::newRow("not HTTP") << QByteArray("hello device\r\n") << QStringLiteral("no request line") << QByteArray();
    QTest::newRow("NUL in the request line") << QByteArrayLiteral("GET /a\0b HTTP/1.1\r\n\r\n")
                                             << QStringLiteral("no request line") << QByteArray();
    QTest::newRow("NUL in a field") << QByteArrayLiteral("GET / HTTP/1.1\r\nX-Nul: \0\0\r\n\r\n")
                                    << QStringLiteral("a control character in a header field") << QByteArray();
    QTest::newRow("HTTP/2 preface") << QByteArray("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n")
                                    << QStringLiteral("not an HTTP/1.x request") << QByteArray();
    QTest::newRow("length and chunked")
        << QByteArray("POST /echo HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n")
        << QStringLiteral("both Content-Length and Transfer-Encoding") << QByteArray();
    QTest::newRow("malformed field") << QByteArray("GET / HTTP/1.1\r\nHost localhost\r\n\r\n")
                                     << QStringLiteral("a malformed header field") << QByteArray();
    QByteArray huge = "GET / HTTP/1.1\r\n";
    while (huge.size() <= 70000)
        huge += "X-Filler: " + QByteArray(100, 'f') + "\r\n";
    QTest::newRow("head over 64 KiB") << huge << QStringLiteral("a head over 64 KiB") << QByteArray();
    // Under 64 KiB as sent; over it as the device would read it.
    QByteArray lfHead = "GET / HTTP/1.1\nHost: localhost\n";
    while (lfHead.size() < 60000)
        lfHead += "a:\n";
    QTest::newRow("head over 64 KiB once its line ends are CR LF")
        << lfHead + "\n" << QStringLiteral("a head over 64 KiB as written to the device") << QByteArray();
    QTest::newRow("HTTP/1.1 without Host") << QByteArray("GET / HTTP/1.1\r\nX-Req-Id: A\r\n\r\n")
                                           << QStringLiteral("an HTTP/1.1 request without Host") << QByteArray();
    // No line end: refused on the first bytes, not after the time-out.
    QTest::newRow("TLS hello") << QByteArrayLiteral("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")
                               << QStringLiteral("no request line") << QByteArray();
    QTest::newRow("tab in the target") << QByteArray("GET /a\tb HTTP/1.1\r\n\r\n") << QStringLiteral("no request line") << QByteArray();
    QTest::newRow("a length list")
        << QByteArray("POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5, 5\r\n\r\nhello")
        << QStringLiteral("an invalid Content-Length") << QByteArray();
    QTest::newRow("a length in another field")
        << QByteArray("GET / HTTP/1.1\r\nX-Note: Content-Length: 26\r\n\r\n")
        << QStringLiteral("Content-Length or Transfer-Encoding outside its own field") << QByteArray();
    QTest::newRow("chunked body, a request hidden in it")
        << QByteArray("POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "1a\r\nGET /secret HTTP/1.1\r\n\r\n\r\n0\r\n\r\n")
        << QStringLiteral("a chunked body") << TTCPForm::LengthRequiredPage();
}

void tst_PtyOwnAnswer::refusedRequestsGetAGeneratedPage()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, why);
    QFETCH(QByteArray, page);
    TBench bench;
    QVERIFY(bench.start(false));
    TTestClient client;
    QVERIFY(client.connectTo(bench.port));
    client.send(bytes);
    QVERIFY(closedWith(client, page.isEmpty() ? TTCPForm::BadRequestPage() : page));
    QCOMPARE(bench.logged(QStringLiteral("Bad request: ") + why), 1);
    // The relay is free for the next one; the device never heard the first.
    TTestClient next;
    QVERIFY(bench.ask(next, getRequest("/next", "N")));
    QCOMPARE(bench.device.received, getRequest("/next", "N"));
}

void tst_PtyOwnAnswer::requestsThatDoNotArriveInTimeGetTheTimeoutPage()
{
    TBench bench;
    QVERIFY(bench.start(false));
    const quint32 start = GetTickCount();
    TTestClient idle;        // a browser's spare connection: sends nothing
    QVERIFY(idle.connectTo(bench.port));
    TTestClient partial;     // a head that never ends
    QVERIFY(partial.connectTo(bench.port));
    partial.send("GET / HTTP/1.1\r\nHost: local");
    TTestClient body;        // a body that stops now and then
    QVERIFY(body.connectTo(bench.port));
    const QByteArray posted = "POST /echo HTTP/1.1\r\nHost: localhost\r\nContent-Length: 3000\r\n\r\n12345";
    body.send(posted);
    const auto bodyReceived = [](qsizetype n) {
        return QTest::qWaitFor([n] {
            for (int i = 0; i < TCPForm->Clients.Count(); ++i)
                if (TCPForm->Clients.Item(i)->Received == n)
                    return true;
            return false;
        }, 5000);
    };
    QVERIFY(QTest::qWaitFor([] { return TCPForm->Clients.Count() == 3; }, 5000));
    QVERIFY(bodyReceived(posted.size()));

    // Before the time is up nothing happens.
    TCPForm->ExpireRequests(start + TTCPForm::RequestTimeoutMs - 1000);
    QTest::qWait(50);
    QCOMPARE(TCPForm->Clients.Count(), 3);

    // Bytes of a head do not buy more time; a KiB more of a body does.
    partial.send("hos");
    const quint32 sentAt = GetTickCount();
    body.send(QByteArray(1024, 'b'));
    QVERIFY(bodyReceived(posted.size() + 1024));
    TCPForm->ExpireRequests(sentAt + TTCPForm::RequestTimeoutMs - 1);
    QVERIFY(closedWith(partial, TTCPForm::RequestTimeoutPage()));
    QVERIFY(QTest::qWaitFor([&] { return idle.closed; }, 5000));
    QCOMPARE(idle.got, QByteArray());
    QTest::qWait(50);
    QVERIFY(!body.closed);
    TCPForm->ExpireRequests(GetTickCount() + TTCPForm::RequestTimeoutMs);
    QVERIFY(closedWith(body, TTCPForm::RequestTimeoutPage()));
    QCOMPARE(bench.device.received, QByteArray());
}

void tst_PtyOwnAnswer::expectContinueGetsAnInterimAnswer()
{
    TBench bench;
    QVERIFY(bench.start(false));
    TTestClient client;
    QVERIFY(client.connectTo(bench.port));
    const QByteArray head = "POST /echo HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\n"
                            "Content-Length: 4\r\n\r\n";
    client.send(head);
    const QByteArray interim = "HTTP/1.1 100 Continue\r\n\r\n";
    QVERIFY(QTest::qWaitFor([&] { return client.got == interim; }, 5000));
    QCOMPARE(bench.device.received, QByteArray());
    client.send("body");
    QVERIFY(bench.waitForRequests(1));
    QCOMPARE(bench.device.received, head + "body");
    QVERIFY(bench.answer(answerFor("x")));
    QVERIFY(closedWith(client, interim + answerFor("x")));
}

void tst_PtyOwnAnswer::bodyTimeStartsWithTheInterimAnswer()
{
    // The head took almost all of its ten seconds; the body's time starts
    // when the interim answer asks for it, not when the connection opened.
    TBench bench;
    QVERIFY(bench.start(false));
    TTestClient client;
    QVERIFY(client.connectTo(bench.port));
    QVERIFY(QTest::qWaitFor([] { return TCPForm->Clients.Count() == 1; }, 5000));
    TCPForm->Clients.Item(0)->Deadline = GetTickCount() + 500;   // as if accepted 9.5 s ago
    client.send("POST /echo HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
    QVERIFY(QTest::qWaitFor([&] { return client.got == "HTTP/1.1 100 Continue\r\n\r\n"; }, 5000));
    const quint32 interimAt = GetTickCount();
    TCPForm->ExpireRequests(interimAt + TTCPForm::RequestTimeoutMs / 2);
    QTest::qWait(50);
    QVERIFY(!client.closed);
    client.send("body");
    QVERIFY(bench.waitForRequests(1));
    QVERIFY(bench.answer(answerFor("x")));
    QVERIFY(closedWith(client, "HTTP/1.1 100 Continue\r\n\r\n" + answerFor("x")));
}

void tst_PtyOwnAnswer::halfClosedClientGetsItsAnswer_data()
{
    addFastColumn();
    QTest::addColumn<bool>("complete");   // the request was complete when the client ended its side
    for (bool fast : {false, true}) {
        const char *mode = fast ? "fast" : "plain";
        QTest::newRow(qPrintable(QStringLiteral("after the request, %1").arg(QLatin1String(mode))))
            << fast << true;
        QTest::newRow(qPrintable(QStringLiteral("in the middle of it, %1").arg(QLatin1String(mode))))
            << fast << false;
    }
}

void tst_PtyOwnAnswer::halfClosedClientGetsItsAnswer()
{
    // A script sends its request and shuts its sending side (nc -N, curl
    // with an upload from a pipe): it still reads, and gets its answer. A
    // client that ends its side before the request is whole is gone.
    QFETCH(bool, fast);
    QFETCH(bool, complete);
    TBench bench;
    QVERIFY(bench.start(fast));
    const QByteArray request = getRequest("/half", "H");
    TTestClient client;
    QVERIFY(client.connectTo(bench.port));
    client.send(complete ? request : request.left(request.size() - 2));
    QVERIFY(QTest::qWaitFor([&] {
        return TCPForm->Clients.Count() == 1 && TCPForm->Clients.Item(0)->Received > 0;
    }, 5000));
    QCOMPARE(::shutdown(int(client.socket.socketDescriptor()), SHUT_WR), 0);
    if (!complete) {
        QVERIFY(closedWith(client, QByteArray()));
        QCOMPARE(bench.device.received, QByteArray());
        return;
    }
    QVERIFY(bench.waitForRequests(1));
    QTest::qWait(50);   // the end of stream has arrived
    QVERIFY(!client.closed);
    QVERIFY(bench.answer(answerFor("H")));
    QVERIFY(closedWith(client, answerFor("H")));
    QCOMPARE(bench.logged(QStringLiteral("late answer")), 0);
}

void tst_PtyOwnAnswer::tricklingBodyIsCut_data()
{
    QTest::addColumn<QByteArray>("sent");
    const QByteArray head = "POST /echo HTTP/1.1\r\nHost: localhost\r\nX-Req-Id: T\r\nContent-Length: 100000\r\n\r\n";
    QTest::newRow("a byte now and then") << head + "a";
    QTest::newRow("most of a KiB") << head + QByteArray(1000, 'b');
}

void tst_PtyOwnAnswer::tricklingBodyIsCut()
{
    // A body that does not bring 1 KiB in ten seconds gets the 408 page; it
    // never reached the line, and B is served meanwhile.
    QFETCH(QByteArray, sent);
    TBench bench;
    QVERIFY(bench.start(false));
    TTestClient t;
    QVERIFY(t.connectTo(bench.port));
    t.send(sent.left(sent.size() - 1));
    QVERIFY(QTest::qWaitFor([&] { return TCPForm->Clients.Count() == 1; }, 5000));
    QTest::qWait(20);
    const quint32 start = GetTickCount();
    t.send(sent.right(1));    // a last byte does not buy another ten seconds
    QVERIFY(QTest::qWaitFor([&] { return TCPForm->Clients.Item(0)->Received == sent.size(); }, 5000));

    TTestClient b;
    QVERIFY(bench.ask(b, getRequest("/b", "B")));
    QVERIFY(bench.answer(answerFor("B")));
    QVERIFY(closedWith(b, answerFor("B")));

    TCPForm->ExpireRequests(start + TBodyPace::WindowMs);
    QVERIFY(closedWith(t, TTCPForm::RequestTimeoutPage()));
    QVERIFY(!bench.device.received.contains("X-Req-Id: T"));
    QCOMPARE(bench.logged(QStringLiteral("Request body too slow: %1 of 100000 bytes came")
                              .arg(sent.size() - sent.indexOf("\r\n\r\n") - 4)),
             1);
}

void tst_PtyOwnAnswer::tricklingUploadInAFileHoldsNothing_data()
{
    plainAndFastRows();
}

void tst_PtyOwnAnswer::tricklingUploadInAFileHoldsNothing()
{
    // An upload past the memory bound of a request goes to a file while it
    // arrives, and nothing of it to the line. Its client stops sending: B
    // is served meanwhile, at once; within ten seconds the upload is cut
    // with the 408 page, its file goes, and the device never saw a byte of
    // it.
    QFETCH(bool, fast);
    TTempRuntimeFolder runtime;
    TBench bench;
    QVERIFY(bench.start(fast));
    const qsizetype announced = 5 * 1024 * 1024;
    const QByteArray head = "POST /upload HTTP/1.1\r\nHost: localhost\r\nContent-Length: "
        + QByteArray::number(announced) + "\r\n\r\n";
    const QByteArray sent = head + QByteArray(TCPForm->RequestStore->RequestMemory + 4096, 'u');
    TTestClient up;
    QVERIFY(up.connectTo(bench.port));
    up.socket.write(sent);
    QVERIFY(runUntil([&] {
        return TCPForm->Clients.Count() == 1 && TCPForm->Clients.Item(0)->Received == sent.size();
    }, 60000));
    const TMySocket &upload = *TCPForm->Clients.Item(0);
    QVERIFY(upload.Request && upload.Request->InFile());
    const QString file = upload.Request->FileName();
    QVERIFY(QFile::exists(file));

    TTestClient b;
    QVERIFY(bench.ask(b, getRequest("/b", "B")));
    QVERIFY(bench.answer(answerFor("B")));
    QVERIFY(closedWith(b, answerFor("B")));
    QCOMPARE(bench.device.received, getRequest("/b", "B"));

    TCPForm->ExpireRequests(GetTickCount() + TBodyPace::WindowMs);
    QVERIFY(closedWith(up, TTCPForm::RequestTimeoutPage()));
    QVERIFY(!QFile::exists(file));
    QCOMPARE(TCPForm->RequestStore->Files, 0);
    QVERIFY(runtime.openFiles().isEmpty());
    QCOMPARE(bench.device.received, getRequest("/b", "B"));

    // The line is in step: C is served at once too.
    TTestClient c;
    QVERIFY(bench.ask(c, getRequest("/c", "C")));
    QVERIFY(bench.answer(answerFor("C")));
    QVERIFY(closedWith(c, answerFor("C")));
}

void tst_PtyOwnAnswer::completeUploadThatWaitsForTheLineIsNotTimedOut()
{
    // An upload in a file, complete, is written as the line takes it; while
    // the line holds it up its client is not timed out: the time is not the
    // client's.
    TTempRuntimeFolder runtime;
    TBench bench;
    QVERIFY(bench.start(false));
    TMessageHold hold(FrmMainRSServ);
    hold.hold(WM_SV_RS_TXEMPTY);   // the line takes nothing after the first piece
    const qsizetype size = 6 * 1024 * 1024;
    QByteArray body(size, 'u');
    const QByteArray request = "POST /upload HTTP/1.1\r\nHost: localhost\r\nContent-Length: "
        + QByteArray::number(size) + "\r\n\r\n" + body;
    TTestClient client;
    QVERIFY(client.connectTo(bench.port));
    client.socket.write(request);
    QVERIFY(runUntil([] { return DistForm->ActiveClient != 0 && DistForm->ActiveClient == TCPForm->LastClientId; },
                     60000));
    QVERIFY(DistForm->RequestBuf && DistForm->RequestBuf->InFile());
    QVERIFY(runUntil([&] { return bench.device.received.size() == 2048; }, 5000));
    QCOMPARE(bench.device.received, request.left(2048));

    TCPForm->ExpireRequests(GetTickCount() + 60 * TTCPForm::RequestTimeoutMs);
    QTest::qWait(50);
    QVERIFY(!client.closed);
    QVERIFY(client.got.isEmpty());

    hold.unhold(WM_SV_RS_TXEMPTY);
    hold.releaseAll(WM_SV_RS_TXEMPTY);
    QVERIFY(runUntil([&] { return bench.device.received.size() == request.size(); }, 60000));
    QVERIFY(bench.device.received == request);
    QVERIFY(!DistForm->RequestBuf);
    QCOMPARE(TCPForm->RequestStore->Files, 0);
    QVERIFY(runtime.openFiles().isEmpty());
    QVERIFY(bench.answer(answerFor("up")));
    QVERIFY(closedWith(client, answerFor("up")));
}

void tst_PtyOwnAnswer::requestStartedOnTheLineIsWrittenWhole_data()
{
    plainAndFastRows();
}

void tst_PtyOwnAnswer::requestStartedOnTheLineIsWrittenWhole()
{
    // The client of a request that the relay has begun to write goes away:
    // the rest is written all the same, so the device never holds half a
    // request. Its answer is owed and reaches no one; the next client gets
    // its own.
    QFETCH(bool, fast);
    TBench bench;
    QVERIFY(bench.start(fast));
    TMessageHold hold(FrmMainRSServ);
    hold.hold(WM_SV_RS_TXEMPTY);   // the line takes the first piece, then waits
    const QByteArray request = sizedRequest(20000, "gone");
    TTestClient gone;
    QVERIFY(gone.connectTo(bench.port));
    gone.send(request);
    QVERIFY(QTest::qWaitFor([&] { return bench.device.received.size() == 2048; }, 5000));
    gone.reset();
    QVERIFY(QTest::qWaitFor([] { return TCPForm->Clients.Count() == 0; }, 5000));
    DistForm->TimerEndTimer();   // a tick finds the client gone: its answer is owed
    QCOMPARE(DistForm->ActiveClient, 0);

    hold.unhold(WM_SV_RS_TXEMPTY);
    hold.releaseAll(WM_SV_RS_TXEMPTY);
    QVERIFY(bench.waitForRequests(1));
    QCOMPARE(bench.device.received, request);
    QVERIFY(bench.answer(answerFor("gone")));
    QCOMPARE(bench.logged(QStringLiteral("late answer")), 1);

    TTestClient b;
    QVERIFY(bench.ask(b, getRequest("/b", "B")));
    QVERIFY(bench.answer(answerFor("B")));
    QVERIFY(closedWith(b, answerFor("B")));
}

QTEST_MAIN(tst_PtyOwnAnswer)
#include "tst_pty_ownanswer.moc"
