#include "TMorvaneProcess.h"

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

private:
    static bool waitUntilServing(TMorvaneHome &home, QProcess &process);
    static void endWithSignal(QProcess &process);
};

bool tst_SingleInstance::waitUntilServing(TMorvaneHome &home, QProcess &process)
{
    if (!process.waitForStarted(10000))
        return false;
    // Serving once the lock names this process (a killed holder's files may
    // still be there) and the socket is in place, which follows at once.
    const QString socket = home.socketFile();
    QLockFile lock(home.lockFile());
    const auto serving = [&] {
        qint64 pid = 0;
        QString host, app;
        return lock.getLockInfo(&pid, &host, &app) && pid == process.processId()
               && QFile::exists(socket);
    };
    return QTest::qWaitFor([&] { return serving() || process.state() != QProcess::Running; }, 30000)
           && process.state() == QProcess::Running && serving();
}

void tst_SingleInstance::endWithSignal(QProcess &process)
{
    ::kill(pid_t(process.processId()), SIGTERM);
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
}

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
        QVERIFY(QFile::exists(first.serverName()));
        first.release();
        QVERIFY(!QFile::exists(first.lockFilePath()));
        QVERIFY(second.acquire());
        // A different lock text is a different lock.
        TSingleInstance other(QStringLiteral("Nuvreth, something else"));
        QVERIFY(other.acquire());
        QVERIFY(other.lockFilePath() != second.lockFilePath());
    }
    qputenv("XDG_RUNTIME_DIR", previous);
}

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

    QTRY_VERIFY_WITH_TIMEOUT(firstErr.contains("Show request from a second instance: main window shown"),
                             30000);
    QCOMPARE(first->state(), QProcess::Running);

    // A further start is served the same way.
    const auto third = home.start();
    QVERIFY(third->waitForFinished(30000));
    QCOMPARE(third->exitCode(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(firstErr.text().count("Show request from a second instance"), 2, 30000);

    endWithSignal(*first);
    QVERIFY(!QFile::exists(home.lockFile()));
}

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

QTEST_GUILESS_MAIN(tst_SingleInstance)
#include "tst_singleinstance.moc"
