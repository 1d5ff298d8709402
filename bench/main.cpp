// morvane-bench: Morvane against the line's own limit and against two byte
// bridges (socat, ser2net) on the same simulated device, all measured in one
// run on one machine. Writes RESULTS.md and a plot of answer time against
// answer size. --smoke: a few repetitions, seconds long, for the test suite.

#include "BenchClient.h"
#include "Bridges.h"
#include "DeviceThread.h"
#include "Report.h"

#include "TDeviceSimulator.h"

#include "app/AppGlobals.h"
#include "app/SvMessages.h"
#include "app/TFrmMainRSServ.h"
#include "app/TModules.h"
#include "platform/TDialogs.h"
#include "platform/TShell.h"
#include "relay/TDistForm.h"
#include "serial/TRSForm.h"
#include "settings/UtilsRegistry.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <sys/resource.h>
#include <unistd.h>

namespace {

constexpr int Baud = 115200;
// Each byte takes ten bit times on the wire: a start bit, eight data bits and a stop bit. That
// gives 115200 / 10 = 11520 bytes per second, so an answer of 1152 bytes needs 100 ms. The limits,
// shares and timeouts below are derived from this rate.
constexpr double LineBytesPerSecond = Baud / 10.0;   // 8N1

// What Morvane's log (a copy of which goes to standard error) says when the
// device has proved that it frames its answers, and when it lost that trust.
const QString TrustedLine = QStringLiteral("Relay: the device frames its answers; answers end by their framing");
// Just a fragment of the log line, because it is searched for with contains() in the whole output.
// If the program's wording changes, trustLost stays false without any error.
const QString LostLine = QStringLiteral("answers end after the send delay again");
// Small exchanges allowed for a device to prove itself.
constexpr int MaxProofExchanges = 10;

// One time base for the process. main starts it before it hands it to the device thread, and
// TScanWatch and runScan read it too, so their readings can be subtracted from each other.
QElapsedTimer g_clock;

void say(const QString &text)
{
    QTextStream(stdout) << text << Qt::endl;
}

// Without a prefix this gives the first line of the file. With one, it gives what follows the
// first colon of the first line that starts with the prefix: "VmHWM:   20480 kB" yields "20480
// kB". A file that cannot be opened and a prefix that is not found both give an empty string.
QString readFirstLine(const QString &file, const QByteArray &prefix = QByteArray())
{
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly))
        return QString();
    // The content is taken in one go because files under /proc report a size of zero, which makes
    // a loop on atEnd() stop before the first line.
    const QList<QByteArray> lines = f.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (prefix.isEmpty() || line.startsWith(prefix))
            return QString::fromLocal8Bit(prefix.isEmpty() ? line : line.mid(line.indexOf(':') + 1)).trimmed();
    }
    return QString();
}

// utime + stime of a process, in seconds.
double cpuSecondsOf(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    // The command name may itself hold spaces and parentheses, so the split starts after the last
    // closing one; the 2 skips that parenthesis and the blank behind it.
    const QByteArray stat = f.readAll();
    // Fields after the command name in parentheses: state is field 3, utime 14, stime 15.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    // The list begins at field 3, so field n sits at index n - 3: utime (14) at 11 and stime (15)
    // at 12. Index 12 needs at least 13 entries. The -1 tells the caller that the figure is
    // unknown, which 0 could not.
    if (fields.size() < 13)
        return -1;
    const double ticks = fields.at(11).toDouble() + fields.at(12).toDouble();
    // The kernel counts in clock ticks. With 100 ticks per second, 250 ticks are 2.5 s, and
    // nothing finer than 10 ms can be seen.
    return ticks / double(::sysconf(_SC_CLK_TCK));
}

// A "VmHWM:" style value of /proc/<pid>/status in MB.
double statusMb(qint64 pid, const QByteArray &field)
{
    // The kernel gives these values in kB: "20480 kB" is cut at the blank and becomes 20.0 MB.
    // When the process is gone the text is empty and the result is 0, so callers must read it
    // before they stop the process.
    const QString kb = readFirstLine(QStringLiteral("/proc/%1/status").arg(pid), field);
    return kb.section(QLatin1Char(' '), 0, 0).toDouble() / 1024.0;
}

// Points to the meter on main's stack, set before the first workload. The helpers below test it
// for null and then simply run without stall figures.
TStallMeter *g_stalls = nullptr;

struct TOptions
{
    bool smoke = false;
    QString morvane;
    QString outDir;
    // Keys of the bridges to run; an empty list means no restriction.
    QStringList only;
    QString command;
    // Zero or less leaves the idle section out. main replaces this default, with 2 for a smoke
    // run.
    int idleSeconds = 60;
    bool scan = true;
};

// Owns the simulated device that the bridges take turns on, and the temporary folder with their
// settings. Call setUp() first and go on only when it returns true. The workloads are strictly
// sequential, since they share one serial line and read the device's counters before and after an
// exchange. The options are copied, but the run info and the device thread are held by reference
// and must outlive this object.
class TBench
{
public:
    TBench(const TOptions &options, TRunInfo &info, TDeviceThread &device)
        : m_options(options)
        , m_info(info)
        , m_thread(device)
        , m_device(device)
    {
    }

    // Prepares what every bridge needs: a settings folder inside the temporary one, so that the
    // user's own configuration is not used, and a started simulator. On failure it returns false
    // with the reason in error.
    bool setUp(QString *error)
    {
        if (!m_work.isValid()) {
            *error = QStringLiteral("no temporary folder");
            return false;
        }
        m_configHome = m_work.path() + QStringLiteral("/config");
        QDir().mkpath(m_configHome);
        qputenv("XDG_CONFIG_HOME", m_configHome.toLocal8Bit());
        m_device.setBaudRate(0);
        QString simError;
        if (!m_device.start(&simError)) {
            *error = QStringLiteral("device simulator: ") + simError;
            return false;
        }
        say(QStringLiteral("Device simulator: %1 on %2, on a thread of its own")
                .arg(m_device.comName(), m_device.slavePath()));
        return true;
    }

    // The number behind the three letters of the port name: "COM12" gives 12.
    int comNumber() const { return m_device.comName().mid(3).toInt(); }

    // Every workload against one bridge.
    TBridgeResults runBridge(TBridge &bridge)
    {
        TBridgeResults r;
        r.key = bridge.key();
        r.title = bridge.title();
        r.sendDelayMs = bridge.sendDelayMs();
        // A missing program is an expected case: the result carries the reason, ran stays false
        // and the harness does not count as failed. A program that is present but does not start
        // does set m_harnessFailed further down.
        if (bridge.program().isEmpty()) {
            r.skipped = QStringLiteral("not installed");
            // The part of the key before the first hyphen serves as the package name, so
            // "socat-tuned" suggests installing "socat".
            say(QStringLiteral("SKIPPED %1: not installed (apt-get install %2)")
                    .arg(r.title, bridge.key().section(QLatin1Char('-'), 0, 0)));
            return r;
        }
        const quint16 port = FreeTcpPort();
        QString error;
        m_device.setBaudRate(0);
        m_device.reset();
        if (!bridge.start(port, comNumber(), m_device.slavePath(), m_configHome, m_work.path(), &error)) {
            r.skipped = QStringLiteral("did not start: ") + error;
            say(QStringLiteral("FAILED to start %1: %2").arg(r.title, error));
            m_harnessFailed = true;
            return r;
        }
        r.description = bridge.description();
        r.ran = true;
        say(QStringLiteral("== %1 on 127.0.0.1:%2").arg(r.title).arg(port));

        if (bridge.kind() == TBridge::Kind::MorvaneAuto) {
            // The figures are those of a device that has proved itself.
            settle(0);
            // Comes before the workloads, so these exchanges do not enter any of their series. A
            // result of -1 marks the harness as failed, but the workloads are still run and
            // reported.
            r.exchangesToTrust = proveItself(port, bridge, m_device);
            say(QStringLiteral("  trusted after %1 small exchanges").arg(r.exchangesToTrust));
        }
        smallExchange(port, bridge, r);
        sizeSweep(port, bridge, r);
        tenClients(port, r);
        postEcho(port, r);
        lineSmallExchange(port, r);
        pageLoad(port, r);
        // Has to happen before stop(), because the entry under /proc disappears with the process.
        // VmHWM is the peak since the process started, so one reading at the end covers all
        // workloads.
        if (bridge.isMorvane() && bridge.isRunning())
            r.peakRssMb = statusMb(bridge.pid(), "VmHWM:");
        // There is no field of its own for this, so the text goes into a list that is already
        // reported. For the bridges whose key starts with "morvane", main also counts entries of
        // this list as problems.
        if (!bridge.isRunning())
            r.tenClients.errors << QStringLiteral("the bridge process ended during the run");
        bridge.stop();
        // Read after stop(), so that the search covers the log of the whole run, up to its end.
        r.trustLost = bridge.output().contains(LostLine);
        return r;
    }

    // Morvane with default settings started in front of the idle device:
    // how long until the periodic device check alone has proved the device.
    TTrustResult trustWhileIdle(const QString &program)
    {
        TTrustResult r;
        TBridge morvane(TBridge::Kind::MorvaneAuto, program);
        const quint16 port = FreeTcpPort();
        QString error;
        m_device.setBaudRate(Baud);
        m_device.reset();
        // Taken before the program starts, as is the clock below. The seconds therefore include
        // the program's own start-up, and the first probe is counted.
        const int requests0 = m_device.watch().requests();
        QElapsedTimer wall;
        wall.start();
        if (!morvane.start(port, comNumber(), m_device.slavePath(), m_configHome, m_work.path(), &error)) {
            r.error = error;
            m_harnessFailed = true;
            return r;
        }
        say(QStringLiteral("== Trust: Morvane with default settings, the device idle"));
        // When 20 s pass without the line in the log, idleSeconds keeps its -1. ran still becomes
        // true, and main reports exactly that combination as a problem.
        if (WaitFor([&] { return morvane.output().contains(TrustedLine); }, 20000))
            r.idleSeconds = wall.nsecsElapsed() / 1e9;
        // No client connects in this method, so the requests the device saw since the start are
        // the program's own checks.
        r.idleProbes = m_device.watch().requests() - requests0;
        r.ran = true;
        morvane.stop();
        say(QStringLiteral("  trusted after %1 s (%2 probes)").arg(r.idleSeconds, 0, 'f', 1).arg(r.idleProbes));
        return r;
    }

    // Morvane with default settings in front of a device whose Content-Length
    // is one byte short on one resource of the page and one byte long on
    // another: every run starts Morvane afresh, lets the device prove itself
    // with small exchanges (whose framing is right) and then loads the page.
    TLyingResult lyingDevice(const QString &program)
    {
        TLyingResult res;
        // Both paths must match entries of pageSizes, otherwise the page never asks for them and
        // no lie is told. The path /id.txt is not among the lies, which lets proveItself() succeed
        // on this device.
        const QByteArray shortPath = "/size/610";
        const QByteArray longPath = "/size/330";
        res.lies = QStringLiteral("Content-Length one byte short on `%1`, one byte long on `%2`; every other "
                                  "answer (`/id.txt` and the other resources) framed right")
                       .arg(QString::fromLatin1(shortPath), QString::fromLatin1(longPath));
        res.pageRounds = m_options.smoke ? 1 : 5;
        // A second simulator on the same device thread, with its own port and pseudo terminal. The
        // lies stay with it and do not touch m_device, which the other workloads use.
        TThreadedDevice liar(m_thread);
        liar.setBaudRate(Baud);
        liar.addLengthLie(shortPath, -1);
        liar.addLengthLie(longPath, 1);
        QString error;
        if (!liar.start(&error)) {
            res.error = QStringLiteral("simulator: ") + error;
            m_harnessFailed = true;
            return res;
        }
        say(QStringLiteral("== A device whose framing lies (%1), Morvane with default settings").arg(liar.comName()));
        // Outside a smoke run this makes 4 runs of 5 page loads with 10 resources each, so 200
        // clients in all, 50 per run.
        const int runs = m_options.smoke ? 1 : 4;
        for (int run = 0; run < runs; ++run) {
            TBridge morvane(TBridge::Kind::MorvaneAuto, program);
            const quint16 port = FreeTcpPort();
            liar.reset();
            if (!morvane.start(port, liar.comName().mid(3).toInt(), liar.slavePath(), m_configHome, m_work.path(),
                               &error)) {
                // Leaves with ran still false, so main reports the error. Runs that were completed
                // before stay in the result.
                res.error = error;
                m_harnessFailed = true;
                return res;
            }
            TLyingRun lr;
            lr.exchangesToTrust = proveItself(port, morvane, liar);
            // Every other run asks for the page's resources in reverse, so
            // that the first lie after the trust is now a short one, now a
            // long one.
            std::vector<qint64> sizes = m_info.pageSizes;
            // With the sizes set in main, runs 1 and 3 ask in reverse. In the given order
            // /size/610 (one byte short) comes before /size/330 (one byte long); reversed, 330
            // comes first.
            if (run % 2)
                std::reverse(sizes.begin(), sizes.end());
            QStringList order;
            for (qint64 size : sizes)
                order << QString::number(size);
            lr.order = order.join(QStringLiteral(", "));
            for (int round = 0; round < res.pageRounds; ++round) {
                Pause(300);
                // Both lists are made anew for each page, because loadPage() appends to them but
                // starts its exchanges from index 0.
                std::vector<std::unique_ptr<TExchange>> resources;
                std::vector<QByteArray> ids;
                // A long lie while trusted costs the line 5 s of silence once.
                lr.pageMs.push_back(loadPage(port, sizes, "lie", run * 100 + round, 10000, resources, ids));
                for (size_t k = 0; k < resources.size(); ++k) {
                    QString note;
                    ++lr.clients;
                    // The verdict is drawn from the raw bytes, since here the device's own
                    // Content-Length is wrong on two paths and an answer that follows it still
                    // counts as the client's own.
                    switch (fateOf(resources[k]->result(), ids[k], TSimResponder::sizeBody(sizes[k]), &note)) {
                    case TFate::Own: ++lr.own; break;
                    case TFate::NotResponding: ++lr.notResponding; break;
                    case TFate::Mixed: ++lr.mixed; break;
                    case TFate::Other: ++lr.other; break;
                    }
                    // fateOf() leaves the note empty for an own answer, so only the other outcomes
                    // are listed.
                    if (!note.isEmpty())
                        lr.notes << QStringLiteral("/size/%1: %2").arg(sizes[k]).arg(note);
                }
            }
            morvane.stop();
            lr.trustLost = morvane.output().contains(LostLine);
            for (const QString &line : morvane.output().split(QLatin1Char('\n'))) {
                // Keeps the text from "Relay: " onwards and drops what the log puts in front of
                // it. Lines that differ only in that front part then compare equal and are listed
                // once.
                const qsizetype at = line.indexOf(QLatin1String("Relay: "));
                if (at >= 0 && !lr.notes.contains(line.mid(at)))
                    lr.notes << line.mid(at);
            }
            say(QStringLiteral("  run %1: trusted after %2 exchanges; %3 clients: %4 own, %5 not-responding pages, "
                               "%6 with another's bytes, %7 other")
                    .arg(run + 1).arg(lr.exchangesToTrust).arg(lr.clients).arg(lr.own).arg(lr.notResponding)
                    .arg(lr.mixed).arg(lr.other));
            res.runs.push_back(lr);
        }
        res.ran = true;
        return res;
    }

    // Measures the cost of a program with nothing to relay, as the difference between two readings
    // of its processor time. Needs idleSeconds above zero, which main checks, because the
    // percentage divides by the time elapsed.
    TIdleResult idle(TBridge &morvane)
    {
        TIdleResult r;
        const quint16 port = FreeTcpPort();
        QString error;
        m_device.setBaudRate(Baud);
        m_device.reset();
        if (!morvane.start(port, comNumber(), m_device.slavePath(), m_configHome, m_work.path(), &error)) {
            r.error = error;
            m_harnessFailed = true;
            return r;
        }
        say(QStringLiteral("== Idle: Morvane with the device attached, nothing to relay, %1 s")
                .arg(m_options.idleSeconds));
        // Lets the program finish starting, so that its start-up work stays out of the processor
        // time measured below.
        Pause(1500);
        const qint64 pid = morvane.pid();
        const double cpu0 = cpuSecondsOf(pid);
        const int requests0 = m_device.watch().requests();
        QElapsedTimer wall;
        wall.start();
        Pause(m_options.idleSeconds * 1000);
        const double cpu1 = cpuSecondsOf(pid);
        r.seconds = wall.nsecsElapsed() / 1e9;
        r.cpuSeconds = cpu1 - cpu0;
        // A share of one processor: 0.3 s of processor time in 60 s is 0.5 percent. The divisor is
        // the time measured, not the time asked for, because the pause may run over.
        r.cpuPercent = 100.0 * r.cpuSeconds / r.seconds;
        r.hwmMb = statusMb(pid, "VmHWM:");
        r.rssMb = statusMb(pid, "VmRSS:");
        r.probes = m_device.watch().requests() - requests0;
        // cpuSecondsOf() gives -1 when it cannot read the process, for instance because it has
        // ended. The difference computed above means nothing then, so the result is marked as not
        // run.
        r.ran = cpu0 >= 0 && cpu1 >= 0;
        if (!r.ran)
            r.error = QStringLiteral("cannot read /proc/%1/stat").arg(pid);
        morvane.stop();
        return r;
    }

    bool harnessFailed() const { return m_harnessFailed; }
    QString workPath() const { return m_work.path(); }

private:
    // Builds ids such as "s-3-481516". The number tells the exchanges of a workload apart. The
    // random part, below one million, makes it unlikely that an answer left over from another
    // bridge, where tag and number repeat, passes for the current one.
    QByteArray reqId(const char *tag, int i) const
    {
        return QByteArray(tag) + '-' + QByteArray::number(i) + '-'
               + QByteArray::number(QRandomGenerator::global()->bounded(1000000));
    }

    // Only own answers contribute a time, so the medians describe successful exchanges and the
    // failures show as attempts minus own. Call it right after runMarked(): the stall note refers
    // to the latest marked stretch.
    void note(TSeries &s, const TExchangeResult &res)
    {
        ++s.attempts;
        if (res.own) {
            ++s.own;
            s.ms.push_back(res.ms);
        } else {
            s.addError(res.error + stallNote());
        }
    }

    // Runs the exchanges with the stall meter marked just before and paused just after, so that
    // stallNote() reports gaps that fell within them and not in the pauses between workloads.
    static void runMarked(const std::vector<TExchange *> &exchanges)
    {
        if (g_stalls)
            g_stalls->mark();
        RunExchanges(exchanges);
        if (g_stalls)
            g_stalls->pause();
    }

    // Appended to a failure: the device itself stalled during the exchange.
    static QString stallNote()
    {
        const double gap = g_stalls ? g_stalls->maxSinceMark() : 0;
        // Gaps under 50 ms give an empty string. main searches the failure texts for "[device
        // stalled" to excuse them, so this wording must change in both places together.
        return gap >= 50 ? QStringLiteral(" [device stalled %1 ms: machine busy]").arg(qRound(gap)) : QString();
    }

    // Between workloads: the line is cleared and leftover children of a
    // bridge have time to go.
    void settle(int baud)
    {
        // The pause comes before the reset, so that whatever still arrives from the previous
        // workload in that time is cleared along with the rest.
        Pause(700);
        m_device.setBaudRate(baud);
        m_device.reset();
    }

    // Sequential exchanges at baud setting 0, to single out what the bridge itself adds. From each
    // own answer's time the bridge's send delay and the device's processing are taken off: 104 ms
    // with a delay of 100 ms and 1.5 ms in the device leaves 2.5 ms. lineSmallExchange() repeats
    // the same request at 115200 baud.
    void smallExchange(quint16 port, const TBridge &bridge, TBridgeResults &r)
    {
        settle(0);
        const QByteArray body = "ID=" + m_device.deviceId().toLatin1() + "\r\n";
        const int reps = m_info.smallReps;
        for (int i = 0; i < reps; ++i) {
            const QByteArray id = reqId("s", i);
            TExchange e(port, TExchange::buildRequest("GET", "/id.txt", id), id, body, 1500);
            // Forgets the previous exchange, so that the device time read below belongs to this
            // one.
            m_device.watch().clearLast();
            runMarked({&e});
            note(r.small, e.result());
            if (e.result().own) {
                const double device = m_device.watch().lastRequestToAnswerMs();
                r.smallDeviceMs.push_back(device);
                // Pushed together with the device time and only for own answers, so ms, extraMs
                // and smallDeviceMs have the same length and the same index means the same
                // exchange.
                r.small.extraMs.push_back(e.result().ms - bridge.sendDelayMs() - device);
            }
        }
        const TStats st = ComputeStats(r.small.ms);
        say(QStringLiteral("  small exchange: %1/%2 own answers, median %3 ms, p95 %4 ms")
                .arg(r.small.own).arg(r.small.attempts).arg(st.median, 0, 'f', 2).arg(st.p95, 0, 'f', 2));
    }

    void sizeSweep(quint16 port, const TBridge &bridge, TBridgeResults &r)
    {
        settle(Baud);
        for (const auto &[size, reps] : m_info.sizeReps) {
            TSizePoint point;
            point.bodyBytes = size;
            const QByteArray body = TSimResponder::sizeBody(size);
            const QByteArray target = "/size/" + QByteArray::number(size);
            // One and a half times the body's time on the line, plus 2 s for headers, send delay
            // and device. For 100000 bytes that is 13020 + 2000 = 15020 ms; for 100 bytes the
            // fixed part dominates, with 2013 ms.
            const int timeout = int(size / LineBytesPerSecond * 1000 * 1.5) + 2000;
            for (int i = 0; i < reps; ++i) {
                const QByteArray id = reqId("z", i);
                TExchange e(port, TExchange::buildRequest("GET", target, id), id, body, timeout);
                // The difference in this counter gives the size of the whole answer, headers
                // included, which the body size does not tell. It works because a single exchange
                // is under way.
                const qint64 written0 = m_device.bytesWritten();
                runMarked({&e});
                note(point.series, e.result());
                if (e.result().own) {
                    // Each own answer overwrites these two, so the point keeps the values of the
                    // last one. Without any own answer they stay 0. An example for the share: 900
                    // ms on the line, 1100 ms measured and 100 ms send delay give 90 percent.
                    point.answerBytes = m_device.bytesWritten() - written0;
                    point.lineMs = point.answerBytes / LineBytesPerSecond * 1000.0;
                    // Share of the line's rate, the closing send delay not counted.
                    point.series.extraMs.push_back(
                        100.0 * point.lineMs / (e.result().ms - bridge.sendDelayMs()));
                }
                // Done after every exchange, failed ones too, so that the rest of an answer the
                // client gave up on does not run into the next one.
                m_device.reset();
            }
            const TStats st = ComputeStats(point.series.ms);
            say(QStringLiteral("  %1 B: %2/%3 own, median %4 ms (line limit %5 ms)")
                    .arg(size).arg(point.series.own).arg(point.series.attempts)
                    .arg(st.median, 0, 'f', 1).arg(point.lineMs, 0, 'f', 1));
            r.sizes.push_back(point);
        }
    }

    void tenClients(quint16 port, TBridgeResults &r)
    {
        // Ten requests start together and compete for a line that carries one answer at a time.
        // The figure of interest is how many clients per round get their own answer.
        TRoundsResult &res = r.tenClients;
        for (int round = 0; round < m_info.tenRounds; ++round) {
            settle(Baud);
            std::vector<std::unique_ptr<TExchange>> owned;
            std::vector<TExchange *> all;
            for (int c = 0; c < 10; ++c) {
                // Sizes run from 200 to 650 bytes in steps of 50. No two clients expect the same
                // length, so a swapped answer differs in its size as well as in its id.
                const qint64 size = 200 + 50 * c;
                const QByteArray id = reqId("t", round * 10 + c);
                owned.push_back(std::make_unique<TExchange>(
                    port, TExchange::buildRequest("GET", "/size/" + QByteArray::number(size), id), id,
                    TSimResponder::sizeBody(size), 5000));
                // The raw pointers refer to exchanges held by owned, which therefore has to stay
                // alive until the results below have been read.
                all.push_back(owned.back().get());
            }
            QElapsedTimer t;
            t.start();
            runMarked(all);
            int own = 0;
            double last = 0;
            for (TExchange *e : all) {
                if (e->result().own)
                    ++own;
                else if (!res.errors.contains(e->result().error + stallNote()))
                    res.errors << e->result().error + stallNote();
                // The slowest client sets the time of the round, whether it succeeded or not.
                // totalMs thus has one entry per round here, unlike in pageLoad(), where
                // incomplete rounds are left out.
                last = std::max(last, e->result().ms);
            }
            ++res.rounds;
            res.ownPerRound.push_back(own);
            res.totalMs.push_back(last);
        }
        const TStats own = ComputeStats(res.ownPerRound);
        say(QStringLiteral("  ten clients: own answers per round min %1, median %2 of 10")
                .arg(own.min).arg(own.median));
    }

    void postEcho(quint16 port, TBridgeResults &r)
    {
        QByteArray body(m_info.postBytes, Qt::Uninitialized);
        // The fixed seed gives every bridge the same body. Its bytes come from the whole range 0
        // to 255, so a bridge that alters control characters or high bytes is caught by the
        // comparison with the echo.
        QRandomGenerator gen(20240);
        for (char &c : body)
            c = char(gen.bounded(256));
        // The body crosses the line once in each direction. For 20480 bytes one way takes about
        // 1778 ms and both about 3556 ms, while the limit comes to 2666 + 5000 = 7666 ms.
        const int timeout = int(body.size() / LineBytesPerSecond * 1000 * 1.5) + 5000;
        for (int i = 0; i < m_info.postReps; ++i) {
            settle(Baud);
            const QByteArray id = reqId("p", i);
            TExchange e(port, TExchange::buildRequest("POST", "/echo", id, body), id, body, timeout);
            runMarked({&e});
            note(r.post, e.result());
        }
        const TStats st = ComputeStats(r.post.ms);
        say(QStringLiteral("  %1-byte POST echoed: %2/%3 intact, median %4 ms")
                .arg(body.size()).arg(r.post.own).arg(r.post.attempts).arg(st.median, 0, 'f', 1));
    }

    // The answer the device gave to this request: its bytes on the line
    // in ms, the device's own time and how late its pacing wrote the last
    // byte; false when the device gave it none. Call sync() first.
    bool lineFloor(const QByteArray &reqId, double *lineMs, double *deviceMs, double *lateMs)
    {
        TAnswerSeen seen;
        // On a miss the three outputs are left untouched, so callers set them to 0 beforehand. On
        // a hit, 288 bytes become 288 / 11520 * 1000 = 25 ms. A negative lateness is raised to 0,
        // so that it cannot lower the limit.
        if (!m_device.watch().answerFor(reqId, &seen))
            return false;
        *lineMs = seen.bytes / LineBytesPerSecond * 1000.0;
        *deviceMs = seen.deviceMs;
        *lateMs = std::max(seen.lateMs, 0.0);
        return true;
    }

    // A small exchange against what the line itself allows: the answer's
    // bytes at 115200 8N1 plus the device's processing, which ends where the
    // answer is queued for the line, so the line's time is in the limit once.
    void lineSmallExchange(quint16 port, TBridgeResults &r)
    {
        settle(Baud);
        const QByteArray body = "ID=" + m_device.deviceId().toLatin1() + "\r\n";
        for (int i = 0; i < m_info.lineSmallReps; ++i) {
            const QByteArray id = reqId("l", i);
            TExchange e(port, TExchange::buildRequest("GET", "/id.txt", id), id, body, 1500);
            runMarked({&e});
            note(r.lineSmall, e.result());
            // Required before lineFloor(), which asks the device's records about the exchange that
            // has just ended.
            m_device.sync();
            double line = 0, device = 0, late = 0;
            // Only an own answer enters the ratios. The order matters: the device's records are
            // not consulted for a failed exchange.
            if (e.result().own && lineFloor(id, &line, &device, &late))
                r.lineSmallFloor.add(e.result().ms, line, device, late);
        }
        const TStats t = ComputeStats(r.lineSmall.ms);
        const TStats ratio = ComputeStats(r.lineSmallFloor.ratio);
        say(QStringLiteral("  small exchange at line rate: %1/%2 own answers, median %3 ms, %4 x the line's limit plus the device")
                .arg(r.lineSmall.own).arg(r.lineSmall.attempts).arg(t.median, 0, 'f', 2).arg(ratio.median, 0, 'f', 3));
    }

    // What a browser does for a page with ten resources: up to six
    // connections at once, each taking the next resource when its previous
    // one is done, a fresh connection per resource.
    void pageLoad(quint16 port, TBridgeResults &r)
    {
        // Per resource, from its own connect: the line serves one answer at
        // a time, so a resource may wait for the five started before it,
        // each with Morvane's send delay.
        constexpr int PageTimeoutMs = 3000;
        TRoundsResult &res = r.pageLoad;
        const std::vector<qint64> &sizes = m_info.pageSizes;
        const int count = int(sizes.size());
        // An empty page would make loadPage() wait for a last answer that does not come.
        if (count == 0)
            return;
        for (int round = 0; round < m_info.pageRounds; ++round) {
            settle(Baud);
            std::vector<std::unique_ptr<TExchange>> resources;
            std::vector<QByteArray> ids;
            const double lastMs = loadPage(port, sizes, "g", round, PageTimeoutMs, resources, ids);

            m_device.sync();
            int own = 0;
            // The sums for the whole page. The line carries the answers one after another, so
            // their times add up even though the requests overlap. The ten bodies set in main are
            // 4260 bytes together, about 370 ms at line rate before any header is counted.
            double line = 0, device = 0, late = 0;
            bool floorKnown = true;
            for (int k = 0; k < count; ++k) {
                const TExchangeResult &e = resources[size_t(k)]->result();
                if (e.own)
                    ++own;
                else if (!res.errors.contains(e.error + stallNote()))
                    res.errors << e.error + stallNote();
                double l = 0, d = 0, z = 0;
                // The call stands left of the && on purpose: written the other way round, the
                // first miss would stop the later resources from being looked up and added.
                floorKnown = lineFloor(ids[size_t(k)], &l, &d, &z) && floorKnown;
                line += l;
                device += d;
                late += z;
            }
            ++res.rounds;
            res.ownPerRound.push_back(own);
            // A round with a missing or foreign answer counts in ownPerRound but gives no time,
            // since its duration would reflect a timeout or a short answer. If only the device's
            // record of an answer is absent, the time is kept and just the ratio is dropped.
            if (own == count) {
                res.totalMs.push_back(lastMs);
                if (floorKnown)
                    r.pageLoadFloor.add(lastMs, line, device, late);
            }
        }
        const TStats own = ComputeStats(res.ownPerRound);
        const TStats t = ComputeStats(res.totalMs);
        say(QStringLiteral("  page load: own answers per round min %1 of %2, median total %3 ms, %4 x the line's limit plus the device")
                .arg(own.min).arg(count).arg(t.median, 0, 'f', 1)
                .arg(ComputeStats(r.pageLoadFloor.ratio).median, 0, 'f', 3));
    }

    // Small exchanges (GET /id.txt) until Morvane's log says the device frames
    // its answers: how many it took, -1 when MaxProofExchanges did not do.
    int proveItself(quint16 port, const TBridge &bridge, TThreadedDevice &device)
    {
        const QByteArray body = "ID=" + device.deviceId().toLatin1() + "\r\n";
        // The exchanges run one at a time, and the log is searched after each, so the returned
        // number is the exchange after which the trust was first seen. Whether the client got its
        // own answer is not looked at here.
        for (int i = 1; i <= MaxProofExchanges; ++i) {
            const QByteArray id = reqId("trust", i);
            TExchange e(port, TExchange::buildRequest("GET", "/id.txt", id), id, body, 1500);
            runMarked({&e});
            // The log reaches this process a little after the answer does, hence up to 300 ms of
            // waiting before the next exchange is made.
            if (WaitFor([&] { return bridge.output().contains(TrustedLine); }, 300))
                return i;
        }
        m_harnessFailed = true;
        say(QStringLiteral("FAILED: %1 was not trusted after %2 exchanges").arg(bridge.title()).arg(MaxProofExchanges));
        return -1;
    }

    // One value for each of the four counters of TLyingRun that together make up its clients.
    enum class TFate { Own, NotResponding, Mixed, Other };

    // What a client got: its own answer as the device framed it (all the
    // device sent, or as much as its Content-Length said), the generated
    // 503 page, bytes that are not its own answer's, or something else
    // (nothing, or its own answer cut short). note: what it got, unless its
    // own answer.
    static TFate fateOf(const TExchangeResult &e, const QByteArray &id, const QByteArray &body, QString *note)
    {
        const QByteArray &b = e.bytes;
        // Tested first, because this page is not a 200 answer and would otherwise be taken for
        // another client's bytes further down.
        if (b == TDistForm::NotRespondingPage()) {
            *note = QStringLiteral("the not-responding page");
            return TFate::NotResponding;
        }
        const qsizetype headEnd = b.indexOf("\r\n\r\n");
        if (headEnd < 0) {
            *note = e.error;
            // No complete header arrived. The status line's start is 13 characters long: nothing
            // at all or "HTTP/1" is a beginning of it and counts as cut short, while anything that
            // deviates counts as foreign bytes.
            return QByteArray("HTTP/1.1 200 ").startsWith(b.left(13)) ? TFate::Other : TFate::Mixed;
        }
        const QByteArray head = b.left(headEnd);
        const QByteArray got = b.mid(headEnd + 4);
        QByteArray gotId;
        // Stays -1 when there is no Content-Length, a value that no body size can equal.
        qint64 length = -1;
        for (const QByteArray &raw : head.split('\n')) {
            // Splitting at the line feed leaves a carriage return on each line, which the trimming
            // removes. Names are compared in lower case, but the value is cut from the original
            // line, so the id keeps its case. The 9 and 15 are the lengths of the two names with
            // their colons.
            const QByteArray line = raw.trimmed();
            if (line.toLower().startsWith("x-req-id:"))
                gotId = line.mid(9).trimmed();
            else if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        }
        // What arrived must be a beginning of the expected body. Even one byte too many fails this
        // test, because the expected body then no longer starts with it, and so it counts as
        // foreign.
        if (!head.startsWith("HTTP/1.1 200 ") || gotId != id || !body.startsWith(got)) {
            *note = QStringLiteral("another's bytes: ") + QString::fromLatin1(b.left(60)).simplified();
            return TFate::Mixed;
        }
        // Two lengths are accepted. With a Content-Length of 609 for 610 bytes, both 609 and 610
        // received bytes pass. With 331 announced for 330, the 330 that exist pass, and 329 are an
        // answer cut short.
        if (got.size() == body.size() || got.size() == length)
            return TFate::Own;
        *note = QStringLiteral("its own answer cut short, %1 of %2 body bytes (%3)").arg(got.size()).arg(body.size()).arg(e.error);
        return TFate::Other;
    }

    // Loads a page as a browser does (see pageLoad): one request per size,
    // over up to pageConnections connections at once. Returns the time from
    // the first connect to the last answer; the exchanges and their ids are
    // left in resources and ids.
    double loadPage(quint16 port, const std::vector<qint64> &sizes, const char *tag, int round, int timeoutMs,
                    std::vector<std::unique_ptr<TExchange>> &resources, std::vector<QByteArray> &ids)
    {
        // sizes must not be empty, both lists must come in empty and pageConnections must be at
        // least 1. Otherwise the wrong exchanges are started, or the event loop below has nothing
        // that ends it.
        const int count = int(sizes.size());
        // All exchanges are built before the clock starts, so preparing the expected bodies does
        // not count as load time.
        for (int k = 0; k < count; ++k) {
            ids.push_back(reqId(tag, round * count + k));
            resources.push_back(std::make_unique<TExchange>(
                port, TExchange::buildRequest("GET", "/size/" + QByteArray::number(sizes[size_t(k)]), ids.back()),
                ids.back(), TSimResponder::sizeBody(sizes[size_t(k)]), timeoutMs));
        }
        QEventLoop loop;
        QElapsedTimer clock;
        int next = 0;
        int done = 0;
        double lastMs = 0;
        // Starts the next resource, and each finished one calls it again. It is a std::function
        // because it has to refer to itself. It captures locals by reference, which holds because
        // this method does not return before the last answer is in.
        std::function<void()> startNext = [&] {
            // The index moves on before start() is called, so an exchange that finishes at once
            // already finds the following one as next.
            TExchange *e = resources[size_t(next++)].get();
            // The loop serves as the context object: when it is destroyed at the end of the
            // method, the connection goes with it, and no signal can reach the captured locals
            // later.
            QObject::connect(e, &TExchange::finished, &loop, [&] {
                lastMs = clock.nsecsElapsed() / 1e6;
                if (++done == count)
                    loop.quit();
                else if (next < count)
                    startNext();
            });
            e->start();
        };
        if (g_stalls)
            g_stalls->mark();
        clock.start();
        // Opens the first connections, 6 of the 10 resources. After that each finished one starts
        // at most one more, so no more than 6 are under way at a time.
        while (next < std::min(count, m_info.pageConnections))
            startNext();
        // If every exchange has ended during the starts above, quit() has been called already. A
        // loop entered after that would not return.
        if (done < count)
            loop.exec();
        if (g_stalls)
            g_stalls->pause();
        return lastMs;
    }

    TOptions m_options;
    TRunInfo &m_info;
    TDeviceThread &m_thread;
    QTemporaryDir m_work;
    QString m_configHome;
    TThreadedDevice m_device;
    // Set by any step that cannot be set up and not cleared again; main turns it into a failed
    // run.
    bool m_harnessFailed = false;
};

// Sees the scan's end and the device reports on their way to the main window.
class TScanWatch final : public QObject
{
public:
    // -1 means not seen yet. Both times are readings of g_clock in nanoseconds.
    qint64 doneNs = -1;
    qint64 finalNs = -1;
    int finalState = -1;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        const int type = int(event->type());
        // Only the first scan end counts, and only the first device report after it. Reports that
        // arrive while the scan is still going on are ignored, because they do not tell its
        // outcome.
        if (type == WM_SV_SCAN_DONE && doneNs < 0)
            doneNs = g_clock.nsecsElapsed();
        else if (type == WM_SV_DEVICE_STATE && doneNs >= 0 && finalNs < 0) {
            finalNs = g_clock.nsecsElapsed();
            finalState = DistForm->DeviceState;
        }
        // Lets the event go on to the window, which still has to act on it.
        return false;
    }
};

// The port scan of the real program, in this process: the program has no
// way to start a scan other than its "Connect" button, so the modules run
// here on their own settings folder and the button's handler is called.
TScanResult runScan(TDeviceThread &deviceThread, int rounds, int silentPorts)
{
    TScanResult r;
    r.silentPorts = silentPorts;
    QTemporaryDir home;
    // This is the folder that setUp() put in place. It is restored on both ways out, the early
    // return included.
    const QByteArray previousHome = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", home.path().toLocal8Bit());

    // On the device thread as well: the program's modules run on this one.
    std::vector<std::unique_ptr<TThreadedDevice>> sims;
    // One more port than silentPorts: with 3, COM201 to COM203 stay silent and COM204 answers. The
    // answering port is the last, so the silent ones have the lower numbers.
    for (int i = 0; i <= silentPorts; ++i) {
        auto sim = std::make_unique<TThreadedDevice>(deviceThread);
        sim->setComName(QStringLiteral("COM%1").arg(201 + i));
        sim->setBaudRate(Baud);
        sim->setSilent(i < silentPorts);
        QString error;
        if (!sim->start(&error)) {
            r.error = QStringLiteral("simulator COM%1: %2").arg(201 + i).arg(error);
            qputenv("XDG_CONFIG_HOME", previousHome);
            return r;
        }
        sims.push_back(std::move(sim));
    }
    const QString answering = sims.back()->comName();
    say(QStringLiteral("== Port scan: %1 silent simulated ports before %2").arg(silentPorts).arg(answering));

    // Nobody is there to press a button, so message boxes are logged and answered here. The opener
    // below does nothing, which keeps the program from opening anything on the desktop. Both
    // handlers belong to the whole process and are put back after the last round.
    TMsgDlgHandler previousDlg = SetMessageDlgHandler([](const TMsgDlgRequest &box) {
        say(QStringLiteral("  (box answered: %1)").arg(box.text));
        return box.buttons.empty() ? TModalResult::None : TModalResult::OK;
    });
    TShellOpener previousShell = SetShellOpener([](const QString &) {});

    for (int round = 0; round < rounds; ++round) {
        // The flag is global and each round sets it before taking the modules down, so it has to
        // be false again before new ones are made.
        AppClosing = false;
        auto modules = std::make_unique<TModules>();
        // Every round is a first scan: unsaved settings, so the port from the
        // settings (the answering one) gets no head start.
        RegWriteInt(QStringLiteral("TCP\\Port"), 0);
        RegWriteInt(QStringLiteral("TCP\\Delay"), 100);
        RegWriteInt(QStringLiteral("RS\\COM"), answering.mid(3).toInt());
        RegWriteInt(QStringLiteral("Config\\Saved"), 0);
        modules->InitApplication();
        Pause(300);
        TScanWatch watch;
        // Possible only now, when the main window exists, and necessary before the click, so that
        // no report is missed.
        FrmMainRSServ->installEventFilter(&watch);
        const qint64 t0 = g_clock.nsecsElapsed();
        FrmMainRSServ->BitBtnDetectClick();
        if (round == 0) {
            r.portList = DistForm->PortList;
            QStringList own;
            for (const QString &line : std::as_const(r.portList)) {
                const QString name = line.section(QLatin1Char('='), 0, 0);
                const int n = name.mid(3).toInt();
                // Numbers outside the simulated range, 201 to 204 with three silent ports, belong
                // to real ports of the machine. The scan probes those as well and its time
                // includes them, hence the note.
                if (n < 201 || n > 201 + silentPorts)
                    own << line;
            }
            r.com1Note = QFile::exists(QStringLiteral("/dev/ttyS0"))
                             ? QStringLiteral("/dev/ttyS0 exists on this machine; ")
                             : QStringLiteral("no /dev/ttyS0 on this machine; ");
            r.com1Note += own.isEmpty() ? QStringLiteral("no port of the machine's own was in the scan list.")
                                        : QStringLiteral("the scan also probed the machine's own ports: ")
                                              + own.join(QStringLiteral(", ")) + QLatin1Char('.');
        }
        // Waits for the report after the scan's end, so both times are set when this succeeds. The
        // allowance grows by 4 s per silent port: 72 s with three.
        const bool done = WaitFor([&] { return watch.finalNs >= 0; }, 60000 + 4000 * silentPorts);
        // The watch lives only for this round, so it is taken off the window while both still
        // exist.
        FrmMainRSServ->removeEventFilter(&watch);
        if (done) {
            r.doneMs.push_back((watch.doneNs - t0) / 1e6);
            r.finalMs.push_back((watch.finalNs - t0) / 1e6);
            r.detected = QString::fromLatin1(RSForm->DetectedName);
            // Counts only when the scan chose the right port and the device state reported after
            // it was 7; the port name alone is not enough.
            if (RSForm->DetectedName == answering.toLatin1() && watch.finalState == 7)
                ++r.found;
        } else if (r.error.isEmpty()) {
            r.error = QStringLiteral("the scan did not finish within the time allowed");
        }
        AppClosing = true;
        modules.reset();
        AppClosing = false;
        for (auto &sim : sims)
            sim->reset();
        Pause(300);
    }
    r.ran = true;
    SetMessageDlgHandler(std::move(previousDlg));
    SetShellOpener(std::move(previousShell));
    sims.clear();
    qputenv("XDG_CONFIG_HOME", previousHome);
    return r;
}

} // namespace

int main(int argc, char *argv[])
{
    // Set before QApplication is made, since the platform is chosen there. Without a display the
    // run still works, and a value the user has set is respected.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    g_clock.start();

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Morvane against the line's limit and two byte bridges"));
    parser.addHelpOption();
    QCommandLineOption smokeOpt(QStringLiteral("smoke"), QStringLiteral("A few repetitions only (seconds long)."));
    QCommandLineOption morvaneOpt(QStringLiteral("morvane"), QStringLiteral("The morvane executable."),
                                  QStringLiteral("path"));
    QCommandLineOption outOpt(QStringLiteral("out"), QStringLiteral("Folder for RESULTS.md and the plot."),
                              QStringLiteral("dir"), QStringLiteral("."));
    QCommandLineOption onlyOpt(QStringLiteral("only"),
                               QStringLiteral("Bridges to run: morvane,morvane-fast,morvane-auto,socat,socat-tuned,ser2net "
                                              "(morvane-auto also runs the sections on trust and on a lying device)."),
                               QStringLiteral("list"));
    QCommandLineOption commandOpt(QStringLiteral("command"), QStringLiteral("The command shown in the report."),
                                  QStringLiteral("text"));
    QCommandLineOption idleOpt(QStringLiteral("idle"), QStringLiteral("Seconds of the idle measurement."),
                               QStringLiteral("s"));
    QCommandLineOption noScanOpt(QStringLiteral("no-scan"), QStringLiteral("Leave out the port scan."));
    parser.addOptions({smokeOpt, morvaneOpt, outOpt, onlyOpt, commandOpt, idleOpt, noScanOpt});
    parser.process(app);

    TOptions options;
    options.smoke = parser.isSet(smokeOpt);
    options.morvane = parser.value(morvaneOpt);
    options.outDir = parser.value(outOpt);
    // Dropping empty parts matters when the option is absent: the list is then really empty, which
    // means every bridge, and does not hold one empty key.
    options.only = parser.value(onlyOpt).split(QLatin1Char(','), Qt::SkipEmptyParts);
    options.command = parser.isSet(commandOpt) ? parser.value(commandOpt)
                                               : QCoreApplication::arguments().join(QLatin1Char(' '));
    // Text that is not a number becomes 0, which leaves the idle section out.
    options.idleSeconds = parser.isSet(idleOpt) ? parser.value(idleOpt).toInt() : (options.smoke ? 2 : 60);
    options.scan = !parser.isSet(noScanOpt);
    if (options.morvane.isEmpty() || !QFileInfo(options.morvane).isExecutable()) {
        say(QStringLiteral("morvane-bench: --morvane must name the built morvane executable"));
        return 2;
    }
    QDir().mkpath(options.outDir);

    TRunInfo info;
    info.smoke = options.smoke;
    info.command = options.command;
    info.date = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd HH:mm 'UTC'"));
    info.cpu = readFirstLine(QStringLiteral("/proc/cpuinfo"), "model name");
    info.cores = int(::sysconf(_SC_NPROCESSORS_ONLN));
    info.kernel = QSysInfo::kernelType() + QLatin1Char(' ') + QSysInfo::kernelVersion() + QStringLiteral(", ")
                  + QSysInfo::prettyProductName();
    // The first three fields are the load averages over 1, 5 and 15 minutes; the process counts
    // behind them are cut off.
    info.loadBefore = readFirstLine(QStringLiteral("/proc/loadavg")).section(QLatin1Char(' '), 0, 2);
    info.qtVersion = QString::fromLatin1(qVersion());
    info.smallReps = options.smoke ? 3 : 200;
    if (options.smoke)
        info.sizeReps = {{100, 1}, {1000, 1}};
    else
        info.sizeReps = {{100, 20}, {1000, 20}, {10000, 10}, {100000, 5}};
    info.tenRounds = options.smoke ? 1 : 10;
    info.postReps = options.smoke ? 1 : 10;
    info.postBytes = options.smoke ? 4096 : 20 * 1024;
    info.idleSeconds = options.idleSeconds;
    info.scanRounds = options.scan ? (options.smoke ? 1 : 3) : 0;
    info.lineSmallReps = options.smoke ? 3 : 50;
    info.pageRounds = options.smoke ? 1 : 10;
    // Must keep 610 and 330, the two paths lyingDevice() lies about. All ten sizes differ, so
    // swapped answers do not match in length.
    info.pageSizes = {420, 260, 610, 330, 540, 290, 470, 380, 650, 310};
    info.pageConnections = 6;

    const QString socat = TBridge::findProgram(QStringLiteral("socat"));
    const QString ser2net = TBridge::findProgram(QStringLiteral("ser2net"));
    std::vector<std::unique_ptr<TBridge>> bridges;
    // Has to stay the first entry: the idle section and the send delay drawn in the plot both use
    // bridges.front().
    bridges.push_back(std::make_unique<TBridge>(TBridge::Kind::Morvane, QFileInfo(options.morvane).absoluteFilePath()));
    bridges.push_back(std::make_unique<TBridge>(TBridge::Kind::MorvaneFast, QFileInfo(options.morvane).absoluteFilePath()));
    bridges.push_back(std::make_unique<TBridge>(TBridge::Kind::MorvaneAuto, QFileInfo(options.morvane).absoluteFilePath()));
    bridges.push_back(std::make_unique<TBridge>(TBridge::Kind::Socat, socat));
    bridges.push_back(std::make_unique<TBridge>(TBridge::Kind::SocatTuned, socat));
    bridges.push_back(std::make_unique<TBridge>(TBridge::Kind::Ser2net, ser2net));
    info.versions << QStringLiteral("Qt ") + info.qtVersion;
    if (!socat.isEmpty())
        info.versions << TBridge::versionOf(TBridge::Kind::Socat, socat);
    if (!ser2net.isEmpty())
        info.versions << TBridge::versionOf(TBridge::Kind::Ser2net, ser2net);

    say(QStringLiteral("morvane-bench%1: %2, %3 cores, load %4")
            .arg(options.smoke ? QStringLiteral(" (smoke run)") : QString(), info.cpu)
            .arg(info.cores).arg(info.loadBefore));

    // The device and the bridges (which inherit it) get ahead of other work
    // on the machine where we may raise the priority: a device that gets no
    // processor is a silent line.
    errno = 0;
    const int nice0 = ::getpriority(PRIO_PROCESS, 0);
    // A lower value means a higher priority, so 0 becomes -10. This normally needs a privilege;
    // when it is refused the run goes on, and the report gets both the outcome and the value
    // really in force.
    info.niceRaised = ::setpriority(PRIO_PROCESS, 0, nice0 - 10) == 0;
    info.nice = ::getpriority(PRIO_PROCESS, 0);

    QElapsedTimer total;
    total.start();
    // Made after the priority is raised: a thread takes its creator's.
    TDeviceThread deviceThread(g_clock);
    TStallMeter stalls(deviceThread);
    // Set before any workload runs. The meter is a local of main and so outlives the bench that
    // uses it through this pointer.
    g_stalls = &stalls;
    TBench bench(options, info, deviceThread);
    QString error;
    if (!bench.setUp(&error)) {
        say(QStringLiteral("FAILED: ") + error);
        return 1;
    }
    std::vector<TBridgeResults> results;
    for (auto &bridge : bridges) {
        if (!options.only.isEmpty() && !options.only.contains(bridge->key()))
            continue;
        // One after the other, because all bridges use the same simulated device and would disturb
        // each other's times.
        results.push_back(bench.runBridge(*bridge));
    }
    TIdleResult idle;
    // Runs under the key "morvane" and reuses that bridge object for a fresh start of the program,
    // after its workloads have stopped it.
    if (options.idleSeconds > 0 && (options.only.isEmpty() || options.only.contains(QStringLiteral("morvane"))))
        idle = bench.idle(*bridges.front());
    TTrustResult trust;
    TLyingResult lying;
    if (options.only.isEmpty() || options.only.contains(QStringLiteral("morvane-auto"))) {
        trust = bench.trustWhileIdle(QFileInfo(options.morvane).absoluteFilePath());
        lying = bench.lyingDevice(QFileInfo(options.morvane).absoluteFilePath());
    }
    TScanResult scan;
    if (options.scan)
        scan = runScan(deviceThread, info.scanRounds, options.smoke ? 1 : 3);

    info.loadAfter = readFirstLine(QStringLiteral("/proc/loadavg")).section(QLatin1Char(' '), 0, 2);
    info.durationS = total.elapsed() / 1000.0;
    info.stalls = stalls.stalls();
    info.longestStallMs = stalls.longest();

    const QString plot = QStringLiteral("answer-time.png");
    const double delay = bridges.front()->configuredSendDelayMs();
    // A plot that cannot be written is only reported; it does not change the exit code.
    if (!DrawPlot(options.outDir + QLatin1Char('/') + plot, results, delay))
        say(QStringLiteral("FAILED to write the plot"));
    QFile md(options.outDir + QStringLiteral("/RESULTS.md"));
    if (md.open(QIODevice::WriteOnly | QIODevice::Truncate))
        md.write(ReportMarkdown(info, results, idle, scan, trust, lying, plot).toUtf8());
    say(ReportSummary(results, idle, scan, trust, lying));
    say(QStringLiteral("Report: %1, plot: %2 (%3 s)")
            .arg(QFileInfo(md).absoluteFilePath(), QFileInfo(options.outDir + QLatin1Char('/') + plot).absoluteFilePath())
            .arg(info.durationS, 0, 'f', 0));

    // The harness itself must work: Morvane must give every client its own
    // answer, and the byte bridges must at least carry plain sequential
    // exchanges (else the harness, not the bridge, is broken).
    QStringList problems;
    if (bench.harnessFailed())
        problems << QStringLiteral("a bridge or the simulator did not start");
    for (const TBridgeResults &r : results) {
        // A bridge that is not installed is no problem. One that failed to start is already
        // covered by harnessFailed().
        if (!r.ran)
            continue;
        if (r.key.startsWith(QLatin1String("morvane"))) {
            // Every failure of Morvane counts, except one that coincided with
            // a stall of the simulated device: a device that gets no processor
            // for longer than the send delay is a silent line, and the answer
            // is rightly taken as ended there.
            QStringList failures = r.small.errors + r.post.errors + r.tenClients.errors
                                   + r.lineSmall.errors + r.pageLoad.errors;
            for (const TSizePoint &p : r.sizes)
                failures += p.series.errors;
            for (const QString &f : std::as_const(failures)) {
                // Matches the text that stallNote() appends to a failure.
                if (!f.contains(QLatin1String("[device stalled")))
                    problems << r.title + QStringLiteral(": a client did not get its own answer: ") + f;
            }
        } else if (r.key != QLatin1String("socat") && r.small.own != r.small.attempts) {
            // Applies to the bridges other than Morvane with the exception of plain "socat", whose
            // failed exchanges are shown in the report but do not fail the run.
            problems << r.title + QStringLiteral(": sequential exchanges failed (") + r.small.errors.join(QStringLiteral("; ")) + QLatin1Char(')');
        }
    }
    // Not run and no error means the section was not asked for, which is fine. The sections on
    // trust and on the lying device are judged in the same way.
    if (idle.ran == false && !idle.error.isEmpty())
        problems << QStringLiteral("idle: ") + idle.error;
    if (trust.ran && trust.idleSeconds < 0)
        problems << QStringLiteral("trust: an idle device was not trusted through the device check");
    if (!trust.ran && !trust.error.isEmpty())
        problems << QStringLiteral("trust: ") + trust.error;
    if (!lying.ran && !lying.error.isEmpty())
        problems << QStringLiteral("lying device: ") + lying.error;
    for (const TLyingRun &run : lying.runs) {
        // The goal: no client gets another's bytes, and a device that lies
        // costs at most one client the not-responding page per run.
        if (run.mixed > 0 || run.notResponding > 1)
            problems << QStringLiteral("lying device: %1 clients got another's bytes, %2 the not-responding page: %3")
                            .arg(run.mixed).arg(run.notResponding).arg(run.notes.join(QStringLiteral("; ")));
    }
    // Every scan that finished must have selected the answering port, and at least one must have
    // finished. Without the second condition, 0 found of 0 finished would pass.
    if (options.scan && (!scan.ran || scan.found != int(scan.doneMs.size()) || scan.doneMs.empty()))
        problems << QStringLiteral("port scan: ") + (scan.error.isEmpty() ? QStringLiteral("did not select the answering port") : scan.error);
    for (const QString &p : problems)
        say(QStringLiteral("FAILED: ") + p);
    say(problems.isEmpty() ? QStringLiteral("Benchmark harness: OK") : QStringLiteral("Benchmark harness: FAILED"));
    // 0 when no problem was found and 1 otherwise, so that a test suite can judge the run; a
    // missing executable gives 2 further up.
    return problems.isEmpty() ? 0 : 1;
}
