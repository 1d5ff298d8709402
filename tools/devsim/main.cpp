// morvane-devsim: a simulated HTTP device on a pseudo-terminal, linked as
// COMn in the ports folder. Prints "COMn /dev/pts/N" on stdout once ready and
// runs until SIGINT or SIGTERM, then removes its link and exits with 0.

#include "TDeviceSimulator.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace {

// Turns the command line into setter calls on one TDeviceSimulator, starts it and hands control to
// the Qt event loop until a signal ends it. Values are checked before they reach the simulator,
// and the first bad one ends the run with exit code 2 before anything is started. The setup order
// matters: the socket pair comes first, then its notifier, then the signal handlers, then start().
// This array joins the two sides of the shutdown path: onSignal() writes to end 1, and the event
// loop watches end 0 and quits.
int g_signalPipe[2] = {-1, -1};

// Runs in signal context, where only async-signal-safe calls such as write() are allowed; Qt
// calls, allocation and stdio are not. The result of the write is dropped because the handler has
// no way to act on a failure.
void onSignal(int sig)
{
    const char c = char(sig);
    [[maybe_unused]] const ssize_t n = ::write(g_signalPipe[1], &c, 1);
}

// Parses decimal text and accepts it only within min..max, both ends included. Empty text,
// trailing letters ("10ms") and numbers too large for an int fail as well. On failure *out keeps
// its old value, so callers must test the result before they use it.
bool toInt(const QString &text, int min, int max, int *out)
{
    bool ok = false;
    const int v = text.toInt(&ok);
    if (!ok || v < min || v > max)
        return false;
    *out = v;
    return true;
}

// Returns the exit code so that main() can report and leave in one statement. The message goes to
// stderr because stdout carries only the ready line that a calling script may parse.
int fail(const QString &message)
{
    std::fprintf(stderr, "morvane-devsim: %s\n", qPrintable(message));
    return 2;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("morvane-devsim"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Plays an HTTP device on a pseudo-terminal linked as COMn in the ports folder."));
    parser.addHelpOption();
    const QCommandLineOption comOpt(QStringLiteral("com"),
        QStringLiteral("COM name to link (default: the first free one from COM200 up)."), QStringLiteral("NAME"));
    const QCommandLineOption forceOpt(QStringLiteral("force"),
        QStringLiteral("Replace the COM link even if it points to a live device."));
    // 8N1 spends ten bits on each byte, so the default of 115200 comes to 11520 bytes a second.
    const QCommandLineOption baudOpt(QStringLiteral("baud"),
        QStringLiteral("Pace answers at this baud rate, 8N1 (default 115200; 0 = as fast as possible)."),
        QStringLiteral("B"), QStringLiteral("115200"));
    const QCommandLineOption delayOpt(QStringLiteral("delay"),
        QStringLiteral("Wait this long before answering (default 0)."), QStringLiteral("MS"), QStringLiteral("0"));
    const QCommandLineOption silentOpt(QStringLiteral("silent"), QStringLiteral("Never answer."));
    const QCommandLineOption garbageOpt(QStringLiteral("garbage"), QStringLiteral("Answer bytes that are not HTTP."));
    const QCommandLineOption gapOpt(QStringLiteral("gap"),
        QStringLiteral("Pause this long in the middle of every answer (default 0)."), QStringLiteral("MS"),
        QStringLiteral("0"));
    const QCommandLineOption statusOpt(QStringLiteral("status"),
        QStringLiteral("Answer every request with this error status (400-599)."), QStringLiteral("CODE"));
    const QCommandLineOption rootOpt(QStringLiteral("root"),
        QStringLiteral("Serve GET and HEAD from this folder instead of the built-in pages."), QStringLiteral("DIR"));
    const QCommandLineOption idOpt(QStringLiteral("id"),
        QStringLiteral("Answer GET /id.txt with ID=TEXT (default MORVANE-SIM-1)."), QStringLiteral("TEXT"));
    const QCommandLineOption noChunkedOpt(QStringLiteral("no-chunked"),
        QStringLiteral("Read requests like a device without chunked bodies: chunks arrive as requests."));
    const QCommandLineOption crLfOnlyOpt(QStringLiteral("crlf-only"),
        QStringLiteral("Only CR LF ends a line of a request; a bare LF does not."));
    const QCommandLineOption exactNamesOpt(QStringLiteral("exact-names"),
        QStringLiteral("Find a request's length only where it is spelled \"Content-Length: \"."));
    const QCommandLineOption noLengthOpt(QStringLiteral("no-length"),
        QStringLiteral("Answer without Content-Length: answers end where the device falls silent."));
    const QCommandLineOption headLimitOpt(QStringLiteral("head-limit"),
        QStringLiteral("Hold at most BYTES of a request's head: a longer head is dropped to its end and answered "
                       "413, and what follows it is read as the next request."),
        QStringLiteral("BYTES"));
    const QCommandLineOption twiceOpt(QStringLiteral("twice"), QStringLiteral("Send every answer twice."));
    const QCommandLineOption shortLengthOpt(QStringLiteral("short-length"),
        QStringLiteral("Announce one byte less than the body has for paths that begin with PATH (repeatable)."),
        QStringLiteral("PATH"));
    const QCommandLineOption longLengthOpt(QStringLiteral("long-length"),
        QStringLiteral("Announce one byte more than the body has for paths that begin with PATH (repeatable)."),
        QStringLiteral("PATH"));
    const QCommandLineOption crLfBeforeOpt(QStringLiteral("crlf-before"),
        QStringLiteral("Send CR LF before the status line of every answer."));
    const QCommandLineOption interimOpt(QStringLiteral("interim"),
        QStringLiteral("Send an interim answer with this code (100-199) before every answer."),
        QStringLiteral("CODE"));
    const QCommandLineOption interimPauseOpt(QStringLiteral("interim-pause"),
        QStringLiteral("Pause this long between the interim and the final answer (default 0)."),
        QStringLiteral("MS"), QStringLiteral("0"));
    const QCommandLineOption afterOpt(QStringLiteral("after"),
        QStringLiteral("Send TEXT after every answer (\\r and \\n stand for CR and LF), e.g. a debug line."),
        QStringLiteral("TEXT"));
    const QCommandLineOption afterDelayOpt(QStringLiteral("after-delay"),
        QStringLiteral("Send the --after text this long after the answer's end (default 0)."),
        QStringLiteral("MS"), QStringLiteral("0"));
    const QCommandLineOption verboseOpt(QStringLiteral("verbose"),
        QStringLiteral("Print every request line on stderr."));
    // An option works only once it is in this list: process() treats an unlisted one as unknown
    // and ends the program.
    parser.addOptions({comOpt, forceOpt, baudOpt, delayOpt, silentOpt, garbageOpt, gapOpt, statusOpt, rootOpt,
                       idOpt, noChunkedOpt, crLfOnlyOpt, exactNamesOpt, headLimitOpt, noLengthOpt, twiceOpt,
                       shortLengthOpt, longLengthOpt, crLfBeforeOpt, interimOpt, interimPauseOpt, afterOpt,
                       afterDelayOpt, verboseOpt});
    // Leaves the process by itself after --help or on an unknown option, so those cases never
    // reach fail() and its exit code 2.
    parser.process(app);
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("unexpected argument: %1").arg(parser.positionalArguments().constFirst()));

    TDeviceSimulator sim;
    // Scratch variable shared by the numeric options; each result must go to its setter before the
    // next toInt() call overwrites it.
    int value = 0;
    // Options declared with a default need no isSet() test: the default text passes through the
    // same check as a typed value.
    if (!toInt(parser.value(baudOpt), 0, 100000000, &value))
        return fail(QStringLiteral("--baud needs a number of 0 or more"));
    sim.setBaudRate(value);
    if (!toInt(parser.value(delayOpt), 0, 3600000, &value))
        return fail(QStringLiteral("--delay needs milliseconds, 0 or more"));
    sim.setDelay(value);
    if (!toInt(parser.value(gapOpt), 0, 3600000, &value))
        return fail(QStringLiteral("--gap needs milliseconds, 0 or more"));
    sim.setGap(value);
    // There is no default here, so without this test the empty value would be refused as a bad
    // number.
    if (parser.isSet(statusOpt)) {
        if (!toInt(parser.value(statusOpt), 400, 599, &value))
            return fail(QStringLiteral("--status needs an HTTP error code from 400 to 599"));
        sim.setStatusCode(value);
    }
    if (parser.isSet(rootOpt)) {
        const QFileInfo root(parser.value(rootOpt));
        if (!root.isDir())
            return fail(QStringLiteral("--root: not a folder: %1").arg(parser.value(rootOpt)));
        // Stored as an absolute path, so it no longer depends on the working directory.
        sim.setRoot(root.absoluteFilePath());
    }
    if (parser.isSet(idOpt))
        sim.setId(parser.value(idOpt));
    if (parser.isSet(headLimitOpt)) {
        if (!toInt(parser.value(headLimitOpt), 1, 1 << 30, &value))
            return fail(QStringLiteral("--head-limit needs a number of bytes, 1 or more"));
        sim.setHeadLimit(value);
    }
    sim.setComName(parser.value(comOpt));
    sim.setForce(parser.isSet(forceOpt));
    sim.setSilent(parser.isSet(silentOpt));
    sim.setGarbage(parser.isSet(garbageOpt));
    sim.setNoChunked(parser.isSet(noChunkedOpt));
    sim.setCrLfOnly(parser.isSet(crLfOnlyOpt));
    sim.setExactNames(parser.isSet(exactNamesOpt));
    sim.setNoLength(parser.isSet(noLengthOpt));
    sim.setTwice(parser.isSet(twiceOpt));
    sim.setCrLfBefore(parser.isSet(crLfBeforeOpt));
    if (parser.isSet(interimOpt)) {
        // Kept apart from value, which receives the pause before both go to setInterim(). 101 is
        // refused because it switches the connection to another protocol, so no final HTTP answer
        // would follow it. The pause is read only when --interim is given.
        int code = 0;
        if (!toInt(parser.value(interimOpt), 100, 199, &code) || code == 101)
            return fail(QStringLiteral("--interim needs an interim status, 100 to 199 but not 101"));
        if (!toInt(parser.value(interimPauseOpt), 0, 3600000, &value))
            return fail(QStringLiteral("--interim-pause needs milliseconds, 0 or more"));
        sim.setInterim(code, value);
    }
    if (parser.isSet(afterOpt)) {
        QByteArray after = parser.value(afterOpt).toUtf8();
        // The shell passes a backslash and a letter as two characters; each such pair becomes one
        // control byte. The six characters ok\r\n thus end up as four bytes.
        after.replace("\\r", "\r").replace("\\n", "\n");
        if (!toInt(parser.value(afterDelayOpt), 0, 3600000, &value))
            return fail(QStringLiteral("--after-delay needs milliseconds, 0 or more"));
        sim.setAfter(after, value);
    }
    // All --short-length paths are added before the --long-length ones, whatever their order on
    // the command line. As the first matching prefix counts, a path that matches both gets -1:
    // with --long-length /size and --short-length /, a request for /size/10 announces 9 bytes, not
    // 11.
    for (const auto &[option, delta] : {std::pair{&shortLengthOpt, -1}, std::pair{&longLengthOpt, 1}}) {
        for (const QString &path : parser.values(*option)) {
            if (!path.startsWith(QLatin1Char('/')))
                return fail(QStringLiteral("--%1 needs a path that begins with /").arg(option->names().constFirst()));
            sim.addLengthLie(path.toUtf8(), delta);
        }
    }

    // Signals arrive through a socket pair, so the link is removed by the
    // event loop's owner and not inside a signal handler.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signalPipe) != 0)
        return fail(QStringLiteral("cannot create the signal pipe"));
    // A signal that arrives before exec() runs is not lost: its byte waits in the socket and
    // activates the notifier once the loop starts.
    QSocketNotifier signalNotifier {qintptr(g_signalPipe[0]), QSocketNotifier::Read};
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &app, [&app] {
        // The byte must be read, or the notifier would keep firing. Its value does not matter,
        // since every handled signal ends the loop in the same way.
        char c = 0;
        [[maybe_unused]] const ssize_t n = ::read(g_signalPipe[0], &c, 1);
        app.quit();
    });
    // Installed only now, because the handler needs a valid descriptor to write to. SA_RESTART
    // lets interrupted system calls resume instead of failing with EINTR. SIGHUP is handled too,
    // so closing the terminal also leads to the orderly stop.
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);

    // Comes after the handlers, so that a signal during or after start() no longer kills the
    // process before stop() can run.
    if (!sim.start())
        return fail(sim.lastError());

    if (parser.isSet(verboseOpt)) {
        QObject::connect(&sim, &TDeviceSimulator::requestReceived, &app,
                         [](const QByteArray &method, const QByteArray &target) {
                             // A request with an empty method is shown as "?", which keeps the
                             // line in two columns.
                             std::fprintf(stderr, "%s %s\n", method.isEmpty() ? "?" : method.constData(),
                                          target.constData());
                         });
    }

    // The name is read back from the simulator, since the option is empty when --com was not
    // given.
    std::printf("%s %s\n", qPrintable(sim.comName()), qPrintable(sim.slavePath()));
    // When stdout is a pipe or a file it is fully buffered; without the flush, a script waiting
    // for this line would see nothing until the program exits.
    std::fflush(stdout);

    const int rc = app.exec();
    // Reached only after the loop has ended, in normal context, where cleanup may use any call.
    // quit() makes exec() return 0, which becomes the exit code.
    sim.stop();
    return rc;
}
