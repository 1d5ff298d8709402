/*
 * Checks that a second start hands over to the instance already running and then ends. Some tests
 * start the built program through TMorvaneHome, use waitUntilServing to hold back until the first
 * process can answer, start further processes and read the first one's standard error for the
 * outcome. Others create TSingleInstance objects in the test process itself, with XDG_RUNTIME_DIR
 * pointed at a temporary folder, and one of them writes raw bytes to the socket. The remaining
 * tests run the token and startup id functions against tables of rows.
 */
#include "TMorvaneProcess.h"

#include "platform/TWindowActivation.h"

#include <QLocalSocket>
#include <QLockFile>

#include <csignal>

// One instance per user, with real processes of the built program.
class tst_SingleInstance : public QObject
{
    Q_OBJECT
private slots:
    void lockIsExclusiveUntilReleased();
    void secondStartShowsTheFirstAndExits();
    void lockOfAKilledInstanceIsTakenOver();
    void showRequestLines_data();
    void showRequestLines();
    void secondStartPassesItsActivationToken_data();
    void secondStartPassesItsActivationToken();
    void activationTokens_data();
    void activationTokens();
    void startupIdTimestamp_data();
    void startupIdTimestamp();
    void startupRemoveMessagePieces();

private:
    static bool waitUntilServing(TMorvaneHome &home, QProcess &process);
    static void endWithSignal(QProcess &process);
};

// False when the process does not start within 10 seconds, exits early or is not serving after 30
// seconds. Tests call it before a second start, because a start made too early could become the
// holder itself.
bool tst_SingleInstance::waitUntilServing(TMorvaneHome &home, QProcess &process)
{
    if (!process.waitForStarted(10000))
        return false;
    // Serving once the lock names this process and its socket takes a
    // connection. A killed holder leaves its socket file behind, which the
    // next holder removes just after taking the lock: the file alone proves
    // nothing. A connection that sends no line asks for nothing.
    const QString socket = home.socketFile();
    // This object only reads the holder's entry with getLockInfo. It never locks, so it does not
    // compete with the process it watches.
    QLockFile lock(home.lockFile());
    const auto serving = [&] {
        qint64 pid = 0;
        QString host, app;
        // A file left by a killed holder still names the old process id, so comparing the id keeps
        // a restart from counting as ready before it has taken the lock.
        if (!lock.getLockInfo(&pid, &host, &app) || pid != process.processId())
            return false;
        QLocalSocket probe;
        probe.connectToServer(socket);
        return probe.waitForConnected(1000);
    };
    // The wait also ends when the process exits, so a failed start does not cost the full 30
    // seconds. That is why the state and the connection are checked once more before the answer is
    // true.
    return QTest::qWaitFor([&] { return serving() || process.state() != QProcess::Running; }, 30000)
           && process.state() == QProcess::Running && serving();
}

// Expects an orderly end: a process that died of the signal itself would report CrashExit, so
// NormalExit with code 0 shows that the program handles SIGTERM and quits. A check that fails here
// returns from this helper only; the calling test is marked failed but runs on.
void tst_SingleInstance::endWithSignal(QProcess &process)
{
    ::kill(pid_t(process.processId()), SIGTERM);
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
}

// Two objects with the same lock text compete inside one process: the second is refused while the
// first holds the lock and gets it after release. The inner block destroys them before
// XDG_RUNTIME_DIR is put back.
void tst_SingleInstance::lockIsExclusiveUntilReleased()
{
    QTemporaryDir runtime;
    const QByteArray previous = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    {
        TSingleInstance first(QString::fromLatin1(InstanceLockText));
        TSingleInstance second(QString::fromLatin1(InstanceLockText));
        QVERIFY(first.acquire());
        QVERIFY(!second.acquire());
        QVERIFY(!second.isHolder());
        // Holding the lock includes listening: the server name is a path, and the socket exists
        // there once acquire has returned.
        QVERIFY(QFile::exists(first.serverName()));
        first.release();
        QVERIFY(!QFile::exists(first.lockFilePath()));
        QVERIFY(second.acquire());
        // A different lock text is a different lock.
        TSingleInstance other(QStringLiteral("Nuvreth, something else"));
        // The second object still holds its lock here, so this succeeds only because the lock
        // file's path depends on the text.
        QVERIFY(other.acquire());
        QVERIFY(other.lockFilePath() != second.lockFilePath());
    }
    qputenv("XDG_RUNTIME_DIR", previous);
}

// Three starts on one home: the first process stays, the other two must exit with code 0 and each
// leave one show report in the first one's log.
void tst_SingleInstance::secondStartShowsTheFirstAndExits()
{
    TMorvaneHome home;
    const auto first = home.start();
    TStderr firstErr(*first);
    QVERIFY(waitUntilServing(home, *first));

    const auto second = home.start();
    TStderr secondErr(*second);
    QVERIFY(second->waitForFinished(30000));
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second->exitCode(), 0);
    // The second start created no module: nothing of theirs was logged.
    QVERIFY2(!secondErr.contains("RS: ") && !secondErr.contains("TCP: "), secondErr.text().constData());

    // The report comes from another process than the one just waited for, so it may arrive after
    // that one's exit and has to be polled for.
    QTRY_VERIFY_WITH_TIMEOUT(firstErr.contains("Show request from a second instance: main window shown"),
                             30000);
    QCOMPARE(first->state(), QProcess::Running);

    // A further start is served the same way.
    const auto third = home.start();
    QVERIFY(third->waitForFinished(30000));
    QCOMPARE(third->exitCode(), 0);
    // The collected text keeps growing, so the count is 2: one report for the second start and one
    // for the third.
    QTRY_COMPARE_WITH_TIMEOUT(firstErr.text().count("Show request from a second instance"), 2, 30000);

    endWithSignal(*first);
    // An orderly end removes the lock file, unlike the kill in the next test.
    QVERIFY(!QFile::exists(home.lockFile()));
}

// QProcess::kill sends SIGKILL, which leaves the program no chance to tidy up. The next start must
// therefore see that the process named in the lock is gone and take the lock over.
void tst_SingleInstance::lockOfAKilledInstanceIsTakenOver()
{
    TMorvaneHome home;
    const auto killed = home.start();
    QVERIFY(waitUntilServing(home, *killed));
    killed->kill();
    QVERIFY(killed->waitForFinished(30000));
    QVERIFY(QFile::exists(home.lockFile()));   // left behind

    const auto next = home.start();
    TStderr nextErr(*next);
    QVERIFY(waitUntilServing(home, *next));
    // It runs as the first instance: it stays up and answers a later start.
    const auto later = home.start();
    QVERIFY(later->waitForFinished(30000));
    QCOMPARE(later->exitCode(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(nextErr.contains("Show request from a second instance: main window shown"),
                             30000);
    endWithSignal(*next);
}

// Each row holds the bytes a peer sends, whether they count as a show request, the token expected
// in the signal, and whether the holder can show a window.
void tst_SingleInstance::showRequestLines_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<bool>("display");   // the holder has a display
    QTest::newRow("plain") << QByteArray("show\n") << true << QByteArray() << true;
    QTest::newRow("plain, holder without a display") << QByteArray("show\n") << true << QByteArray() << false;
    // The token column is empty although a token is sent: without a display only the other signal
    // is counted, and the token is not compared.
    QTest::newRow("token, holder without a display")
        << QByteArray("show launcher-7_TIME4242\n") << true << QByteArray() << false;
    // Begins with the letters of the request but is another word; matching only the start of the
    // line would accept it.
    QTest::newRow("other word, holder without a display") << QByteArray("shown\n") << false << QByteArray()
                                                          << false;
    QTest::newRow("with a token") << QByteArray("show launcher-7_TIME4242\n") << true
                                  << QByteArray("launcher-7_TIME4242") << true;
    // This row and the next stand on both sides of the bound. One byte too many voids the whole
    // request; the token is neither cut nor dropped to show the window without it.
    QTest::newRow("longest token") << "show " + QByteArray(MaxActivationTokenSize, 'x') + '\n' << true
                                   << QByteArray(MaxActivationTokenSize, 'x') << true;
    QTest::newRow("token too long") << "show " + QByteArray(MaxActivationTokenSize + 1, 'x') + '\n'
                                    << false << QByteArray() << true;
    QTest::newRow("blank in the token") << QByteArray("show a b\n") << false << QByteArray() << true;
    QTest::newRow("control byte in the token") << QByteArray("show a\x01\n") << false << QByteArray() << true;
    QTest::newRow("other word") << QByteArray("shown\n") << false << QByteArray() << true;
    // No line end ever comes, so the holder has to give up on the peer and close; waiting for the
    // rest of the line would run into the test's time limit.
    QTest::newRow("no line end, endless") << QByteArray(8192, 's') << false << QByteArray() << true;
}

void tst_SingleInstance::showRequestLines()
{
    // What arrives at the running instance's socket, from anyone.
    QFETCH(QByteArray, sent);
    QFETCH(bool, shown);
    QFETCH(QByteArray, token);
    QFETCH(bool, display);
    QTemporaryDir runtime;
    const QByteArray previous = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    // The variable is set just around the constructor, so the holder's paths must be settled
    // there: acquire already runs with the former value back.
    TSingleInstance holder(QString::fromLatin1(InstanceLockText));
    qputenv("XDG_RUNTIME_DIR", previous);
    holder.setCanShow(display);
    QVERIFY(holder.acquire());
    // Both spies must exist before the peer connects, as a signal sent earlier would not be
    // counted.
    QSignalSpy spy(&holder, &TSingleInstance::showRequested);
    QSignalSpy withoutDisplay(&holder, &TSingleInstance::showRequestedWithoutDisplay);

    QLocalSocket peer;
    peer.connectToServer(holder.serverName());
    QVERIFY(peer.waitForConnected(5000));
    peer.write(sent);
    QByteArray answer;
    // Each poll first collects what has arrived, then looks whether the holder has closed the
    // connection. The macro keeps events running between polls, which the holder needs because it
    // lives in this same thread.
    QTRY_VERIFY_WITH_TIMEOUT((answer += peer.readAll(),
                              peer.state() == QLocalSocket::UnconnectedState),
                             10000);
    answer += peer.readAll();
    // A refused line is closed without an answer; an accepted one is answered by whether the
    // holder can show. So "show" with a line end gets "ok" with a display and "no display"
    // without, and exactly one of the two signals.
    QCOMPARE(answer, !shown ? QByteArray() : display ? QByteArray("ok\n") : QByteArray("no display\n"));
    QCOMPARE(spy.size(), shown && display ? 1 : 0);
    QCOMPARE(withoutDisplay.size(), shown && !display ? 1 : 0);
    if (shown && display)
        QCOMPARE(spy.first().first().toByteArray(), token);

}

void tst_SingleInstance::secondStartPassesItsActivationToken_data()
{
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<QByteArray>("report");
    const QByteArray shown = "Show request from a second instance: main window shown";
    QTest::newRow("Wayland token") << QStringList{QStringLiteral("XDG_ACTIVATION_TOKEN=wl-token-1")}
                                   << shown + ", raised with its activation token\n";
    QTest::newRow("X11 startup id")
        << QStringList{QStringLiteral("DESKTOP_STARTUP_ID=launcher-1_TIME777")}
        << shown + ", raised with its activation token\n";
    // The line end belongs to the expected text: without it, the report would also match the
    // longer line that ends with "raised with its activation token", and a token used by mistake
    // would go unnoticed.
    QTest::newRow("no token") << QStringList() << shown + '\n';
    QTest::newRow("invalid token: shown without")
        << QStringList{QStringLiteral("XDG_ACTIVATION_TOKEN=two words")} << shown + '\n';
}

void tst_SingleInstance::secondStartPassesItsActivationToken()
{
    QFETCH(QStringList, environment);
    QFETCH(QByteArray, report);
    TMorvaneHome home;
    const auto first = home.start();
    TStderr firstErr(*first);
    QVERIFY(waitUntilServing(home, *first));

    // A start with --hidden (the desktop session's) leaves the window alone.
    const auto hidden = home.start(true, {QStringLiteral("--hidden")}, environment);
    QVERIFY(hidden->waitForFinished(30000));
    QCOMPARE(hidden->exitCode(), 0);

    const auto second = home.start(true, {}, environment);
    QVERIFY(second->waitForFinished(30000));
    QCOMPARE(second->exitCode(), 0);
    // The first wait is met by any show report, the second only by the row's exact text, which
    // tells a wrong report from a request that never came.
    QTRY_VERIFY_WITH_TIMEOUT(firstErr.contains("Show request from a second instance"), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(firstErr.contains(report), 30000);
    // One request only: the hidden start, served first if at all, sent none.
    QCOMPARE(firstErr.text().count("Show request from a second instance"), 1);
    endWithSignal(*first);
}

void tst_SingleInstance::activationTokens_data()
{
    QTest::addColumn<QByteArray>("token");
    QTest::addColumn<bool>("valid");
    QTest::newRow("startup id") << QByteArray("kwin-123-host-x_TIME5678") << true;
    QTest::newRow("wayland") << QByteArray("2f1c0d3e-aa") << true;
    QTest::newRow("empty") << QByteArray() << false;
    QTest::newRow("blank") << QByteArray("a b") << false;
    QTest::newRow("line end") << QByteArray("a\n") << false;
    QTest::newRow("8-bit") << QByteArray("caf\xc3\xa9") << false;
    QTest::newRow("longest") << QByteArray(MaxActivationTokenSize, 'a') << true;
    QTest::newRow("too long") << QByteArray(MaxActivationTokenSize + 1, 'a') << false;
}

// Checks the validity rule by itself first, then the choice between the two environment variables.
void tst_SingleInstance::activationTokens()
{
    QFETCH(QByteArray, token);
    QFETCH(bool, valid);
    QCOMPARE(IsValidActivationToken(token), valid);
    // From the environment: the Wayland one first, an invalid one not at all.
    const QByteArray wayland = qgetenv("XDG_ACTIVATION_TOKEN");
    const QByteArray x11 = qgetenv("DESKTOP_STARTUP_ID");
    qunsetenv("XDG_ACTIVATION_TOKEN");
    // The X11 id is valid in each row, so it would be seen if it stood in for a bad Wayland token:
    // with "a b" the result must be empty, not "x11-id_TIME1".
    qputenv("DESKTOP_STARTUP_ID", "x11-id_TIME1");
    if (!token.isEmpty())
        qputenv("XDG_ACTIVATION_TOKEN", token);
    // Taken before the environment is put back and compared only afterwards, so a failed
    // comparison cannot leave the row's values to later tests.
    const QByteArray taken = ActivationTokenOfThisStart();
    qputenv("XDG_ACTIVATION_TOKEN", wayland);
    qputenv("DESKTOP_STARTUP_ID", x11);
    QCOMPARE(taken, token.isEmpty() ? QByteArray("x11-id_TIME1") : valid ? token : QByteArray());
}

// The stamp is the run of digits after the last "_TIME"; it must have at least one digit and fit
// in 32 bits.
void tst_SingleInstance::startupIdTimestamp_data()
{
    QTest::addColumn<QByteArray>("id");
    QTest::addColumn<qint64>("stamp");   // -1: none
    QTest::newRow("usual") << QByteArray("xfce4-panel-1234-host-launcher-0_TIME98765") << qint64(98765);
    QTest::newRow("more after the stamp") << QByteArray("a_TIME42-b") << qint64(42);
    QTest::newRow("last one counts") << QByteArray("a_TIME1_TIME2") << qint64(2);
    QTest::newRow("none") << QByteArray("launcher-12") << qint64(-1);
    QTest::newRow("no digits") << QByteArray("a_TIME") << qint64(-1);
    QTest::newRow("largest") << QByteArray("a_TIME4294967295") << qint64(4294967295LL);
    // One more than the largest quint32: it must give no stamp rather than wrap round to 0.
    QTest::newRow("too large") << QByteArray("a_TIME4294967296") << qint64(-1);
}

void tst_SingleInstance::startupIdTimestamp()
{
    QFETCH(QByteArray, id);
    QFETCH(qint64, stamp);
    const std::optional<quint32> found = StartupIdTimestamp(id);
    // Widened to 64 bits so that -1 can stand for "none" beside the full range of quint32.
    QCOMPARE(found ? qint64(*found) : qint64(-1), stamp);
}

void tst_SingleInstance::startupRemoveMessagePieces()
{
    // 20 bytes a piece, the message closed by a zero byte, the rest padded.
    const QList<QByteArray> pieces = StartupRemoveMessagePieces("launcher-0_TIME98765");
    QCOMPARE(pieces.size(), 2);
    for (const QByteArray &piece : pieces)
        QCOMPARE(piece.size(), 20);
    // "remove: ID=" has 11 bytes and the id 20, which makes 31. With the closing zero that needs
    // two pieces of 20, so 9 zero bytes fill the 40.
    QCOMPARE(pieces.join(), QByteArray("remove: ID=launcher-0_TIME98765") + QByteArray(9, '\0'));
    // An id with a blank or quote is sent quoted.
    QCOMPARE(StartupRemoveMessagePieces("a \"b\"").join(),
             QByteArray("remove: ID=\"a \\\"b\\\"\"") + QByteArray(20, '\0'));
}

QTEST_GUILESS_MAIN(tst_SingleInstance)
#include "tst_singleinstance.moc"
