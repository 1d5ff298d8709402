#include "gateway/TBodyPace.h"

#include <QtTest>

// The pace a request body must keep, as pure logic: a script of reads,
// pauses and checks at given times (ms after the head), each check with the
// verdict it must give.
struct TPaceStep
{
    enum Kind { Read, Pause, Resume, Check } kind;
    quint32 at;
    qint64 value;   // Read: body bytes so far; Check: 1 = too slow, 0 = not
};
Q_DECLARE_METATYPE(QList<TPaceStep>)

class tst_BodyPace : public QObject
{
    Q_OBJECT
private slots:
    void verdicts_data();
    void verdicts();
};

namespace {

TPaceStep read(quint32 at, qint64 bytes) { return {TPaceStep::Read, at, bytes}; }
TPaceStep pause(quint32 at) { return {TPaceStep::Pause, at, 0}; }
TPaceStep resume(quint32 at) { return {TPaceStep::Resume, at, 0}; }
TPaceStep ok(quint32 at) { return {TPaceStep::Check, at, 0}; }
TPaceStep slow(quint32 at) { return {TPaceStep::Check, at, 1}; }

constexpr qint64 Big = 100'000'000;   // announced: the overall bound is far away

} // namespace

void tst_BodyPace::verdicts_data()
{
    QTest::addColumn<quint32>("start");      // tick count at the head's end
    QTest::addColumn<qint64>("length");
    QTest::addColumn<QList<TPaceStep>>("steps");

    QTest::newRow("nothing after the head: ten seconds")
        << 1000u << Big << QList<TPaceStep>{ok(9999), slow(10000)};
    QTest::newRow("a byte now and then buys nothing")
        << 1000u << Big << QList<TPaceStep>{read(3000, 1), read(6000, 2), read(9000, 3), ok(9999), slow(10000)};
    QTest::newRow("1 KiB starts a new window")
        << 1000u << Big << QList<TPaceStep>{read(5000, 1024), ok(14999), slow(15000)};
    QTest::newRow("1 KiB in small pieces counts as well")
        << 1000u << Big << QList<TPaceStep>{read(3000, 500), read(8000, 1100), ok(17999), slow(18000)};
    QTest::newRow("a steady 1 KiB every 9 s is never too slow")
        << 0u << Big
        << QList<TPaceStep>{read(9000, 1024), read(18000, 2048), read(27000, 3072), read(36000, 4096), ok(45000)};
    QTest::newRow("time paused by the gateway does not count")
        << 1000u << Big << QList<TPaceStep>{pause(2000), ok(500000), resume(600000), ok(609999), slow(610000)};
    QTest::newRow("overall: 11520 bytes may take 10 s plus twice 1 s")
        << 0u << qint64(11520)
        << QList<TPaceStep>{read(5000, 5000), read(10000, 10000), ok(11999), slow(12000)};
    QTest::newRow("overall: paused time is added to it")
        << 0u << qint64(11520)
        << QList<TPaceStep>{read(5000, 5000), pause(6000), resume(56000), read(60000, 10000), ok(61999),
                            slow(62000)};
    QTest::newRow("overall: a trickle of 1 KiB per 9 s cannot stretch 100 KB")
        << 0u << qint64(100'000)
        << [] {
               QList<TPaceStep> steps;
               for (quint32 t = 9000; t <= 27000; t += 9000)
                   steps << read(t, t / 9000 * 1024);
               // 10 s + 2 * 100000 / 11520 s = 27.36 s
               steps << ok(27359) << read(27360, 4096) << slow(27360);
               return steps;
           }();
    QTest::newRow("the tick count wraps")
        << 0xFFFFF000u << Big << QList<TPaceStep>{read(4095, 2048), ok(14094), slow(14095)};
}

void tst_BodyPace::verdicts()
{
    QFETCH(quint32, start);
    QFETCH(qint64, length);
    QFETCH(QList<TPaceStep>, steps);
    TBodyPace pace;
    pace.Start(start, length);
    for (const TPaceStep &step : steps) {
        const quint32 now = start + step.at;   // wraps like the tick count
        switch (step.kind) {
        case TPaceStep::Read: pace.Read(now, step.value); break;
        case TPaceStep::Pause: pace.SetPaused(now, true); break;
        case TPaceStep::Resume: pace.SetPaused(now, false); break;
        case TPaceStep::Check:
            QVERIFY2(pace.TooSlow(now) == (step.value == 1),
                     qPrintable(QStringLiteral("check at %1 ms").arg(step.at)));
            break;
        }
    }
}

QTEST_GUILESS_MAIN(tst_BodyPace)
#include "tst_bodypace.moc"
