// The relay simulation (tests/TRelaySim.h) with its choices taken from the
// fuzzer's bytes instead of a seeded generator: the relay and its ledger
// against a misbehaving device and impatient clients in virtual time, the
// schedule steered by coverage.
//
// Input: the first byte picks how answers end ("Relay\Fast" 0, 1 or 2) and
// the send delay, the second the number of clients; every later byte (two
// at a time) is a choice of the simulation. Once they run out, a generator
// seeded from the input makes the rest of the choices.
//
// Checked on every input, after every event: no client receives a byte of
// another exchange's answer; where answers end by their framing no client
// is closed with part of a framed answer unless its exchange was given up;
// the line is never free while an answer asked for is still owed; and at
// the end every client got an answer or a page, whole where its exchange
// went cleanly (TRelaySim.h states them exactly).
#include "TRelaySim.h"

#include <QApplication>

#include <cstdio>
#include <vector>

namespace {

void startApplication()
{
    static int argc = 1;
    static char name[] = "fuzz_relay_sim";
    static char *argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static QApplication app(argc, argv);
}

RelaySim::TRunSettings settingsFrom(const quint8 *data)
{
    RelaySim::TRunSettings settings;
    settings.mode = data[0] % 3;
    const int delays[] = {100, 100, 40, 250};
    settings.sendDelay = delays[(data[0] / 3) % 4];
    settings.clients = 3 + data[1] % 14;
    return settings;
}

} // namespace

// The relay writes its event log to standard error as well, thousands of
// lines a second here: libFuzzer is asked to send the target's standard
// error nowhere (its own report still goes out). A failure is reported on
// standard output.
//
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static std::vector<char *> args;
    static char quiet[] = "-close_fd_mask=2";
    args.assign(*argv, *argv + *argc);
    args.push_back(quiet);
    args.push_back(nullptr);
    *argc += 1;
    *argv = args.data();
    startApplication();
    return 0;
}

// No leak check: the relay's log window lays out text, and Qt's font caches,
// kept by the system libraries for the process, grow with what it shows.
// The relay's own allocations are checked for leaks by the sanitizer run of
// the simulation in the test suite.
extern "C" const char *__asan_default_options()
{
    return "detect_leaks=0";
}

extern "C" int LLVMFuzzerTestOneInput(const quint8 *data, size_t size)
{
    if (size < 2)
        return 0;
    RelaySim::TChoices choices(data + 2, size - 2);
    RelaySim::TWorld world(choices, settingsFrom(data));
    if (world.run())
        return 0;

    // The same input again, with its trace, for the report.
    RelaySim::TRunSettings traced = settingsFrom(data);
    traced.trace = true;
    RelaySim::TChoices again(data + 2, size - 2);
    RelaySim::TWorld replay(again, traced);
    replay.run();
    QByteArray report = "mode " + QByteArray::number(traced.mode) + ", send delay "
                        + QByteArray::number(traced.sendDelay) + ": " + replay.failure().toUtf8() + "\n";
    for (const QString &line : replay.trace())
        report += "  " + line.toUtf8() + "\n";
    std::fputs(report.constData(), stdout);
    std::fflush(stdout);
    std::abort();
}
