#include "TRelayBench.h"

#include "app/TFrmMainRSServ.h"
#include "settings/TFormParams.h"

// How answers end by default ("Relay\Fast" absent or 2): at the silence of
// the send delay until the device has framed three answers in a row exactly
// (the device check's probe answers count), then by their framing, until
// the device is caught lying or its port is opened again. The whole
// program runs against a device the test plays on a pseudo-terminal; the
// send delay is a minute, so the test drives TimerEndTimer and shows which
// of the two ended an exchange.
class tst_PtyAutoFast : public QObject
{
    Q_OBJECT
private slots:
    void deviceThatFramesIsTrusted_data();
    void deviceThatFramesIsTrusted();
    void deviceThatLiesBeforeTrustIsNeverTrusted_data();
    void deviceThatLiesBeforeTrustIsNeverTrusted();
    void deviceThatLiesAfterTrustCostsAtMostOneClient_data();
    void deviceThatLiesAfterTrustCostsAtMostOneClient();
    void trustIsForgotten_data();
    void trustIsForgotten();
    void silenceAndFramingSettingsKeepTheirRule_data();
    void silenceAndFramingSettingsKeepTheirRule();
};

namespace {

const QString kTrusted = QStringLiteral("Relay: the device frames its answers; answers end by their framing");
const QString kLost = QStringLiteral("answers end after the send delay again");
const QString kNotRelied = QStringLiteral("its framing is not relied on from now on");

enum class TEnd { Framing, Silence };

const QByteArray framedProbeAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nID=TEST";

struct TBench : TRelayBench
{
    int exchanges = 0;
    QList<QByteArray> got;   // what each client of exchange() got, in order

    bool start(int setting = TTestRig::FastUnset) { return TRelayBench::start(setting); }

    static QByteArray nextId(int n) { return "client-" + QByteArray::number(n); }

    // One client's exchange: its request reaches the device, the device
    // answers (its standard answer, or the bytes given), and the exchange
    // must end as expected: by the answer's framing, with no TimerEnd tick,
    // or only at the silence. Returns what went wrong, empty when nothing.
    QString exchange(TEnd end, const QByteArray &answerBytes = QByteArray())
    {
        TTestClient client;
        const QByteArray request = getRequest("/page", nextId(++exchanges));
        port = TCPForm->ServerSocket->LocalPort();   // a restart may have moved it
        if (!ask(client, request))
            return QStringLiteral("the request did not reach the device");
        const QByteArray answer = answerBytes.isEmpty() ? TScriptedDevice::standardAnswer(request) : answerBytes;
        if (!play(answer))
            return QStringLiteral("the relay did not take the answer");
        if (end == TEnd::Framing) {
            if (!QTest::qWaitFor([&] { return client.closed; }, 5000))
                return QStringLiteral("exchange %1 did not end by its framing").arg(exchanges);
            if (DistForm->RelayState != 0)
                return QStringLiteral("the line is not free after a framed end");
        } else {
            QCoreApplication::processEvents();
            if (client.closed || DistForm->RelayState != 2 || !DistForm->TimerEnd.isActive())
                return QStringLiteral("exchange %1 did not wait for the silence").arg(exchanges);
            DistForm->TimerEndTimer();
            if (!QTest::qWaitFor([&] { return client.closed; }, 5000))
                return QStringLiteral("exchange %1 did not end at the silence").arg(exchanges);
        }
        got.append(client.got);
        if (client.got != answer)
            return QStringLiteral("client %1 got %2").arg(exchanges).arg(QString::fromLatin1(client.got));
        return QString();
    }

    // The device check's probe, answered with the bytes given; probes end
    // at the silence in every mode.
    QString probe(const QByteArray &answer = framedProbeAnswer)
    {
        const int before = int(device.requests.size());
        DistForm->StartDeviceCheck(false);
        if (!QTest::qWaitFor([&] { return device.requests.size() == before + 1; }, 5000)
            || !device.requests.last().startsWith("GET /id.txt "))
            return QStringLiteral("no probe reached the device");
        if (!play(answer) || DistForm->RelayState != 4)
            return QStringLiteral("the probe's answer did not arrive");
        DistForm->TimerEndTimer();
        if (DistForm->RelayState != 0 || DistForm->DeviceState != 7)
            return QStringLiteral("the probe's answer was not reported as the device's");
        return QString();
    }

    // Three answers in a row that end where their framing says.
    QString earnTrust()
    {
        for (int i = 0; i < TFramingTrust::ConfirmationsToTrust; ++i) {
            const QString error = exchange(TEnd::Silence);
            if (!error.isEmpty())
                return error;
        }
        return DistForm->Ledger.Trust().Trusted() ? QString() : QStringLiteral("not trusted after three answers");
    }
};

// The answer to a request for /page whose Content-Length is off by delta.
QByteArray lyingAnswer(int n, int delta)
{
    const QByteArray body = "answer for " + TBench::nextId(n);
    return "HTTP/1.1 200 OK\r\nX-Req-Id: " + TBench::nextId(n) + "\r\nContent-Length: "
        + QByteArray::number(body.size() + delta) + "\r\n\r\n" + body;
}

} // namespace

void tst_PtyAutoFast::deviceThatFramesIsTrusted_data()
{
    // What the device answers before it is trusted, one letter each: c a
    // client's framed answer, p a probe's framed answer, u a client's answer
    // without a length (it neither confirms nor breaks), q a probe's answer
    // without a length.
    QTest::addColumn<QByteArray>("proof");
    QTest::newRow("three clients") << QByteArray("ccc");
    QTest::newRow("an idle device: three probes") << QByteArray("ppp");
    QTest::newRow("probes and clients") << QByteArray("pcp");
    QTest::newRow("answers without a length in between") << QByteArray("cuqcuc");
}

void tst_PtyAutoFast::deviceThatFramesIsTrusted()
{
    QFETCH(QByteArray, proof);
    TBench bench;
    QVERIFY(bench.start());
    QCOMPARE(DistForm->Ledger.Trust().Mode(), TFramingTrust::TMode::Automatic);
    QVERIFY(!DistForm->Ledger.Trust().EndsByFraming());

    const QByteArray unframed = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nno length";
    for (int i = 0; i < proof.size(); ++i) {
        QCOMPARE(bench.logged(kTrusted), 0);
        switch (proof.at(i)) {
        case 'c': QCOMPARE(bench.exchange(TEnd::Silence), QString()); break;
        case 'u': QCOMPARE(bench.exchange(TEnd::Silence, unframed), QString()); break;
        case 'p': QCOMPARE(bench.probe(), QString()); break;
        case 'q': QCOMPARE(bench.probe("HTTP/1.1 200 OK\r\n\r\nID=TEST"), QString()); break;
        }
    }
    QVERIFY(DistForm->Ledger.Trust().Trusted());
    QCOMPARE(bench.logged(kTrusted), 1);

    // From now on exchanges end by their framing, back to back.
    for (int i = 0; i < 3; ++i)
        QCOMPARE(bench.exchange(TEnd::Framing), QString());
    QVERIFY(DistForm->LastResponseTime < TRelayBench::LongDelay);
    // Answers the framing cannot end still end at the silence, trust kept.
    QCOMPARE(bench.exchange(TEnd::Silence, unframed), QString());
    QCOMPARE(bench.exchange(TEnd::Framing), QString());
    QCOMPARE(bench.logged(kTrusted), 1);
    QCOMPARE(bench.logged(QStringLiteral("dropped")), 0);
}

void tst_PtyAutoFast::deviceThatLiesBeforeTrustIsNeverTrusted_data()
{
    // Which answer lies (its position among the first ones) and how: its
    // Content-Length one byte short (the last byte comes after the
    // announced end) or one byte long (the announced rest never comes).
    QTest::addColumn<int>("liar");
    QTest::addColumn<int>("delta");
    QTest::newRow("first answer one byte short") << 1 << -1;
    QTest::newRow("third answer one byte short") << 3 << -1;
    QTest::newRow("first answer one byte long") << 1 << 1;
    QTest::newRow("third answer one byte long") << 3 << 1;
}

void tst_PtyAutoFast::deviceThatLiesBeforeTrustIsNeverTrusted()
{
    QFETCH(int, liar);
    QFETCH(int, delta);
    TBench bench;
    QVERIFY(bench.start());

    for (int n = 1; n < liar; ++n)
        QCOMPARE(bench.exchange(TEnd::Silence), QString());
    const QByteArray lie = lyingAnswer(liar, delta);
    if (delta < 0) {
        // Before trust the silence ends the answer, and its client gets
        // everything the device sent, as the silence rule gives it.
        QCOMPARE(bench.exchange(TEnd::Silence, lie), QString());
    } else {
        // The announced rest is awaited past the silence, for the first-byte
        // limit; then the client gets what came, and the rest is still
        // awaited, for no one, as long as an answer given up is.
        TTestClient client;
        QVERIFY(bench.ask(client, getRequest("/page", TBench::nextId(++bench.exchanges))));
        QVERIFY(bench.play(lie));
        DistForm->TimerEndTimer();   // the silence
        QCoreApplication::processEvents();
        QVERIFY(!client.closed);
        QCOMPARE(DistForm->RelayState, quint8(2));
        for (int tick = 0; tick < TLineLedger::RestTicks; ++tick)
            DistForm->TimerEndTimer();
        QTRY_VERIFY_WITH_TIMEOUT(client.closed, 5000);
        QCOMPARE(client.got, lie);
        for (int tick = 0; tick < TLineLedger::OwedAnswerTicks; ++tick) {
            QVERIFY(!DistForm->LineFree());
            DistForm->TimerEndTimer();
        }
        QCOMPARE(DistForm->RelayState, quint8(0));
    }
    QCOMPARE(bench.logged(kNotRelied), 1);
    QVERIFY(DistForm->Ledger.Trust().WasCaught());

    // However well it frames from now on, answers end at the silence.
    for (int n = 0; n < 2 * TFramingTrust::ConfirmationsToTrust; ++n)
        QCOMPARE(bench.exchange(TEnd::Silence), QString());
    QCOMPARE(DistForm->Ledger.Trust().Confirmations(), 0);
    QVERIFY(!DistForm->Ledger.Trust().EndsByFraming());
    QCOMPARE(bench.logged(kTrusted), 0);
    QCOMPARE(bench.logged(kNotRelied), 1);
}

void tst_PtyAutoFast::deviceThatLiesAfterTrustCostsAtMostOneClient_data()
{
    QTest::addColumn<int>("delta");       // the lie's Content-Length error
    QTest::addColumn<bool>("late");       // a short answer's last byte comes once the next request is out
    QTest::addColumn<bool>("notResponding");   // the next client gets the not-responding page
    QTest::newRow("one byte short, the surplus right behind") << -1 << false << false;
    QTest::newRow("one byte short, the surplus once the next request is out") << -1 << true << true;
    QTest::newRow("one byte long, the rest never comes") << 1 << false << false;
}

void tst_PtyAutoFast::deviceThatLiesAfterTrustCostsAtMostOneClient()
{
    QFETCH(int, delta);
    QFETCH(bool, late);
    QFETCH(bool, notResponding);
    TBench bench;
    QVERIFY(bench.start());
    QCOMPARE(bench.earnTrust(), QString());

    // The lying client and one that waits behind it.
    TTestClient liar;
    const QByteArray liarId = "liar";
    QVERIFY(bench.ask(liar, getRequest("/lie", liarId)));
    TTestClient next;
    const QByteArray nextRequest = getRequest("/next", "next");
    QVERIFY(next.connectTo(bench.port));
    next.send(nextRequest);
    QVERIFY(QTest::qWaitFor([] { return TCPForm->Clients.FirstPendingClient() > 0; }, 5000));

    const QByteArray body = "answer for liar";
    const QByteArray head = "HTTP/1.1 200 OK\r\nX-Req-Id: liar\r\nContent-Length: "
        + QByteArray::number(body.size() + delta) + "\r\n\r\n";
    const QByteArray nextAnswer = TScriptedDevice::standardAnswer(nextRequest);
    if (delta < 0 && late) {
        // The framed end frees the line at once and the next request goes
        // out; then the last byte comes, and the next answer behind it.
        QVERIFY(bench.play(head + body.chopped(1)));
        QTRY_COMPARE_WITH_TIMEOUT(bench.device.requests.size(), qsizetype(5), 5000);
        // The byte does not begin an answer: the waiting client gets the
        // not-responding page at once.
        QVERIFY(bench.play(body.right(1)));
        QTRY_VERIFY_WITH_TIMEOUT(next.closed, 5000);
        QVERIFY(bench.play(nextAnswer));
        DistForm->TimerEndTimer();   // the silence
        // That client's own answer did not begin a line of its own behind
        // the byte: it is owed as long as an answer given up is awaited.
        for (int tick = 1; tick < TDistForm::RequestWaitLimit(0) + TLineLedger::OwedAnswerTicks; ++tick)
            DistForm->TimerEndTimer();
        QVERIFY(!DistForm->LineFree());
        DistForm->TimerEndTimer();
        QVERIFY(DistForm->LineFree());
    } else if (delta < 0) {
        QVERIFY(bench.play(head + body));
        DistForm->TimerEndTimer();   // the silence drops the surplus byte
        QCOMPARE(bench.logged(QStringLiteral("Relay: 1 bytes after the announced end of an answer dropped")), 1);
        DistForm->TimerCheckTimer();   // no longer trusted: the next client at the check tick
        QTRY_COMPARE_WITH_TIMEOUT(bench.device.requests.size(), qsizetype(5), 5000);
        QVERIFY(bench.play(nextAnswer));
        DistForm->TimerEndTimer();   // the next one ends at the silence now
    } else {
        QVERIFY(bench.play(head + body));
        QCoreApplication::processEvents();
        QVERIFY(!liar.closed);
        DistForm->TimerEndTimer();   // the silence: the rest is awaited
        for (int tick = 0; tick < TLineLedger::RestTicks; ++tick)
            DistForm->TimerEndTimer();   // ... for the first-byte limit, then given up
        QTRY_VERIFY_WITH_TIMEOUT(liar.closed, 5000);
        for (int tick = 0; tick < TLineLedger::OwedAnswerTicks; ++tick)
            DistForm->TimerEndTimer();   // and awaited for no one a while longer
        DistForm->TimerCheckTimer();
        QTRY_COMPARE_WITH_TIMEOUT(bench.device.requests.size(), qsizetype(5), 5000);
        QVERIFY(bench.play(nextAnswer));
        DistForm->TimerEndTimer();
    }
    QTRY_VERIFY_WITH_TIMEOUT(liar.closed && next.closed, 5000);

    // The liar got its own bytes as its framing cut them (or as the
    // silence did); the next client its own answer or the generated page;
    // no one another's bytes.
    QVERIFY(liar.got.startsWith(head + body.chopped(1)));
    QVERIFY((head + body).startsWith(liar.got));
    QCOMPARE(next.got, notResponding ? TDistForm::NotRespondingPage() : nextAnswer);
    QCOMPARE(bench.logged(kLost), 1);
    QVERIFY(!DistForm->Ledger.Trust().EndsByFraming());

    // Back to the silence rule, however well it frames now.
    for (int n = 0; n < 2 * TFramingTrust::ConfirmationsToTrust; ++n)
        QCOMPARE(bench.exchange(TEnd::Silence), QString());
    QCOMPARE(bench.logged(kLost), 1);
    QCOMPARE(bench.logged(kTrusted), 1);
}

void tst_PtyAutoFast::trustIsForgotten_data()
{
    QTest::addColumn<int>("how");
    QTest::newRow("the port opened again") << 0;
    QTest::newRow("Check Device, which reopens the port") << 1;
    QTest::newRow("the settings saved") << 2;
    QTest::newRow("the device unplugged and plugged in again") << 3;
}

void tst_PtyAutoFast::trustIsForgotten()
{
    QFETCH(int, how);
    TBench bench;
    QVERIFY(bench.start());
    QCOMPARE(bench.earnTrust(), QString());
    QCOMPARE(bench.exchange(TEnd::Framing), QString());

    int proved = 0;
    switch (how) {
    case 0:
        QVERIFY(RSForm->OpenPort(QStringLiteral("COM7")));
        break;
    case 1: {
        const int before = int(bench.device.requests.size());
        FrmMainRSServ->CheckDevice1Click();
        QTRY_COMPARE_WITH_TIMEOUT(bench.device.requests.size(), qsizetype(before + 1), 5000);
        QVERIFY(bench.play(framedProbeAnswer));
        DistForm->TimerEndTimer();
        proved = 1;   // the probe's answer came after the reopen
        break;
    }
    case 2:
        FormParams->BtSaveClick();
        QCoreApplication::sendPostedEvents();   // the restart the save asked for
        break;
    case 3: {
        // The port goes away under the relay; the program opens it again
        // once its node is back, and checks the device at once.
        QVERIFY(RSForm->Comm->IsOpen());
        RSForm->Comm->Close();
        RSForm->CommRSError(RSForm->Comm, 0);
        const int before = int(bench.device.requests.size());
        RSForm->PortWatchChanged();
        QVERIFY(RSForm->Comm->IsOpen());
        QTRY_COMPARE_WITH_TIMEOUT(bench.device.requests.size(), qsizetype(before + 1), 5000);
        QVERIFY(bench.device.requests.last().startsWith("GET /id.txt "));
        QVERIFY(bench.play(framedProbeAnswer));
        DistForm->TimerEndTimer();
        proved = 1;
        break;
    }
    }
    QCOMPARE(DistForm->Ledger.Trust().Confirmations(), proved);
    QVERIFY(!DistForm->Ledger.Trust().EndsByFraming());

    // A new chance: it proves itself again.
    for (int n = proved; n < TFramingTrust::ConfirmationsToTrust; ++n)
        QCOMPARE(bench.exchange(TEnd::Silence), QString());
    QCOMPARE(bench.exchange(TEnd::Framing), QString());
    QCOMPARE(bench.logged(kTrusted), 2);
}

void tst_PtyAutoFast::silenceAndFramingSettingsKeepTheirRule_data()
{
    QTest::addColumn<int>("setting");
    QTest::newRow("0: at the silence, however well the device frames") << 0;
    QTest::newRow("1: by the framing from the first answer") << 1;
}

void tst_PtyAutoFast::silenceAndFramingSettingsKeepTheirRule()
{
    QFETCH(int, setting);
    TBench bench;
    QVERIFY(bench.start(setting));
    const TEnd end = setting == 1 ? TEnd::Framing : TEnd::Silence;
    for (int n = 0; n < 2 * TFramingTrust::ConfirmationsToTrust; ++n)
        QCOMPARE(bench.exchange(end), QString());
    QCOMPARE(bench.probe(), QString());
    QCOMPARE(bench.exchange(end), QString());
    QCOMPARE(bench.logged(kTrusted), 0);
    QVERIFY(!DistForm->Ledger.Trust().Trusted());
}

QTEST_MAIN(tst_PtyAutoFast)
#include "tst_pty_autofast.moc"
