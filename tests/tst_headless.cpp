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

QTEST_GUILESS_MAIN(tst_Headless)
#include "tst_headless.moc"
