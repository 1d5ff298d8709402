#pragma once

// Figures of one benchmark run, their statistics, the Markdown report and the
// plot of answer time against answer size.

#include <QString>
#include <QStringList>

#include <map>
#include <vector>

struct TStats
{
    int n = 0;
    double median = 0;
    double p95 = 0;
    double min = 0;
    double max = 0;
};

// Median and 95th percentile (nearest rank) of the values.
TStats ComputeStats(std::vector<double> values);

struct TSeries
{
    std::vector<double> ms;        // time of each exchange that got its own answer
    std::vector<double> extraMs;   // a derived figure per exchange (overhead, ...)
    int attempts = 0;
    int own = 0;                   // exchanges that got exactly their own answer
    QStringList errors;            // distinct failure texts, with counts
    void addError(const QString &e);
};

struct TSizePoint
{
    qint64 bodyBytes = 0;
    qint64 answerBytes = 0;        // on the line: status line, headers and body
    double lineMs = 0;             // answerBytes / 11520 s
    TSeries series;
};

struct TRoundsResult
{
    int rounds = 0;
    std::vector<double> ownPerRound;
    std::vector<double> totalMs;
    QStringList errors;
};

// Time against the line's own limit plus the device's own time: per
// exchange (small exchange at line rate) or per round (page load).
struct TLineFloor
{
    std::vector<double> lineMs;    // the answers' bytes on the line / 11520 s
    std::vector<double> deviceMs;  // the device's processing: request in to answer queued
    std::vector<double> ratio;     // time / (lineMs + deviceMs)
    // How much later than the line's rate the simulator wrote the last
    // byte(s): its pacing goes in timer ticks, a real line has none.
    std::vector<double> lateMs;
    // time / (lineMs + deviceMs + lateMs): against the moment the device
    // had really sent its last byte, the earliest any bridge can deliver.
    // The goals for the bridge are held against this one.
    std::vector<double> bridgeRatio;
    void add(double timeMs, double line, double device, double late);
};

struct TBridgeResults
{
    QString key;
    QString title;
    QString description;
    double sendDelayMs = 0;
    bool ran = false;
    QString skipped;               // why not, when not
    TSeries small;                 // extraMs: overhead beyond send delay and device time
    std::vector<double> smallDeviceMs;
    std::vector<TSizePoint> sizes;
    TRoundsResult tenClients;
    TSeries post;
    TSeries lineSmall;             // small exchange at line rate
    TLineFloor lineSmallFloor;
    TRoundsResult pageLoad;        // totalMs: rounds in which every answer was its own
    TLineFloor pageLoadFloor;
    double peakRssMb = 0;          // VmHWM after the workloads (Morvane only)
    // Automatic mode: small exchanges that ended at the silence before the
    // device was trusted (-1: not trusted within the exchanges allowed), and
    // whether it lost that trust during the workloads (its log says so).
    int exchangesToTrust = -1;
    bool trustLost = false;
};

// Automatic mode earning the device's trust.
struct TTrustResult
{
    bool ran = false;
    QString error;
    // Morvane started in front of an idle device: seconds until its log said
    // the device frames its answers, through the periodic device check
    // alone; -1 when it did not within the time allowed.
    double idleSeconds = -1;
    int idleProbes = 0;            // probes the device answered meanwhile
};

// One run of Morvane (default settings) in front of a device whose framing
// lies on some paths: how each client fared.
struct TLyingRun
{
    QString order;                 // the page's resources, in the order asked
    int exchangesToTrust = -1;     // as in TBridgeResults
    int clients = 0;
    int own = 0;                   // its own answer, as the device framed it
    int notResponding = 0;         // the generated 503 page
    int mixed = 0;                 // bytes of another answer
    int other = 0;                 // nothing, or its own answer cut short
    bool trustLost = false;
    std::vector<double> pageMs;    // each page load, first connect to last answer
    QStringList notes;             // what the others got, and the relay's log on trust
};

struct TLyingResult
{
    bool ran = false;
    QString error;
    QString lies;                  // which paths lie and how
    int pageRounds = 0;            // page loads per run
    std::vector<TLyingRun> runs;
};

struct TIdleResult
{
    bool ran = false;
    double seconds = 0;
    double cpuSeconds = 0;
    double cpuPercent = 0;
    double hwmMb = 0;
    double rssMb = 0;
    int probes = 0;                // device checks the simulator saw meanwhile
    QString error;
};

struct TScanResult
{
    bool ran = false;
    QString error;
    int silentPorts = 0;
    QStringList portList;
    QString com1Note;
    std::vector<double> doneMs;    // to the scan's end (WM_SV_SCAN_DONE)
    std::vector<double> finalMs;   // to the final device state after it
    int found = 0;                 // rounds that selected the answering port
    QString detected;
};

struct TRunInfo
{
    QString command;
    QString date;
    QString cpu;
    int cores = 0;
    QString kernel;
    QString loadBefore;
    QString loadAfter;
    QString qtVersion;
    QStringList versions;
    bool smoke = false;
    int smallReps = 0;
    std::map<qint64, int> sizeReps;
    int tenRounds = 0;
    int postReps = 0;
    qint64 postBytes = 0;
    int idleSeconds = 0;
    int scanRounds = 0;
    int lineSmallReps = 0;
    int pageRounds = 0;
    std::vector<qint64> pageSizes; // the page's resources: /size/N
    int pageConnections = 0;
    double durationS = 0;
    bool niceRaised = false;
    int nice = 0;
    int stalls = 0;                // stalls of the device thread of 50 ms or more
    double longestStallMs = 0;
};

QString ReportMarkdown(const TRunInfo &info, const std::vector<TBridgeResults> &bridges,
                       const TIdleResult &idle, const TScanResult &scan, const TTrustResult &trust,
                       const TLyingResult &lying, const QString &plotFile);
bool DrawPlot(const QString &file, const std::vector<TBridgeResults> &bridges, double sendDelayMs);
// A short summary for the terminal.
QString ReportSummary(const std::vector<TBridgeResults> &bridges, const TIdleResult &idle,
                      const TScanResult &scan, const TTrustResult &trust, const TLyingResult &lying);
