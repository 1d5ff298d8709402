// The device simulator, driven the way the program drives a device: the test
// opens the simulator's pty (by its COM link or its slave path) as a serial
// port, writes raw HTTP requests and reads the answers back.

#include "TDeviceSimulator.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSerialPort>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

namespace {

// The program's side of the line: a serial port opened on the pty slave.
class TLine
{
public:
    // The port itself is the context object of the connection, so the lambda dies with the port.
    // It captures this, so a TLine has to stay where it was built. Bytes reach received when
    // readyRead is delivered, which is why the tests wait in QTRY macros or spy waits, where the
    // event loop turns.
    TLine()
    {
        QObject::connect(&m_port, &QSerialPort::readyRead, &m_port, [this] { received += m_port.readAll(); });
    }
    // Takes the COM link or the slave path alike. The settings are 115200 8N1 without flow
    // control, but a pty has no bit clock of its own: the rate at which answers arrive comes from
    // the simulator's setBaudRate, not from this one.
    bool open(const QString &path)
    {
        m_port.setPortName(path);
        m_port.setBaudRate(115200);
        m_port.setDataBits(QSerialPort::Data8);
        m_port.setParity(QSerialPort::NoParity);
        m_port.setStopBits(QSerialPort::OneStop);
        m_port.setFlowControl(QSerialPort::NoFlowControl);
        return m_port.open(QIODevice::ReadWrite);
    }
    void close() { m_port.close(); }
    // True only if the port accepted the whole array and reported written bytes within two
    // seconds. It says nothing about the other side having read them; tests that depend on that
    // wait for the simulator's bytesReceived.
    bool send(const QByteArray &bytes)
    {
        return m_port.write(bytes) == bytes.size() && m_port.waitForBytesWritten(2000);
    }

    // Everything read since the last clear, across several answers and across close and open. A
    // test that starts a second exchange has to clear it first, or the old answer satisfies the
    // wait for the new one.
    QByteArray received;

private:
    QSerialPort m_port;
};

// One HTTP answer as read from the line.
struct TAnswer
{
    // Kept without its line end, so it can be compared directly with a text such as "HTTP/1.1 200
    // OK".
    QByteArray statusLine;
    QList<QPair<QByteArray, QByteArray>> headers;   // names as sent
    QByteArray body;

    // Counts rather than looks up, so a header sent twice, even in different letter case, shows up
    // as 2.
    int headerCount(const QByteArray &name) const
    {
        int n = 0;
        for (const auto &h : headers)
            n += h.first.compare(name, Qt::CaseInsensitive) == 0 ? 1 : 0;
        return n;
    }
    // Gives the first match. A missing header gives a null array, which compares equal to an empty
    // value; use headerCount where that difference matters.
    QByteArray header(const QByteArray &name) const
    {
        for (const auto &h : headers)
            if (h.first.compare(name, Qt::CaseInsensitive) == 0)
                return h.second;
        return QByteArray();
    }
    // The header line exactly as sent, "Name: value".
    QByteArray headerLine(const QByteArray &name) const
    {
        // The name keeps the letter case the simulator sent, which is what the request id test
        // compares. The value was trimmed by parseAnswers and is joined again with ": ".
        for (const auto &h : headers)
            if (h.first.compare(name, Qt::CaseInsensitive) == 0)
                return h.first + ": " + h.second;
        return QByteArray();
    }
};

// Splits the whole answers off the front of buf. An answer is whole when its
// head has ended and Content-Length body bytes follow (none for a HEAD
// answer: pass headOnly with one flag per expected answer). Whatever follows
// the last whole answer is left in *rest.
std::vector<TAnswer> parseAnswers(const QByteArray &buf, QByteArray *rest = nullptr,
                                  const QList<bool> &headOnly = {})
{
    // Keeps no state between calls: the tests call it again on the whole buffer at every poll
    // until the expected number of answers is there. An incomplete answer is simply not counted
    // yet.
    std::vector<TAnswer> out;
    qsizetype pos = 0;
    for (;;) {
        // Only CR LF CR LF ends an answer's head here, even though some tests send requests with
        // bare LF ends. The search starts at pos, the first byte after the previous whole answer.
        const qsizetype end = buf.indexOf("\r\n\r\n", pos);
        if (end < 0)
            break;
        TAnswer a;
        // The slice stops before the blank line, so the last header has no CR while the lines
        // before it still end in one. That is why the CR is removed conditionally, here and in the
        // loop.
        const QList<QByteArray> lines = buf.mid(pos, end - pos).split('\n');
        a.statusLine = lines.first().chopped(lines.first().endsWith('\r') ? 1 : 0);
        // Stays -1 if no Content-Length turns up. Such an answer never counts as whole, so the
        // test of answers without a length looks at the answerQueued signal instead.
        qint64 length = -1;
        for (qsizetype i = 1; i < lines.size(); ++i) {
            QByteArray line = lines.at(i);
            if (line.endsWith('\r'))
                line.chop(1);
            const qsizetype colon = line.indexOf(':');
            a.headers.append({line.left(colon), line.mid(colon + 1).trimmed()});
            // If the header came twice, the last value would decide where the body ends. The tests
            // that care check headerCount separately.
            if (line.left(colon).compare("Content-Length", Qt::CaseInsensitive) == 0)
                length = line.mid(colon + 1).trimmed().toLongLong();
        }
        // out.size() is the index of the answer being read, because it is appended only once it is
        // whole. An answer beyond the end of headOnly counts as one with a body.
        const bool head = qsizetype(out.size()) < headOnly.size() && headOnly.at(qsizetype(out.size()));
        // A HEAD answer announces the length of a body that does not follow. Setting it to 0 makes
        // the next answer start right behind the blank line; the announced value stays readable in
        // the headers.
        if (head)
            length = 0;
        // The 4 is the blank line's CR LF CR LF. With a head that ends at offset 60 and a length
        // of 18, the buffer must hold 60 + 4 + 18 = 82 bytes. With fewer, pos stays in front of
        // this answer and the whole of it goes to rest.
        if (length < 0 || buf.size() < end + 4 + length)
            break;
        a.body = buf.mid(end + 4, qsizetype(length));
        out.push_back(a);
        pos = end + 4 + qsizetype(length);
    }
    // Empty when the buffer ends exactly at the end of an answer, so surplus bytes behind the
    // announced body show up here.
    if (rest)
        *rest = buf.mid(pos);
    return out;
}

// Builds a complete request without a body. An empty reqId leaves the X-Req-Id header out
// altogether instead of sending it without a value. For "/id.txt" without an id the result is 41
// bytes long.
QByteArray get(const QByteArray &target, const QByteArray &reqId = QByteArray())
{
    QByteArray r = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n";
    if (!reqId.isEmpty())
        r += "X-Req-Id: " + reqId + "\r\n";
    return r + "\r\n";
}

// Content-Length comes from the size of the array, so NUL bytes in the body count, and an empty
// body still announces 0.
QByteArray post(const QByteArray &target, const QByteArray &body, const QByteArray &reqId = QByteArray())
{
    QByteArray r = "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/octet-stream\r\n";
    if (!reqId.isEmpty())
        r += "X-Req-Id: " + reqId + "\r\n";
    return r + "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// Reads the link without needing its target to exist, so it works for a dangling link too. A path
// that is not a link gives an empty string.
QString linkTarget(const QString &path)
{
    return QFileInfo(path).symLinkTarget();
}

} // namespace

// Qt Test runs init before and cleanup after each test function, and for a function with a _data
// slot once per row. So every row gets its own empty configuration folder, and COM names taken in
// one row are free again in the next.
class tst_PtyDevsim : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void identificationThroughTheComLink();
    void builtInAnswers_data();
    void builtInAnswers();
    void requestIdComesBack_data();
    void requestIdComesBack();
    void headAnnouncesTheLengthWithoutABody();
    void sizeGivesExactlyNBytes_data();
    void sizeGivesExactlyNBytes();
    void echoReturnsTheBody_data();
    void echoReturnsTheBody();
    void backToBackRequestsAreAnsweredInOrder();
    void silentModeNeverAnswers();
    void garbageModeAnswersNonHttp();
    void readsAndAnswersLikeSmallDevices_data();
    void readsAndAnswersLikeSmallDevices();
    void lengthsLieOnTheChosenPaths();
    void statusOptionAppliesToEveryRequest_data();
    void statusOptionAppliesToEveryRequest();
    void rootFolderServesFilesAndStaysInside_data();
    void rootFolderServesFilesAndStaysInside();
    void comLinkLifecycle_data();
    void comLinkLifecycle();
    void stopLeavesAReplacedLinkAlone();
    void severalSimulatorsPickFreeNames();
    void portCanBeClosedAndReopened();
    void answerWaitsInTheLineWhileThePortIsClosed();
    void resetDropsPartialRequest();
    void resetDropsPendingOutput();
    void delayHoldsTheAnswerBack();
    void gapCutsTheAnswerInTwo();
    void pacingMatchesTheBaudRate();
    void executableRunsAndCleansUp();
    void executableRefusesBadSettings_data();
    void executableRefusesBadSettings();

private:
    // Where the tests expect the COM links, below the temporary XDG_CONFIG_HOME. It needs
    // m_config, so it can be called only between init and cleanup.
    QString portsFolder() const { return m_config->path() + QStringLiteral("/Nuvreth/ports"); }
    // Starts a fast (unpaced) simulator and opens its COM link.
    bool startAndOpen(TDeviceSimulator &sim, TLine &line, int baud = 0);

    // Owns the folder on disk: resetting the pointer deletes the folder and whatever links a test
    // left in it.
    std::unique_ptr<QTemporaryDir> m_config;
    // The value of XDG_CONFIG_HOME before init, put back by cleanup. Empty stands for "was not
    // set".
    QByteArray m_previousConfig;
};

void tst_PtyDevsim::init()
{
    // Points the configuration folder at a temporary one before a test creates a simulator. The
    // links of a run therefore stay away from the user's own ports folder, and the first free COM
    // name is predictable.
    m_config = std::make_unique<QTemporaryDir>();
    QVERIFY(m_config->isValid());
    m_previousConfig = qgetenv("XDG_CONFIG_HOME");
    qputenv("XDG_CONFIG_HOME", m_config->path().toLocal8Bit());
}

void tst_PtyDevsim::cleanup()
{
    // qgetenv gives an empty array both for an unset variable and for an empty one; both end up
    // unset here.
    if (m_previousConfig.isEmpty())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", m_previousConfig);
    // The simulators are local to the test functions, so they are destroyed by now and the folder
    // can go.
    m_config.reset();
}

// Sets the rate before starting, so it replaces a rate the test chose earlier; a test that wants a
// paced line passes it here. Other settings made before the call are kept. On a failed start the
// simulator's own reason is printed, since the caller's QVERIFY shows only false.
bool tst_PtyDevsim::startAndOpen(TDeviceSimulator &sim, TLine &line, int baud)
{
    sim.setBaudRate(baud);
    if (!sim.start()) {
        qWarning() << "start failed:" << sim.lastError();
        return false;
    }
    return line.open(sim.linkPath());
}

void tst_PtyDevsim::identificationThroughTheComLink()
{
    // The simulator is declared before the line, so at the end of the scope, or on an early return
    // from a failed check, the port is closed before the simulator goes away.
    TDeviceSimulator sim;
    sim.setComName(QStringLiteral("COM7"));
    TLine line;
    QVERIFY(startAndOpen(sim, line));
    QCOMPARE(sim.comName(), QStringLiteral("COM7"));
    QCOMPARE(sim.linkPath(), portsFolder() + QStringLiteral("/COM7"));

    // The device check's own probe, byte for byte.
    const QByteArray probe = "GET /id.txt HTTP/1.1\r\nHost: localhost\r\nAccept: text/html, */*\r\n"
                             "User-Agent: Mozilla\r\nConnection: keep-alive\r\n\r\n";
    // Guards the literal against accidental edits: 22 + 17 + 24 + 21 + 24 bytes for the five
    // lines, plus 2 for the blank line, make 110.
    QCOMPARE(probe.size(), 110);
    QVERIFY(line.send(probe));
    QTRY_COMPARE_WITH_TIMEOUT(parseAnswers(line.received).size(), size_t(1), 3000);
    TAnswer a = parseAnswers(line.received).front();
    QCOMPARE(a.statusLine, QByteArray("HTTP/1.1 200 OK"));
    QCOMPARE(a.body, QByteArray("ID=MORVANE-SIM-1\r\n"));
    // "ID=" is 3 bytes, the default id 13 and CR LF 2, together 18.
    QCOMPARE(a.header("Content-Length"), QByteArray("18"));

    // The id is changed on the running simulator and must show in the very next answer. The buffer
    // is cleared so that the wait cannot be met by the first answer.
    sim.setId(QStringLiteral("BENCH-7"));
    line.received.clear();
    QVERIFY(line.send(probe));
    QTRY_COMPARE_WITH_TIMEOUT(parseAnswers(line.received).size(), size_t(1), 3000);
    a = parseAnswers(line.received).front();
    QCOMPARE(a.body, QByteArray("ID=BENCH-7\r\n"));
}

void tst_PtyDevsim::builtInAnswers_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("statusLine");
    QTest::addColumn<QByteArray>("contentType");   // prefix
    QTest::addColumn<QByteArray>("bodyPart");      // the body contains it

    QTest::newRow("home page") << get("/") << QByteArray("HTTP/1.1 200 OK") << QByteArray("text/html")
                               << QByteArray("<h1>Simulated device</h1>");
    // The page must contain COM9, the name builtInAnswers gives the simulator before starting it.
    QTest::newRow("home page names the port") << get("/") << QByteArray("HTTP/1.1 200 OK")
                                              << QByteArray("text/html") << QByteArray("COM9");
    // The query is not part of the path that is looked up: "/id.txt?x=1" must give the same body
    // as "/id.txt".
    QTest::newRow("id with a query") << get("/id.txt?x=1") << QByteArray("HTTP/1.1 200 OK")
                                     << QByteArray("text/plain") << QByteArray("ID=MORVANE-SIM-1\r\n");
    // The request uses LF alone and HTTP/1.0; the answer is still expected with an HTTP/1.1 status
    // line and CR LF ends, since parseAnswers finds no other head end.
    QTest::newRow("bare LF line ends") << QByteArray("GET /id.txt HTTP/1.0\nHost: x\n\n")
                                       << QByteArray("HTTP/1.1 200 OK") << QByteArray("text/plain")
                                       << QByteArray("ID=MORVANE-SIM-1");
    QTest::newRow("unknown path") << get("/nothing.html") << QByteArray("HTTP/1.1 404 Not Found")
                                  << QByteArray("text/plain") << QByteArray("404");
    QTest::newRow("size not a number") << get("/size/12x") << QByteArray("HTTP/1.1 404 Not Found")
                                       << QByteArray("text/plain") << QByteArray("404");
    QTest::newRow("size negative") << get("/size/-5") << QByteArray("HTTP/1.1 404 Not Found")
                                   << QByteArray("text/plain") << QByteArray("404");
    QTest::newRow("post to id") << post("/id.txt", "x") << QByteArray("HTTP/1.1 405 Method Not Allowed")
                                << QByteArray("text/plain") << QByteArray("405");
    QTest::newRow("get echo") << get("/echo") << QByteArray("HTTP/1.1 405 Method Not Allowed")
                              << QByteArray("text/plain") << QByteArray("405");
    // Two words without a version are not a request line, so the answer is a 400 rather than a 404
    // for some path.
    QTest::newRow("no request line") << QByteArray("HELLO DEVICE\r\n\r\n") << QByteArray("HTTP/1.1 400 Bad Request")
                                     << QByteArray("text/plain") << QByteArray("400");
    QTest::newRow("negative length") << QByteArray("POST /echo HTTP/1.1\r\nContent-Length: -5\r\n\r\n")
                                     << QByteArray("HTTP/1.1 400 Bad Request") << QByteArray("text/plain")
                                     << QByteArray("400");
    // The two lengths disagree about where the body ends, 1 byte or 2, so the request must be
    // refused instead of one value being picked. Both body bytes are sent along, and the test then
    // checks that the next request still works.
    QTest::newRow("two different lengths")
        << QByteArray("POST /echo HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab")
        << QByteArray("HTTP/1.1 400 Bad Request") << QByteArray("text/plain") << QByteArray("400");
    // The body is announced but never sent. The 413 therefore has to come from the head alone; a
    // simulator waiting for 999999999 bytes would run into the timeout.
    QTest::newRow("body too large") << QByteArray("POST /echo HTTP/1.1\r\nContent-Length: 999999999\r\n\r\n")
                                    << QByteArray("HTTP/1.1 413 Content Too Large") << QByteArray("text/plain")
                                    << QByteArray("413");
}

void tst_PtyDevsim::builtInAnswers()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, statusLine);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, bodyPart);

    TDeviceSimulator sim;
    // Has to happen before the start, which creates the link under this name. Only the row that
    // looks for COM9 in the home page depends on it.
    sim.setComName(QStringLiteral("COM9"));
    TLine line;
    QVERIFY(startAndOpen(sim, line));
    QVERIFY(line.send(request));
    QTRY_COMPARE_WITH_TIMEOUT(parseAnswers(line.received).size(), size_t(1), 3000);
    QByteArray rest;
    const TAnswer a = parseAnswers(line.received, &rest).front();
    QCOMPARE(a.statusLine, statusLine);
    QVERIFY2(a.header("Content-Type").startsWith(contentType), a.header("Content-Type").constData());
    QVERIFY2(a.body.contains(bodyPart), a.body.constData());
    // Checked by count because parseAnswers would accept a repeated header without complaint.
    QCOMPARE(a.headerCount("Content-Length"), 1);
    // Honest length: nothing follows the announced body.
    QTRY_COMPARE_WITH_TIMEOUT(sim.bytesWritten(), qint64(line.received.size()), 2000);
    QVERIFY(rest.isEmpty());

    // A malformed request does not wedge the line: the next one is answered.
    line.received.clear();
    QVERIFY(line.send(get("/id.txt")));
    QTRY_COMPARE_WITH_TIMEOUT(parseAnswers(line.received).size(), size_t(1), 3000);
    QCOMPARE(parseAnswers(line.received).front().body, QByteArray("ID=MORVANE-SIM-1\r\n"));
}

void tst_PtyDevsim::requestIdComesBack_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("expectedLine");   // empty: no such header in the answer

    QTest::newRow("id") << get("/id.txt", "bench-17") << QByteArray("X-Req-Id: bench-17");
    // The name must come back in the letter case it was sent in, not in a fixed spelling.
    QTest::newRow("lower-case name")
        << QByteArray("GET /id.txt HTTP/1.1\r\nx-req-id: 42\r\n\r\n") << QByteArray("x-req-id: 42");
    QTest::newRow("on a 404") << get("/missing", "m-1") << QByteArray("X-Req-Id: m-1");
    QTest::newRow("on an echo") << post("/echo", "data", "e-9") << QByteArray("X-Req-Id: e-9");
    // The line without a colon spoils the whole head. The id in front of it was well formed, yet
    // the 400 is expected to carry no id.
    QTest::newRow("on a 400") << QByteArray("GET /id.txt HTTP/1.1\r\nX-Req-Id: bad\r\nbroken header\r\n\r\n")
                              << QByteArray();
    QTest::newRow("none") << get("/id.txt") << QByteArray();
}

void tst_PtyDevsim::requestIdComesBack()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, expectedLine);

    TDeviceSimulator sim;
    TLine line;
    QVERIFY(startAndOpen(sim, line));
    QVERIFY(line.send(request));
    QTRY_COMPARE_WITH_TIMEOUT(parseAnswers(line.received).size(), size_t(1), 3000);
    const TAnswer a = parseAnswers(line.received).front();
    // An empty expectation means that the header must be missing, so the number of headers is
    // checked instead of a value.
    if (expectedLine.isEmpty()) {
        QCOMPARE(a.headerCount("X-Req-Id"), 0);
    } else {
        QCOMPARE(a.headerCount("X-Req-Id"), 1);
        QCOMPARE(a.headerLine("X-Req-Id"), expectedLine);
    }
}

void tst_PtyDevsim::headAnnouncesTheLengthWithoutABody()
{
    TDeviceSimulator sim;
    TLine line;
    QVERIFY(startAndOpen(sim, line));
    // The GET right behind it proves that no body bytes came with the HEAD answer.
    QVERIFY(line.send("HEAD /size/1000 HTTP/1.1\r\nX-Req-Id: h\r\n\r\n" + get("/id.txt", "g")));
    // The flags run parallel to the requests: the first answer is read as head only, the second
    // with its body. Without them the parser would wait for 1000 bytes that are not coming and
    // never count either answer.
    QTRY_COMPARE_WITH_TIMEOUT(parseAnswers(line.received, nullptr, {true, false}).size(), size_t(2), 3000);
    QByteArray rest;
    const auto answers = parseAnswers(line.received, &rest, {true, false});
    QCOMPARE(answers[0].statusLine, QByteArray("HTTP/1.1 200 OK"));
    // The length a GET would have had is still announced. If the 1000 body bytes had been sent as
    // well, the second answer's status line would begin with them and the checks below would fail.
    QCOMPARE(answers[0].header("Content-Length"), QByteArray("1000"));
    QCOMPARE(answers[0].header("X-Req-Id"), QByteArray("h"));
    QCOMPARE(answers[1].statusLine, QByteArray("HTTP/1.1 200 OK"));
    QCOMPARE(answers[1].header("X-Req-Id"), QByteArray("g"));
    QCOMPARE(answers[1].body, QByteArray("ID=MORVANE-SIM-1\r\n"));
    QCOMPARE(answers[1].headerCount("Content-Length"), 1);
    QVERIFY(rest.isEmpty());
}

void tst_PtyDevsim::sizeGivesExactlyNBytes_data()
{
    QTest::addColumn<int>("n");
    // 0 is the empty body and 9 exactly one offset field with its blank; 63, 64 and 65 lie around
    // the end of the first 64-byte line; 100000 is long enough that the answer cannot cross the
    // line in one piece.
    for (int n : {0, 1, 9, 63, 64, 65, 4096, 100000})
        QTest::addRow("%d", n) << n;
}

void tst_PtyDevsim::sizeGivesExactlyNBytes()
{
    QFETCH(int, n);
    TDeviceSimulator sim;
    TLine line;
    QVERIFY(startAndOpen(sim, line));
    QVERIFY(line.send(get("/size/" + QByteArray::number(n), "s")));
    QTRY_COMPARE_WITH_TIMEOUT(parseAnswers(line.received).size(), size_t(1), 5000);
    QByteArray rest;
    const TAnswer a = parseAnswers(line.received, &rest).front();
    QCOMPARE(a.statusLine, QByteArray("HTTP/1.1 200 OK"));
    QCOMPARE(a.header("Content-Length"), QByteArray::number(n));
    QCOMPARE(a.body.size(), qsizetype(n));
    // Compares with the simulator's own generator, which would not notice a mistake in the
    // generator itself. The loop below therefore checks the pattern independently.
    QCOMPARE(a.body, TSimResponder::sizeBody(n));
    // The pattern itself: every 64-byte line starts with its offset.
    for (qsizetype off = 0; off + 9 <= a.body.size(); off += 64)
        QCOMPARE(a.body.mid(off, 9), QByteArray::number(off).rightJustified(8, '0') + ' ');
    // A line ends in CR LF at bytes 62 and 63, so the first full line needs at least 64 bytes. A
    // body of 63 is cut between the two.
    if (n >= 64)
        QVERIFY(a.body.mid(62, 2) == "\r\n");
    QTRY_COMPARE_WITH_TIMEOUT(sim.bytesWritten(), qint64(line.received.size()), 2000);
    QVERIFY(rest.isEmpty());
}

void tst_PtyDevsim::echoReturnsTheBody_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QList<int>>("cuts");   // the request is written in pieces cut here

    // The explicit size is needed: without it the array would end at the first NUL, after "a".
    const QByteArray nuls("a\0b\0\0c", 6);
    // A body that looks like the end of a head and a second request: only
    // Content-Length says where it ends.
    const QByteArray lookalike = QByteArray("x\r\n\r\nGET /id.txt HTTP/1.1\r\n\r\n\0", 30);
    QByteArray big;
    // 7 and 256 have no common factor, so the values run through all 256 bytes before they repeat.
    // The body thus holds NUL, CR, LF and the terminal control characters, and comes back
    // unchanged only if the line is raw in both directions.
    for (int i = 0; i < 10000; ++i)
        big += char(i * 7 % 256);

    QTest::newRow("text, one write") << QByteArray("hello device") << QList<int>{};
    QTest::newRow("NUL bytes, one write") << nuls << QList<int>{};
    QTest::newRow("NUL bytes, split in line, head and body") << nuls << QList<int>{3, 30, 60, 107};
    QTest::newRow("head lookalike in the body") << lookalike << QList<int>{};
    QTest::newRow("head lookalike, split inside it") << lookalike << QList<int>{110, 115};
    // The head is 121 bytes long here and the request 10121, so the three cuts fall into the body
    // and the pieces are 1000, 4000, 4000 and 1121 bytes.
    QTest::newRow("10000 bytes, split") << big << QList<int>{1000, 5000, 9000};
    QTest::newRow("empty body") << QByteArray() << QList<int>{};
}

void tst_PtyDevsim::echoReturnsTheBody()
{
    QFETCH(QByteArray, body);
    QFETCH(QList<int>, cuts);

    TDeviceSimulator sim;
    TLine line;
    QVERIFY(startAndOpen(sim, line));
    // Set up before the first byte is sent, so it also catches a request reported too early.
    QSignalSpy requests(&sim, &TDeviceSimulator::requestReceived);
    const QByteArray request = post("/echo", body, "echo-1");
    int from = 0;
    for (int cut : cuts) {
        // Cuts are offsets into the whole request, not into the body. They must rise and stay
        // below its size, or a piece would be empty.
        QVERIFY(cut > from && cut < request.size());
        QVERIFY(line.send(request.mid(from, cut - from)));
        // Let the simulator read this piece on its own before the next one.
        QTRY_COMPARE_WITH_TIMEOUT(sim.bytesReceived(), qint64(cut), 2000);
        // A request is reported only when its body is complete, so the count stays 0 until the
        // last piece has gone out.
        QCOMPARE(requests.count(), 0);
        from = cut;
    }
    QVERIFY(line.send(request.mid(from)));
    QTRY_COMPARE_WITH_TIMEOUT(parseAnswers(line.received).size(), size_t(1), 5000);
    const TAnswer a = parseAnswers(line.received).front();
    QCOMPARE(a.statusLine, QByteArray("HTTP/1.1 200 OK"));
    QCOMPARE(a.header("Content-Length"), QByteArray::number(body.size()));
    QCOMPARE(a.body, body);
    QCOMPARE(a.header("X-Req-Id"), QByteArray("echo-1"));
    // Exactly one, also for the body that contains a second request head: those bytes belong to
    // the body that Content-Length announced.
    QCOMPARE(requests.count(), 1);
    QCOMPARE(requests.at(0).at(0).toByteArray(), QByteArray("POST"));
    QTRY_COMPARE_WITH_TIMEOUT(sim.bytesWritten(), qint64(line.received.size()), 2000);
    // Counted again after the simulator's total has arrived, so a second answer written in the
    // meantime would be noticed.
    QCOMPARE(parseAnswers(line.received).size(), size_t(1));
}

void tst_PtyDevsim::backToBackRequestsAreAnsweredInOrder()
{
    TDeviceSimulator sim;
    TLine line;
    QVERIFY(startAndOpen(sim, line));
    QSignalSpy written(&sim, &TDeviceSimulator::answerWritten);
    // Three in one write, then a fourth whose first half comes with the
    // third's tail.
    const QByteArray fourth = get("/", "4");
    // The first ten bytes of the fourth request are "GET / HTTP". They must be kept for later
    // without holding back the three answers in front of them.
    QVERIFY(line.send(get("/id.txt", "1") + post("/echo", QByteArray("two\0", 4), "2") + get("/size/300", "3")
                      + fourth.left(10)));
    QTRY_COMPARE_WITH_TIMEOUT(parseAnswers(line.received).size(), size_t(3), 3000);
    // The rest must join the ten stored bytes. Read on its own, " / 1.1"-style leftovers would
    // make a bad request instead of the home page.
    QVERIFY(line.send(fourth.mid(10)));
    QTRY_COMPARE_WITH_TIMEOUT(parseAnswers(line.received).size(), size_t(4), 3000);

    QByteArray rest;
    const auto answers = parseAnswers(line.received, &rest);
    QCOMPARE(answers[0].header("X-Req-Id"), QByteArray("1"));
    QCOMPARE(answers[0].body, QByteArray("ID=MORVANE-SIM-1\r\n"));
    QCOMPARE(answers[1].header("X-Req-Id"), QByteArray("2"));
    QCOMPARE(answers[1].body, QByteArray("two\0", 4));
    QCOMPARE(answers[2].header("X-Req-Id"), QByteArray("3"));
    QCOMPARE(answers[2].body, TSimResponder::sizeBody(300));
    QCOMPARE(answers[3].header("X-Req-Id"), QByteArray("4"));
    QVERIFY(answers[3].body.contains("<h1>Simulated device</h1>"));
    QVERIFY(rest.isEmpty());

    // answerWritten reports each answer's full size, in order. No body here
    // contains a status line, so the answers start where they appear.
    QCOMPARE(written.count(), 4);
    qsizetype from = 0;
    for (int i = 0; i < 4; ++i) {
        // The search starts one byte further on, so it does not find the status line of the answer
        // being measured. The last answer has no successor and runs to the end of the buffer. A
        // search without a hit gives -1, which the next check turns into a failure.
        const qsizetype next = i < 3 ? line.received.indexOf("HTTP/1.1 200 OK", from + 1) : line.received.size();
        QVERIFY(next > from);
        QCOMPARE(written.at(i).at(0).toLongLong(), qint64(next - from));
        from = next;
    }
}

void tst_PtyDevsim::silentModeNeverAnswers()
{
    TDeviceSimulator sim;
    // Silence concerns the answers only: requests are still read and reported, which is how the
    // test knows that both arrived before it starts to wait for nothing.
    sim.setSilent(true);
    TLine line;
    QVERIFY(startAndOpen(sim, line));
    QSignalSpy requests(&sim, &TDeviceSimulator::requestReceived);
    QVERIFY(line.send(get("/id.txt") + post("/echo", "x")));
    QTRY_COMPARE_WITH_TIMEOUT(requests.count(), 2, 2000);
    // Give an answer ample time to show up; none may.
    QSignalSpy written(&sim, &TDeviceSimulator::answerWritten);
    // wait returns false when the time runs out without a signal. It also keeps the event loop
    // turning, so stray bytes would reach line.received.
    QVERIFY(!written.wait(300));
    QCOMPARE(sim.bytesWritten(), qint64(0));
    QVERIFY(line.received.isEmpty());
}

void tst_PtyDevsim::garbageModeAnswersNonHttp()
{
    TDeviceSimulator sim;
    sim.setGarbage(true);
    TLine line;
    QVERIFY(startAndOpen(sim, line));
    QSignalSpy written(&sim, &TDeviceSimulator::answerWritten);
    QVERIFY(line.send(get("/id.txt")));
    QVERIFY(written.wait(2000));
    // parseAnswers cannot tell when a reply that is not HTTP is complete, so the two byte counts
    // are compared instead.
    QTRY_COMPARE_WITH_TIMEOUT(qint64(line.received.size()), sim.bytesWritten(), 2000);
    QVERIFY(line.received.size() > 0);
    QVERIFY(!line.received.startsWith("HTTP"));
    QVERIFY(!line.received.contains("200 OK"));
}

void tst_PtyDevsim::readsAndAnswersLikeSmallDevices_data()
{
    QTest::addColumn<QString>("options");     // setter names, blank-separated
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QStringList>("heard");   // "METHOD target", "?" for a line it could not read
    QTest::addColumn<int>("answers");
    QTest::addColumn<QByteArray>("firstAnswerHas");

    const QByteArray smuggler = "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "1a\r\nGET /secret HTTP/1.1\r\n\r\n\r\n0\r\n\r\n";
    QTest::newRow("chunked body, careful reading: refused, all dropped")
        << QString() << smuggler << QStringList{QStringLiteral("?")} << 1 << QByteArray("400 Bad Request");
    // Without chunked support the POST has no known length and thus an empty body. What follows is
    // read as requests: the size line "1a" and the closing "0" are each unreadable, and the
    // chunk's content between them becomes a request of its own. Empty lines add no entry.
    QTest::newRow("chunked body, no chunked support: the chunks are requests")
        << QStringLiteral("no-chunked") << smuggler
        << QStringList{QStringLiteral("POST /echo"), QStringLiteral("?"), QStringLiteral("GET /secret"),
                       QStringLiteral("?")}
        << 4 << QByteArray("200 OK");
    const QByteArray lf = "GET /a HTTP/1.1\nHost: x\n\n";
    QTest::newRow("bare LF head, careful reading")
        << QString() << lf + get("/b") << QStringList{QStringLiteral("GET /a"), QStringLiteral("GET /b")} << 2
        << QByteArray("404 Not Found");
    // LF LF does not end a head here. The first CR LF CR LF is the one behind "/b", so both
    // requests form a single head that cannot be read, and one 400 answers the two.
    QTest::newRow("bare LF head, CR LF only: read together with the next request")
        << QStringLiteral("crlf-only") << lf + get("/b") << QStringList{QStringLiteral("?")} << 1
        << QByteArray("400 Bad Request");
    const QByteArray lower = "POST /echo HTTP/1.1\r\ncontent-length: 5\r\n\r\nhello";
    QTest::newRow("length in lower case, careful reading")
        << QString() << lower << QStringList{QStringLiteral("POST /echo")} << 1 << QByteArray("\r\n\r\nhello");
    // The length header is not recognised under its lower-case name, so the echo is empty. The
    // five bytes "hello" remain as the start of a request that never ends, which is why only one
    // request is heard and answered.
    QTest::newRow("length in lower case, exact names: no body")
        << QStringLiteral("exact-names") << lower << QStringList{QStringLiteral("POST /echo")} << 1
        << QByteArray("Content-Length: 0\r\n");
    // One request but two answers: the number of entries heard and the number of answers are
    // separate columns for cases like this.
    QTest::newRow("every answer twice")
        << QStringLiteral("twice") << get("/id.txt") << QStringList{QStringLiteral("GET /id.txt")} << 2
        << QByteArray("Content-Length: 18\r\n");
    QTest::newRow("answers without a length")
        << QStringLiteral("no-length") << get("/id.txt") << QStringList{QStringLiteral("GET /id.txt")} << 1
        << QByteArray("\r\n\r\nID=MORVANE-SIM-1");
    // A head buffer of 200 bytes ("head-limit"): a longer head is dropped to
    // its end, and its body is read as the next request.
    const auto overlong = [](int pad) {
        // This complete request is the body of the outer one, and the outer Content-Length covers
        // it exactly. It is heard separately only if the outer head, and with it that length, has
        // been dropped.
        const QByteArray hidden = "GET /secret HTTP/1.1\r\n\r\n";
        return "POST /echo HTTP/1.1\r\nX-Pad: " + QByteArray(pad, 'p') + "\r\nContent-Length: "
            + QByteArray::number(hidden.size()) + "\r\n\r\n" + hidden;
    };
    // The request is 41 bytes long, well within the 200.
    QTest::newRow("a head within the head buffer")
        << QStringLiteral("head-limit") << get("/id.txt") << QStringList{QStringLiteral("GET /id.txt")} << 1
        << QByteArray("200 OK");
    QTest::newRow("a head over the head buffer: dropped, its body read as a request")
        << QStringLiteral("head-limit") << overlong(300)
        << QStringList{QStringLiteral("?"), QStringLiteral("GET /secret")} << 2 << QByteArray("413 ");
    // 20000 bytes of padding arrive over several reads, so the dropping has to continue across
    // them until the end of the head is found. The line ends are replaced in a copy, body
    // included; the blank line is then LF LF.
    QTest::newRow("a head far over the head buffer, bare LF ends")
        << QStringLiteral("head-limit") << QByteArray(overlong(20000)).replace("\r\n", "\n")
        << QStringList{QStringLiteral("?"), QStringLiteral("GET /secret")} << 2 << QByteArray("413 ");
    QTest::newRow("a head over the head buffer, CR LF only")
        << QStringLiteral("head-limit crlf-only") << overlong(20000)
        << QStringList{QStringLiteral("?"), QStringLiteral("GET /secret")} << 2 << QByteArray("413 ");
}

void tst_PtyDevsim::readsAndAnswersLikeSmallDevices()
{
    QFETCH(QString, options);
    QFETCH(QByteArray, input);
    QFETCH(QStringList, heard);
    QFETCH(int, answers);
    QFETCH(QByteArray, firstAnswerHas);
    TDeviceSimulator sim;
    // Rows without options give an empty list, so all switches below are set to off. The names are
    // compared as whole words.
    const QStringList set = options.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    sim.setNoChunked(set.contains(QStringLiteral("no-chunked")));
    sim.setCrLfOnly(set.contains(QStringLiteral("crlf-only")));
    sim.setExactNames(set.contains(QStringLiteral("exact-names")));
    sim.setTwice(set.contains(QStringLiteral("twice")));
    sim.setNoLength(set.contains(QStringLiteral("no-length")));
    sim.setHeadLimit(set.contains(QStringLiteral("head-limit")) ? 200 : 0);
    TLine line;
    QVERIFY(startAndOpen(sim, line));
    QStringList got;
    connect(&sim, &TDeviceSimulator::requestReceived, this, [&](const QByteArray &method, const QByteArray &target) {
        // The simulator reports a request it could not read with an empty method; the data rows
        // write "?" for it.
        got << (method.isEmpty() ? QStringLiteral("?") : QString::fromLatin1(method + ' ' + target));
    });
    // answerQueued carries the complete answer as its first argument. That also works for answers
    // without a length, which parseAnswers could not separate in the received bytes.
    QSignalSpy queued(&sim, &TDeviceSimulator::answerQueued);
    QVERIFY(line.send(input));
    QTRY_COMPARE_WITH_TIMEOUT(queued.count(), answers, 3000);
    QTRY_COMPARE_WITH_TIMEOUT(qint64(line.received.size()), sim.bytesWritten(), 3000);
    QCOMPARE(got, heard);
    const QByteArray first = queued.at(0).at(0).toByteArray();
    QVERIFY2(first.contains(firstAnswerHas), first.constData());
    // Reads as an implication: only if "no-length" is set must the header be missing. The other
    // rows pass on the first half.
    QVERIFY(!set.contains(QStringLiteral("no-length")) || !first.contains("Content-Length"));
    // The wait above ends as soon as the expected number is reached. These 50 ms give a surplus
    // answer the chance to appear before the number is checked again.
    QTest::qWait(50);
    QCOMPARE(queued.count(), answers);
}

void tst_PtyDevsim::lengthsLieOnTheChosenPaths()
{
    // One byte short on /size/1..., one byte long on /id..., five long on
    // the other /size/ paths (the first prefix that matches counts), right
    // elsewhere; the bodies are the same whatever the length says.
    TDeviceSimulator sim;
    // The order of the three calls matters: "/size/10" begins with both "/size/1" and "/size/",
    // and the entry added first decides.
    sim.addLengthLie("/size/1", -1);
    sim.addLengthLie("/id", 1);
    sim.addLengthLie("/size/", 5);
    TLine line;
    QVERIFY(startAndOpen(sim, line));
    QSignalSpy queued(&sim, &TDeviceSimulator::answerQueued);
    QVERIFY(line.send(get("/size/10") + get("/id.txt") + get("/size/20") + get("/") + get("/size/1")));
    QTRY_COMPARE_WITH_TIMEOUT(queued.count(), 5, 3000);
    QTRY_COMPARE_WITH_TIMEOUT(qint64(line.received.size()), sim.bytesWritten(), 3000);

    // A null length stands for the body's real size, a null body for "not compared".
    struct Expected { QByteArray length; QByteArray body; };
    const Expected expected[] = {
        {"9", TSimResponder::sizeBody(10)},
        {"19", "ID=MORVANE-SIM-1\r\n"},
        {"25", TSimResponder::sizeBody(20)},
        {QByteArray(), QByteArray()},   // the home page: its own length
        {"0", TSimResponder::sizeBody(1)},
    };
    for (int i = 0; i < 5; ++i) {
        const QByteArray answer = queued.at(i).at(0).toByteArray();
        // The answer is taken apart by hand, because parseAnswers believes Content-Length and
        // would cut at the wrong places here.
        const qsizetype headEnd = answer.indexOf("\r\n\r\n");
        QVERIFY(headEnd > 0);
        const QByteArray body = answer.mid(headEnd + 4);
        const QByteArray length = expected[i].length.isNull() ? QByteArray::number(body.size()) : expected[i].length;
        // The two extra bytes are the CR LF of the last header line, so the header is found in
        // last place too. With a line end on both sides of the search text, 9 cannot match 19 or
        // 90.
        QVERIFY2(answer.left(headEnd + 2).contains("\r\nContent-Length: " + length + "\r\n"), answer.constData());
        if (!expected[i].body.isNull())
            QCOMPARE(body, expected[i].body);
    }
}

void tst_PtyDevsim::statusOptionAppliesToEveryRequest_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QByteArray>("statusLine");
    QTest::newRow("404") << 404 << QByteArray("HTTP/1.1 404 Not Found");
    QTest::newRow("500") << 500 << QByteArray("HTTP/1.1 500 Internal Server Error");
    QTest::newRow("503") << 503 << QByteArray("HTTP/1.1 503 Service Unavailable");
    // A code without a known reason phrase still needs a well-formed status line; the simulator
    // then uses the word "Status".
    QTest::newRow("599") << 599 << QByteArray("HTTP/1.1 599 Status");
}

void tst_PtyDevsim::statusOptionAppliesToEveryRequest()
{
    QFETCH(int, code);
    QFETCH(QByteArray, statusLine);
    TDeviceSimulator sim;
    sim.setStatusCode(code);
    TLine line;
    QVERIFY(startAndOpen(sim, line));
    QVERIFY(line.send(get("/id.txt", "a") + post("/echo", "b", "b") + get("/", "c")));
    QTRY_COMPARE_WITH_TIMEOUT(parseAnswers(line.received).size(), size_t(3), 3000);
    QByteArray rest;
    const auto answers = parseAnswers(line.received, &rest);
    const QByteArray ids[] = {"a", "b", "c"};
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(answers[size_t(i)].statusLine, statusLine);
        QCOMPARE(answers[size_t(i)].header("X-Req-Id"), ids[i]);
        // The error body begins with the code itself, and no trace of the normal answer may
        // follow, on any of the three paths.
        QVERIFY(answers[size_t(i)].body.startsWith(QByteArray::number(code)));
        QVERIFY(!answers[size_t(i)].body.contains("ID="));
    }
    QVERIFY(rest.isEmpty());
}

void tst_PtyDevsim::rootFolderServesFilesAndStaysInside_data()
{
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("statusLine");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");   // exact; ignored for errors

    const QByteArray ok("HTTP/1.1 200 OK");
    const QByteArray notFound("HTTP/1.1 404 Not Found");
    QTest::newRow("index of /") << QByteArray("/") << ok << QByteArray("text/html") << QByteArray("<p>index</p>");
    QTest::newRow("text file") << QByteArray("/id.txt") << ok << QByteArray("text/plain") << QByteArray("ID=ROOT\r\n");
    QTest::newRow("subfolder, json") << QByteArray("/sub/data.json") << ok << QByteArray("application/json")
                                     << QByteArray("{\"v\":1}");
    QTest::newRow("percent-encoded name") << QByteArray("/my%20page.html") << ok << QByteArray("text/html")
                                          << QByteArray("spaced");
    QTest::newRow("missing file") << QByteArray("/none.txt") << notFound << QByteArray() << QByteArray();
    // With a root folder set the built-in pages are out of play: "/size/10" would normally give
    // 200 and is now just a file that does not exist.
    QTest::newRow("built-in page is not there") << QByteArray("/size/10") << notFound << QByteArray() << QByteArray();
    QTest::newRow("dot-dot") << QByteArray("/../secret.txt") << notFound << QByteArray() << QByteArray();
    // Decoded, the path climbs from sub to the root and from there to the outer folder, where
    // secret.txt really lies. The 404 must therefore come from the refusal to leave the root, not
    // from a missing file.
    QTest::newRow("encoded dot-dot") << QByteArray("/sub/%2e%2e/%2e%2e/secret.txt") << notFound << QByteArray()
                                     << QByteArray();
    // No dots in this path: the name lies inside the root, but the file behind the link does not.
    QTest::newRow("link out of the folder") << QByteArray("/escape.txt") << notFound << QByteArray() << QByteArray();
}

void tst_PtyDevsim::rootFolderServesFilesAndStaysInside()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, statusLine);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);

    QTemporaryDir outer;
    QVERIFY(outer.isValid());
    // The root is a subfolder, so that the temporary folder around it can hold a real file outside
    // the root.
    const QString root = outer.path() + QStringLiteral("/www");
    QVERIFY(QDir().mkpath(root + QStringLiteral("/sub")));
    // True only if the file could be opened and took all bytes; it is closed when f goes out of
    // scope. A half-written file would otherwise look like a fault of the simulator.
    auto write = [](const QString &path, const QByteArray &data) {
        QFile f(path);
        return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
    };
    QVERIFY(write(root + QStringLiteral("/index.html"), "<p>index</p>"));
    QVERIFY(write(root + QStringLiteral("/id.txt"), "ID=ROOT\r\n"));
    QVERIFY(write(root + QStringLiteral("/sub/data.json"), "{\"v\":1}"));
    QVERIFY(write(root + QStringLiteral("/my page.html"), "spaced"));
    QVERIFY(write(outer.path() + QStringLiteral("/secret.txt"), "SECRET"));
    QVERIFY(QFile::link(outer.path() + QStringLiteral("/secret.txt"), root + QStringLiteral("/escape.txt")));

    TDeviceSimulator sim;
    sim.setRoot(root);
    TLine line;
    QVERIFY(startAndOpen(sim, line));
    QVERIFY(line.send(get(target, "r")));
    QTRY_COMPARE_WITH_TIMEOUT(parseAnswers(line.received).size(), size_t(1), 3000);
    const TAnswer a = parseAnswers(line.received).front();
    QCOMPARE(a.statusLine, statusLine);
    QCOMPARE(a.header("X-Req-Id"), QByteArray("r"));
    // Checked for every row, whatever the status, so the content may not leak through an error
    // page either.
    QVERIFY(!a.body.contains("SECRET"));
    if (statusLine == "HTTP/1.1 200 OK") {
        QVERIFY2(a.header("Content-Type").startsWith(contentType), a.header("Content-Type").constData());
        QCOMPARE(a.body, body);
    }
}

// The deciding question is whether the name leads to something that exists. A dangling link is
// free to be replaced, a live link needs force, and a plain file is refused without it.
void tst_PtyDevsim::comLinkLifecycle_data()
{
    QTest::addColumn<QString>("existing");   // "", "dangling", "live", "file"
    QTest::addColumn<bool>("force");
    QTest::addColumn<bool>("starts");

    QTest::newRow("free name") << QString() << false << true;
    QTest::newRow("dangling link is replaced") << QStringLiteral("dangling") << false << true;
    QTest::newRow("live link is refused") << QStringLiteral("live") << false << false;
    QTest::newRow("live link, forced") << QStringLiteral("live") << true << true;
    QTest::newRow("plain file is refused") << QStringLiteral("file") << false << false;
}

void tst_PtyDevsim::comLinkLifecycle()
{
    QFETCH(QString, existing);
    QFETCH(bool, force);
    QFETCH(bool, starts);

    const QString link = portsFolder() + QStringLiteral("/COM12");
    QVERIFY(QDir().mkpath(portsFolder()));
    // Any existing device will do, since the link only has to be live. It is not opened in this
    // test.
    const QString live = QStringLiteral("/dev/null");   // a device that exists
    if (existing == QLatin1String("dangling"))
        QVERIFY(QFile::link(m_config->path() + QStringLiteral("/gone/pts/99"), link));
    else if (existing == QLatin1String("live"))
        QVERIFY(QFile::link(live, link));
    else if (existing == QLatin1String("file")) {
        QFile f(link);
        QVERIFY(f.open(QIODevice::WriteOnly));
    }

    {
        // The block ends the simulator's life before the checks at the bottom, so that its
        // destructor, and not a call to stop, has to remove the link.
        TDeviceSimulator sim;
        sim.setComName(QStringLiteral("com12"));   // names are taken in upper case
        sim.setForce(force);
        QCOMPARE(sim.start(), starts);
        if (!starts) {
            QVERIFY2(sim.lastError().contains(QLatin1String("COM12 is in use")), qPrintable(sim.lastError()));
            QVERIFY(!sim.isRunning());
            // Someone else's entry is left exactly as it was.
            if (existing == QLatin1String("live"))
                QCOMPARE(linkTarget(link), live);
            else
                QVERIFY(QFileInfo(link).isFile() && !QFileInfo(link).isSymLink());
            // Nothing was created in this case, so there is no removal to check. The foreign entry
            // disappears with the temporary folder in cleanup.
            return;
        }
        QCOMPARE(sim.linkPath(), link);
        QVERIFY(QFileInfo(link).isSymLink());
        // The link must lead straight to the slave, because this path is also what stop has to
        // recognise as its own.
        QCOMPARE(linkTarget(link), sim.slavePath());
        QVERIFY(QFileInfo::exists(sim.slavePath()));

        TLine line;
        QVERIFY(line.open(link));
        QVERIFY(line.send(get("/id.txt")));
        QTRY_COMPARE_WITH_TIMEOUT(parseAnswers(line.received).size(), size_t(1), 3000);
        line.close();
    }
    // Gone with the simulator.
    QVERIFY(!QFileInfo(link).isSymLink());
    QVERIFY(!QFileInfo::exists(link));
}

void tst_PtyDevsim::stopLeavesAReplacedLinkAlone()
{
    TDeviceSimulator sim;
    sim.setComName(QStringLiteral("COM3"));
    QVERIFY(sim.start());
    // Another simulator (or a person) took COM3 over in the meantime.
    QVERIFY(QFile::remove(sim.linkPath()));
    QVERIFY(QFile::link(QStringLiteral("/dev/null"), sim.linkPath()));
    // Copied before stop, so the check does not depend on what linkPath returns for a stopped
    // simulator.
    const QString link = sim.linkPath();
    sim.stop();
    QVERIFY(!sim.isRunning());
    QCOMPARE(linkTarget(link), QStringLiteral("/dev/null"));
}

void tst_PtyDevsim::severalSimulatorsPickFreeNames()
{
    // COM200 belongs to someone else; COM201 is a leftover of a crash.
    QVERIFY(QDir().mkpath(portsFolder()));
    QVERIFY(QFile::link(QStringLiteral("/dev/null"), portsFolder() + QStringLiteral("/COM200")));
    // The target does not exist, so this entry counts as free although the link itself is there.
    QVERIFY(QFile::link(m_config->path() + QStringLiteral("/gone"), portsFolder() + QStringLiteral("/COM201")));

    // Neither gets a COM name, so each start looks for the first free one: COM200 is live and
    // skipped, the first simulator replaces the dangling COM201, and the second finds that in use
    // and takes COM202.
    TDeviceSimulator a;
    TDeviceSimulator b;
    a.setId(QStringLiteral("A"));
    b.setId(QStringLiteral("B"));
    TLine lineA;
    TLine lineB;
    QVERIFY(startAndOpen(a, lineA));
    QVERIFY(startAndOpen(b, lineB));
    QCOMPARE(a.comName(), QStringLiteral("COM201"));
    QCOMPARE(b.comName(), QStringLiteral("COM202"));
    QVERIFY(a.slavePath() != b.slavePath());

    QVERIFY(lineA.send(get("/id.txt")));
    QVERIFY(lineB.send(get("/id.txt")));
    QTRY_COMPARE_WITH_TIMEOUT(parseAnswers(lineA.received).size(), size_t(1), 3000);
    QTRY_COMPARE_WITH_TIMEOUT(parseAnswers(lineB.received).size(), size_t(1), 3000);
    QCOMPARE(parseAnswers(lineA.received).front().body, QByteArray("ID=A\r\n"));
    QCOMPARE(parseAnswers(lineB.received).front().body, QByteArray("ID=B\r\n"));

    // Stopping one leaves the other running and linked.
    lineA.close();
    a.stop();
    QVERIFY(!QFileInfo::exists(portsFolder() + QStringLiteral("/COM201")));
    // Stopping the first may remove only its own link; the neighbour's and the foreign one keep
    // their targets.
    QCOMPARE(linkTarget(portsFolder() + QStringLiteral("/COM202")), b.slavePath());
    QCOMPARE(linkTarget(portsFolder() + QStringLiteral("/COM200")), QStringLiteral("/dev/null"));
    lineB.received.clear();
    QVERIFY(lineB.send(get("/id.txt")));
    QTRY_COMPARE_WITH_TIMEOUT(parseAnswers(lineB.received).size(), size_t(1), 3000);
}

void tst_PtyDevsim::portCanBeClosedAndReopened()
{
    TDeviceSimulator sim;
    TLine line;
    QVERIFY(startAndOpen(sim, line));
    for (int round = 0; round < 3; ++round) {
        line.received.clear();
        // The round number serves as the request id, so a late answer from an earlier round would
        // be noticed.
        QVERIFY(line.send(get("/id.txt", QByteArray::number(round))));
        QTRY_COMPARE_WITH_TIMEOUT(parseAnswers(line.received).size(), size_t(1), 3000);
        QCOMPARE(parseAnswers(line.received).front().header("X-Req-Id"), QByteArray::number(round));
        // The program closes and reopens the port; the device stays there.
        line.close();
        // Opened again through the link, which must still lead to the same simulator although the
        // slave was closed in between.
        QVERIFY(line.open(sim.linkPath()));
    }
    QVERIFY(sim.isRunning());
}

void tst_PtyDevsim::answerWaitsInTheLineWhileThePortIsClosed()
{
    // As with a real device: what it sends while the program has the port
    // closed is there when the port is opened again.
    TDeviceSimulator sim;
    // The delay opens a window between the report of the request and its answer, in which the test
    // can close the port.
    sim.setDelay(150);
    TLine line;
    QVERIFY(startAndOpen(sim, line));
    QSignalSpy requests(&sim, &TDeviceSimulator::requestReceived);
    QSignalSpy written(&sim, &TDeviceSimulator::answerWritten);
    QVERIFY(line.send(get("/id.txt", "stale")));
    QVERIFY(requests.wait(2000));
    line.close();
    // The answer is written while nobody has the slave open. The port is reopened only afterwards,
    // so what arrives then has been waiting in the line.
    QVERIFY(written.wait(2000));
    QVERIFY(line.open(sim.linkPath()));
    QTRY_COMPARE_WITH_TIMEOUT(parseAnswers(line.received).size(), size_t(1), 3000);
    QCOMPARE(parseAnswers(line.received).front().header("X-Req-Id"), QByteArray("stale"));
}

void tst_PtyDevsim::resetDropsPartialRequest()
{
    TDeviceSimulator sim;
    TLine line;
    QVERIFY(startAndOpen(sim, line));
    // Without the reset, this body would swallow the next request.
    const QByteArray partial = "POST /echo HTTP/1.1\r\nContent-Length: 50\r\n\r\nabc";
    QVERIFY(line.send(partial));
    // The reset must find the partial request already read. Done earlier, it would clear nothing,
    // and the bytes would come in behind it.
    QTRY_COMPARE_WITH_TIMEOUT(sim.bytesReceived(), qint64(partial.size()), 2000);
    sim.reset();
    QVERIFY(line.send(get("/id.txt", "after")));
    QTRY_COMPARE_WITH_TIMEOUT(parseAnswers(line.received).size(), size_t(1), 3000);
    const TAnswer a = parseAnswers(line.received).front();
    QCOMPARE(a.header("X-Req-Id"), QByteArray("after"));
    QCOMPARE(a.body, QByteArray("ID=MORVANE-SIM-1\r\n"));
}

void tst_PtyDevsim::resetDropsPendingOutput()
{
    TDeviceSimulator sim;
    TLine line;
    QVERIFY(startAndOpen(sim, line, 1200));   // 120 bytes per second: the answer is slow
    QSignalSpy written(&sim, &TDeviceSimulator::answerWritten);
    QVERIFY(line.send(get("/size/5000", "slow")));
    // About a sixth of a second at this rate. The whole answer would need more than 40 seconds, so
    // the reset is certain to hit it in the middle.
    QTRY_VERIFY_WITH_TIMEOUT(line.received.size() >= 20, 3000);
    sim.reset();
    // Everything written before the reset reaches the reader; then nothing more.
    const qint64 before = sim.bytesWritten();
    // The total must stay below the body size alone, which shows that the answer really was cut
    // short.
    QVERIFY(before < 5000);
    QTRY_COMPARE_WITH_TIMEOUT(qint64(line.received.size()), before, 2000);
    QVERIFY(line.received.startsWith("HTTP/1.1 200 OK"));

    // A delayed answer is dropped as well.
    sim.setBaudRate(0);
    sim.setDelay(100);
    QVERIFY(line.send(get("/id.txt", "delayed")));
    // bytesReceived is not cleared by reset, so the sum of both requests is expected. The wait
    // makes sure that the second has been read before it is dropped.
    QTRY_VERIFY_WITH_TIMEOUT(sim.bytesReceived() > 0 && sim.bytesReceived() == qint64(get("/size/5000", "slow").size()
                                                                  + get("/id.txt", "delayed").size()),
                             2000);
    sim.reset();
    // 400 ms are well past the 100 ms delay. The spy dates from before the first request, so a
    // late end of the slow answer would also count.
    QVERIFY(!written.wait(400));
    QCOMPARE(sim.bytesWritten(), before);

    // The line is usable at once: the next answer is whole and alone.
    sim.setDelay(0);
    line.received.clear();
    QVERIFY(line.send(get("/id.txt", "next")));
    QTRY_COMPARE_WITH_TIMEOUT(parseAnswers(line.received).size(), size_t(1), 3000);
    QByteArray rest;
    const TAnswer a = parseAnswers(line.received, &rest).front();
    QCOMPARE(a.header("X-Req-Id"), QByteArray("next"));
    // bytesWritten runs on across a reset too; the part from before it is subtracted to get the
    // size of this one answer.
    QTRY_COMPARE_WITH_TIMEOUT(qint64(line.received.size()), sim.bytesWritten() - before, 2000);
    QVERIFY(rest.isEmpty());
}

void tst_PtyDevsim::delayHoldsTheAnswerBack()
{
    TDeviceSimulator sim;
    sim.setDelay(300);
    TLine line;
    QVERIFY(startAndOpen(sim, line));
    QSignalSpy requests(&sim, &TDeviceSimulator::requestReceived);
    QSignalSpy written(&sim, &TDeviceSimulator::answerWritten);
    QSignalSpy queued(&sim, &TDeviceSimulator::answerQueued);
    QVERIFY(line.send(get("/id.txt")));
    QVERIFY(requests.wait(2000));
    QElapsedTimer clock;
    clock.start();
    QVERIFY(written.wait(3000));
    // A lower bound only: a busy machine can make it later, never earlier.
    QVERIFY2(clock.elapsed() >= 280, qPrintable(QString::number(clock.elapsed())));
    QTRY_COMPARE_WITH_TIMEOUT(parseAnswers(line.received).size(), size_t(1), 3000);

    // The device's own time, as reported for the benchmark: the answer that
    // went out, and at least the delay between the request and it.
    QCOMPARE(queued.size(), 1);
    QCOMPARE(queued.at(0).at(0).toByteArray(), line.received);
    // The second argument is the time in nanoseconds from the request to the answer. It is
    // measured by the simulator itself, so the full 300 ms are demanded here without the allowance
    // made above.
    const qint64 processingNs = queued.at(0).at(1).toLongLong();
    QVERIFY2(processingNs >= 300LL * 1000 * 1000, qPrintable(QString::number(processingNs)));
}

void tst_PtyDevsim::gapCutsTheAnswerInTwo()
{
    TDeviceSimulator sim;
    sim.setGap(400);
    TLine line;
    QVERIFY(startAndOpen(sim, line));
    QVERIFY(line.send(get("/size/2000")));
    // The clock starts when the first bytes are in, so it measures the pause between the halves
    // and not the time before the answer. Hence 350 as the limit for a gap of 400.
    QTRY_VERIFY_WITH_TIMEOUT(!line.received.isEmpty(), 3000);
    QElapsedTimer clock;
    clock.start();
    // The first half comes at once and stops short of the whole answer.
    QTRY_VERIFY_WITH_TIMEOUT(sim.bytesWritten() > 0, 2000);
    // Read during the pause, so it is the size of the first part only; the check for no whole
    // answer yet confirms that.
    const qint64 firstPart = sim.bytesWritten();
    QTRY_COMPARE_WITH_TIMEOUT(qint64(line.received.size()), firstPart, 2000);
    QCOMPARE(parseAnswers(line.received).size(), size_t(0));
    QTRY_COMPARE_WITH_TIMEOUT(parseAnswers(line.received).size(), size_t(1), 3000);
    QVERIFY2(clock.elapsed() >= 350, qPrintable(QString::number(clock.elapsed())));
    const TAnswer a = parseAnswers(line.received).front();
    QCOMPARE(a.body, TSimResponder::sizeBody(2000));
    // The cut lies at half of the whole answer, head included, and integer division rounds it down
    // for an odd size.
    QCOMPARE(firstPart, qint64(line.received.size()) / 2);
}

void tst_PtyDevsim::pacingMatchesTheBaudRate()
{
    // The benchmarks rely on this: at 115200 8N1 a 20 KB answer takes
    // 20000 / 11520 seconds. Measured, within 5 %.
    TDeviceSimulator sim;
    TLine line;
    QVERIFY(startAndOpen(sim, line, 115200));
    QVERIFY(line.send(get("/size/19880")));
    QElapsedTimer clock;
    clock.start();
    QTRY_COMPARE_WITH_TIMEOUT(parseAnswers(line.received).size(), size_t(1), 5000);
    const qint64 elapsed = clock.elapsed();
    // 8N1 sends ten bits per byte, start and stop bit included, so 115200 baud carry 11520 bytes
    // per second. The size really received is used, since the head adds to the 19880 body bytes.
    const double expected = 1000.0 * double(line.received.size()) / 11520.0;
    // Leaves the head between 70 and 170 bytes. For 20000 bytes the expected time is about 1736
    // ms, and the check below accepts roughly 1649 to 1823 ms.
    QVERIFY(line.received.size() >= 19950 && line.received.size() <= 20050);
    QVERIFY2(elapsed >= expected * 0.95 && elapsed <= expected * 1.05,
             qPrintable(QStringLiteral("%1 bytes in %2 ms, expected %3 ms")
                            .arg(line.received.size()).arg(elapsed).arg(expected)));
}

void tst_PtyDevsim::executableRunsAndCleansUp()
{
    QProcess proc;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_config->path());
    proc.setProcessEnvironment(env);
    // The path of the program comes from the build as a string literal. No COM name is passed, so
    // the program has to choose one.
    proc.start(QStringLiteral(MORVANE_DEVSIM_EXE), {QStringLiteral("--id"), QStringLiteral("EXE-1")});
    QVERIFY(proc.waitForStarted(5000));
    // The first output line is the sign that the program is ready, so the link is used only after
    // it has been read.
    QTRY_VERIFY_WITH_TIMEOUT(proc.canReadLine(), 5000);
    const QString first = QString::fromLocal8Bit(proc.readLine()).trimmed();
    // The line holds the COM name, one blank and the slave path; the two captures are compared
    // with the link on disk.
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("^(COM[0-9]+) (/dev/\\S+)$")).match(first);
    QVERIFY2(m.hasMatch(), qPrintable(first));
    // The ports folder is new for each test, so the search for a free name ends at its first
    // candidate.
    QCOMPARE(m.captured(1), QStringLiteral("COM200"));
    const QString link = portsFolder() + QLatin1Char('/') + m.captured(1);
    QCOMPARE(linkTarget(link), m.captured(2));

    {
        // The inner scope closes the port before the program is asked to end.
        TLine line;
        QVERIFY(line.open(link));
        QVERIFY(line.send(get("/id.txt", "exe")));
        QTRY_COMPARE_WITH_TIMEOUT(parseAnswers(line.received).size(), size_t(1), 3000);
        const TAnswer a = parseAnswers(line.received).front();
        QCOMPARE(a.body, QByteArray("ID=EXE-1\r\n"));
        QCOMPARE(a.header("X-Req-Id"), QByteArray("exe"));
    }

    proc.terminate();   // SIGTERM
    QVERIFY(proc.waitForFinished(5000));
    // A process killed by the signal would be reported as CrashExit. NormalExit with code 0 shows
    // that the program caught SIGTERM and ended by itself, which is what lets it remove the link.
    QCOMPARE(proc.exitStatus(), QProcess::NormalExit);
    QCOMPARE(proc.exitCode(), 0);
    QVERIFY(!QFileInfo(link).isSymLink());
}

void tst_PtyDevsim::executableRefusesBadSettings_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("message");

    QTest::newRow("baud not a number") << QStringList{QStringLiteral("--baud"), QStringLiteral("fast")}
                                       << QStringLiteral("--baud");
    QTest::newRow("status not an error") << QStringList{QStringLiteral("--status"), QStringLiteral("200")}
                                         << QStringLiteral("--status");
    QTest::newRow("root missing") << QStringList{QStringLiteral("--root"), QStringLiteral("/no/such/folder")}
                                  << QStringLiteral("--root");
    QTest::newRow("name with a path") << QStringList{QStringLiteral("--com"), QStringLiteral("../COM1")}
                                      << QStringLiteral("not a COM port name");
    // COM4 is the live link that the test function creates for every row, though only this row
    // runs into it.
    QTest::newRow("name in use") << QStringList{QStringLiteral("--com"), QStringLiteral("COM4")}
                                 << QStringLiteral("COM4 is in use");
    QTest::newRow("head limit not a number") << QStringList{QStringLiteral("--head-limit"), QStringLiteral("64k")}
                                             << QStringLiteral("--head-limit");
    QTest::newRow("lying length without a path")
        << QStringList{QStringLiteral("--short-length"), QStringLiteral("size")}
        << QStringLiteral("--short-length needs a path that begins with /");
}

void tst_PtyDevsim::executableRefusesBadSettings()
{
    QFETCH(QStringList, args);
    QFETCH(QString, message);

    QVERIFY(QDir().mkpath(portsFolder()));
    QVERIFY(QFile::link(QStringLiteral("/dev/null"), portsFolder() + QStringLiteral("/COM4")));
    QProcess proc;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_config->path());
    proc.setProcessEnvironment(env);
    proc.start(QStringLiteral(MORVANE_DEVSIM_EXE), args);
    // A program that accepted the settings would go on serving, and this wait would then fail. No
    // output is awaited before it, since none is expected on the standard output.
    QVERIFY(proc.waitForFinished(5000));
    QCOMPARE(proc.exitStatus(), QProcess::NormalExit);
    QVERIFY(proc.exitCode() != 0);
    const QString err = QString::fromLocal8Bit(proc.readAllStandardError());
    QVERIFY2(err.contains(message), qPrintable(err));
    // The line with the port name appears only after a successful start, so a caller reading it is
    // never given a port that does not exist.
    QVERIFY(proc.readAllStandardOutput().isEmpty());
    // Nothing but the foreign link in the ports folder.
    QCOMPARE(QDir(portsFolder()).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("COM4")});
    QCOMPARE(linkTarget(portsFolder() + QStringLiteral("/COM4")), QStringLiteral("/dev/null"));
}

// Provides a main with a QCoreApplication: the serial port and the signals need an event loop, but
// no display.
QTEST_GUILESS_MAIN(tst_PtyDevsim)
#include "tst_pty_devsim.moc"
