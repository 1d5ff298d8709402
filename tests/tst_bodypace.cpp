#include "gateway/TBodyPace.h"
#include "gateway/THttpRequestReader.h"

#include <QtTest>

#include <limits>

// The pace a request body must keep, as pure logic: a script of reads and
// checks at given times (ms after the head), each check with the verdict it
// must give; and the overall limit computed from every kind of length.
struct TPaceStep
{
    enum Kind { Read, Check } kind;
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
    void overallLimitIsClampedAtAnyLength_data();
    void overallLimitIsClampedAtAnyLength();
};

namespace {

TPaceStep read(quint32 at, qint64 bytes) { return {TPaceStep::Read, at, bytes}; }
TPaceStep ok(quint32 at) { return {TPaceStep::Check, at, 0}; }
TPaceStep slow(quint32 at) { return {TPaceStep::Check, at, 1}; }

constexpr qint64 Big = 100'000'000;   // announced: the overall bound is far away
// The largest length the gateway ever accepts, and lengths far beyond it.
constexpr qint64 Largest = THttpRequestReader::MaxBodyLimit;
constexpr qint64 Huge = std::numeric_limits<qint64>::max();

// 1 KiB every 9 s, from `from` on, for `count` windows: never too slow by
// the window.
QList<TPaceStep> steady(quint32 from, int count)
{
    QList<TPaceStep> steps;
    for (int i = 1; i <= count; ++i)
        steps << read(from + quint32(i) * 9000, qint64(i) * 1024) << ok(from + quint32(i) * 9000);
    return steps;
}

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
    QTest::newRow("a steady 1 KiB every 9 s is never too slow by the window") << 0u << Big << steady(0, 5);
    QTest::newRow("overall: 11520 bytes may take 10 s plus 11.52 s")
        << 0u << qint64(11520)
        << QList<TPaceStep>{read(5000, 2000), read(10000, 4000), read(15000, 6000), read(20000, 8000), ok(21519),
                            slow(21520)};
    // Fifty times the least pace: a body that never touches the line while
    // it arrives is not cut for being slower than the line.
    QTest::newRow("50 000 bytes at 2000 bytes a second are never cut")
        << 0u << qint64(50'000)
        << [] {
               QList<TPaceStep> steps;
               for (quint32 t = 1000; t <= 24000; t += 1000)
                   steps << read(t, t * 2) << ok(t);
               return steps;
           }();
    QTest::newRow("overall: a trickle of 1 KiB per 9 s cannot stretch 100 KB")
        << 0u << qint64(100'000)
        << [] {
               // 10 s + 100 s; 12 windows of 9 s bring 12 KiB by 108 s.
               QList<TPaceStep> steps = steady(0, 12);
               steps << ok(109999) << read(110000, 13 * 1024) << slow(110000);
               return steps;
           }();
    QTest::newRow("the tick count wraps")
        << 0xFFFFF000u << Big << QList<TPaceStep>{read(4095, 2048), ok(14094), slow(14095)};
    // The largest accepted length: 10 s + 2^30 ms, some twelve days; the
    // window still rules meanwhile, and the overall limit is reached.
    QTest::newRow("the largest accepted length: the window rules")
        << 0u << Largest << steady(0, 4) + QList<TPaceStep>{ok(45999), slow(46000)};
    QTest::newRow("the largest accepted length: the overall limit comes")
        << 0u << Largest
        << QList<TPaceStep>{read(5000, 1024), read(quint32(10000 + Largest) - 5000, Largest / 2),
                            ok(quint32(10000 + Largest) - 1), slow(quint32(10000 + Largest))};
    QTest::newRow("the largest accepted length across the wrap of the tick count")
        << 0xFFFFFF00u << Largest
        << QList<TPaceStep>{read(9000, 1024), read(18000, 2048), ok(27999), slow(28000)};
    QTest::newRow("a length past 64 bits' worth of milliseconds")
        << 0u << Huge << steady(0, 3) + QList<TPaceStep>{ok(36999), slow(37000)};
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
        case TPaceStep::Check:
            QVERIFY2(pace.TooSlow(now) == (step.value == 1),
                     qPrintable(QStringLiteral("check at %1 ms").arg(step.at)));
            break;
        }
    }
}

void tst_BodyPace::overallLimitIsClampedAtAnyLength_data()
{
    QTest::addColumn<qint64>("length");
    QTest::addColumn<quint32>("allowed");
    QTest::newRow("no body") << qint64(0) << 10000u;
    QTest::newRow("a negative length counts as none") << qint64(-5) << 10000u;
    QTest::newRow("999 bytes") << qint64(999) << 10999u;
    QTest::newRow("1001 bytes") << qint64(1001) << 11001u;
    QTest::newRow("64 MiB") << qint64(64 << 20) << quint32(10000 + (64 << 20));
    QTest::newRow("the largest accepted length") << Largest << quint32(10000 + Largest);
    QTest::newRow("just below the clamp") << qint64(TBodyPace::MaxAllowedMs - 10000) << TBodyPace::MaxAllowedMs;
    QTest::newRow("just above the clamp") << qint64(TBodyPace::MaxAllowedMs) << TBodyPace::MaxAllowedMs;
    QTest::newRow("19 digits") << qint64(1'000'000'000'000'000'000) << TBodyPace::MaxAllowedMs;
    QTest::newRow("the largest qint64") << Huge << TBodyPace::MaxAllowedMs;
}

void tst_BodyPace::overallLimitIsClampedAtAnyLength()
{
    QFETCH(qint64, length);
    QFETCH(quint32, allowed);
    TBodyPace pace;
    pace.Start(0, length);
    QCOMPARE(pace.Allowed(), allowed);
}

QTEST_GUILESS_MAIN(tst_BodyPace)
#include "tst_bodypace.moc"
