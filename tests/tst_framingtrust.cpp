/*
 * Replays short strings of event letters against a trust counter and checks what each event
 * reported and the state left at the end. Each data row holds a mode, the events and the expected
 * results; the matching test function builds its own counter, sets the mode, lets run feed it the
 * letters and compares. Nothing is shared between rows, so their order does not matter. The mode
 * has to be set before the events, because a change of mode starts the count again.
 */
#include "relay/TFramingTrust.h"

#include <QtTest>

using TMode = TFramingTrust::TMode;
using TChange = TFramingTrust::TChange;

// The trust counter for answer framing as pure logic: a mode and a run of
// what the relay saw, and what the relay must then do.
class tst_FramingTrust : public QObject
{
    Q_OBJECT
private slots:
    void modeFromSetting_data();
    void modeFromSetting();
    void eventsDecideHowAnswersEnd_data();
    void eventsDecideHowAnswersEnd();
    void describesTheStateInAFewWords_data();
    void describesTheStateInAFewWords();
};

namespace {

// One letter per event: c confirmed, s surplus at the silence, u unasked
// bytes, x caught lying, p port opened, f forget, S/F/A mode set to
// Silence/Framing/Automatic.
// Returns one letter per event for what it changed: . none, T trusted,
// C caught, L lost.
QString run(TFramingTrust &trust, const QString &events)
{
    // The switch has no default, so a compiler can warn when a new TChange value is left out. Such
    // a value would give '?', which no row expects.
    const auto letter = [](TChange change) {
        switch (change) {
        case TChange::None: return QLatin1Char('.');
        case TChange::Trusted: return QLatin1Char('T');
        case TChange::Caught: return QLatin1Char('C');
        case TChange::Lost: return QLatin1Char('L');
        }
        return QLatin1Char('?');
    };
    QString changes;
    for (const QChar event : events) {
        // Events whose call reports nothing (u, p, f and the mode letters) keep None, so the
        // result has one letter per event and positions line up: "cccxpccc" gives "..TL...T".
        TChange change = TChange::None;
        switch (event.toLatin1()) {
        case 'c': change = trust.Confirmed(); break;
        case 's': change = trust.SurplusAtSilence(); break;
        case 'u': trust.Unasked(); break;
        case 'x': change = trust.Caught(); break;
        case 'p': trust.PortOpened(); break;
        case 'f': trust.Forget(); break;
        case 'S': trust.SetMode(TMode::Silence); break;
        case 'F': trust.SetMode(TMode::Framing); break;
        case 'A': trust.SetMode(TMode::Automatic); break;
        // An unknown letter ends the replay at once with a text that no row expects as its
        // changes.
        default: return QStringLiteral("bad event ") + event;
        }
        changes += letter(change);
    }
    return changes;
}

} // namespace

void tst_FramingTrust::modeFromSetting_data()
{
    // The modes are held as plain int, which the table can store and QCOMPARE can print without
    // further declarations.
    QTest::addColumn<int>("value");
    QTest::addColumn<int>("mode");
    QTest::newRow("0") << 0 << int(TMode::Silence);
    QTest::newRow("1") << 1 << int(TMode::Framing);
    QTest::newRow("2") << 2 << int(TMode::Automatic);
    // Numbers outside 0 to 2 fall back to Automatic, negative ones included.
    QTest::newRow("3") << 3 << int(TMode::Automatic);
    QTest::newRow("-1") << -1 << int(TMode::Automatic);
    QTest::newRow("largest") << int(std::numeric_limits<qint32>::max()) << int(TMode::Automatic);
}

void tst_FramingTrust::modeFromSetting()
{
    QFETCH(int, value);
    QFETCH(int, mode);
    QCOMPARE(int(TFramingTrust::ModeFromSetting(value)), mode);
    QCOMPARE(int(TFramingTrust().Mode()), int(TMode::Automatic));   // before any setting
}

void tst_FramingTrust::eventsDecideHowAnswersEnd_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("events");
    QTest::addColumn<QString>("changes");
    QTest::addColumn<bool>("endsByFraming");
    QTest::addColumn<bool>("quickTurn");
    QTest::addColumn<bool>("honest");   // never caught lying
    QTest::addColumn<int>("confirmations");

    // A value streamed into a row must have exactly its column's type, so the enum values are
    // turned into int here once.
    const int a = int(TMode::Automatic);
    const int s = int(TMode::Silence);
    const int f = int(TMode::Framing);
    QTest::newRow("automatic: a new device waits for the silence") << a << "" << "" << false << false << true << 0;
    QTest::newRow("automatic: two confirmations are not enough") << a << "cc" << ".." << false << false << true << 2;
    QTest::newRow("automatic: the third one trusts") << a << "ccc" << "..T" << true << true << true << 3;
    // The count stops at 3, and T is reported only at the moment trust is won.
    QTest::newRow("automatic: more change nothing") << a << "ccccc" << "..T.." << true << true << true << 3;
    QTest::newRow("automatic: a lie before trust: never trusted")
        << a << "ccxccc" << "..C..." << false << false << false << 0;
    QTest::newRow("automatic: bytes past the end at the silence are a lie")
        << a << "ccsccc" << "..C..." << false << false << false << 0;
    QTest::newRow("automatic: caught once is enough") << a << "xsx" << "C.." << false << false << false << 0;
    // The same event gives L instead of C when trust was held, so a caller can tell a lost trust
    // from a device that never had it.
    QTest::newRow("automatic: a lie after trust: back to the silence")
        << a << "cccx" << "..TL" << false << false << false << 0;
    QTest::newRow("automatic: and not trusted again") << a << "cccxccc" << "..TL..." << false << false << false << 0;
    QTest::newRow("automatic: surplus at a silence while trusted")
        << a << "cccs" << "..TL" << false << false << false << 0;
    // Three confirmations must come without a break: the count goes 1, 2, back to 0, then 1, 2, so
    // four in all do not earn trust.
    QTest::newRow("automatic: unasked bytes start the count again")
        << a << "ccucc" << "....." << false << false << true << 2;
    QTest::newRow("automatic: unasked bytes once trusted change nothing")
        << a << "cccu" << "..T." << true << true << true << 3;
    QTest::newRow("automatic: a port opened forgets the trust")
        << a << "cccp" << "..T." << false << false << true << 0;
    // In Automatic an opened port clears the lie as well as the count. In the two fixed modes,
    // below, the lie outlasts it and only f clears it.
    QTest::newRow("automatic: and the lie") << a << "cccxpccc" << "..TL...T" << true << true << true << 3;
    QTest::newRow("automatic: a save forgets the lie") << a << "ccxfccc" << "..C...T" << true << true << true << 3;
    QTest::newRow("automatic: a changed mode counts again") << a << "ccSAc" << "....." << false << false << true << 1;
    QTest::newRow("automatic: the same mode again keeps the count")
        << a << "ccAc" << "...T" << true << true << true << 3;

    // Confirmations are counted up to 3 in this mode too, but they are not reported and do not
    // change how answers end.
    QTest::newRow("silence: never by the framing") << s << "ccccc" << "....." << false << false << true << 3;
    QTest::newRow("silence: surplus at the silence is the answer's") << s << "s" << "." << false << false << true << 0;
    QTest::newRow("silence: a lie is remembered") << s << "x" << "C" << false << false << false << 0;
    QTest::newRow("silence: across a port opened") << s << "xp" << "C." << false << false << false << 0;
    QTest::newRow("silence: until forgotten") << s << "xf" << "C." << false << false << true << 0;

    QTest::newRow("framing: by the framing from the start") << f << "" << "" << true << true << true << 0;
    QTest::newRow("framing: surplus at a silence changes nothing") << f << "s" << "." << true << true << true << 0;
    // Only in Framing do the two columns differ: answers still end by the framing after a lie,
    // while the quick turn is given up.
    QTest::newRow("framing: a lie stops the quick turn") << f << "x" << "C" << true << false << false << 0;
    QTest::newRow("framing: across a port opened") << f << "xp" << "C." << true << false << false << 0;
    QTest::newRow("framing: until forgotten") << f << "xf" << "C." << true << true << true << 0;
    QTest::newRow("framing: a lie is not news twice") << f << "xx" << "C." << true << false << false << 0;
}

void tst_FramingTrust::eventsDecideHowAnswersEnd()
{
    QFETCH(int, mode);
    QFETCH(QString, events);
    QFETCH(QString, changes);
    QFETCH(bool, endsByFraming);
    QFETCH(bool, quickTurn);
    QFETCH(bool, honest);
    QFETCH(int, confirmations);

    TFramingTrust trust;
    trust.SetMode(TMode(mode));
    QCOMPARE(run(trust, events), changes);
    QCOMPARE(trust.EndsByFraming(), endsByFraming);
    QCOMPARE(trust.QuickTurn(), quickTurn);
    QCOMPARE(!trust.WasCaught(), honest);
    QCOMPARE(trust.Confirmations(), confirmations);
    // Trust exists only in Automatic, so a Framing row must not report it although its answers end
    // by the framing. This uses the row's starting mode, so the events of a row have to end in
    // that same mode, as "ccSAc" does.
    QCOMPARE(trust.Trusted(), TMode(mode) == TMode::Automatic && endsByFraming);
}

void tst_FramingTrust::describesTheStateInAFewWords_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<QString>("events");
    QTest::addColumn<QString>("text");
    QTest::newRow("silence") << int(TMode::Silence) << "ccc" << "Answers end after the send delay";
    QTest::newRow("framing") << int(TMode::Framing) << "" << "Answers end by their framing";
    QTest::newRow("framing, caught") << int(TMode::Framing) << "x"
                                     << "Answers end by their framing (the device's framing lied)";
    QTest::newRow("automatic, earning") << int(TMode::Automatic) << "c"
                                        << "Answers end after the send delay (automatic: 1 of 3 framed answers)";
    QTest::newRow("automatic, trusted") << int(TMode::Automatic) << "ccc" << "Answers end by their framing (automatic)";
    QTest::newRow("automatic, caught")
        << int(TMode::Automatic) << "cccx" << "Answers end after the send delay (automatic: the device's framing lied)";
}

void tst_FramingTrust::describesTheStateInAFewWords()
{
    QFETCH(int, mode);
    QFETCH(QString, events);
    QFETCH(QString, text);
    TFramingTrust trust;
    trust.SetMode(TMode(mode));
    // The reported changes are left aside here; only the state behind the text matters.
    run(trust, events);
    QCOMPARE(trust.Describe(), text);
}

// The counter needs no window, so the test runs on a core application without a display.
QTEST_GUILESS_MAIN(tst_FramingTrust)
#include "tst_framingtrust.moc"
