/*
 * Feeds literal HTTP requests to THttpRequestReader and checks what it reports: its state, how
 * many bytes it skipped or took, the parsed head, the head as it is to be sent on, and the reason
 * for a refusal. Most tests come as a pair, where a _data function fills a table and the function
 * of the same name runs once for each row with a fresh reader. The splitting test sends its pieces
 * through feedPieces(), which sums up the cuts returned by Feed() into one TOutcome; the other
 * tests call Feed() directly. Sample requests used by several tests sit in the unnamed namespace,
 * and no reader is shared between rows.
 */
#include "gateway/THttpRequestReader.h"

#include <QtTest>

#include <limits>

using TState = THttpRequestReader::TState;
// The test tables hold their cells as QVariant, so the state type is registered to serve as a
// column type and to be read back with QFETCH.
Q_DECLARE_METATYPE(THttpRequestReader::TState)

// The gateway's request reader as pure logic: every input is fed whole, byte
// by byte, and cut at every position into two and into three pieces; what it
// takes as the request must not depend on how the network split it.
class tst_RequestReader : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test finds the rows by name: X_data() runs before X(). Renaming one of a pair without the
    // other leaves the test without its table, and its QFETCH calls then fail.
    void readsRequestsHoweverTheyAreSplit_data();
    void readsRequestsHoweverTheyAreSplit();
    void headIsKeptAsSent();
    void headGoesOnInOneForm_data();
    void headGoesOnInOneForm();
    void bytesThatCannotStartARequestAreRefusedAtOnce_data();
    void bytesThatCannotStartARequestAreRefusedAtOnce();
    void onlyAChunkedBodyAsksForALength_data();
    void onlyAChunkedBodyAsksForALength();
    void largeBodyInManyPieces();
    void limits_data();
    void limits();
    void expectsContinue_data();
    void expectsContinue();
};

namespace {

// Sum of all Feed() calls made for one input, so that runs with different cuts can be compared.
struct TOutcome
{
    TState state;
    // Empty-line bytes passed over before the request. It is -1 once bytes were skipped after
    // request bytes had been taken, and it stays -1: later cuts either add 0 or set it again.
    qsizetype skipped;
    QByteArray taken;   // the bytes taken as the request, in order
};

// Feeds input to a new reader, split at the given offsets. The cuts must ascend and lie within the
// input, because a negative length makes mid() return everything up to the end. Equal cuts, 0 or
// input.size() are allowed and produce an empty piece.
TOutcome feedPieces(const QByteArray &input, const QList<qsizetype> &cuts)
{
    THttpRequestReader reader;
    TOutcome outcome{TState::Head, 0, {}};
    qsizetype from = 0;
    auto feed = [&](qsizetype to) {
        const QByteArray piece = input.mid(from, to - from);
        const THttpRequestReader::TCut cut = reader.Feed(piece);
        if (cut.skipped > 0 && !outcome.taken.isEmpty())
            outcome.skipped = -1;   // skipped bytes after request bytes: never right
        else
            outcome.skipped += cut.skipped;
        // In each piece the taken bytes lie directly behind the skipped ones; whatever follows
        // them is not the request's and is dropped here.
        outcome.taken += piece.mid(cut.skipped, cut.taken);
        from = to;
    };
    for (qsizetype cut : cuts)
        feed(cut);
    // The last piece runs from the last cut to the end. With no cuts it is the whole input in one
    // call.
    feed(input.size());
    outcome.state = reader.State();
    return outcome;
}

// Serves as the failure message and also as the key by which two outcomes are compared. The bytes
// are percent-encoded so that control bytes and NUL stay readable. That text has to be the last
// arg(): an encoded byte such as %16 would otherwise be taken for a place marker by a later arg().
QString describe(const TOutcome &o)
{
    return QStringLiteral("state %1, skipped %2, taken %3 bytes: %4")
        .arg(int(o.state))
        .arg(o.skipped)
        .arg(o.taken.size())
        .arg(QString::fromLatin1(o.taken.left(60).toPercentEncoding(" /:;,=")));
}

const QByteArray get = "GET /index.html HTTP/1.1\r\nHost: localhost:24111\r\nAccept: */*\r\n\r\n";
// 24 bytes, the length that post announces: 2 + 4 + 2 bytes before the text, 14 for the request
// line and 2 for its line end. It starts with NUL, so QByteArrayLiteral is needed; a plain char
// pointer would give an empty array.
const QByteArray binaryBody = QByteArrayLiteral("\x00\x01\r\n\r\n\xff\xfe" "GET / HTTP/1.1\r\n");
// Must stay below binaryBody: globals in one file are initialised in the order of their
// definition.
const QByteArray post = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 24\r\n\r\n" + binaryBody;
// Well-formed chunked request with a chunk extension and a trailer field. The tests expect it to
// be refused all the same, with LengthRequired() set.
const QByteArray chunked = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                           "5;name=value\r\nhello\r\n"
                           "0\r\nX-Checksum: 1234\r\n\r\n";

} // namespace

// Each row gives the input, the final state, the skipped bytes and the length code. Keep inputs
// short, since the test tries all pairs of cuts: the 64 bytes of get already mean 65 * 66 / 2 =
// 2145 runs in three pieces.
void tst_RequestReader::readsRequestsHoweverTheyAreSplit_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<TState>("state");
    QTest::addColumn<int>("skipped");
    // Complete: the request's length after the skipped bytes; the rest of
    // the input is not the request's. Otherwise -1: everything after the
    // skipped bytes is taken.
    QTest::addColumn<int>("length");

    QTest::newRow("GET") << get << TState::Complete << 0 << int(get.size());
    // A pipelined request stays with the caller: taken ends at get.size() and the state is
    // Complete.
    QTest::newRow("GET, a second request behind it")
        << get + "GET /second HTTP/1.1\r\n\r\n" << TState::Complete << 0 << int(get.size());
    const QByteArray http10 = "GET / HTTP/1.0\r\n\r\n";
    QTest::newRow("HTTP/1.0 without Host") << http10 << TState::Complete << 0 << int(http10.size());
    // 34 = 23 for the request line, 9 for the Host line and 2 for the empty line, line ends
    // included.
    QTest::newRow("HEAD") << QByteArray("HEAD /id.txt HTTP/1.1\r\nHost: d\r\n\r\n") << TState::Complete << 0 << 34;
    QTest::newRow("body with NUL bytes, CR LF and a request line in it")
        << post + "SURPLUS" << TState::Complete << 0 << int(post.size());
    const QByteArray zero = "POST /x HTTP/1.1\r\nHost: d\r\nContent-Length: 0\r\n\r\n";
    QTest::newRow("Content-Length 0") << zero + "X" << TState::Complete << 0 << int(zero.size());
    const QByteArray lf = "POST /x HTTP/1.1\nHost: d\nContent-Length: 2\n\nok";
    QTest::newRow("bare LF line ends") << lf << TState::Complete << 0 << int(lf.size());
    // The three empty lines are 2 + 1 + 2 = 5 bytes. They count as skipped, not as part of the
    // request's length.
    QTest::newRow("empty lines before the request line")
        << "\r\n\n\r\n" + get << TState::Complete << 5 << int(get.size());
    const QByteArray blanks = "GET * HTTP/1.1\r\nHost: d\r\nX-Name:\t value \xe9 \t\r\nEmpty:\r\n\r\n";
    QTest::newRow("blanks around values, obs-text, empty value")
        << blanks << TState::Complete << 0 << int(blanks.size());
    const QByteArray absolute = "OPTIONS http://device/a?b=c HTTP/1.1\r\nHost: device\r\n\r\n";
    QTest::newRow("absolute target") << absolute << TState::Complete << 0 << int(absolute.size());
    const QByteArray minor = "GET / HTTP/1.2\r\nHost: d\r\n\r\n";
    QTest::newRow("a later HTTP/1 minor version") << minor << TState::Complete << 0 << int(minor.size());

    // Not complete yet: nothing behind them is anyone else's.
    QTest::newRow("head without its empty line")
        << get.left(get.size() - 2) << TState::Head << 0 << -1;
    // Nothing is taken, yet all 4 bytes are used up as skipped, and the reader goes on waiting for
    // a request line.
    QTest::newRow("only empty lines") << QByteArray("\r\n\r\n") << TState::Head << 4 << -1;
    QTest::newRow("body shorter than its length")
        << post.left(post.size() - 1) << TState::Body << 0 << -1;

    // Refused: what came cannot be read as an HTTP/1.x request.
    const auto bad = [](const char *name, const QByteArray &input) {
        // -2 matches neither branch of the length check, so the taken bytes of a refused input are
        // not compared. The skipped count still has to be 0 when the input is fed whole.
        QTest::newRow(name) << input << TState::Bad << 0 << -2;
    };
    bad("not HTTP", "hello there\r\n");
    bad("HTTP/0.9", "GET /\r\n\r\n");
    bad("HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n");
    bad("version in lower case", "GET / http/1.1\r\n\r\n");
    bad("two blanks in the request line", "GET  / HTTP/1.1\r\n\r\n");
    bad("method that is no token", "G(T / HTTP/1.1\r\n\r\n");
    bad("control byte in the target", QByteArray("GET /\x01 HTTP/1.1\r\n\r\n"));
    bad("field without colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n");
    bad("blank before the colon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n");
    bad("folded field", "GET / HTTP/1.1\r\nX: a\r\n b\r\n\r\n");
    bad("carriage return inside a line", "GET / HTTP/1.1\r\nX: a\rb\r\n\r\n");
    // QByteArrayLiteral keeps the bytes behind the NUL; built from a plain char pointer, the input
    // would end at it and be just an unfinished head.
    bad("NUL in a field value", QByteArrayLiteral("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n"));
    bad("tab in the target", "GET /a\tb HTTP/1.1\r\n\r\n");
    // Two statements of where the body ends contradict each other, and a reader that picks one may
    // disagree with the next reader about where the following request begins.
    bad("length and chunked",
        "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    bad("chunked in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
    bad("coding not ending in chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n");
    bad("chunked twice", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, chunked\r\n\r\n0\r\n\r\n");
    bad("chunked", chunked);
    bad("chunked last of two coding fields",
        "POST /x HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    bad("two different lengths", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd");
    // Repeating the length is refused even when both values agree, and so is the list form in the
    // next row.
    bad("the same length twice", "POST /x HTTP/1.1\r\nContent-Length: 3\r\ncontent-length:3\r\n\r\nabc");
    bad("a length list", "POST /x HTTP/1.1\r\nHost: d\r\nContent-Length: 3, 3\r\n\r\nabc");
    bad("blank inside the length", "POST /x HTTP/1.1\r\nHost: d\r\nContent-Length: 1 0\r\n\r\n0123456789");
    bad("length not a number", "POST / HTTP/1.1\r\nHost: d\r\nContent-Length: 3a\r\n\r\nabc");
    bad("length with a sign", "POST / HTTP/1.1\r\nHost: d\r\nContent-Length: +3\r\n\r\nabc");
    bad("negative length", "POST / HTTP/1.1\r\nHost: d\r\nContent-Length: -3\r\n\r\nabc");
    bad("empty length", "POST / HTTP/1.1\r\nHost: d\r\nContent-Length:\r\n\r\n");
    bad("HTTP/1.1 without Host", "GET / HTTP/1.1\r\nX-Host: d\r\n\r\n");
    bad("a later minor version without Host", "GET / HTTP/1.2\r\n\r\n");
    bad("a length in another field's value", "GET / HTTP/1.1\r\nX-Note: Content-Length: 5\r\n\r\nhello");
    bad("a length at the end of another field's name", "GET / HTTP/1.1\r\nX-Content-Length: 5\r\n\r\nhello");
    bad("a field named like the length", "GET / HTTP/1.1\r\nContent-Length-Hint: 5\r\n\r\nhello");
    bad("a length in the target", "GET /a?content-length:5 HTTP/1.1\r\n\r\nhello");
    bad("a coding in another field's value", "POST / HTTP/1.1\r\nX: transfer-encoding : chunked\r\n\r\n");
}

// Checks the input fed whole against the table, then takes that outcome as the reference for all
// the split runs.
void tst_RequestReader::readsRequestsHoweverTheyAreSplit()
{
    QFETCH(QByteArray, input);
    QFETCH(TState, state);
    QFETCH(int, skipped);
    QFETCH(int, length);

    const TOutcome whole = feedPieces(input, {});
    QCOMPARE(whole.state, state);
    // A -1 from feedPieces() fails here as well, since no row expects a negative count.
    QCOMPARE(whole.skipped, qsizetype(skipped));
    if (length >= 0)
        QCOMPARE(whole.taken, input.mid(skipped, length));
    else if (length == -1)
        QCOMPARE(whole.taken, input.mid(skipped));

    // Refused input: where it stops reading may depend on the pieces, the
    // verdict may not. Everything else must come out the same.
    const auto same = [&](const TOutcome &o) {
        // Accepted or unfinished input must match in state, skipped count, number of bytes taken
        // and the start of those bytes.
        return state == TState::Bad ? o.state == TState::Bad : describe(o) == describe(whole);
    };
    QList<qsizetype> cuts;
    // Cuts at 1 to size - 1 are enough for single bytes, because feedPieces() feeds the last one
    // itself.
    for (qsizetype i = 1; i < input.size(); ++i)
        cuts.append(i);
    const TOutcome bytewise = feedPieces(input, cuts);
    QVERIFY2(same(bytewise), qPrintable(QStringLiteral("byte by byte: ") + describe(bytewise)));
    // The end positions 0 and input.size() are included on purpose: they hand the reader an empty
    // piece before or behind the input, which must change nothing.
    for (qsizetype a = 0; a <= input.size(); ++a) {
        const TOutcome two = feedPieces(input, {a});
        if (!same(two))
            QFAIL(qPrintable(QStringLiteral("cut at %1: %2").arg(a).arg(describe(two))));
        // Starting at b = a puts an empty piece in the middle of the request as well.
        for (qsizetype b = a; b <= input.size(); ++b) {
            const TOutcome three = feedPieces(input, {a, b});
            if (!same(three))
                QFAIL(qPrintable(QStringLiteral("cuts at %1, %2: %3").arg(a).arg(b).arg(describe(three))));
        }
    }
}

// Checks the parsed view of the head: names are found in any case, blanks around a value are gone,
// and for a repeated name field() gives the first value while fieldCount() counts them all.
void tst_RequestReader::headIsKeptAsSent()
{
    THttpRequestReader reader;
    // The piece ends with "bo", 2 of the 4 announced bytes, so the head is complete while the
    // state is still Body.
    reader.Feed("POST /echo?x=1 HTTP/1.1\r\nHost: Device.Local:24111\r\nX-Two:  a, b \r\n"
                "Content-Length: 4\r\nx-two: c\r\n\r\nbo");
    QCOMPARE(reader.State(), TState::Body);
    QVERIFY(reader.HeadComplete());
    const THttpRequestHead &head = reader.Head();
    QCOMPARE(head.method, QByteArray("POST"));
    QCOMPARE(head.target, QByteArray("/echo?x=1"));
    QCOMPARE(head.version, QByteArray("HTTP/1.1"));
    QCOMPARE(head.fields.size(), 4);
    QCOMPARE(head.field("host"), QByteArray("Device.Local:24111"));
    QCOMPARE(head.field("X-TWO"), QByteArray("a, b"));
    QCOMPARE(head.fieldCount("x-two"), 2);
    QVERIFY(!head.hasField("Origin"));
    QCOMPARE(reader.BodyBytesRead(), 2);
    // "dy" completes the body; the five bytes of EXTRA must not show up in BodyBytesRead().
    reader.Feed("dyEXTRA");
    QCOMPARE(reader.State(), TState::Complete);
    QCOMPARE(reader.BodyBytesRead(), 4);
    // Complete: nothing more is taken.
    QCOMPARE(reader.Feed("more").taken, 0);
}

// Pairs what a client sends with what is passed on. Two things change in a head: line ends become
// CR LF, and the length field is written as "Content-Length: " plus the plain number, in its old
// place among the fields. Other fields keep their spelling and blanks.
void tst_RequestReader::headGoesOnInOneForm_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("wire");   // what the device is to read: head and body

    QTest::newRow("CR LF and a plain length: unchanged")
        << post << post;
    QTest::newRow("unchanged: spacing, obs-text, empty values, absolute target")
        << QByteArray("GET http://d/a?b=c HTTP/1.0\r\nHost:d\r\nX-Name:\t value \xe9 \t\r\nEmpty:\r\n\r\n")
        << QByteArray("GET http://d/a?b=c HTTP/1.0\r\nHost:d\r\nX-Name:\t value \xe9 \t\r\nEmpty:\r\n\r\n");
    QTest::newRow("bare LF line ends become CR LF; the body is untouched")
        << QByteArray("POST /x HTTP/1.1\nHost: d\nContent-Length: 4\n\na\nb\n")
        << QByteArray("POST /x HTTP/1.1\r\nHost: d\r\nContent-Length: 4\r\n\r\na\nb\n");
    QTest::newRow("mixed line ends")
        << QByteArray("GET / HTTP/1.1\r\nHost: d\nB: 2\r\n\n")
        << QByteArray("GET / HTTP/1.1\r\nHost: d\r\nB: 2\r\n\r\n");
    QTest::newRow("the length's name in lower case, no blank")
        << QByteArray("POST /x HTTP/1.1\r\ncontent-length:3\r\nHost: d\r\n\r\nabc")
        << QByteArray("POST /x HTTP/1.1\r\nContent-Length: 3\r\nHost: d\r\n\r\nabc");
    // The digits are decimal despite the leading zero: 010 means 10, which is also the number of
    // body bytes here.
    QTest::newRow("leading zeros and blanks around the length")
        << QByteArray("POST /x HTTP/1.1\r\nCONTENT-LENGTH: \t010 \r\nHost: d\r\n\r\n0123456789")
        << QByteArray("POST /x HTTP/1.1\r\nContent-Length: 10\r\nHost: d\r\n\r\n0123456789");
    QTest::newRow("length 0")
        << QByteArray("POST /x HTTP/1.1\nContent-Length: 00\nHost: d\n\n")
        << QByteArray("POST /x HTTP/1.1\r\nContent-Length: 0\r\nHost: d\r\n\r\n");
    QTest::newRow("empty lines before the request line are not sent")
        << QByteArray("\r\n\nGET / HTTP/1.1\nHost: d\n\n") << QByteArray("GET / HTTP/1.1\r\nHost: d\r\n\r\n");
    QTest::newRow("a length word without a colon is only a word")
        << QByteArray("GET /sort?by=content-length HTTP/1.1\r\nHost: d\r\nX-Sort: content-length\r\n\r\n")
        << QByteArray("GET /sort?by=content-length HTTP/1.1\r\nHost: d\r\nX-Sort: content-length\r\n\r\n");
}

// Rebuilds the forwarded request from the reader's head and the taken body, with the input fed
// whole, in single bytes and in threes.
void tst_RequestReader::headGoesOnInOneForm()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, wire);
    for (const qsizetype piece : {input.size(), qsizetype(1), qsizetype(3)}) {
        THttpRequestReader reader;
        QByteArray taken;
        // The last step may reach past the end; mid() then returns just the bytes that are left.
        for (qsizetype at = 0; at < input.size(); at += piece) {
            const QByteArray bytes = input.mid(at, piece);
            const THttpRequestReader::TCut cut = reader.Feed(bytes);
            taken += bytes.mid(cut.skipped, cut.taken);
        }
        QCOMPARE(reader.State(), TState::Complete);
        // HeadBytesRead() counts the head as the client sent it, so it marks where the body starts
        // in taken, while WireHead() may be longer. In the bare LF row with length 4, the head is
        // 44 bytes as sent and 48 on the wire, one CR more for each of its four lines.
        QCOMPARE(reader.WireHead() + taken.mid(reader.HeadBytesRead()), wire);
        QCOMPARE(reader.BodyLength(), reader.BodyBytesRead());
    }
}

void tst_RequestReader::bytesThatCannotStartARequestAreRefusedAtOnce_data()
{
    // No line end in any of them: a reader that waited for one would wait
    // for the time-out.
    QTest::addColumn<QByteArray>("start");
    QTest::addColumn<bool>("refused");
    QTest::newRow("TLS hello") << QByteArrayLiteral("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03") << true;
    // The colon gives it away: it cannot occur in a method name, so no later byte could turn this
    // into a request.
    QTest::newRow("an https address") << QByteArray("https://localhost:24111/") << true;
    QTest::newRow("JSON") << QByteArray("{\"get\": 1") << true;
    // One byte long: QByteArrayLiteral counts the NUL, where a plain char pointer would give an
    // empty array and nothing to refuse.
    QTest::newRow("NUL") << QByteArrayLiteral("\0") << true;
    QTest::newRow("a method so far") << QByteArray("PROPFIND") << false;
    QTest::newRow("a method and part of the target") << QByteArray("GET /index.ht") << false;
    // The same kind of bytes that are refused at the start are left alone here, because the target
    // is judged once its line has ended.
    QTest::newRow("anything after the method's blank waits for the line")
        << QByteArray("GET {\x01") << false;
}

void tst_RequestReader::bytesThatCannotStartARequestAreRefusedAtOnce()
{
    QFETCH(QByteArray, start);
    QFETCH(bool, refused);
    THttpRequestReader reader;
    reader.Feed(start);
    QCOMPARE(reader.State(), refused ? TState::Bad : TState::Head);
}

// All rows are refused; LengthRequired() singles out those where sending a length instead of
// chunks would answer the refusal. It stays false if the last coding is not chunked, or if a
// length field is there already.
void tst_RequestReader::onlyAChunkedBodyAsksForALength_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<bool>("lengthRequired");
    QTest::newRow("chunked") << chunked << true;
    QTest::newRow("chunked in lower case, after gzip")
        << QByteArray("PUT / HTTP/1.1\r\ntransfer-encoding: gzip, chunked\r\n\r\n") << true;
    QTest::newRow("gzip alone") << QByteArray("PUT / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n") << false;
    QTest::newRow("chunked and a length")
        << QByteArray("PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n") << false;
    QTest::newRow("a length list") << QByteArray("PUT / HTTP/1.1\r\nHost: d\r\nContent-Length: 3, 3\r\n\r\n") << false;
}

void tst_RequestReader::onlyAChunkedBodyAsksForALength()
{
    QFETCH(QByteArray, head);
    QFETCH(bool, lengthRequired);
    THttpRequestReader reader;
    reader.Feed(head);
    QCOMPARE(reader.State(), TState::Bad);
    QCOMPARE(reader.LengthRequired(), lengthRequired);
}

// Feeds 50 MB from one reused 64 KiB piece, so the test itself never holds the whole body.
void tst_RequestReader::largeBodyInManyPieces()
{
    const qint64 size = 50'000'000;
    THttpRequestReader reader;
    const QByteArray head = "PUT /f HTTP/1.1\r\nHost: d\r\nContent-Length: " + QByteArray::number(size) + "\r\n\r\n";
    QCOMPARE(reader.Feed(head).taken, head.size());
    const QByteArray piece(65536, 'x');
    qint64 body = 0;
    // Stops while more than nothing and at most one piece is missing. After 762 rounds body is
    // 49,938,432, so the final piece has 61,568 bytes that belong to the request and 3,968 that do
    // not.
    while (body + piece.size() < size) {
        QCOMPARE(reader.Feed(piece).taken, piece.size());
        body += piece.size();
    }
    const THttpRequestReader::TCut last = reader.Feed(piece);
    QCOMPARE(qint64(last.taken), size - body);
    QCOMPARE(reader.State(), TState::Complete);
    // The surplus of the last piece is not counted as read.
    QCOMPARE(reader.BytesRead(), head.size() + size);
}

// Covers the two limits, on the head and on the body. tooLarge is true just for the body limit; a
// head that is too long gives Bad with tooLarge false.
void tst_RequestReader::limits_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<qint64>("maxBody");
    QTest::addColumn<TState>("state");
    QTest::addColumn<bool>("tooLarge");
    constexpr qint64 Max = THttpRequestReader::MaxBodyLimit;
    constexpr int Head = THttpRequestReader::MaxHeadBytes;
    // The head counts the request line, the fields and the empty line that
    // ends them, line ends included, as they go to the device: CR LF.
    const QByteArray line = "GET / HTTP/1.1\r\nHost: d\r\n";
    // Builds a head of exactly size bytes: 3 are for "Z: " and 4 for the two closing line ends.
    // With size 65536 and the 25 bytes of line, that leaves 65504 for the filler.
    const auto headOf = [&](qsizetype size) {
        return line + "Z: " + QByteArray(size - line.size() - 3 - 4, 'y') + "\r\n\r\n";
    };
    // Checks the helper first, as an error of one byte in it would make the boundary rows below
    // meaningless.
    QCOMPARE(headOf(Head).size(), Head);
    QTest::newRow("head of exactly 64 KiB") << headOf(Head) << Max << TState::Complete << false;
    QTest::newRow("head one byte over") << headOf(Head + 1) << Max << TState::Bad << false;
    // Skipped bytes count towards the limit too, so a client cannot keep a reader busy forever
    // with empty lines.
    QTest::newRow("64 KiB of empty lines") << QByteArray(Head + 1, '\n') << Max << TState::Bad << false;

    // Bare LF ends: fewer bytes from the client, the same head on the line.
    const auto lfHeadOf = [&](qsizetype wireSize, int lines) {
        QByteArray head = "GET / HTTP/1.1\nHost: d\n";
        qsizetype wire = head.size() + 2 + 2;   // two CR more, and the empty line
        // Each short field costs 3 bytes as sent and 4 on the wire. This is what drives the two
        // sizes apart.
        for (int i = 0; i < lines - 1; ++i) {
            head += "A:\n";
            wire += 4;
        }
        // wire already includes the final empty line, so the Z field takes off 3 for its name and
        // blank and 2 for its CR LF. For 65537 on the wire and 2000 fields, the client sends 63534
        // bytes.
        return head + "Z: " + QByteArray(wireSize - wire - 3 - 2, 'y') + "\n\n";
    };
    QTest::newRow("LF head of exactly 64 KiB on the line")
        << lfHeadOf(Head, 2000) << Max << TState::Complete << false;
    QTest::newRow("LF head one byte over on the line, 2000 bytes under as sent")
        << lfHeadOf(Head + 1, 2000) << Max << TState::Bad << false;
    // The head of the issue: 65 535 bytes sent, some 87 KB on the line.
    QByteArray lfMany = "POST / HTTP/1.1\nHost: d\n";
    // Leaves room for the last field: the loop ends at 65528 bytes, and "z:", three filler bytes
    // and two LF bring it to 65535.
    while (lfMany.size() < 65535 - 10)
        lfMany += "a:b\n";
    lfMany += "z:" + QByteArray(65535 - 4 - lfMany.size(), 'c') + "\n\n";
    QCOMPARE(lfMany.size(), 65535);
    QTest::newRow("65535 bytes of short LF lines") << lfMany << Max << TState::Bad << false;
    // Only the length written out in full makes it too long.
    const QByteArray shortLength = "POST / HTTP/1.1\r\nHost: d\r\ncontent-length:1\r\n";
    // Exactly at the limit as sent. Rewriting "content-length:1" as "Content-Length: 1" adds one
    // blank, and that single byte takes the head over.
    const QByteArray padded = shortLength + "Z: " + QByteArray(Head - shortLength.size() - 3 - 4, 'y') + "\r\n\r\n";
    QCOMPARE(padded.size(), Head);
    QTest::newRow("a head that the length's one form takes over 64 KiB")
        << padded + "x" << Max << TState::Bad << false;

    // Bodies by their announced length, decided on the head.
    const auto post = [](const QByteArray &length) {
        // Heads without any body bytes, so an accepted length above 0 leaves the reader in Body.
        // Inside this function the name hides the file-wide post.
        return "POST / HTTP/1.1\r\nHost: d\r\nContent-Length: " + length + "\r\n\r\n";
    };
    QTest::newRow("body of the maximum") << post("67108864") << qint64(64 << 20) << TState::Body << false;
    QTest::newRow("one byte over the maximum") << post("67108865") << qint64(64 << 20) << TState::Bad << true;
    QTest::newRow("the largest maximum") << post(QByteArray::number(Max)) << Max << TState::Body << false;
    QTest::newRow("over the largest maximum")
        << post(QByteArray::number(Max + 1)) << Max << TState::Bad << true;
    // The maximum given to the constructor is capped at MaxBodyLimit, so a huge value does not
    // lift the limit.
    QTest::newRow("a maximum above the largest counts as the largest")
        << post(QByteArray::number(Max + 1)) << std::numeric_limits<qint64>::max() << TState::Bad << true;
    QTest::newRow("a trillion") << post("1000000000000") << qint64(64 << 20) << TState::Bad << true;
    // A number that no 64-bit integer can hold must be reported as too large, neither wrapped
    // around to a small length nor treated as malformed.
    QTest::newRow("past 64 bits") << post("99999999999999999999999") << Max << TState::Bad << true;
    QTest::newRow("a thousand digits") << post(QByteArray(1000, '9')) << Max << TState::Bad << true;
    // 41 digits, but the value is 5: the number of digits alone must not decide that a length is
    // too large.
    QTest::newRow("many leading zeros") << post(QByteArray(40, '0') + "5") << qint64(64 << 20) << TState::Body
                                        << false;
    // Zero written as 000 fits a maximum of 0, and the request is complete with its head.
    QTest::newRow("no body allowed, none sent") << post("000") << qint64(0) << TState::Complete << false;
    QTest::newRow("no body allowed, one byte") << post("1") << qint64(0) << TState::Bad << true;
    QTest::newRow("a negative maximum allows none") << post("1") << qint64(-1) << TState::Bad << true;
}

void tst_RequestReader::limits()
{
    QFETCH(QByteArray, input);
    QFETCH(qint64, maxBody);
    QFETCH(TState, state);
    QFETCH(bool, tooLarge);
    THttpRequestReader reader(maxBody);
    reader.Feed(input);
    QCOMPARE(reader.State(), state);
    QCOMPARE(reader.BodyTooLarge(), tooLarge);
    // The fault text has to name the limit that was hit, so a row cannot pass by being refused for
    // some other reason.
    if (state == TState::Bad)
        QVERIFY2(reader.Fault().contains(tooLarge ? "over the maximum" : "64 KiB"), reader.Fault().constData());
    if (reader.HeadComplete() && !tooLarge && state != TState::Bad)
        QVERIFY(reader.WireHead().size() <= THttpRequestReader::MaxHeadBytes);
    // Told from the head: not a byte of the body was taken.
    if (tooLarge)
        QCOMPARE(reader.BodyBytesRead(), 0);
}

void tst_RequestReader::expectsContinue_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<bool>("expects");
    QTest::newRow("HTTP/1.1 with 100-continue")
        << QByteArray("POST / HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 5\r\n\r\n") << true;
    QTest::newRow("HTTP/1.0 with 100-continue")
        << QByteArray("POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n") << false;
    QTest::newRow("no Expect") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n") << false;
    QTest::newRow("head not complete")
        << QByteArray("POST / HTTP/1.1\r\nExpect: 100-continue\r\n") << false;
}

void tst_RequestReader::expectsContinue()
{
    QFETCH(QByteArray, head);
    QFETCH(bool, expects);
    THttpRequestReader reader;
    reader.Feed(head);
    QCOMPARE(reader.ExpectsContinue(), expects);
}

// Runs the slots with a QCoreApplication, so no display is needed. The moc output is included
// below because the Q_OBJECT class is defined in this source file, and it must follow the class.
QTEST_GUILESS_MAIN(tst_RequestReader)
#include "tst_requestreader.moc"
