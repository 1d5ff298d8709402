#include "TRelayBench.h"

#include "settings/TFormParams.h"

#include <QComboBox>

// Fast answers through the whole running program, against a device on a
// pseudo-terminal linked as COM7: the answer is passed on while it arrives
// and the exchange ends by the answer's HTTP framing where it can tell, by
// the silence of the send delay where it cannot. The send delay is a minute
// here, so its timer never fires by itself: the test drives TimerEndTimer
// and so shows which of the two ended an exchange.
class tst_PtyFast : public QObject
{
    Q_OBJECT
private slots:
    void answerEndsByFramingOrSilence_data();
    void answerEndsByFramingOrSilence();
    void everyPieceOfAChunkedAnswerIsPassedOn();
    void bytesPastTheFramedEndReachNobody_data();
    void bytesPastTheFramedEndReachNobody();
    void lateSurplusCostsTheNextClientItsAnswerNotItsIntegrity();
    void answerAfterAQuickTurnIsHeldUntilItsStartIsKnown();
    void silentDeviceStillGetsTheNotRespondingPage();
    void clientLeavingMidAnswerLeavesTheNextOneItsOwn();
    void settingIsLoadedSavedAndTracked_data();
    void settingIsLoadedSavedAndTracked();
};

namespace {

const QString kFast = QStringLiteral("Relay\\Fast");

struct TBench : TRelayBench
{
    bool start(bool fastAnswers = true) { return TRelayBench::start(fastAnswers); }

    // Connects a client and sends its request while the line is busy; true
    // once the request waits in the gateway.
    bool queue(TTestClient &client, const QByteArray &request)
    {
        if (!client.connectTo(port))
            return false;
        client.send(request);
        return QTest::qWaitFor([] { return TCPForm->Clients.FirstPendingClient() > 0; }, 5000);
    }
};

QByteArray headRequest(const QByteArray &path)
{
    return "HEAD " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
}

const QByteArray chunkedAnswer =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
    "4;x=y\r\nWiki\r\n"
    "b\r\npedia in \r\n\r\n"
    "0\r\nX-Trailer: done\r\n\r\n";

} // namespace

void tst_PtyFast::answerEndsByFramingOrSilence_data()
{
    QTest::addColumn<bool>("fast");
    QTest::addColumn<QByteArray>("request");
    // The device's answer and where the line splits it into pieces.
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QList<int>>("cuts");
    // True: the client has it all and is closed before any TimerEnd tick.
    QTest::addColumn<bool>("framed");

    const QByteArray get = getRequest("/page", "1");
    const QByteArray body(3000, 'b');
    const QByteArray cl = "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n" + body;
    QTest::newRow("content-length, in three pieces") << true << get << cl << QList<int>{20, 1500} << true;
    QTest::newRow("content-length 0")
        << true << get << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n") << QList<int>{} << true;
    QTest::newRow("chunked with trailers, cut inside sizes and line ends")
        << true << get << chunkedAnswer << QList<int>{50, 57, 66, 75, 90} << true;
    QTest::newRow("HEAD with a length and no body")
        << true << headRequest("/page") << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\n")
        << QList<int>{10} << true;
    QTest::newRow("204") << true << get << QByteArray("HTTP/1.1 204 No Content\r\n\r\n") << QList<int>{}
                         << true;
    QTest::newRow("304 with a length")
        << true << get << QByteArray("HTTP/1.1 304 Not Modified\r\nContent-Length: 99\r\n\r\n")
        << QList<int>{} << true;
    QTest::newRow("interim 100 before the answer")
        << true << get
        << QByteArray("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        << QList<int>{25} << true;

    QTest::newRow("no length: silence ends it")
        << true << get << QByteArray("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nsome text")
        << QList<int>{30} << false;
    QTest::newRow("malformed chunk size: silence ends it")
        << true << get
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nq\r\nhello\r\n0\r\n\r\n")
        << QList<int>{48} << false;
    QTest::newRow("fast answers off: silence ends even a framed answer")
        << false << get << cl << QList<int>{20, 1500} << false;
}

void tst_PtyFast::answerEndsByFramingOrSilence()
{
    QFETCH(bool, fast);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, answer);
    QFETCH(QList<int>, cuts);
    QFETCH(bool, framed);
    TBench bench;
    QVERIFY(bench.start(fast));

    TTestClient client;
    QVERIFY(bench.ask(client, request));
    QCOMPARE(bench.device.requests.first(), request);

    cuts.append(int(answer.size()));
    int from = 0;
    for (int cut : cuts) {
        QVERIFY(bench.play(answer.mid(from, cut - from)));
        from = cut;
        if (from == answer.size())
            break;
        if (fast) {
            // Passed on as it came; the connection stays open.
            QTRY_COMPARE_WITH_TIMEOUT(client.got, answer.left(from), 5000);
        } else {
            QCoreApplication::processEvents();
            QVERIFY(client.got.isEmpty());
        }
        QVERIFY(!client.closed);
    }

    if (framed) {
        // Delivered and closed without any TimerEnd tick; nothing followed
        // the framed end, so the line is free at once. The send delay's
        // timer runs on only to see that nothing follows.
        QTRY_VERIFY_WITH_TIMEOUT(client.closed, 5000);
        QCOMPARE(client.got, answer);
        QCOMPARE(DistForm->RelayState, quint8(0));
        QVERIFY(DistForm->LineFree());
        QVERIFY(DistForm->Ledger.Timer() == TLineLedger::TTimer::Silence);
        QVERIFY(DistForm->LastResponseTime < TRelayBench::LongDelay);
    } else {
        QCOMPARE(DistForm->RelayState, quint8(2));
        QVERIFY(DistForm->TimerEnd.isActive());
        if (fast)
            QTRY_COMPARE_WITH_TIMEOUT(client.got, answer, 5000);
        QCoreApplication::processEvents();
        QVERIFY(!client.closed);
        QCOMPARE(DistForm->ActiveClient, TCPForm->LastClientId);
        DistForm->TimerEndTimer();   // the send delay of silence has passed
        QTRY_VERIFY_WITH_TIMEOUT(client.closed, 5000);
        QCOMPARE(client.got, answer);
        QCOMPARE(DistForm->RelayState, quint8(0));
    }
    QCOMPARE(DistForm->ActiveClient, 0);
    QVERIFY(DistForm->Ledger.Held().isEmpty());
    QVERIFY(DistForm->DeviceOnline);
    QVERIFY(!DistForm->Ledger.Trust().WasCaught());
    QCOMPARE(bench.logged(QStringLiteral("dropped")), 0);
}

void tst_PtyFast::everyPieceOfAChunkedAnswerIsPassedOn()
{
    // Every byte of a chunked answer is a piece of its own on the line.
    TBench bench;
    QVERIFY(bench.start());
    TTestClient client;
    QVERIFY(bench.ask(client, getRequest("/chunked", "c")));

    // Its first bytes are held until they spell "HTTP/"; from then on every
    // byte goes on as it comes.
    for (int i = 0; i < chunkedAnswer.size(); ++i) {
        QVERIFY(bench.play(chunkedAnswer.mid(i, 1)));
        if (i + 1 < chunkedAnswer.size()) {
            if (i + 1 < 5) {
                QCoreApplication::processEvents();   // taken by the relay (play), and held
                QCOMPARE(client.got.size(), 0);
            } else {
                QTRY_COMPARE_WITH_TIMEOUT(client.got.size(), qsizetype(i + 1), 5000);
            }
            QVERIFY2(!client.closed, qPrintable(QStringLiteral("closed after byte %1").arg(i)));
        }
    }
    QTRY_VERIFY_WITH_TIMEOUT(client.closed, 5000);
    QCOMPARE(client.got, chunkedAnswer);
    QCOMPARE(DistForm->RelayState, quint8(0));   // free without any TimerEnd tick
    QVERIFY(DistForm->LineFree());
}

void tst_PtyFast::bytesPastTheFramedEndReachNobody_data()
{
    QTest::addColumn<bool>("surplusLater");
    QTest::newRow("surplus with the answer") << false;
    QTest::newRow("surplus after the line had gone quiet") << true;
}

void tst_PtyFast::bytesPastTheFramedEndReachNobody()
{
    // A device whose Content-Length is too short: the client gets what the
    // length covers and the rest reaches nobody. From then on every framed
    // end waits for the line's silence.
    QFETCH(bool, surplusLater);
    TBench bench;
    QVERIFY(bench.start());

    TTestClient first;
    QVERIFY(bench.ask(first, getRequest("/short", "first")));

    const QByteArray framed = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    const QByteArray surplus = " world, and more of the first answer";
    if (surplusLater) {
        QVERIFY(bench.play(framed));
        QTRY_VERIFY_WITH_TIMEOUT(first.closed, 5000);
        QCOMPARE(DistForm->RelayState, quint8(0));
        QVERIFY(bench.play(surplus));
    } else {
        QVERIFY(bench.play(framed + surplus));
        QTRY_VERIFY_WITH_TIMEOUT(first.closed, 5000);
    }
    QCOMPARE(first.got, framed);
    QCOMPARE(DistForm->RelayState, quint8(2));
    QVERIFY(DistForm->Ledger.Trust().WasCaught());
    QCOMPARE(bench.logged(QStringLiteral("fast answers wait for the line's silence")), 1);

    // A client arriving now waits until the line is silent.
    TTestClient second;
    const QByteArray secondRequest = getRequest("/own", "second");
    QVERIFY(bench.queue(second, secondRequest));
    DistForm->TimerCheckTimer();
    QCOMPARE(DistForm->RelayState, quint8(2));
    QCOMPARE(bench.device.requests.size(), 1);

    // Silence: the surplus is dropped and the waiting client is started at
    // once, without waiting for a check tick.
    DistForm->TimerEndTimer();
    QCOMPARE(bench.logged(QStringLiteral("Relay: %1 bytes after the announced end of an answer dropped")
                              .arg(surplus.size())),
             surplusLater ? 0 : 1);
    QCOMPARE(DistForm->RelayState, quint8(1));
    QVERIFY(DistForm->Ledger.Held().isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(bench.device.requests.size(), 2, 5000);
    QCOMPARE(bench.device.requests.at(1), secondRequest);
    const QByteArray secondAnswer = TScriptedDevice::standardAnswer(secondRequest);
    QVERIFY(bench.play(secondAnswer));
    QTRY_VERIFY_WITH_TIMEOUT(second.closed, 5000);
    QCOMPARE(second.got, secondAnswer);
    QCOMPARE(first.got, framed);
    // Its framed end no longer frees the line before the silence.
    QCOMPARE(DistForm->RelayState, quint8(2));
    DistForm->TimerEndTimer();
    QCOMPARE(DistForm->RelayState, quint8(0));

    // Saving the settings gives the device's framing a new chance: the next
    // framed end frees the line at once again.
    FormParams->BtSaveClick();
    QVERIFY(!DistForm->Ledger.Trust().WasCaught());
    QCoreApplication::sendPostedEvents();   // the restart the save asked for
    TTestClient third;
    const QByteArray thirdRequest = getRequest("/again", "third");
    const int before = int(bench.device.requests.size());
    QVERIFY(third.connectTo(TCPForm->ServerSocket->LocalPort()));
    third.send(thirdRequest);
    QTRY_COMPARE_WITH_TIMEOUT(bench.device.requests.size(), before + 1, 5000);
    const QByteArray thirdAnswer = TScriptedDevice::standardAnswer(thirdRequest);
    QVERIFY(bench.play(thirdAnswer));
    QTRY_VERIFY_WITH_TIMEOUT(third.closed, 5000);
    QCOMPARE(third.got, thirdAnswer);
    QCOMPARE(DistForm->RelayState, quint8(0));
}

void tst_PtyFast::lateSurplusCostsTheNextClientItsAnswerNotItsIntegrity()
{
    // The surplus comes after a pause, when the waiting client's request has
    // already gone out: it cannot be told apart from that client's answer
    // except by where it starts. That client gets the not-responding page,
    // never a mixed answer, and the next framed end waits for silence.
    TBench bench;
    QVERIFY(bench.start());
    TTestClient first;
    QVERIFY(bench.ask(first, getRequest("/short", "first")));
    TTestClient second;
    const QByteArray secondRequest = getRequest("/own", "second");
    QVERIFY(bench.queue(second, secondRequest));

    const QByteArray framed = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    QVERIFY(bench.play(framed));
    QTRY_VERIFY_WITH_TIMEOUT(first.closed, 5000);
    QCOMPARE(first.got, framed);
    QTRY_COMPARE_WITH_TIMEOUT(bench.device.requests.size(), 2, 5000);   // started at once

    // The surplus does not begin an answer: that client gets the page at
    // once, and its own answer, which begins no line of its own behind the
    // surplus, is owed for as long as an answer given up is awaited.
    QVERIFY(bench.play(" world"));
    QTRY_VERIFY_WITH_TIMEOUT(second.closed, 5000);
    QCOMPARE(second.got, TDistForm::NotRespondingPage());
    QVERIFY(DistForm->Ledger.Trust().WasCaught());
    QCOMPARE(bench.logged(QStringLiteral("bytes came after the announced end of an answer")), 1);
    QVERIFY(bench.play(TScriptedDevice::standardAnswer(secondRequest)));
    DistForm->TimerEndTimer();
    for (int tick = 0; tick < TDistForm::RequestWaitLimit(0) + TLineLedger::OwedAnswerTicks; ++tick)
        DistForm->TimerEndTimer();
    QVERIFY(DistForm->LineFree());
    QCOMPARE(bench.logged(QStringLiteral("dropped that did not begin an answer")), 1);

    TTestClient third;
    QVERIFY(third.connectTo(bench.port));
    const QByteArray thirdRequest = getRequest("/third", "third");
    third.send(thirdRequest);
    DistForm->TimerCheckTimer();
    QTRY_COMPARE_WITH_TIMEOUT(bench.device.requests.size(), 3, 5000);
    const QByteArray thirdAnswer = TScriptedDevice::standardAnswer(thirdRequest);
    QVERIFY(bench.play(thirdAnswer));
    QTRY_VERIFY_WITH_TIMEOUT(third.closed, 5000);
    QCOMPARE(third.got, thirdAnswer);
    QCOMPARE(DistForm->RelayState, quint8(2));
}

void tst_PtyFast::answerAfterAQuickTurnIsHeldUntilItsStartIsKnown()
{
    // Back to back framed answers, the second one byte at a time: its first
    // bytes wait until they spell "HTTP/", then everything flows as usual.
    TBench bench;
    QVERIFY(bench.start());
    TTestClient first;
    const QByteArray firstRequest = getRequest("/one", "one");
    QVERIFY(bench.ask(first, firstRequest));
    TTestClient second;
    const QByteArray secondRequest = getRequest("/two", "two");
    QVERIFY(bench.queue(second, secondRequest));

    const QByteArray firstAnswer = TScriptedDevice::standardAnswer(firstRequest);
    QVERIFY(bench.play(firstAnswer));
    QTRY_VERIFY_WITH_TIMEOUT(first.closed, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(bench.device.requests.size(), 2, 5000);

    const QByteArray secondAnswer = TScriptedDevice::standardAnswer(secondRequest);
    for (int i = 0; i < secondAnswer.size(); ++i) {
        QVERIFY(bench.play(secondAnswer.mid(i, 1)));
        if (i < 4) {
            QCoreApplication::processEvents();
            QVERIFY2(second.got.isEmpty(), qPrintable(QStringLiteral("passed on after byte %1").arg(i)));
        } else if (i + 1 < secondAnswer.size()) {
            QTRY_COMPARE_WITH_TIMEOUT(second.got, secondAnswer.left(i + 1), 5000);
        }
    }
    QTRY_VERIFY_WITH_TIMEOUT(second.closed, 5000);
    QCOMPARE(second.got, secondAnswer);
    QCOMPARE(first.got, firstAnswer);
    QVERIFY(!DistForm->Ledger.Trust().WasCaught());
    QCOMPARE(DistForm->RelayState, quint8(0));
}

void tst_PtyFast::silentDeviceStillGetsTheNotRespondingPage()
{
    TBench bench;
    QVERIFY(bench.start());
    TTestClient client;
    QVERIFY(bench.ask(client, getRequest("/quiet", "q")));
    DistForm->TimerEnd.stop();
    DistForm->WaitTicks = 0;
    for (int tick = 0; tick < 3; ++tick)
        DistForm->TimerEndTimer();
    QTRY_VERIFY_WITH_TIMEOUT(client.closed, 5000);
    QCOMPARE(client.got, TDistForm::NotRespondingPage());
    // Its answer is owed for five more silent ticks.
    QCOMPARE(DistForm->RelayState, quint8(1));
    for (int tick = 0; tick < 5; ++tick)
        DistForm->TimerEndTimer();
    QCOMPARE(DistForm->RelayState, quint8(0));
}

void tst_PtyFast::clientLeavingMidAnswerLeavesTheNextOneItsOwn()
{
    TBench bench;
    QVERIFY(bench.start());
    const QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n0123456789abcdefghij";

    {
        TTestClient leaving;
        QVERIFY(bench.ask(leaving, getRequest("/slow", "leaving")));
        QVERIFY(bench.play(answer.left(45)));
        QTRY_COMPARE_WITH_TIMEOUT(leaving.got, answer.left(45), 5000);
        leaving.reset();
        QTRY_COMPARE_WITH_TIMEOUT(TCPForm->Clients.Count(), 0, 5000);
    }
    TTestClient next;
    const QByteArray request = getRequest("/next", "next");
    QVERIFY(bench.queue(next, request));

    // The rest of the first answer still arrives and reaches nobody; the
    // next client is started only when it has ended by its framing.
    QCOMPARE(bench.device.requests.size(), 1);
    QVERIFY(bench.play(answer.mid(45)));
    QTRY_COMPARE_WITH_TIMEOUT(bench.device.requests.size(), 2, 5000);
    const QByteArray own = TScriptedDevice::standardAnswer(request);
    QVERIFY(bench.play(own));
    QTRY_VERIFY_WITH_TIMEOUT(next.closed, 5000);
    QCOMPARE(next.got, own);
}

void tst_PtyFast::settingIsLoadedSavedAndTracked_data()
{
    // What the settings file holds (nothing: no value at all) and the mode
    // the relay and the dialog then show.
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<int>("mode");
    const int silence = int(TFramingTrust::TMode::Silence);
    const int framing = int(TFramingTrust::TMode::Framing);
    const int automatic = int(TFramingTrust::TMode::Automatic);
    QTest::newRow("nothing") << QByteArray() << automatic;
    QTest::newRow("0") << QByteArray("0") << silence;
    QTest::newRow("1") << QByteArray("1") << framing;
    QTest::newRow("2") << QByteArray("2") << automatic;
    QTest::newRow("3") << QByteArray("3") << automatic;
    QTest::newRow("-1") << QByteArray("-1") << automatic;
    QTest::newRow("not a number") << QByteArray("yes please") << automatic;
}

void tst_PtyFast::settingIsLoadedSavedAndTracked()
{
    QFETCH(QByteArray, stored);
    QFETCH(int, mode);
    TTestRig rig;
    TFormParams *d = FormParams;
    QVERIFY(d->ComboBoxFast);
    QCOMPARE(d->ComboBoxFast->count(), 3);
    if (!stored.isNull())
        RegWriteStr(kFast, stored);
    d->LoadSettings();
    QCOMPARE(int(DistForm->Ledger.Trust().Mode()), mode);
    QCOMPARE(d->ComboBoxFast->currentIndex(), mode);
    QVERIFY(!d->Modified);

    // Changed and changed back: closing asks nothing.
    const int other = (mode + 1) % 3;
    d->show();
    d->ComboBoxFast->setCurrentIndex(other);
    d->ComboBoxFast->setCurrentIndex(mode);
    QVERIFY(d->Modified);
    QVERIFY(d->close());
    QVERIFY(rig.boxes.empty());

    // A real change asks; Yes saves it and the relay takes it at once.
    d->show();
    d->ComboBoxFast->setCurrentIndex(other);
    rig.answers.push_back(TModalResult::Yes);
    QVERIFY(d->close());
    QCOMPARE(int(rig.boxes.size()), 1);
    QCOMPARE(rig.boxes.front().text, QStringLiteral("Do you want to save changes?"));
    QCOMPARE(RegReadInt(kFast, -1), other);
    QCOMPARE(int(DistForm->Ledger.Trust().Mode()), other);

    // Save writes the choice; Cancel puts the stored value back.
    d->ComboBoxFast->setCurrentIndex(mode);
    d->BtSaveClick();
    QCOMPARE(RegReadInt(kFast, -1), mode);
    QCOMPARE(int(DistForm->Ledger.Trust().Mode()), mode);
    d->ComboBoxFast->setCurrentIndex(other);
    d->BtCancelClick();
    QCOMPARE(d->ComboBoxFast->currentIndex(), mode);
    QCOMPARE(RegReadInt(kFast, -1), mode);
    QCOMPARE(int(DistForm->Ledger.Trust().Mode()), mode);
}

QTEST_MAIN(tst_PtyFast)
#include "tst_pty_fast.moc"
