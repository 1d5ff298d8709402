/*
 * Turns the measured figures of a benchmark run into a Markdown report, a short plain-text summary
 * and a PNG plot. The samples arrive in per-bridge result structures, whose error lists and
 * line-limit ratios are filled through the two small methods near the top. The output functions
 * only read those structures and reduce each list of samples with ComputeStats at the moment a
 * figure is printed, so nothing is cached or shared between them. An empty list yields a count of
 * zero, which the goal checks and several table cells test before using a figure. The report
 * refers to the plot by file name only; drawing it is a separate call.
 */
#include "Report.h"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

// Takes the samples by value because it sorts them: the caller's list keeps its measuring order,
// which matters where entries belong to successive rounds or exchanges.
TStats ComputeStats(std::vector<double> values)
{
    // The count is set before the early return, so an empty list comes back with n equal to 0.
    // Callers use that as the sign that the other members hold no measurement.
    TStats s;
    s.n = int(values.size());
    if (values.empty())
        return s;
    // The median, the percentile and both extremes below are read by position, so they depend on
    // this sort.
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    // An odd count has one middle value, an even count averages the two around the middle. With
    // four samples 1, 2, 4, 9 the indexes are 1 and 2, which gives (2 + 4) / 2 = 3.
    s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
    // Rounding up picks a value that was really measured instead of interpolating. For 10 samples
    // 9.5 becomes rank 10, which is the largest one; for 100 samples it is rank 95, at index 94.
    // With few repetitions the p95 is therefore simply the maximum.
    const size_t rank = size_t(std::ceil(0.95 * double(n)));   // nearest rank, 1-based
    // The list is not empty here, so the rank lies between 1 and n and the index stays inside the
    // list.
    s.p95 = values[std::max<size_t>(rank, 1) - 1];
    s.min = values.front();
    s.max = values.back();
    return s;
}

// Counts repeated failures inside the text itself, so no separate counter has to be kept. An entry
// without a suffix stands for one occurrence, and entries stay in the order in which they were
// first seen.
void TSeries::addError(const QString &e)
{
    // "text (xN)": one entry per distinct failure.
    for (QString &entry : errors) {
        // The last match is taken because the counter sits at the end of the entry; an earlier
        // bracket in the message stays part of its text.
        const qsizetype at = entry.lastIndexOf(QStringLiteral(" (x"));
        const QString text = at >= 0 ? entry.left(at) : entry;
        if (text == e) {
            // Skips the three characters of the separator and drops the closing bracket. For
            // "timeout (x2)" the separator is at 7, the rest from 10 is "2)", the count becomes 2
            // and the entry is rewritten as "timeout (x3)".
            const int count = at >= 0 ? entry.mid(at + 3).chopped(1).toInt() : 1;
            // The call to arg binds to the suffix literal alone, before the addition, so percent
            // signs in the failure text are left as they are.
            entry = text + QStringLiteral(" (x%1)").arg(count + 1);
            return;
        }
    }
    // Reached only when no entry has the same text. The first occurrence is stored bare, and the
    // suffix appears with the second.
    errors << e;
}

// Records one measurement against the line's limit. The five lists grow together, so the same
// index in each belongs to the same call; code that appends to just one of them would break that
// pairing.
void TLineFloor::add(double timeMs, double line, double device, double late)
{
    lineMs.push_back(line);
    deviceMs.push_back(device);
    lateMs.push_back(late);
    // Time relative to what line and device need at least. With 10.5 ms measured, 8 ms on the line
    // and 2 ms in the device the ratio is 10.5 / 10 = 1.05. A sum of zero stores 0.0 instead of
    // dividing, which keeps the lists equally long.
    ratio.push_back(line + device > 0 ? timeMs / (line + device) : 0.0);
    // Adds the simulator's own lateness to the divisor, so that it is not charged to the bridge.
    // With 0.2 ms of lag the same example gives 10.5 / 10.2, about 1.029.
    bridgeRatio.push_back(line + device + late > 0 ? timeMs / (line + device + late) : 0.0);
}

namespace {

// These helpers use fixed notation, so a column keeps the same number of decimals and never
// switches to an exponent.
QString f1(double v) { return QString::number(v, 'f', 1); }
QString f2(double v) { return QString::number(v, 'f', 2); }

// Uses decimal thousands, and only where nothing is lost by it: 100000 becomes "100 KB", while
// 1500 stays "1500 B".
QString sizeName(qint64 bytes)
{
    if (bytes >= 1000 && bytes % 1000 == 0)
        return QString::number(bytes / 1000) + QStringLiteral(" KB");
    return QString::number(bytes) + QStringLiteral(" B");
}

QString errorsText(const QStringList &errors)
{
    return errors.isEmpty() ? QString() : errors.join(QStringLiteral("; "));
}

// Returns a pointer into the caller's list, so it is valid only as long as that list is neither
// changed nor destroyed. A bridge that was skipped counts as not found, which spares callers a
// second check of ran but obliges them to test for null.
const TBridgeResults *find(const std::vector<TBridgeResults> &all, const QString &key)
{
    for (const TBridgeResults &r : all)
        if (r.key == key && r.ran)
            return &r;
    return nullptr;
}

QString f3(double v) { return QString::number(v, 'f', 3); }

// The columns "line limit + device time | simulator lag | ratio median |
// ratio p95 | bridge ratio median | bridge ratio p95" of a workload against
// the line's limit.
QString floorColumns(const TLineFloor &f)
{
    // The placeholder must have as many cells as the filled form below, six, or the rows of the
    // tables that embed it would shift.
    if (f.ratio.empty())
        return QStringLiteral("- | - | - | - | - | -");
    // The result carries its own column separators: a caller passes it for one placeholder, and it
    // spreads over six cells of the row. Changing the number of columns here means changing the
    // table headers of sections 7 and 8 as well.
    const TStats ratio = ComputeStats(f.ratio);
    const TStats bridge = ComputeStats(f.bridgeRatio);
    return QStringLiteral("%1 + %2 | %3 | %4 | %5 | %6 | %7")
        .arg(f1(ComputeStats(f.lineMs).median), f2(ComputeStats(f.deviceMs).median),
             f2(ComputeStats(f.lateMs).median), f3(ratio.median), f3(ratio.p95), f3(bridge.median),
             f3(bridge.p95));
}

// A dash keeps an empty series from reading like a measured ratio of zero.
QString ratioText(const TStats &ratio)
{
    return ratio.n ? f3(ratio.median) : QStringLiteral("-");
}

QString goalRow(const QString &goal, const QString &figure, bool met)
{
    // The three texts go into one arg call, which replaces them in a single pass. Goal texts and
    // figures contain percent signs, and these are not searched for placeholders again.
    return QStringLiteral("| %1 | %2 | %3 |\n").arg(goal, figure, met ? QStringLiteral("met") : QStringLiteral("**missed**"));
}

} // namespace

// Builds the document strictly from top to bottom by appending to one string: run conditions,
// bridge list, goals, then the numbered sections. A workload that did not run still gets its
// heading and a line saying so, so the section numbers the texts refer to stay the same.
QString ReportMarkdown(const TRunInfo &info, const std::vector<TBridgeResults> &bridges,
                       const TIdleResult &idle, const TScanResult &scan, const TTrustResult &trust,
                       const TLyingResult &lying, const QString &plotFile)
{
    // Each section ends by appending an empty line, because a Markdown table or list needs one
    // before the next heading or paragraph.
    QString md;
    md += QStringLiteral("# Benchmark results%1\n\n").arg(info.smoke ? QStringLiteral(" (smoke run: too few repetitions to judge)") : QString());
    md += QStringLiteral("Produced by `%1` (the driver `morvane-bench`, started by `bash bench/run.sh`).\n\n").arg(info.command);
    md += QStringLiteral("- Date: %1; whole run %2 s\n").arg(info.date).arg(info.durationS, 0, 'f', 0);
    md += QStringLiteral("- Machine: %1, %2 cores; %3\n").arg(info.cpu).arg(info.cores).arg(info.kernel);
    md += QStringLiteral("- Load average (1, 5, 15 min): %1 at the start, %2 at the end\n").arg(info.loadBefore, info.loadAfter);
    md += QStringLiteral("- Stalls of the device thread (the benchmark's thread that runs the simulated devices, "
                         "apart from its clients) of 50 ms or more while exchanges ran: %1, the longest %2 ms. A "
                         "stalled device is a silent line: a failure that coincides with one says so.\n")
              .arg(info.stalls).arg(qRound(info.longestStallMs));
    md += QStringLiteral("- Priority: the benchmark (with the simulated device) and every bridge ran at nice %1%2.\n")
              .arg(info.nice).arg(info.niceRaised ? QStringLiteral(", raised by 10 so other work on the machine disturbs the figures less") : QStringLiteral(" (could not be raised)"));
    md += QStringLiteral("- Software: %1\n").arg(info.versions.join(QStringLiteral("; ")));
    // Sizes have their own repetition counts, listed as pairs such as "100 KB x5".
    QStringList sizeReps;
    for (const auto &[size, reps] : info.sizeReps)
        sizeReps << QStringLiteral("%1 x%2").arg(sizeName(size)).arg(reps);
    md += QStringLiteral("- Repetitions: small exchange %1; answer sizes %2; ten clients %3 rounds; POST %4; "
                         "idle %5 s; port scan %6 rounds; small exchange at line rate %7; page load %8 rounds\n")
              .arg(info.smallReps).arg(sizeReps.join(QStringLiteral(", "))).arg(info.tenRounds)
              .arg(info.postReps).arg(info.idleSeconds).arg(info.scanRounds).arg(info.lineSmallReps)
              .arg(info.pageRounds);
    md += QStringLiteral("- Times are medians and 95th percentiles (nearest rank) in milliseconds, from the "
                         "client's connect to the last byte of a complete answer (its Content-Length), over "
                         "the exchanges that got exactly their own answer. All bridges ran one after the other "
                         "in this one run, on loopback, in front of the same simulated device (an in-process "
                         "`TDeviceSimulator` on a pseudo-terminal, which paces itself at 115200 baud 8N1 = "
                         "11520 bytes/s where stated, since a pseudo-terminal ignores the baud rate; it runs "
                         "on a thread of its own with its own event loop, so a late client does not silence "
                         "the line).\n\n");

    md += QStringLiteral("Bridges:\n\n");
    // Skipped bridges are listed here with their reason, since the tables of sections 1, 3, 4, 7
    // and 8 leave them out without a word.
    for (const TBridgeResults &r : bridges) {
        if (r.ran)
            md += QStringLiteral("- %1: %2\n").arg(r.title, r.description);
        else
            md += QStringLiteral("- %1: not run (%2)\n").arg(r.title, r.skipped);
    }
    md += QLatin1Char('\n');

    // Goals.
    md += QStringLiteral("## Goals\n\n| goal | figure | |\n|---|---|---|\n");
    // Only these three configurations are held to the goals; the other bridges appear in the
    // tables for comparison. One that did not run gets no goal rows at all rather than missed
    // ones.
    for (const QString &key : {QStringLiteral("morvane"), QStringLiteral("morvane-fast"), QStringLiteral("morvane-auto")}) {
        const TBridgeResults *m = find(bridges, key);
        if (!m)
            continue;
        const QString who = m->title + QStringLiteral(": ");
        // For the small exchange, extraMs holds the overhead in milliseconds. The same member of
        // the size sweep's series holds an efficiency in percent, so the two must not be compared
        // or averaged together.
        const TStats over = ComputeStats(m->small.extraMs);
        md += goalRow(who + QStringLiteral("relay overhead beyond the send delay and the device's time, small exchange: median under 2 ms"),
                      QStringLiteral("%1 ms (p95 %2 ms)").arg(f2(over.median), f2(over.p95)), over.n > 0 && over.median < 2.0);
        for (const TSizePoint &p : m->sizes) {
            // The efficiency goal is judged at this one size. If the sweep did not include it, the
            // row is absent.
            if (p.bodyBytes != 100000)
                continue;
            // These values are percentages where higher is better, so the worst case is the
            // minimum and not the p95. The goal tests that minimum: efficiencies of 99.1, 98.6 and
            // 97.9 miss it although their median passes.
            const TStats eff = ComputeStats(p.series.extraMs);
            // Without any complete answer there is no efficiency to show, so the figure names the
            // number of attempts instead. The goal then counts as missed, because it requires at
            // least one value.
            const QString figure = eff.n == 0
                ? QStringLiteral("no complete answer (0 of %1)").arg(p.series.attempts)
                : QStringLiteral("%1 % (worst %2 %), %3 of %4 answers complete")
                      .arg(f1(eff.median), f1(eff.min)).arg(p.series.own).arg(p.series.attempts);
            // Speed alone does not meet this goal: one incomplete answer among the attempts makes
            // it missed, however fast the others were.
            md += goalRow(who + QStringLiteral("line-rate efficiency, 100 KB answer (send delay not counted): at least 98 %"),
                          figure, eff.n > 0 && eff.min >= 98.0 && p.series.own == p.series.attempts);
        }
        // Judged by the worst round, because a single client that got no answer of its own must
        // not vanish in a median. Rounds of 10, 10 and 9 give a minimum of 9 and miss the goal.
        const TStats ten = ComputeStats(m->tenClients.ownPerRound);
        md += goalRow(who + QStringLiteral("ten clients at once: 10 of 10 own answers, every round"),
                      QStringLiteral("worst round %1 of 10 over %2 rounds").arg(ten.min).arg(ten.n), ten.n > 0 && ten.min >= 10);
        // This configuration waits for its send delay before it ends an answer, so its time cannot
        // come near the line's limit. The two goals below apply to the other two keys only.
        if (key == QLatin1String("morvane"))
            continue;
        // Answers that end by their framing (automatic mode: once the
        // device has proved itself): the time should be the line's own and
        // the device's, nothing much on top.
        const TStats small = ComputeStats(m->lineSmallFloor.bridgeRatio);
        md += goalRow(who + QStringLiteral("small exchange at line rate: median time within 5 % of the line's limit "
                                           "plus the device's time (bridge ratio at most 1.05), every answer its own"),
                      QStringLiteral("bridge ratio %1 (p95 %2), %3 of %4 own")
                          .arg(ratioText(small), small.n ? f3(small.p95) : QStringLiteral("-"))
                          .arg(m->lineSmall.own).arg(m->lineSmall.attempts),
                      small.n > 0 && small.median <= 1.05 && m->lineSmall.own == m->lineSmall.attempts);
        const TStats page = ComputeStats(m->pageLoadFloor.bridgeRatio);
        const TStats pageOwn = ComputeStats(m->pageLoad.ownPerRound);
        // The number of resources comes from the run's page description, so the required count
        // follows the workload if the page is changed.
        const int resources = int(info.pageSizes.size());
        md += goalRow(who + QStringLiteral("ten-resource page load: median total within 5 % of the line's limit "
                                           "plus the device's time (bridge ratio at most 1.05), every answer its own"),
                      QStringLiteral("bridge ratio %1 (p95 %2), worst round %3 of %4 own over %5 rounds")
                          .arg(ratioText(page), page.n ? f3(page.p95) : QStringLiteral("-"))
                          .arg(pageOwn.min).arg(resources).arg(pageOwn.n),
                      page.n > 0 && page.median <= 1.05 && pageOwn.n > 0 && pageOwn.min >= resources);
    }
    // Mixed answers are summed over the runs, since even one is too many. Not-responding pages are
    // allowed once per run, so there the largest single run counts: runs with 1, 0 and 1 pages
    // give 1 and meet the goal, although the sum is 2.
    if (lying.ran) {
        int mixed = 0;
        int worstNotResponding = 0;
        for (const TLyingRun &run : lying.runs) {
            mixed += run.mixed;
            worstNotResponding = std::max(worstNotResponding, run.notResponding);
        }
        md += goalRow(QStringLiteral("a device whose framing lies, default settings: no client gets another's bytes"),
                      QStringLiteral("%1 over %2 runs").arg(mixed).arg(lying.runs.size()), mixed == 0);
        md += goalRow(QStringLiteral("a device whose framing lies, default settings: at most one not-responding page "
                                     "per run of Morvane"),
                      QStringLiteral("at most %1 in a run").arg(worstNotResponding), worstNotResponding <= 1);
    }
    // The limits are compared with the unrounded values, while the table shows rounded ones. A
    // peak of 39.96 MB is printed as 40.0 and still meets the goal.
    if (idle.ran) {
        md += goalRow(QStringLiteral("idle: under 0.5 % of one core"), QStringLiteral("%1 %").arg(idle.cpuPercent, 0, 'f', 3),
                      idle.cpuPercent < 0.5);
        md += goalRow(QStringLiteral("idle: under 40 MB resident"), QStringLiteral("peak %1 MB (VmHWM)").arg(f1(idle.hwmMb)),
                      idle.hwmMb < 40.0);
    }
    md += QLatin1Char('\n');

    // 1. Small exchange.
    md += QStringLiteral("## 1. Small exchange\n\n%1 sequential `GET /id.txt`, each on a fresh connection, device "
                         "unpaced. Overhead = time - send delay - the device's own time (request in to answer "
                         "out, seen by the simulator). Morvane (send delay) ends an answer only after %2 ms of "
                         "silence on the line (its send delay); Morvane (framing), and Morvane (default: "
                         "automatic) once the device has proved itself, end it by its framing; the byte bridges "
                         "pass bytes on at once and leave the end of the answer to the client.\n\n")
              .arg(info.smallReps).arg(bridges.empty() ? 0 : [&] { for (auto &b : bridges) if (b.key == QLatin1String("morvane")) return int(b.sendDelayMs); return 0; }());
    // Header, separator line and row format must agree in their number of cells. The row has eight
    // placeholders for seven columns, because own answers and attempts share a cell.
    md += QStringLiteral("| bridge | own answers | median | p95 | overhead median | overhead p95 | failures |\n|---|---|---|---|---|---|---|\n");
    for (const TBridgeResults &r : bridges) {
        if (!r.ran)
            continue;
        const TStats t = ComputeStats(r.small.ms);
        // Both figures come from the same series but are reduced separately, so the overhead
        // median need not belong to the exchange that gave the time median.
        const TStats o = ComputeStats(r.small.extraMs);
        md += QStringLiteral("| %1 | %2/%3 | %4 | %5 | %6 | %7 | %8 |\n")
                  .arg(r.title).arg(r.small.own).arg(r.small.attempts).arg(f2(t.median), f2(t.p95), f2(o.median), f2(o.p95),
                                                                          errorsText(r.small.errors));
    }
    md += QLatin1Char('\n');

    // 2. Size sweep.
    md += QStringLiteral("## 2. Answer size\n\n`GET /size/N`, device paced at 115200 8N1. Line limit = the "
                         "answer's bytes on the line (headers included) / 11520 s; Morvane's floor adds its "
                         "send delay. Efficiency = line limit / (time - send delay).\n\n"
                         "![answer time against answer size](%1)\n\n").arg(plotFile);
    md += QStringLiteral("| size | bridge | own | median | p95 | line limit | efficiency (median) | failures |\n|---|---|---|---|---|---|---|---|\n");
    // Collects the distinct sizes over the bridges, because one bridge may have been measured at
    // sizes another was not. The sorted list then drives the table, which puts the bridges side by
    // side under each size instead of listing one bridge after the other.
    std::vector<qint64> sizes;
    for (const TBridgeResults &r : bridges)
        for (const TSizePoint &p : r.sizes)
            if (std::find(sizes.begin(), sizes.end(), p.bodyBytes) == sizes.end())
                sizes.push_back(p.bodyBytes);
    std::sort(sizes.begin(), sizes.end());
    for (qint64 size : sizes) {
        for (const TBridgeResults &r : bridges) {
            for (const TSizePoint &p : r.sizes) {
                // A bridge without a point at this size simply adds no row.
                if (p.bodyBytes != size)
                    continue;
                const TStats t = ComputeStats(p.series.ms);
                const TStats e = ComputeStats(p.series.extraMs);
                // The line limit and the efficiency show a dash when there is nothing to show: a
                // limit of zero or less, or a series without values. The later arg calls fill the
                // lowest placeholder still open, so the order of the calls is the order of the
                // columns.
                md += QStringLiteral("| %1 | %2 | %3/%4 | %5 | %6 | %7 | %8 | %9 |\n")
                          .arg(sizeName(size), r.title).arg(p.series.own).arg(p.series.attempts)
                          .arg(f1(t.median), f1(t.p95), p.lineMs > 0 ? f1(p.lineMs) : QStringLiteral("-"),
                               e.n ? f1(e.median) + QStringLiteral(" %") : QStringLiteral("-"), errorsText(p.series.errors));
            }
        }
    }
    md += QLatin1Char('\n');

    // 3. Ten clients.
    md += QStringLiteral("## 3. Ten clients at once\n\nTen connections opened together, client k asking for "
                         "`GET /size/(200 + 50k)` with its own X-Req-Id, device paced; an answer counts when "
                         "it is complete, has the client's X-Req-Id and exactly the bytes asked for. Total = "
                         "time until the last client finished (or gave up after 5 s).\n\n");
    md += QStringLiteral("| bridge | rounds | own answers per round: worst | median | total median | total p95 | failures seen |\n|---|---|---|---|---|---|---|\n");
    for (const TBridgeResults &r : bridges) {
        if (!r.ran)
            continue;
        // The minimum is the figure that matters here, and the median beside it tells whether a
        // bad round was an exception or the rule.
        const TStats own = ComputeStats(r.tenClients.ownPerRound);
        const TStats t = ComputeStats(r.tenClients.totalMs);
        md += QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 | %7 |\n")
                  .arg(r.title).arg(r.tenClients.rounds).arg(own.min).arg(own.median)
                  .arg(f1(t.median), f1(t.p95), errorsText(r.tenClients.errors));
    }
    md += QLatin1Char('\n');

    // 4. POST.
    md += QStringLiteral("## 4. %1-byte POST echoed\n\n`POST /echo` with %1 random bytes (all 256 values), "
                         "device paced; intact = the echo is byte for byte the body sent.\n\n").arg(info.postBytes);
    md += QStringLiteral("| bridge | intact | median | p95 | failures |\n|---|---|---|---|---|\n");
    for (const TBridgeResults &r : bridges) {
        if (!r.ran)
            continue;
        const TStats t = ComputeStats(r.post.ms);
        md += QStringLiteral("| %1 | %2/%3 | %4 | %5 | %6 |\n")
                  .arg(r.title).arg(r.post.own).arg(r.post.attempts).arg(f1(t.median), f1(t.p95), errorsText(r.post.errors));
    }
    md += QLatin1Char('\n');

    // 5. Idle.
    md += QStringLiteral("## 5. Idle cost\n\n");
    if (idle.ran) {
        // The first arg call takes five ready-made strings at once and the last one fills in the
        // probe count. The numbers are formatted beforehand because this form of arg accepts
        // strings only.
        md += QStringLiteral("Morvane with the device attached (paced) and nothing to relay for %1 s: processor "
                             "time %2 s (utime + stime from /proc/<pid>/stat) = **%3 % of one core**; resident "
                             "memory now %4 MB, peak **%5 MB** (VmHWM). Its periodic device check sent %6 "
                             "probes meanwhile (one every 3 s plus the answer time).\n")
                  .arg(f1(idle.seconds), QString::number(idle.cpuSeconds, 'f', 2), QString::number(idle.cpuPercent, 'f', 3),
                       f1(idle.rssMb), f1(idle.hwmMb)).arg(idle.probes);
        // The resident peak of the bridge that did the work is kept apart from the idle figure
        // above. It is left out when that bridge did not run.
        if (const TBridgeResults *m = find(bridges, QStringLiteral("morvane")))
            md += QStringLiteral("\nPeak resident memory of Morvane after workloads 1-4, 7 and 8: %1 MB.\n").arg(f1(m->peakRssMb));
    } else {
        md += QStringLiteral("Not measured%1.\n").arg(idle.error.isEmpty() ? QString() : QStringLiteral(": ") + idle.error);
    }
    md += QLatin1Char('\n');

    // 6. Scan.
    md += QStringLiteral("## 6. Port scan\n\n");
    if (scan.ran) {
        // Two end points are timed per round: the end of the scan and the final device state after
        // it.
        const TStats d = ComputeStats(scan.doneMs);
        const TStats f = ComputeStats(scan.finalMs);
        // The port numbers follow from the count of silent ports. With 4 of them the silent ones
        // are COM201 to COM204 and the device answers on COM205.
        md += QStringLiteral("Time for the real program's port scan to find the device behind %1 silent ports "
                             "(simulators on COM201..COM%2 that never answer, the answering one on COM%3). "
                             "Morvane has no command line or message that starts a scan without a click, so "
                             "this workload runs the program's modules in the benchmark's process (linked "
                             "from `morvane_core`, on a settings folder of its own, settings unsaved so the "
                             "port in the settings gets no head start) and calls the \"Connect\" button's "
                             "handler; it measures until the scan's end (`WM_SV_SCAN_DONE`) and until the "
                             "final device state that the main window's check after it reports.\n\n")
                  .arg(scan.silentPorts).arg(200 + scan.silentPorts).arg(201 + scan.silentPorts);
        md += QStringLiteral("| rounds | found the device | to scan end: median | p95 | to final device state: median | p95 |\n|---|---|---|---|---|---|\n");
        // The number of rounds is taken from the recorded scan times, so it counts the rounds that
        // produced a time.
        md += QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 |\n\n").arg(scan.doneMs.size()).arg(scan.found)
                  .arg(f1(d.median), f1(d.p95), f1(f.median), f1(f.p95));
        // The separator closes one code span and opens the next, so each port name gets its own
        // pair of backticks.
        md += QStringLiteral("Scan list: `%1`. %2 A silent port costs the 3 s answer time-out plus the "
                             "100 ms wait after closing the previous port.\n")
                  .arg(scan.portList.join(QStringLiteral("`, `")), scan.com1Note);
        // A scan can have run and still have met a problem, so the error is shown here in addition
        // to the figures and not in their place.
        if (!scan.error.isEmpty())
            md += QStringLiteral("\nProblem: %1\n").arg(scan.error);
    } else {
        md += QStringLiteral("Not run%1.\n").arg(scan.error.isEmpty() ? QString() : QStringLiteral(": ") + scan.error);
    }
    md += QLatin1Char('\n');

    // 7. Small exchange at line rate.
    md += QStringLiteral("## 7. Small exchange at line rate\n\n%1 sequential `GET /id.txt`, each on a fresh "
                         "connection, device paced at 115200 8N1. Limit = the answer's bytes on the line / "
                         "11520 s, plus the device's time: its processing as the simulator sees it, from the "
                         "request fully in to the answer queued for the line (so the line's time is counted "
                         "once, in the limit). Ratio = time / (limit + device time), per exchange; 1.000 is "
                         "the line itself. Morvane (send delay) adds its send delay on top. "
                         "Simulator lag = how much later than the line's rate the simulator wrote the last "
                         "byte (it paces in timer ticks of about 1 ms; a real line has none). Bridge ratio = "
                         "time / (limit + device time + simulator lag): against the moment the device had "
                         "really sent its last byte, the earliest any bridge can deliver; the goals are held "
                         "against it.\n\n")
              .arg(info.lineSmallReps);
    // Eleven columns: the row format below has seven placeholders, of which the sixth brings six
    // cells and the second and third share one.
    md += QStringLiteral("| bridge | own answers | median | p95 | line limit + device time (median) | simulator lag (median) | ratio median | ratio p95 | bridge ratio median | bridge ratio p95 | failures |\n"
                         "|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const TBridgeResults &r : bridges) {
        if (!r.ran)
            continue;
        const TStats t = ComputeStats(r.lineSmall.ms);
        // The prepared block of columns is passed together with the other strings in the last arg
        // call, so its position among them decides where the six cells land.
        md += QStringLiteral("| %1 | %2/%3 | %4 | %5 | %6 | %7 |\n")
                  .arg(r.title).arg(r.lineSmall.own).arg(r.lineSmall.attempts)
                  .arg(f2(t.median), f2(t.p95), floorColumns(r.lineSmallFloor), errorsText(r.lineSmall.errors));
    }
    md += QLatin1Char('\n');

    // 8. Page load.
    QStringList targets;
    // Keeps the order of the page description, which is also the order shown in the text of the
    // section.
    for (qint64 size : info.pageSizes)
        targets << QString::number(size);
    md += QStringLiteral("## 8. Ten-resource page load\n\nWhat a browser does for a page with %1 resources: "
                         "`GET /size/N` for N = %2, each with its own X-Req-Id, over up to %3 connections at "
                         "once (a browser's limit per host), each connection taking the next resource when its "
                         "previous one is done, a fresh connection per resource; device paced at 115200 8N1. "
                         "Total = first connect to the last complete answer. Limit = the %1 answers' bytes on "
                         "the line / 11520 s, plus the device's time summed over the %1 requests. Totals and "
                         "ratios are over the rounds in which every answer was its own; simulator lag is "
                         "summed over the %1 answers.\n\n")
              .arg(info.pageSizes.size()).arg(targets.join(QStringLiteral(", "))).arg(info.pageConnections);
    // Thirteen columns, again with six of them supplied by one placeholder of the row format.
    md += QStringLiteral("| bridge | rounds | own answers per round: worst | complete rounds | total median | total p95 | "
                         "line limit + device time (median) | simulator lag (median) | ratio median | ratio p95 | "
                         "bridge ratio median | bridge ratio p95 | failures seen |\n"
                         "|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const TBridgeResults &r : bridges) {
        if (!r.ran)
            continue;
        const TStats own = ComputeStats(r.pageLoad.ownPerRound);
        // Totals exist for complete rounds only, so their count serves as the "complete rounds"
        // column. It can be smaller than the number of rounds, and when it is zero the two time
        // cells show a dash.
        const TStats t = ComputeStats(r.pageLoad.totalMs);
        md += QStringLiteral("| %1 | %2 | %3 of %4 | %5 | %6 | %7 | %8 | %9 |\n")
                  .arg(r.title).arg(r.pageLoad.rounds).arg(own.min).arg(info.pageSizes.size())
                  .arg(t.n)
                  .arg(t.n ? f1(t.median) : QStringLiteral("-"), t.n ? f1(t.p95) : QStringLiteral("-"),
                       floorColumns(r.pageLoadFloor), errorsText(r.pageLoad.errors));
    }
    md += QLatin1Char('\n');

    // 9. Trust.
    md += QStringLiteral("## 9. Default settings: the device proves itself\n\n"
                         "With default settings (\"Relay\\Fast\" not set: automatic) Morvane ends answers at the "
                         "silence of its send delay until three answers in a row have ended exactly where their "
                         "framing said, device check probes included; from then on they end by their framing. The "
                         "workloads of \"Morvane (default: automatic)\" above ran once its log said so, after the "
                         "small exchanges counted here (device unpaced, each ended at the silence).\n\n");
    md += QStringLiteral("| | |\n|---|---|\n");
    // Only the automatic configuration has to earn trust, so these two rows come from its results
    // alone and are missing when it did not run.
    if (const TBridgeResults *m = find(bridges, QStringLiteral("morvane-auto"))) {
        // A negative number marks that trust was not reached within the limit, and is replaced by
        // words so that it does not appear as a count.
        md += QStringLiteral("| small exchanges before answers ended by their framing | %1 |\n")
                  .arg(m->exchangesToTrust < 0 ? QStringLiteral("not within 10") : QString::number(m->exchangesToTrust));
        md += QStringLiteral("| trust lost during the workloads (the log said so) | %1 |\n")
                  .arg(m->trustLost ? QStringLiteral("**yes**") : QStringLiteral("no"));
    }
    // A separate measurement from the rows above: here no client asks for anything, and the device
    // proves itself by the probes alone. Its negative value has the same meaning, with a time
    // limit instead of a count.
    if (trust.ran)
        md += QStringLiteral("| an idle device (device paced), the periodic device check alone: from Morvane's start "
                             "until its log said the device frames its answers | %1 (%2 probes) |\n")
                  .arg(trust.idleSeconds < 0 ? QStringLiteral("not within 20 s") : f1(trust.idleSeconds) + QStringLiteral(" s"))
                  .arg(trust.idleProbes);
    else if (!trust.error.isEmpty())
        md += QStringLiteral("| an idle device | not measured: %1 |\n").arg(trust.error);
    md += QLatin1Char('\n');

    // 10. A lying device.
    md += QStringLiteral("## 10. A device whose framing lies\n\n");
    if (lying.ran) {
        md += QStringLiteral("The simulated device (paced) with %1. Each run starts Morvane afresh with default "
                             "settings, lets the device prove itself with small exchanges (`GET /id.txt`, framed "
                             "right) and then loads the ten-resource page of section 8 %2 times (time-out 10 s per "
                             "resource), in the order shown. Per client: its own answer as the device framed it "
                             "(all it sent, or as much as its Content-Length said; either way nothing but its own "
                             "bytes), the generated not-responding page, another's bytes, or something else "
                             "(nothing, or its own answer cut short).\n\n")
                  .arg(lying.lies).arg(lying.pageRounds);
        md += QStringLiteral("| run | order | exchanges to trust | clients | own answer | not-responding page | another's bytes | "
                             "other | trust lost | page load median | page load worst | what the others got; the relay's log |\n"
                             "|---|---|---|---|---|---|---|---|---|---|---|---|\n");
        // An index is used instead of a range loop because the runs are numbered from 1 in the
        // first column.
        for (size_t i = 0; i < lying.runs.size(); ++i) {
            const TLyingRun &run = lying.runs[i];
            const TStats t = ComputeStats(run.pageMs);
            // Placeholders can have two digits, so %10 is read as ten and not as %1 followed by a
            // zero. In the notes a vertical bar is replaced by a slash, since it would end the
            // table cell; the replacement works on a copy, and the run's notes stay unchanged.
            md += QStringLiteral("| %1 | %2 | %3 | %4 | %5 | %6 | %7 | %8 | %9 | %10 | %11 | %12 |\n")
                      .arg(i + 1).arg(run.order).arg(run.exchangesToTrust).arg(run.clients).arg(run.own)
                      .arg(run.notResponding).arg(run.mixed).arg(run.other)
                      .arg(run.trustLost ? QStringLiteral("yes") : QStringLiteral("no"), f1(t.median), f1(t.max),
                           QString(run.notes.join(QStringLiteral("; "))).replace(QLatin1Char('|'), QLatin1Char('/')));
        }
    } else {
        md += QStringLiteral("Not run%1.\n").arg(lying.error.isEmpty() ? QString() : QStringLiteral(": ") + lying.error);
    }
    return md;
}

// A condensed form for reading at a glance: one line per bridge, then one for each extra workload
// that ran. It uses the same helpers as the report, so the figures agree with the tables.
QString ReportSummary(const std::vector<TBridgeResults> &bridges, const TIdleResult &idle, const TScanResult &scan,
                      const TTrustResult &trust, const TLyingResult &lying)
{
    QStringList lines;
    lines << QStringLiteral("Summary (median ms; own answers):");
    for (const TBridgeResults &r : bridges) {
        // Unlike in the tables, a skipped bridge keeps its line here together with the reason.
        if (!r.ran) {
            lines << QStringLiteral("  %1: SKIPPED (%2)").arg(r.title, r.skipped);
            continue;
        }
        // The sizes are gathered into one string first, since their number varies while the line's
        // format has a fixed set of placeholders. Each piece begins with a space, which is why the
        // format has none before that placeholder.
        QString sizes;
        for (const TSizePoint &p : r.sizes)
            sizes += QStringLiteral(" %1=%2").arg(sizeName(p.bodyBytes), f1(ComputeStats(p.series.ms).median));
        // Thirteen values are filled in strictly by the order of the calls. Inserting a figure in
        // the middle means renumbering the placeholders after it and adding the call at the same
        // position.
        lines << QStringLiteral("  %1: small %2 (%3/%4), sizes%5, ten clients worst %6/10, POST %7/%8, "
                                "at line rate x%9 (%10/%11), page load x%12 (worst round %13)")
                     .arg(r.title, f2(ComputeStats(r.small.ms).median)).arg(r.small.own).arg(r.small.attempts)
                     .arg(sizes).arg(ComputeStats(r.tenClients.ownPerRound).min).arg(r.post.own).arg(r.post.attempts)
                     .arg(ratioText(ComputeStats(r.lineSmallFloor.bridgeRatio))).arg(r.lineSmall.own).arg(r.lineSmall.attempts)
                     .arg(ratioText(ComputeStats(r.pageLoadFloor.bridgeRatio))).arg(ComputeStats(r.pageLoad.ownPerRound).min);
    }
    if (idle.ran)
        lines << QStringLiteral("  idle: %1 % of one core, peak %2 MB").arg(QString::number(idle.cpuPercent, 'f', 3), f1(idle.hwmMb));
    if (trust.ran)
        lines << QStringLiteral("  trust: an idle device proved itself in %1 s").arg(f1(trust.idleSeconds));
    // Needs no check of ran, because an empty list of runs adds no line.
    for (size_t i = 0; i < lying.runs.size(); ++i) {
        const TLyingRun &run = lying.runs[i];
        lines << QStringLiteral("  lying device, run %1: %2 clients, %3 own, %4 not-responding, %5 another's bytes, %6 other")
                     .arg(i + 1).arg(run.clients).arg(run.own).arg(run.notResponding).arg(run.mixed).arg(run.other);
    }
    if (scan.ran)
        lines << QStringLiteral("  port scan: found %1 of %2, median %3 ms").arg(scan.found).arg(scan.doneMs.size())
                     .arg(f1(ComputeStats(scan.doneMs).median));
    // Joined without a final line break, so the caller decides what follows the last line.
    return lines.join(QLatin1Char('\n'));
}

// Draws the size sweep into an image in memory and writes it as PNG. It returns false when there
// is nothing to plot or the file cannot be written. Drawing text with QPainter requires a
// QGuiApplication to exist in the process.
bool DrawPlot(const QString &file, const std::vector<TBridgeResults> &bridges, double sendDelayMs)
{
    const int W = 1000, H = 640;
    // The plot ends at x = 710 of 1000, which leaves 290 pixels on the right for the legend and 90
    // on the left for the time labels.
    const QRectF area(90, 50, 620, 520);
    QImage image(W, H, QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QFont font = p.font();
    font.setPixelSize(13);
    p.setFont(font);

    // Log-log axes over the sizes measured and the times seen.
    double xMin = 1e18, xMax = 0, yMin = 1e18, yMax = 0;
    for (const TBridgeResults &r : bridges) {
        for (const TSizePoint &pt : r.sizes) {
            // The size on the line, headers included, is preferred, since the line limit is
            // computed from it. The body size stands in when no answer size was recorded. The
            // curves further down use the same rule, so the points stay within the range found
            // here.
            const double x = double(pt.answerBytes > 0 ? pt.answerBytes : pt.bodyBytes);
            xMin = std::min(xMin, x);
            xMax = std::max(xMax, x);
            // The range runs from the lowest median to the highest p95, because the p95 is the
            // upper end of the bars.
            const TStats s = ComputeStats(pt.series.ms);
            if (s.n) {
                yMin = std::min(yMin, s.median);
                yMax = std::max(yMax, s.p95);
            }
            // The limit may lie below the measured medians, so it can lower the bottom of the
            // axis. It does not raise the top.
            if (pt.lineMs > 0)
                yMin = std::min(yMin, pt.lineMs);
        }
    }
    // The maxima are still zero when no size or no answer was measured. Leaving here avoids taking
    // the logarithm of zero or of the starting values. Limits alone do not count as data, since
    // only measured series raise yMax.
    if (xMax <= 0 || yMax <= 0)
        return false;
    // The axes are widened to whole powers of ten, so the grid lines fall on the edges. Sizes from
    // 320 to 100200 bytes have logarithms of about 2.5 and 5.0004, giving an axis from 2 to 6,
    // which is 100 B to 1000 KB.
    const double lx0 = std::floor(std::log10(xMin)), lx1 = std::ceil(std::log10(xMax));
    // Times below 0.01 ms do not stretch the axis any further down.
    const double ly0 = std::floor(std::log10(std::max(yMin, 0.01))), ly1 = std::ceil(std::log10(yMax));
    // Maps a size to a pixel column by its logarithm. On an axis from 2 to 6, 10000 bytes lies at
    // (4 - 2) / 4 of 620 pixels, so at 90 + 310 = 400. The lower bound of 1 on the span prevents a
    // division by zero when the data sit on a single power of ten.
    auto X = [&](double v) { return area.left() + (std::log10(v) - lx0) / std::max(lx1 - lx0, 1.0) * area.width(); };
    // Measured from the bottom edge upwards, because pixel rows count downwards. On an axis from 0
    // to 4, 100 ms lies at 570 - 260 = 310. Values are raised to at least 0.001 so that the
    // logarithm of zero is never taken.
    auto Y = [&](double v) { return area.bottom() - (std::log10(std::max(v, 1e-3)) - ly0) / std::max(ly1 - ly0, 1.0) * area.height(); };

    // The grid is drawn before the frame, so the black border covers the grid lines that fall on
    // the edges.
    p.setPen(QColor(225, 225, 225));
    // The loop variable is the exponent. It starts at a whole number and grows by 1, which a
    // double represents exactly here, so the last decade is not lost to rounding.
    for (double e = lx0; e <= lx1; ++e)
        p.drawLine(QPointF(X(std::pow(10, e)), area.top()), QPointF(X(std::pow(10, e)), area.bottom()));
    for (double e = ly0; e <= ly1; ++e)
        p.drawLine(QPointF(area.left(), Y(std::pow(10, e))), QPointF(area.right(), Y(std::pow(10, e))));
    p.setPen(Qt::black);
    p.drawRect(area);
    for (double e = lx0; e <= lx1; ++e) {
        const double v = std::pow(10, e);
        // The values are powers of ten, so dividing by 1000 gives round labels: 100 stays "100 B"
        // and 10000 becomes "10 KB". The time axis below does the same with ms and s.
        const QString label = v >= 1000 ? QString::number(v / 1000) + QStringLiteral(" KB") : QString::number(v) + QStringLiteral(" B");
        p.drawText(QRectF(X(v) - 40, area.bottom() + 4, 80, 18), Qt::AlignCenter, label);
    }
    for (double e = ly0; e <= ly1; ++e) {
        const double v = std::pow(10, e);
        const QString label = v >= 1000 ? QString::number(v / 1000) + QStringLiteral(" s") : QString::number(v) + QStringLiteral(" ms");
        // The box is 80 pixels wide and starts 86 left of the frame, so the right-aligned labels
        // end 6 pixels before it.
        p.drawText(QRectF(area.left() - 86, Y(v) - 9, 80, 18), Qt::AlignRight | Qt::AlignVCenter, label);
    }
    p.drawText(QRectF(area.left(), area.bottom() + 24, area.width(), 18), Qt::AlignCenter,
               QStringLiteral("answer size on the line (headers included)"));
    font.setPixelSize(16);
    font.setBold(true);
    p.setFont(font);
    p.drawText(QRectF(0, 10, W, 24), Qt::AlignCenter,
               QStringLiteral("Answer time against answer size, device paced at 115200 8N1 (median, bar to p95)"));
    // Goes back to the size of the axis labels, since the legend is written later with the same
    // font object.
    font.setPixelSize(13);
    font.setBold(false);
    p.setFont(font);

    // The style also tells what a line is: solid ones are measured and get dots at their points,
    // dashed and dotted ones are computed.
    struct Line { QString name; QColor color; Qt::PenStyle style; std::vector<std::pair<double, double>> pts; };
    std::vector<Line> lines;
    // The line's own limit, and that limit plus Morvane's send delay.
    const TBridgeResults *ref = nullptr;
    // The limit depends on the answer sizes and not on the bridge, so one bridge's points are
    // enough. The first bridge with sizes is taken, and "morvane" replaces it if it has any.
    for (const TBridgeResults &r : bridges)
        if (!r.sizes.empty() && (!ref || r.key == QLatin1String("morvane")))
            ref = &r;
    if (ref) {
        Line limit{QStringLiteral("line limit (bytes / 11520 s)"), QColor(90, 90, 90), Qt::DashLine, {}};
        Line floor{QStringLiteral("line limit + %1 ms send delay").arg(sendDelayMs), QColor(150, 150, 150), Qt::DotLine, {}};
        for (const TSizePoint &pt : ref->sizes) {
            // A point without a positive limit has no place on a logarithmic axis and is left out
            // of both computed lines.
            if (pt.lineMs <= 0)
                continue;
            limit.pts.push_back({double(pt.answerBytes), pt.lineMs});
            floor.pts.push_back({double(pt.answerBytes), pt.lineMs + sendDelayMs});
        }
        // Put in first, so the measured curves are painted over them and they head the legend.
        lines.push_back(limit);
        lines.push_back(floor);
    }
    const QColor colors[] = {QColor(200, 30, 30), QColor(240, 120, 160), QColor(30, 90, 200),
                             QColor(20, 150, 60), QColor(150, 60, 190), QColor(200, 130, 0)};
    int ci = 0;
    for (const TBridgeResults &r : bridges) {
        if (!r.ran)
            continue;
        // The counter advances only for bridges that ran, so a skipped one uses up no colour. From
        // the seventh bridge on the colours repeat.
        Line l{r.title, colors[ci++ % 6], Qt::SolidLine, {}};
        for (const TSizePoint &pt : r.sizes) {
            const TStats s = ComputeStats(pt.series.ms);
            // A size with no answers leaves no point, and the curve connects its neighbours
            // directly.
            if (!s.n)
                continue;
            const double x = double(pt.answerBytes > 0 ? pt.answerBytes : pt.bodyBytes);
            l.pts.push_back({x, s.median});
            p.setPen(QPen(l.color, 1.5));
            // The bar reaches from the median to the p95 and is drawn at once, so it ends up below
            // the curves and dots painted later.
            p.drawLine(QPointF(X(x), Y(s.median)), QPointF(X(x), Y(s.p95)));
        }
        lines.push_back(l);
    }
    // The line with the send delay added was not considered when the axis range was chosen, so it
    // can leave the plot at the top. Clipping cuts it off at the frame.
    p.setClipRect(area);
    for (const Line &l : lines) {
        p.setPen(QPen(l.color, 2, l.style));
        // Starts at the second point, because each segment needs the one before it. A series with
        // a single point shows no line, only its dot. Points are joined in the order of the
        // results, so these have to be ordered by size for a clean curve.
        for (size_t i = 1; i < l.pts.size(); ++i)
            p.drawLine(QPointF(X(l.pts[i - 1].first), Y(l.pts[i - 1].second)),
                       QPointF(X(l.pts[i].first), Y(l.pts[i].second)));
        if (l.style == Qt::SolidLine) {
            p.setBrush(l.color);
            for (const auto &pt : l.pts)
                p.drawEllipse(QPointF(X(pt.first), Y(pt.second)), 3.5, 3.5);
            p.setBrush(Qt::NoBrush);
        }
    }
    // The legend lies to the right of the clipped area and would not appear with clipping still
    // on.
    p.setClipping(false);
    // Legend.
    double ly = area.top() + 10;
    // Uses the same list as the drawing, so name, colour and style match the curves and the order
    // is the same. Each entry takes 24 pixels of height.
    for (const Line &l : lines) {
        p.setPen(QPen(l.color, 2, l.style));
        p.drawLine(QPointF(area.right() + 16, ly + 8), QPointF(area.right() + 50, ly + 8));
        p.setPen(Qt::black);
        p.drawText(QRectF(area.right() + 56, ly, W - area.right() - 60, 18), Qt::AlignLeft | Qt::AlignVCenter, l.name);
        ly += 24;
    }
    // Painting is ended before saving, so that the image is complete and no longer in use by the
    // painter.
    p.end();
    return image.save(file, "PNG");
}
