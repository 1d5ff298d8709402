#include "TRelaySim.h"

#include <QtTest>

#include <cstdio>

// The relay and its ledger in a seeded simulation: thousands of schedules of
// a misbehaving device and impatient clients in virtual time, in each of the
// three ways answers end, with the promise checked after every event (see
// TRelaySim.h). A failing seed prints its trace; replaySeed() runs one seed
// again with the trace as it happens (MORVANE_SIM_MODE, MORVANE_SIM_SEED).
class tst_RelaySim : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void everyAnswerItsOwn_data();
    void everyAnswerItsOwn();
    void seedsThatOnceFailed_data();
    void seedsThatOnceFailed();
    void replaySeed();
};

namespace {

// Seeds per mode in the normal suite; MORVANE_SIM_SEEDS asks for more.
int seedsPerMode()
{
    bool ok = false;
    const int wanted = qEnvironmentVariableIntValue("MORVANE_SIM_SEEDS", &ok);
    return ok && wanted > 0 ? wanted : 1000;
}

const char *modeName(int mode)
{
    switch (mode) {
    case 0: return "silence";
    case 1: return "framing";
    default: return "automatic";
    }
}

RelaySim::TRunSettings settingsFor(int mode, quint64 seed)
{
    RelaySim::TRunSettings settings;
    settings.mode = mode;
    // Mostly the default send delay; now and then a short or a long one.
    const int pick = int(seed % 7);
    settings.sendDelay = pick == 0 ? 40 : pick == 1 ? 250 : 100;
    settings.clients = 8 + int(seed % 23);
    return settings;
}

} // namespace

void tst_RelaySim::initTestCase()
{
    // The relay writes its event log to standard error as well; thousands
    // of runs would bury the test's own report there.
#ifdef Q_OS_WIN
    const char *nowhere = "NUL";
#else
    const char *nowhere = "/dev/null";
#endif
    QVERIFY(std::freopen(nowhere, "w", stderr));
}

void tst_RelaySim::everyAnswerItsOwn_data()
{
    QTest::addColumn<int>("mode");
    QTest::newRow("silence rule") << 0;
    QTest::newRow("by their framing") << 1;
    QTest::newRow("automatic") << 2;
}

void tst_RelaySim::everyAnswerItsOwn()
{
    QFETCH(int, mode);
    const int seeds = seedsPerMode();
    int whole = 0;
    int pages = 0;
    int trusted = 0;
    int quick = 0;
    for (quint64 seed = 1; seed <= quint64(seeds); ++seed) {
        RelaySim::TChoices choices(seed * 7919 + quint64(mode));
        RelaySim::TWorld world(choices, settingsFor(mode, seed));
        if (!world.run()) {
            // The same seed again, keeping its trace this time.
            RelaySim::TRunSettings traced = settingsFor(mode, seed);
            traced.trace = true;
            RelaySim::TChoices again(seed * 7919 + quint64(mode));
            RelaySim::TWorld replay(again, traced);
            QVERIFY2(!replay.run(), "a failing seed passed when run again: the simulation is not deterministic");
            std::printf("Relay simulation, %s mode, seed %llu: %s\nThe last events:\n", modeName(mode),
                        static_cast<unsigned long long>(seed), qPrintable(replay.failure()));
            for (const QString &line : replay.trace())
                std::printf("  %s\n", qPrintable(line));
            std::printf("Replay: MORVANE_SIM_MODE=%d MORVANE_SIM_SEED=%llu tst_relaysim replaySeed\n", mode,
                        static_cast<unsigned long long>(seed));
            std::fflush(stdout);
            QFAIL(qPrintable(replay.failure()));
        }
        whole += world.answeredWhole();
        pages += world.notResponding();
        trusted += world.trustedAtSomePoint() ? 1 : 0;
        quick += world.quickTurns();
    }
    // The runs must have exercised what they claim to: answers given whole,
    // pages given where the device failed, and (where trust is earned) runs
    // in which the device was trusted.
    qInfo("%s: %d seeds, %d answers whole, %d not-responding pages, %d runs trusted, %d quick turns",
          modeName(mode), seeds, whole, pages, trusted, quick);
    QVERIFY(whole > seeds);
    QVERIFY(pages > 0);
    if (mode == 2)
        QVERIFY(trusted > seeds / 10);
    // Where answers end by their framing the next request goes out at once
    // after a framed end; the silence rule never does that.
    if (mode == 0)
        QCOMPARE(quick, 0);
    else
        QVERIFY(quick > seeds);
}

void tst_RelaySim::seedsThatOnceFailed_data()
{
    // Seeds beyond the suite's range that found a fault in a longer run,
    // with what they found, so that it stays found.
    QTest::addColumn<int>("mode");
    QTest::addColumn<quint64>("seed");
    QTest::newRow("an owed answer's start was not checked once its client had left")
        << 0 << quint64(3546);
    QTest::newRow("the rest after a pause past the limit was taken for the next answer")
        << 1 << quint64(1857);
    QTest::newRow("bytes of the device's own before an owed answer ended it")
        << 2 << quint64(5210);
}

void tst_RelaySim::seedsThatOnceFailed()
{
    QFETCH(int, mode);
    QFETCH(quint64, seed);
    RelaySim::TRunSettings settings = settingsFor(mode, seed);
    settings.trace = true;
    RelaySim::TChoices choices(seed * 7919 + quint64(mode));
    RelaySim::TWorld world(choices, settings);
    if (!world.run()) {
        for (const QString &line : world.trace())
            std::printf("  %s\n", qPrintable(line));
        QFAIL(qPrintable(world.failure()));
    }
}

void tst_RelaySim::replaySeed()
{
    bool haveSeed = false;
    const quint64 seed = qEnvironmentVariable("MORVANE_SIM_SEED").toULongLong(&haveSeed);
    if (!haveSeed)
        QSKIP("Set MORVANE_SIM_SEED (and MORVANE_SIM_MODE) to replay a seed");
    const int mode = qEnvironmentVariableIntValue("MORVANE_SIM_MODE");
    RelaySim::TRunSettings settings = settingsFor(mode, seed);
    settings.trace = true;
    settings.verbose = true;
    RelaySim::TChoices choices(seed * 7919 + quint64(mode));
    RelaySim::TWorld world(choices, settings);
    const bool ok = world.run();
    for (const QString &line : world.trace())
        std::printf("  %s\n", qPrintable(line));
    QVERIFY2(ok, qPrintable(world.failure()));
}

QTEST_MAIN(tst_RelaySim)
#include "tst_relaysim.moc"
