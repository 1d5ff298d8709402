// The whole program, with its own timers and the default send delay, against
// the simulated device paced at 115200 baud, showing each habit of field
// devices that once gave a client another's bytes or cut an answer short:
// a device caught once that then pauses inside an answer, lines printed
// after an answer while a client waits, answers without a length that
// pause, interim answers before the final one, a pause inside a framed
// answer of a trusted device, an answer that is not HTTP after a trusted
// one, CR LF before the status line. Several clients ask at once; every
// client must get its own answer (whole, where the way answers end allows
// it) and never a byte of another's.

#include "TRelayBench.h"

#include "TDeviceSimulator.h"

class tst_PtyDeviceHabits : public QObject
{
    Q_OBJECT
private slots:
    void caughtDeviceStillOwesTheRestOfAPausedAnswer_data();
    void caughtDeviceStillOwesTheRestOfAPausedAnswer();
    void linesAfterAnAnswerReachNoOtherClient_data();
    void linesAfterAnAnswerReachNoOtherClient();
    void answersWithoutLengthThatPause_data();
    void answersWithoutLengthThatPause();
    void interimAnswerIsFollowedByTheFinalOne_data();
    void interimAnswerIsFollowedByTheFinalOne();
    void pauseInsideAFramedAnswerDoesNotCutIt_data();
    void pauseInsideAFramedAnswerDoesNotCutIt();
    void answerThatIsNotHttpAfterATrustedOne();
    void lineEndsBeforeTheStatusLineAreSkipped_data();
    void lineEndsBeforeTheStatusLineAreSkipped();
};

namespace {

const int Automatic = TTestRig::FastUnset;   // "Relay\Fast" not written: the default
const QString kTrusted = QStringLiteral("the device frames its answers");

struct THabitBench
{
    TDeviceSimulator sim;
    TTestRig rig;
    quint16 port = 0;
    QList<QByteArray> answers;   // what the device sent for each request, in order

    bool start(int fast, int sendDelay = 100)
    {
        QObject::connect(&sim, &TDeviceSimulator::answerQueued, &sim,
                         [this](const QByteArray &answer, qint64) { answers << answer; });
        if (!sim.start())
            return false;
        port = rig.startRelayOnCom7(sim.slavePath(), sendDelay, fast);
        return port != 0;
    }

    // Everything the device sent for the request tagged id: its answer with
    // whatever the device sends around it.
    QByteArray sentFor(const QByteArray &id) const
    {
        for (const QByteArray &answer : answers)
            if (answer.contains("X-Req-Id: " + id + "\r\n"))
                return answer;
        return QByteArray();
    }

    // The answer proper: from its status line (an interim answer included)
    // to its last byte, without what the device sends before or after it.
    QByteArray answerFor(const QByteArray &id) const
    {
        QByteArray answer = sentFor(id);
        if (sim.crLfBefore() && answer.startsWith("\r\n"))
            answer.remove(0, 2);
        if (!sim.after().isEmpty() && answer.endsWith(sim.after()))
            answer.chop(sim.after().size());
        return answer;
    }

    int logged(const QString &text) const
    {
        return int(DistForm->Memo1->toPlainText().count(text));
    }
};

// Clients that ask at once, each with its own id.
struct TClients
{
    std::vector<std::unique_ptr<TTestClient>> all;
    QList<QByteArray> ids;

    bool ask(quint16 port, const QList<QByteArray> &paths, const QByteArray &prefix)
    {
        for (int i = 0; i < paths.size(); ++i) {
            auto client = std::make_unique<TTestClient>();
            if (!client->connectTo(port))
                return false;
            const QByteArray id = prefix + QByteArray::number(i + 1);
            client->send(getRequest(paths.at(i), id));
            ids << id;
            all.push_back(std::move(client));
        }
        return true;
    }
    bool allClosed(int timeoutMs)
    {
        return QTest::qWaitFor([&] {
            return std::all_of(all.begin(), all.end(), [](const auto &c) { return c->closed; });
        }, timeoutMs);
    }
    TTestClient &at(int i) { return *all.at(size_t(i)); }
};

// What a client got holds no byte of another client's answer: every
// X-Req-Id in it is its own.
bool onlyOwn(const QByteArray &got, const QByteArray &id)
{
    const QByteArray tag = "X-Req-Id: ";
    for (qsizetype at = got.indexOf(tag); at >= 0; at = got.indexOf(tag, at + 1))
        if (got.mid(at + tag.size(), id.size() + 2) != id + "\r\n")
            return false;
    return true;
}

QByteArray shown(const QByteArray &bytes)
{
    return bytes.left(120).toPercentEncoding(" /:=<>");
}

// Answers that end by their framing once the device has proved itself:
// three exchanges of framed answers in a row.
bool earnTrust(THabitBench &bench)
{
    for (int i = 0; i < TFramingTrust::ConfirmationsToTrust; ++i) {
        TTestClient client;
        if (!client.connectTo(bench.port))
            return false;
        client.send(getRequest("/", "proof" + QByteArray::number(i)));
        if (!QTest::qWaitFor([&] { return client.closed; }, 10000))
            return false;
    }
    return QTest::qWaitFor([] { return DistForm->Ledger.Trust().Trusted(); }, 5000);
}

} // namespace

void tst_PtyDeviceHabits::caughtDeviceStillOwesTheRestOfAPausedAnswer_data()
{
    QTest::addColumn<int>("fast");
    QTest::newRow("automatic") << Automatic;
    QTest::newRow("silence rule") << 0;
}

void tst_PtyDeviceHabits::caughtDeviceStillOwesTheRestOfAPausedAnswer()
{
    // The device is caught once: a length three bytes short. Then it pauses
    // 300 ms in the middle of an answer while another client waits. The
    // pause does not end the answer where its framing is read (the default);
    // the silence rule ends it at the pause, and the rest reaches no one.
    QFETCH(int, fast);
    THabitBench bench;
    bench.sim.addLengthLie("/size/90", -3);
    QVERIFY2(bench.start(fast), qPrintable(bench.sim.lastError()));

    TTestClient liar;
    QVERIFY(liar.connectTo(bench.port));
    liar.send(getRequest("/size/90", "L"));
    QTRY_VERIFY_WITH_TIMEOUT(liar.closed, 10000);
    if (fast == Automatic)
        QTRY_VERIFY_WITH_TIMEOUT(DistForm->Ledger.Trust().WasCaught(), 5000);

    bench.sim.setGap(300);
    TClients clients;
    QVERIFY(clients.ask(bench.port, {"/size/1000", "/size/600"}, "C"));
    QVERIFY(clients.allClosed(15000));
    for (int i = 0; i < 2; ++i) {
        const QByteArray &got = clients.at(i).got;
        const QByteArray own = bench.answerFor(clients.ids.at(i));
        QVERIFY2(onlyOwn(got, clients.ids.at(i)), shown(got).constData());
        if (fast == Automatic) {
            QVERIFY2(got == own, shown(got).constData());
        } else {
            // The silence rule's answer: what came before the pause.
            QVERIFY2(!got.isEmpty() && own.startsWith(got), shown(got).constData());
        }
    }
}

void tst_PtyDeviceHabits::linesAfterAnAnswerReachNoOtherClient_data()
{
    QTest::addColumn<int>("fast");
    QTest::addColumn<QByteArray>("after");
    for (int fast : {Automatic, 0}) {
        const char *mode = fast == Automatic ? "automatic" : "silence rule";
        QTest::addRow("CR LF, %s", mode) << fast << QByteArray("\r\n");
        QTest::addRow("a debug line, %s", mode) << fast << QByteArray("DBG request served\r\n");
    }
}

void tst_PtyDeviceHabits::linesAfterAnAnswerReachNoOtherClient()
{
    // 250 ms after every answer, longer than the send delay, the device
    // prints something more. Clients ask two at a time, so a request is
    // often out when it comes: they still get their own answers, whole.
    QFETCH(int, fast);
    QFETCH(QByteArray, after);
    THabitBench bench;
    bench.sim.setAfter(after, 250);
    QVERIFY2(bench.start(fast), qPrintable(bench.sim.lastError()));

    for (int round = 0; round < 4; ++round) {
        TClients clients;
        QVERIFY(clients.ask(bench.port, {"/", "/size/300"}, "R" + QByteArray::number(round) + "-"));
        QVERIFY(clients.allClosed(15000));
        for (int i = 0; i < 2; ++i) {
            const QByteArray &got = clients.at(i).got;
            QVERIFY2(got == bench.answerFor(clients.ids.at(i)), shown(got).constData());
        }
    }
    // A device that prints after its answers never gets the quick turn: its
    // lines would land in the next answer.
    if (after != "\r\n")
        QCOMPARE(bench.logged(kTrusted), 0);
    QCOMPARE(bench.logged(QStringLiteral("did not begin an answer")), 0);
}

void tst_PtyDeviceHabits::answersWithoutLengthThatPause_data()
{
    QTest::addColumn<int>("fast");
    QTest::addColumn<int>("sendDelay");
    for (int fast : {Automatic, 1, 0}) {
        const char *mode = fast == Automatic ? "automatic" : fast == 1 ? "by their framing" : "silence rule";
        QTest::addRow("send delay 100, %s", mode) << fast << 100;
        QTest::addRow("send delay 600, %s", mode) << fast << 600;
    }
}

void tst_PtyDeviceHabits::answersWithoutLengthThatPause()
{
    // Nothing but the silence ends an answer without a length. Four clients
    // at once: with a send delay shorter than the device's pause each gets
    // the first part of its own answer or the not-responding page, never
    // the rest of another's; with a longer one each gets its own, whole.
    QFETCH(int, fast);
    QFETCH(int, sendDelay);
    THabitBench bench;
    bench.sim.setNoLength(true);
    bench.sim.setGap(300);
    QVERIFY2(bench.start(fast, sendDelay), qPrintable(bench.sim.lastError()));

    TClients clients;
    QVERIFY(clients.ask(bench.port, {"/", "/size/700", "/", "/size/400"}, "N"));
    QVERIFY(clients.allClosed(60000));
    for (int i = 0; i < 4; ++i) {
        const QByteArray &got = clients.at(i).got;
        const QByteArray own = bench.answerFor(clients.ids.at(i));
        QVERIFY2(onlyOwn(got, clients.ids.at(i)), shown(got).constData());
        if (sendDelay > 300)
            QVERIFY2(got == own, shown(got).constData());
        else
            QVERIFY2(got == TDistForm::NotRespondingPage() || (!got.isEmpty() && own.startsWith(got)),
                     shown(got).constData());
    }
}

void tst_PtyDeviceHabits::interimAnswerIsFollowedByTheFinalOne_data()
{
    QTest::addColumn<int>("fast");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("pause");
    for (int fast : {Automatic, 1, 0}) {
        const char *mode = fast == Automatic ? "automatic" : fast == 1 ? "by their framing" : "silence rule";
        QTest::addRow("100 Continue, 300 ms, %s", mode) << fast << 100 << 300;
        QTest::addRow("102 Processing, 600 ms, %s", mode) << fast << 102 << 600;
    }
}

void tst_PtyDeviceHabits::interimAnswerIsFollowedByTheFinalOne()
{
    // An interim answer, then the final one after a pause longer than the
    // send delay: the client gets both, and the next client its own.
    QFETCH(int, fast);
    QFETCH(int, code);
    QFETCH(int, pause);
    THabitBench bench;
    bench.sim.setInterim(code, pause);
    QVERIFY2(bench.start(fast), qPrintable(bench.sim.lastError()));

    TClients clients;
    QVERIFY(clients.ask(bench.port, {"/", "/size/200"}, "I"));
    QVERIFY(clients.allClosed(15000));
    for (int i = 0; i < 2; ++i) {
        const QByteArray &got = clients.at(i).got;
        const QByteArray own = bench.answerFor(clients.ids.at(i));
        QVERIFY(own.startsWith("HTTP/1.1 " + QByteArray::number(code) + ' '));
        QVERIFY2(got == own, shown(got).constData());
    }
}

void tst_PtyDeviceHabits::pauseInsideAFramedAnswerDoesNotCutIt_data()
{
    QTest::addColumn<int>("fast");
    QTest::newRow("automatic, once trusted") << Automatic;
    QTest::newRow("by their framing") << 1;
}

void tst_PtyDeviceHabits::pauseInsideAFramedAnswerDoesNotCutIt()
{
    // Answers end by their framing: a 300 ms pause in the middle of a
    // 1080-byte answer does not end it, and the device keeps its trust.
    QFETCH(int, fast);
    THabitBench bench;
    QVERIFY2(bench.start(fast), qPrintable(bench.sim.lastError()));
    if (fast == Automatic)
        QVERIFY(earnTrust(bench));

    bench.sim.setGap(300);
    TClients clients;
    QVERIFY(clients.ask(bench.port, {"/size/1000", "/"}, "F"));
    QVERIFY(clients.allClosed(15000));
    for (int i = 0; i < 2; ++i) {
        const QByteArray &got = clients.at(i).got;
        QVERIFY2(got == bench.answerFor(clients.ids.at(i)), shown(got).constData());
    }
    QVERIFY(!DistForm->Ledger.Trust().WasCaught());
    QCOMPARE(bench.logged(QStringLiteral("late answer")), 0);
}

void tst_PtyDeviceHabits::answerThatIsNotHttpAfterATrustedOne()
{
    // A trusted device answers, the line is idle for 2.5 s, and then the
    // device answers with bytes that are not HTTP. They are that client's
    // answer (nothing else followed them); the device keeps its trust.
    THabitBench bench;
    QVERIFY2(bench.start(Automatic), qPrintable(bench.sim.lastError()));
    QVERIFY(earnTrust(bench));
    QTest::qWait(2500);

    bench.sim.setGarbage(true);
    const int before = int(bench.answers.size());
    TTestClient client;
    QVERIFY(client.connectTo(bench.port));
    client.send(getRequest("/", "G"));
    QTRY_VERIFY_WITH_TIMEOUT(client.closed, 15000);
    QVERIFY(bench.answers.size() > before);
    QCOMPARE(client.got, bench.answers.at(before));
    QVERIFY(DistForm->Ledger.Trust().Trusted());
}

void tst_PtyDeviceHabits::lineEndsBeforeTheStatusLineAreSkipped_data()
{
    QTest::addColumn<int>("fast");
    QTest::newRow("automatic") << Automatic;
    QTest::newRow("by their framing") << 1;
    QTest::newRow("silence rule") << 0;
}

void tst_PtyDeviceHabits::lineEndsBeforeTheStatusLineAreSkipped()
{
    // CR LF before every status line: clients ignore it, and so does the
    // relay; no answer is refused for it, and none is owed.
    QFETCH(int, fast);
    THabitBench bench;
    bench.sim.setCrLfBefore(true);
    QVERIFY2(bench.start(fast), qPrintable(bench.sim.lastError()));

    TClients clients;
    QVERIFY(clients.ask(bench.port, {"/", "/size/500", "/"}, "S"));
    QVERIFY(clients.allClosed(15000));
    for (int i = 0; i < 3; ++i) {
        const QByteArray &got = clients.at(i).got;
        QVERIFY2(got == bench.answerFor(clients.ids.at(i)), shown(got).constData());
    }
    QCOMPARE(bench.logged(QStringLiteral("dropped")), 0);
    QVERIFY(!DistForm->Ledger.Trust().WasCaught());
}

QTEST_MAIN(tst_PtyDeviceHabits)
#include "tst_pty_devicehabits.moc"
