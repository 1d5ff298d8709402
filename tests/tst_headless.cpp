#include "TMorvaneProcess.h"

#include <QRegularExpression>

#include <csignal>

// The built program without a display: it runs on the offscreen platform,
// logs to standard error and ends cleanly on SIGTERM or SIGINT.
class tst_Headless : public QObject
{
    Q_OBJECT
private slots:
    void runsWithoutDisplayAndEndsOnSignal_data();
    void runsWithoutDisplayAndEndsOnSignal();
    void secondStartNextToItSaysSoAndExits();
};

void tst_Headless::runsWithoutDisplayAndEndsOnSignal_data()
{
    QTest::addColumn<int>("signalNumber");
    QTest::newRow("SIGTERM") << int(SIGTERM);
    QTest::newRow("SIGINT") << int(SIGINT);
}

void tst_Headless::runsWithoutDisplayAndEndsOnSignal()
{
    QFETCH(int, signalNumber);
    TMorvaneHome home;
    const auto process = home.start(false);   // no DISPLAY, WAYLAND_DISPLAY, QT_QPA_PLATFORM
    TStderr err(*process);
    QVERIFY(process->waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(err.contains("No display found: running without a screen.")
                                 || process->state() != QProcess::Running, 30000);
    QCOMPARE(process->state(), QProcess::Running);

    // The event log goes to standard error as well: the serial channel's
    // time-stamped "RS: " line about the selected port at start-up.
    const QRegularExpression stampedLine(QStringLiteral("(^|\\n)\\S[^\\n]* RS: [^\\n]+\\n"));
    QTRY_VERIFY_WITH_TIMEOUT(stampedLine.match(QString::fromUtf8(err.text())).hasMatch(), 30000);
    QVERIFY(QFile::exists(home.lockFile()));

    ::kill(pid_t(process->processId()), signalNumber);
    QVERIFY(process->waitForFinished(30000));
    QCOMPARE(process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(process->exitCode(), 0);
    // Closed as if Yes had been chosen: no question was put, and the
    // teardown ran to its end (the lock went with it).
    QVERIFY2(!err.contains("Do you want to close"), err.text().constData());
    QVERIFY(!QFile::exists(home.lockFile()));
    QVERIFY(!QFile::exists(home.socketFile()));
}

void tst_Headless::secondStartNextToItSaysSoAndExits()
{
    // The service runs without a display; a start from the desktop menu (here
    // on the offscreen platform, standing in for a display) finds it.
    TMorvaneHome home;
    const auto service = home.start(false);
    TStderr serviceErr(*service);
    QVERIFY(service->waitForStarted(10000));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(home.socketFile()) || service->state() != QProcess::Running,
                             30000);
    QVERIFY2(QFile::exists(home.socketFile()), serviceErr.text().constData());

    const auto desktop = home.start(true);
    QVERIFY(desktop->waitForFinished(30000));
    QCOMPARE(desktop->exitStatus(), QProcess::NormalExit);
    QCOMPARE(desktop->exitCode(), 0);
    QCOMPARE(desktop->readAllStandardOutput(), QByteArray());
    const QByteArray said = desktop->readAllStandardError();
    QCOMPARE(said, NoDisplayToShowText.toUtf8() + '\n');
    QVERIFY(said.contains("systemctl --user stop morvane"));
    QTRY_VERIFY_WITH_TIMEOUT(
        serviceErr.contains("Show request from a second instance: no display to show the main window on"),
        30000);

    // The session's own start (--hidden) asks for nothing and says nothing.
    const auto session = home.start(true, {QStringLiteral("--hidden")});
    QVERIFY(session->waitForFinished(30000));
    QCOMPARE(session->exitCode(), 0);
    QCOMPARE(session->readAllStandardError(), QByteArray());
    QCOMPARE(service->state(), QProcess::Running);
    QVERIFY(!serviceErr.contains("main window shown"));
    QVERIFY(!serviceErr.contains("does not support raise()"));   // nothing asked of the offscreen platform

    ::kill(pid_t(service->processId()), SIGTERM);
    QVERIFY(service->waitForFinished(30000));
    QCOMPARE(service->exitCode(), 0);
    QCOMPARE(serviceErr.text().count("Show request from a second instance"), 1);
}

QTEST_GUILESS_MAIN(tst_Headless)
#include "tst_headless.moc"
