// The copy of the log on standard error, on a real pipe: a reader that is
// slow or gone never holds up the writer nor ends the program; the lines it
// missed are counted where they are missing.

#include "platform/TStderrLog.h"

#include <QtTest>

#include <poll.h>
#include <unistd.h>

class tst_StderrLog : public QObject
{
    Q_OBJECT
private slots:
    void linesGoOutWholeAndInOrder();
    void slowReaderMissesLinesThatAreCountedAtTheGap();
    void readerGoneCountsLinesAndTheProgramGoesOn();
    void countFollowsWhenWritingWorksAgain();
};

namespace {

struct TPipe
{
    TPipe()
    {
        if (::pipe(fds) != 0)
            fds[0] = fds[1] = -1;
    }
    ~TPipe()
    {
        closeRead();
        if (fds[1] >= 0)
            ::close(fds[1]);
    }
    void closeRead()
    {
        if (fds[0] >= 0)
            ::close(fds[0]);
        fds[0] = -1;
    }
    // What can be read now, waiting up to waitMs for the first bytes.
    QByteArray readSome(int waitMs)
    {
        QByteArray text;
        char buffer[65536];
        pollfd p {fds[0], POLLIN, 0};
        while (::poll(&p, 1, text.isEmpty() ? waitMs : 0) > 0) {
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            text.append(buffer, n);
        }
        return text;
    }
    // Reads until the text ends with the marker or the time is up.
    QByteArray readUntil(const QByteArray &marker, int timeoutMs)
    {
        QByteArray text;
        QDeadlineTimer deadline(timeoutMs);
        char buffer[65536];
        while (!text.endsWith(marker) && !deadline.hasExpired()) {
            pollfd p {fds[0], POLLIN, 0};
            if (::poll(&p, 1, int(deadline.remainingTime())) <= 0)
                continue;
            const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            text.append(buffer, n);
        }
        return text;
    }
    int fds[2] = {-1, -1};
};

QByteArray lineNumber(int i)
{
    return "line " + QByteArray::number(i) + ' ' + QByteArray(60, 'x');
}

} // namespace

void tst_StderrLog::linesGoOutWholeAndInOrder()
{
    TPipe pipe;
    QVERIFY(pipe.fds[0] >= 0);
    QByteArray expected;
    {
        TStderrLog log(pipe.fds[1]);
        for (int i = 0; i < 200; ++i) {
            log.writeLine(lineNumber(i));
            expected += lineNumber(i) + '\n';
        }
        log.writeLine(QByteArray());
        expected += '\n';
        QCOMPARE(pipe.readUntil(lineNumber(199) + "\n\n", 10000), expected);
        QVERIFY(log.flush(5000));
        QCOMPARE(log.droppedLines(), qint64(0));
    }
}

void tst_StderrLog::slowReaderMissesLinesThatAreCountedAtTheGap()
{
    TPipe pipe;
    QVERIFY(pipe.fds[0] >= 0);
    TStderrLog log(pipe.fds[1]);
    // Nobody reads yet: the pipe fills, then the queue, then lines are
    // dropped. None of this may hold up the writer.
    const int total = 20000;   // about 1.4 MB
    for (int i = 0; i < total; ++i)
        log.writeLine(lineNumber(i));
    const qint64 dropped = log.droppedLines();
    QVERIFY2(dropped > 0, "the reader was never slow enough");

    // The reader catches up: every line kept is whole and in order, and a
    // note stands at the end of each gap, with the number of lines missing.
    QByteArray text;
    QDeadlineTimer deadline(30000);
    while (!log.flush(0) && !deadline.hasExpired())
        text += pipe.readSome(10);
    text += pipe.readSome(0);
    log.writeLine("after the gap");
    text += pipe.readUntil("after the gap\n", 30000);
    QVERIFY(text.endsWith("after the gap\n"));
    QCOMPARE(log.droppedLines(), dropped);
    const QByteArrayList lines = text.chopped(1).split('\n');
    int next = 0;
    qint64 noted = 0;     // the count of the note just read, not yet matched by a gap
    qint64 allNoted = 0;
    for (const QByteArray &line : lines) {
        if (line.startsWith('[')) {
            QCOMPARE(noted, qint64(0));
            noted = line.mid(1).split(' ').value(0).toLongLong();
            QCOMPARE(line, TStderrLog::DroppedNote(noted));
            allNoted += noted;
            continue;
        }
        const int number = line == "after the gap" ? total : line.split(' ').value(1).toInt();
        if (number < total)
            QCOMPARE(line, lineNumber(number));
        QVERIFY2(number >= next, line.constData());
        QCOMPARE(qint64(number - next), noted);   // a gap, and only a gap, after a note
        noted = 0;
        next = number + 1;
    }
    QCOMPARE(next, total + 1);
    QCOMPARE(allNoted, dropped);
}

void tst_StderrLog::readerGoneCountsLinesAndTheProgramGoesOn()
{
    // SIGPIPE keeps its default here: a write that raised it would end this
    // test program.
    TPipe pipe;
    QVERIFY(pipe.fds[0] >= 0);
    pipe.closeRead();
    TStderrLog log(pipe.fds[1]);
    for (int i = 0; i < 500; ++i)
        log.writeLine(lineNumber(i));
    QVERIFY(log.flush(10000));
    QCOMPARE(log.droppedLines(), qint64(500));
}

void tst_StderrLog::countFollowsWhenWritingWorksAgain()
{
    TPipe pipe;
    QVERIFY(pipe.fds[0] >= 0);
    // A descriptor that refuses writes for a while (closed), then takes
    // them again (the pipe put in its place).
    const int fd = ::dup(pipe.fds[1]);
    QVERIFY(fd >= 0);
    TStderrLog log(fd);
    log.writeLine("first");
    QVERIFY(log.flush(5000));
    ::close(fd);
    for (int i = 0; i < 3; ++i)
        log.writeLine(lineNumber(i));
    QVERIFY(log.flush(5000));
    QCOMPARE(log.droppedLines(), qint64(3));
    QCOMPARE(::dup2(pipe.fds[1], fd), fd);
    log.writeLine("again");
    QVERIFY(log.flush(5000));
    QCOMPARE(pipe.readUntil("again\n", 5000),
             "first\n" + TStderrLog::DroppedNote(3) + "\nagain\n");
    QCOMPARE(TStderrLog::DroppedNote(3), QByteArray("[3 log lines dropped: standard error was not read in time]"));
    ::close(fd);
}

QTEST_GUILESS_MAIN(tst_StderrLog)
#include "tst_stderrlog.moc"
