/*
 * Checks the command line at two levels: TCommandLine is called directly with argument lists, and
 * the real program is started as a process to see its output, exit code and side effects. The
 * process tests give each run a private home, whose runtime directory must stay empty when the
 * program merely answers or refuses. The line speed of a pseudo-terminal serves as a witness for
 * the port: it is set to a value the program would change on opening, then read back. A normal
 * start in the same home follows, to show that the port and the socket would have been used
 * without the option.
 */
#include "TMorvaneProcess.h"
#include "TPtyPair.h"

#include "app/TCommandLine.h"

#include <QDir>

#include <csignal>

// The command line: parsed on its own, and answered by the real program
// before it touches the lock, a port or the display.
class tst_PtyCommandLine : public QObject
{
    Q_OBJECT
private slots:
    void parse_data();
    void parse();
    void helpListsEveryOption();
    void versionIsTheProgramsOwn();
    void answersWithoutTouchingLockOrPort_data();
    void answersWithoutTouchingLockOrPort();
    void usageErrorsExitWithTwo_data();
    void usageErrorsExitWithTwo();
    void qtOptionsAreAccepted();

private:
    static speed_t portSpeed(const QString &path);
    static bool setPortSpeed(const QString &path, speed_t speed);
};

// Returns B0 on failure, a speed none of the tests expects, so a terminal that cannot be read
// fails the comparison instead of passing unnoticed.
speed_t tst_PtyCommandLine::portSpeed(const QString &path)
{
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test, and
    // O_NONBLOCK keeps open() from waiting for a carrier.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios tio {};
    const bool ok = fd >= 0 && ::tcgetattr(fd, &tio) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok ? ::cfgetospeed(&tio) : B0;
}

bool tst_PtyCommandLine::setPortSpeed(const QString &path, speed_t speed)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    termios tio {};
    bool ok = fd >= 0 && ::tcgetattr(fd, &tio) == 0;
    // Each step runs only if the one before succeeded, so settings that were never read are not
    // written back.
    ok = ok && ::cfsetispeed(&tio, speed) == 0 && ::cfsetospeed(&tio, speed) == 0
         && ::tcsetattr(fd, TCSANOW, &tio) == 0;
    if (fd >= 0)
        ::close(fd);
    return ok;
}

void tst_PtyCommandLine::parse_data()
{
    QTest::addColumn<QStringList>("arguments");   // without the program name
    // The action travels as an int, here and in the comparison in parse().
    QTest::addColumn<int>("action");
    QTest::addColumn<bool>("hidden");
    QTest::addColumn<QString>("error");            // part of the reason
    using A = TCommandLine::Action;
    QTest::newRow("nothing") << QStringList() << int(A::Run) << false << QString();
    QTest::newRow("--hidden") << QStringList{QStringLiteral("--hidden")} << int(A::Run) << true << QString();
    // A long option with one dash is read as one word. Taken as a bundle of short options it would
    // begin with -h and ask for help.
    QTest::newRow("-hidden") << QStringList{QStringLiteral("-hidden")} << int(A::Run) << true << QString();
    QTest::newRow("--help") << QStringList{QStringLiteral("--help")} << int(A::Help) << false << QString();
    QTest::newRow("-h") << QStringList{QStringLiteral("-h")} << int(A::Help) << false << QString();
    QTest::newRow("--version") << QStringList{QStringLiteral("--version")} << int(A::Version) << false
                               << QString();
    QTest::newRow("-v") << QStringList{QStringLiteral("-v")} << int(A::Version) << false << QString();
    // --version stands first here, so the result shows that precedence decides and not order.
    QTest::newRow("help wins over version")
        << QStringList{QStringLiteral("--version"), QStringLiteral("--help")} << int(A::Help) << false
        << QString();
    QTest::newRow("unknown option") << QStringList{QStringLiteral("--hiden")} << int(A::UsageError)
                                    << false << QStringLiteral("hiden");
    // An error outranks a valid request: the version is not printed when something beside it is
    // unknown.
    QTest::newRow("unknown beside --version")
        << QStringList{QStringLiteral("--version"), QStringLiteral("--x")} << int(A::UsageError) << false
        << QStringLiteral("x");
    QTest::newRow("an argument") << QStringList{QStringLiteral("COM3")} << int(A::UsageError) << false
                                 << QStringLiteral("COM3");
    QTest::newRow("a value for a flag") << QStringList{QStringLiteral("--hidden=yes")}
                                        << int(A::UsageError) << false << QStringLiteral("hidden");
    // Qt's own options, with their values, are left to the application object.
    QTest::newRow("-platform and its value")
        << QStringList{QStringLiteral("-platform"), QStringLiteral("offscreen"), QStringLiteral("--hidden")}
        << int(A::Run) << true << QString();
    QTest::newRow("--platform as Qt reads it")
        << QStringList{QStringLiteral("--platform"), QStringLiteral("xcb")} << int(A::Run) << false << QString();
    // The first three options each take the next word, while -sync takes none. If -name left its
    // "m" behind, that would be an unexpected argument; if -sync took a word, --version would be
    // lost.
    QTest::newRow("X11 options")
        << QStringList{QStringLiteral("-display"), QStringLiteral(":1"), QStringLiteral("-geometry"),
                       QStringLiteral("300x400"), QStringLiteral("-name"), QStringLiteral("m"),
                       QStringLiteral("-sync"), QStringLiteral("--version")}
        << int(A::Version) << false << QString();
    QTest::newRow("-style, both forms")
        << QStringList{QStringLiteral("-style"), QStringLiteral("Fusion"), QStringLiteral("-style=Windows"),
                       QStringLiteral("-stylesheet=a.qss"), QStringLiteral("-reverse")}
        << int(A::Run) << false << QString();
    // -qwindowtitle takes the next word whatever it looks like, so --help is a title here and the
    // program runs.
    QTest::newRow("a value that looks like our option is Qt's")
        << QStringList{QStringLiteral("-qwindowtitle"), QStringLiteral("--help")} << int(A::Run) << false
        << QString();
    // A missing value is not reported as a usage error, and --hidden before it still counts.
    QTest::newRow("Qt's option without its value at the end")
        << QStringList{QStringLiteral("--hidden"), QStringLiteral("-platform")} << int(A::Run) << true << QString();
    QTest::newRow("unknown beside Qt's options")
        << QStringList{QStringLiteral("-display"), QStringLiteral(":1"), QStringLiteral("--bogus")}
        << int(A::UsageError) << false << QStringLiteral("bogus");
    // Unlike -style, -platform is not accepted with its value joined by an equals sign.
    QTest::newRow("a joined value Qt does not take")
        << QStringList{QStringLiteral("-platform=offscreen")} << int(A::UsageError) << false
        << QStringLiteral("platform");
    // The same -reverse is accepted as Qt's option in a row above. After "--" it is a plain
    // argument, and the program takes none, so the reason names it with its dash.
    QTest::newRow("after --, an argument")
        << QStringList{QStringLiteral("--"), QStringLiteral("-reverse")} << int(A::UsageError) << false
        << QStringLiteral("-reverse");
}

void tst_PtyCommandLine::parse()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, action);
    QFETCH(bool, hidden);
    QFETCH(QString, error);
    // parse() expects the program name as the first element, as in argv; the rows leave it out.
    const TCommandLine line = TCommandLine::parse(QStringList{QStringLiteral("morvane")} + arguments);
    QCOMPARE(int(line.action()), action);
    QCOMPARE(line.hidden(), hidden);
    if (error.isEmpty())
        QVERIFY(line.error().isEmpty());
    else
        QVERIFY2(line.error().contains(error), qPrintable(line.error()));
}

void tst_PtyCommandLine::helpListsEveryOption()
{
    const QString help = TCommandLine::helpText(QStringLiteral("morvane"));
    QVERIFY(help.startsWith(QStringLiteral("Usage: morvane [options]\n")));
    for (const char *option : {"-h, --help", "-v, --version", "--hidden"})
        QVERIFY2(help.contains(QLatin1String(option)), option);
    // Descriptions line up in one column.
    const QStringList lines = help.split(QLatin1Char('\n')).filter(QStringLiteral("  -"));
    QCOMPARE(lines.size(), 3);
    const qsizetype column = lines.first().indexOf(QStringLiteral("Show"));
    QVERIFY(column > 0);
    // The first capital letter marks where a description begins. This works as long as the options
    // themselves are in lower case.
    for (const QString &line : lines)
        QCOMPARE(line.indexOf(QRegularExpression(QStringLiteral("[A-Z]"))), column);
    // Wrapped to fit a terminal; a continued description keeps the column.
    for (const QString &line : help.split(QLatin1Char('\n'))) {
        QVERIFY2(line.size() <= 79, qPrintable(line));
        // Four leading spaces mark a continued line, so the text must start in the description
        // column. An option line must therefore be indented by less, or its dash would be measured
        // here.
        if (line.startsWith(QStringLiteral("    ")))
            QCOMPARE(line.indexOf(QRegularExpression(QStringLiteral("\\S"))), column);
    }
    // simplified() turns line breaks and runs of spaces into single spaces, so the sentence is
    // compared regardless of where it was wrapped.
    QVERIFY(help.simplified().contains(QStringLiteral(
        "--hidden Start with the main window hidden in the system tray (minimised where the "
        "desktop has no tray).")));
}

void tst_PtyCommandLine::versionIsTheProgramsOwn()
{
    QCOMPARE(TCommandLine::versionText(), QStringLiteral("Morvane " MORVANE_VERSION));
}

void tst_PtyCommandLine::answersWithoutTouchingLockOrPort_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("output");       // start of standard output
    QTest::newRow("--version") << QStringList{QStringLiteral("--version")}
                               << QByteArray("Morvane " MORVANE_VERSION "\n");
    QTest::newRow("--help") << QStringList{QStringLiteral("--help")} << QByteArray("Usage: morvane [options]\n");
}

void tst_PtyCommandLine::answersWithoutTouchingLockOrPort()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, output);
    TPtyPair device;
    QVERIFY(device.isValid());
    TMorvaneHome home;
    const QString ports = home.config.path() + QStringLiteral("/Nuvreth/ports");
    QVERIFY(QDir().mkpath(ports));
    QVERIFY(QFile::link(device.slavePath(), ports + QStringLiteral("/COM7")));
    // With the link above, these settings make COM7 the port of a normal start. The second half of
    // the test depends on it: without a port to open, an unchanged speed would prove nothing.
    home.writeSettings({{QStringLiteral("TCP\\Port"), "0"}, {QStringLiteral("RS\\COM"), "7"}});
    // Opening the port sets 115200 baud: a port still at 300 was not opened.
    QVERIFY(setPortSpeed(device.slavePath(), B300));

    // No display at all: the answer needs none.
    const auto answer = home.start(false, arguments);
    QVERIFY(answer->waitForFinished(30000));
    QCOMPARE(answer->exitStatus(), QProcess::NormalExit);
    QCOMPARE(answer->exitCode(), 0);
    const QByteArray out = answer->readAllStandardOutput();
    QVERIFY2(out.startsWith(output), out.constData());
    QCOMPARE(answer->readAllStandardError(), QByteArray());
    QCOMPARE(portSpeed(device.slavePath()), speed_t(B300));
    QVERIFY(QDir(home.runtime.path()).isEmpty());   // no lock file, no socket

    // The same home without the option: the program opens the port and
    // takes the lock. While it runs, the option still answers at once and
    // sends it no show request.
    const auto running = home.start();
    TStderr runningErr(*running);
    QVERIFY(running->waitForStarted(10000));
    QTRY_COMPARE_WITH_TIMEOUT(portSpeed(device.slavePath()), speed_t(B115200), 30000);
    // The socket must exist before another instance starts, or that instance would find nobody to
    // send a request to.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(home.socketFile()), 30000);
    const auto again = home.start(true, arguments);
    QVERIFY(again->waitForFinished(30000));
    QCOMPARE(again->exitCode(), 0);
    QVERIFY(again->readAllStandardOutput().startsWith(output));
    // `again` has already ended, so this start provides the one request the log may hold. A count
    // of two would mean that the option had sent one as well.
    const auto plain = home.start();   // a plain second start is served
    QVERIFY(plain->waitForFinished(30000));
    QTRY_VERIFY_WITH_TIMEOUT(runningErr.contains("Show request from a second instance"), 30000);
    QCOMPARE(runningErr.text().count("Show request from a second instance"), 1);
    ::kill(pid_t(running->processId()), SIGTERM);
    QVERIFY(running->waitForFinished(30000));
    QCOMPARE(running->exitCode(), 0);
}

void tst_PtyCommandLine::usageErrorsExitWithTwo_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("reason");
    // The reason names the option without its dashes.
    QTest::newRow("unknown option") << QStringList{QStringLiteral("--frobnicate")}
                                    << QByteArray("Unknown option 'frobnicate'.");
    QTest::newRow("an argument") << QStringList{QStringLiteral("COM3")}
                                 << QByteArray("Unexpected argument 'COM3'.");
}

void tst_PtyCommandLine::usageErrorsExitWithTwo()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, reason);
    TMorvaneHome home;
    // On the offscreen platform, without any display, and with a display
    // that cannot be reached (the X11 platform would end the program there):
    // the command line is judged before any of them is looked at.
    const QList<std::pair<bool, QStringList>> displays = {
        {true, {}},
        {false, {}},
        {false, {QStringLiteral("DISPLAY=unix:/nonexistent/display/0"), QStringLiteral("QT_QPA_PLATFORM=xcb")}},
    };
    // All three runs share one home, so the check at the end of each round also shows that the
    // earlier runs left nothing behind.
    for (const auto &[offscreen, environment] : displays) {
        const auto process = home.start(offscreen, arguments, environment);
        QVERIFY(process->waitForFinished(30000));
        QCOMPARE(process->exitStatus(), QProcess::NormalExit);
        QCOMPARE(process->exitCode(), 2);
        // Errors go to standard error alone, so a caller reading the output never mistakes the
        // usage text for an answer.
        QCOMPARE(process->readAllStandardOutput(), QByteArray());
        const QByteArray err = process->readAllStandardError();
        // The order is fixed: program name and reason, an empty line, then the usage text.
        QVERIFY2(err.startsWith("morvane: " + reason + "\n\nUsage: morvane [options]\n"), err.constData());
        QVERIFY(QDir(home.runtime.path()).isEmpty());
    }
}

void tst_PtyCommandLine::qtOptionsAreAccepted()
{
    // Qt's own options are taken by the application object; ours still count.
    TMorvaneHome home;
    // The platform comes from the arguments here, not from the helper's first parameter. If
    // "offscreen" were not taken as the value of -platform, it would be an unexpected argument and
    // the exit code 2.
    const auto process = home.start(false, {QStringLiteral("-platform"), QStringLiteral("offscreen"),
                                            QStringLiteral("--version")});
    QVERIFY(process->waitForFinished(30000));
    QCOMPARE(process->exitCode(), 0);
    // Compares the whole output, so an extra line would fail here, where the earlier test checks
    // just the beginning.
    QCOMPARE(process->readAllStandardOutput(), QByteArray("Morvane " MORVANE_VERSION "\n"));
    QVERIFY(QDir(home.runtime.path()).isEmpty());
}

// The test runs on a core application without a GUI, so it needs no display itself; whatever needs
// one happens in the processes it starts.
QTEST_GUILESS_MAIN(tst_PtyCommandLine)
#include "tst_pty_commandline.moc"
