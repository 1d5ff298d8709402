/*
 * Feeds HTTP answers to THttpAnswerFramer and checks where it says they end. Incomplete means that
 * more bytes are needed; Complete comes with a length that excludes surplus bytes; Unframed means
 * that the end cannot be told from the bytes, and like Incomplete it has length -1. The large
 * table gives each answer with its expected outcome, and one test replays each row under many
 * splits. The other tests cover a long run of pieces, reuse through Reset(), the size limits and
 * the recognition of HEAD requests.
 */
#include "relay/THttpAnswerFramer.h"

#include <QtTest>

using TState = THttpAnswerFramer::TState;
Q_DECLARE_METATYPE(THttpAnswerFramer::TState)

// The answer framer as pure logic: every answer is fed whole, byte by byte,
// and cut at every position into two and into three pieces; the outcome must
// not depend on how the line split it.
class tst_Framer : public QObject
{
    Q_OBJECT
private slots:
    void framesAnswersHoweverTheyAreSplit_data();
    void framesAnswersHoweverTheyAreSplit();
    void largeBodyInManyPieces();
    void resetStartsANewAnswer();
    void overlongLinesAndHeadsAreUnframed_data();
    void overlongLinesAndHeadsAreUnframed();
    void headRequestIsRecognised_data();
    void headRequestIsRecognised();
};

namespace {

struct TOutcome
{
    TState state;
    qint64 length;
};

// The cuts are offsets into the answer in ascending order: {3, 7} on ten bytes feeds bytes 0-2,
// 3-6 and 7-9. Without cuts the answer goes in whole. A cut at 0, at the end or repeated feeds an
// empty piece, which must not change the outcome.
TOutcome feedPieces(const QByteArray &answer, bool head, const QList<qsizetype> &cuts)
{
    THttpAnswerFramer framer(head);
    qsizetype from = 0;
    for (qsizetype cut : cuts) {
        framer.Feed(answer.mid(from, cut - from));
        from = cut;
    }
    framer.Feed(answer.mid(from));
    return {framer.State(), framer.AnswerLength()};
}

QString describe(const TOutcome &o)
{
    return QStringLiteral("state %1 length %2").arg(int(o.state)).arg(o.length);
}

// The three sizes are written in different ways: 5 with an extension, A with a blank after it for
// 10 bytes, and 1f for 31. The chunk of size 0 is followed by two trailer lines, and the empty
// line after them is the end.
const QByteArray chunkedWithTrailers =
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Type: text/plain\r\n\r\n"
    "5;name=value\r\nhello\r\n"
    "A \r\n0123456789\r\n"
    "1f\r\n0123456789abcdef0123456789abcde\r\n"
    "0\r\nX-Checksum: 1234\r\nX-Other: two\r\n\r\n";

} // namespace

void tst_Framer::framesAnswersHoweverTheyAreSplit_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("head");
    QTest::addColumn<TState>("state");
    // The framed end; for Complete answers the bytes after it are surplus.
    QTest::addColumn<int>("length");

    // 17 bytes of status line, 19 of header, 2 of empty line and 5 of body make 43. One byte less
    // is Incomplete with length -1, and seven more leave the length at 43.
    const QByteArray cl = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    QTest::newRow("content-length") << cl << false << TState::Complete << int(cl.size());
    QTest::newRow("content-length, surplus after it")
        << cl + "SURPLUS" << false << TState::Complete << int(cl.size());
    QTest::newRow("content-length, body still short")
        << cl.left(cl.size() - 1) << false << TState::Incomplete << -1;
    const QByteArray cl0 = "HTTP/1.1 200 OK\r\ncontent-length:0\r\n\r\n";
    QTest::newRow("content-length 0, name in lower case")
        << cl0 + "X" << false << TState::Complete << int(cl0.size());
    const QByteArray twice = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\nabc";
    QTest::newRow("the same length twice") << twice << false << TState::Complete << int(twice.size());
    const QByteArray lf = "HTTP/1.0 200 OK\nContent-Length: 2\n\nok";
    QTest::newRow("HTTP/1.0, bare LF line ends") << lf << false << TState::Complete << int(lf.size());
    const QByteArray noReason = "HTTP/1.1 200\r\nContent-Length: 1\r\n\r\nx";
    QTest::newRow("status line without reason")
        << noReason << false << TState::Complete << int(noReason.size());

    QTest::newRow("chunked with extensions and trailers")
        << chunkedWithTrailers << false << TState::Complete << int(chunkedWithTrailers.size());
    // The last coding decides and its case does not matter; with gzip last, the row further down
    // is Unframed.
    const QByteArray chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n"
                               "3\r\nabc\r\n0\r\n\r\n";
    QTest::newRow("chunked last of two codings, surplus after it")
        << chunked + "MORE" << false << TState::Complete << int(chunked.size());
    QTest::newRow("chunked, trailers not ended")
        << chunkedWithTrailers.left(chunkedWithTrailers.size() - 2) << false
        << TState::Incomplete << -1;
    // The line of size 0 does not end the answer by itself: the empty line after it must still
    // come.
    QTest::newRow("chunked, zero chunk not ended")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n") << false
        << TState::Incomplete << -1;

    // To a HEAD request the length describes a body that is not sent, so the answer ends with its
    // head; waiting for the 100 bytes would be in vain.
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n";
    QTest::newRow("HEAD answer with a length") << head << true << TState::Complete << int(head.size());
    const QByteArray headChunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    QTest::newRow("HEAD answer, chunked") << headChunked + "5\r\n" << true << TState::Complete
                                          << int(headChunked.size());
    // 204 and 304 have no body whatever the headers say, so the 50 bytes announced in the 304 row
    // are not waited for.
    const QByteArray noContent = "HTTP/1.1 204 No Content\r\nServer: dev\r\n\r\n";
    QTest::newRow("204") << noContent + "X" << false << TState::Complete << int(noContent.size());
    const QByteArray notModified = "HTTP/1.1 304 Not Modified\r\nContent-Length: 50\r\n\r\n";
    QTest::newRow("304 with a length") << notModified << false << TState::Complete
                                       << int(notModified.size());
    // Status 100 and 102 announce a later answer, so their heads are passed over, yet their bytes
    // count in the length. Status 101 is different: its row below is Unframed, since another
    // protocol may follow it.
    const QByteArray interim = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\n\r\n"
                               "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok";
    QTest::newRow("interim answers before the final one")
        << interim << false << TState::Complete << int(interim.size());
    QTest::newRow("interim answer alone")
        << QByteArray("HTTP/1.1 100 Continue\r\n\r\n") << false << TState::Incomplete << -1;

    // Nothing certain marks the end: the caller's own rule applies.
    QTest::newRow("no length") << QByteArray("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n<p>")
                               << false << TState::Unframed << -1;
    QTest::newRow("not HTTP") << QByteArray("ID=DEVICE-7\r\n") << false << TState::Unframed << -1;
    QTest::newRow("not HTTP, no line end") << QByteArray("<html>") << false << TState::Unframed << -1;
    QTest::newRow("HTTP/2") << QByteArray("HTTP/2 200\r\n\r\n") << false << TState::Unframed << -1;
    QTest::newRow("status of two digits")
        << QByteArray("HTTP/1.1 20 OK\r\nContent-Length: 0\r\n\r\n") << false << TState::Unframed << -1;
    QTest::newRow("status 600") << QByteArray("HTTP/1.1 600 X\r\nContent-Length: 0\r\n\r\n") << false
                                << TState::Unframed << -1;
    QTest::newRow("protocol switch") << QByteArray("HTTP/1.1 101 Switching\r\nUpgrade: x\r\n\r\n")
                                     << false << TState::Unframed << -1;
    QTest::newRow("length not a number")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 12a\r\n\r\n") << false << TState::Unframed << -1;
    QTest::newRow("negative length")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n") << false << TState::Unframed << -1;
    QTest::newRow("empty length")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n") << false << TState::Unframed << -1;
    QTest::newRow("two different lengths")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd") << false
        << TState::Unframed << -1;
    QTest::newRow("coding and length")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n")
        << false << TState::Unframed << -1;
    QTest::newRow("coding other than chunked last")
        << QByteArray("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked, gzip\r\n\r\n") << false
        << TState::Unframed << -1;
    QTest::newRow("chunked on HTTP/1.0")
        << QByteArray("HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n") << false
        << TState::Unframed << -1;
    QTest::newRow("header without colon")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length 5\r\n\r\nhello") << false << TState::Unframed << -1;
    QTest::newRow("blank before colon")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length : 5\r\n\r\nhello") << false << TState::Unframed << -1;
    QTest::newRow("folded header")
        << QByteArray("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n X: y\r\n\r\nhello") << false
        << TState::Unframed << -1;
    // A bare LF is taken as a line end, but a CR has to be followed by LF.
    QTest::newRow("carriage return inside a line")
        << QByteArray("HTTP/1.1 200 OK\r\nX: a\rb\r\nContent-Length: 0\r\n\r\n") << false
        << TState::Unframed << -1;
    // In these rows the head is well formed and the framer already inside the body, so it has to
    // give up midway: Unframed can follow Incomplete.
    const QByteArray chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    QTest::newRow("chunk size not hex") << chunkedHead + "zz\r\nhello\r\n0\r\n\r\n" << false
                                        << TState::Unframed << -1;
    QTest::newRow("chunk size empty") << chunkedHead + "\r\n" << false << TState::Unframed << -1;
    QTest::newRow("chunk size with junk") << chunkedHead + "5 x\r\nhello\r\n0\r\n\r\n" << false
                                          << TState::Unframed << -1;
    // The value is just 1, so it is the number of digits that is refused, leading zeros included.
    QTest::newRow("chunk size of 16 digits") << chunkedHead + "0000000000000001\r\nx\r\n0\r\n\r\n"
                                             << false << TState::Unframed << -1;
    QTest::newRow("chunk longer than its size") << chunkedHead + "3\r\nabcd\r\n0\r\n\r\n" << false
                                                << TState::Unframed << -1;
    QTest::newRow("malformed trailer") << chunkedHead + "0\r\nno colon here\r\n\r\n" << false
                                       << TState::Unframed << -1;
}

void tst_Framer::framesAnswersHoweverTheyAreSplit()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, head);
    QFETCH(TState, state);
    QFETCH(int, length);
    const TOutcome expected{state, length};

    const TOutcome whole = feedPieces(answer, head, {});
    QCOMPARE(describe(whole), describe(expected));

    THttpAnswerFramer framer(head);
    // The byte lives in a loop variable, so the framer has to keep what it needs by value, not by
    // pointer.
    for (char c : answer)
        framer.Feed(&c, 1);
    QCOMPARE(describe({framer.State(), framer.AnswerLength()}), describe(expected));

    // Both ends are included and b starts at a, so empty pieces occur too. The 43-byte answer of
    // the first row gives 990 pairs of cuts. The outcomes are compared by hand so that a failure
    // can name its cuts.
    for (qsizetype a = 0; a <= answer.size(); ++a) {
        const TOutcome two = feedPieces(answer, head, {a});
        if (describe(two) != describe(expected))
            QFAIL(qPrintable(QStringLiteral("cut at %1: %2").arg(a).arg(describe(two))));
        for (qsizetype b = a; b <= answer.size(); ++b) {
            const TOutcome three = feedPieces(answer, head, {a, b});
            if (describe(three) != describe(expected))
                QFAIL(qPrintable(QStringLiteral("cuts at %1, %2: %3").arg(a).arg(b).arg(describe(three))));
        }
    }
}

void tst_Framer::largeBodyInManyPieces()
{
    const int size = 1000000;
    const QByteArray head = "HTTP/1.1 200 OK\r\nContent-Length: " + QByteArray::number(size) + "\r\n\r\n";
    THttpAnswerFramer framer;
    QCOMPARE(framer.Feed(head), TState::Incomplete);
    const QByteArray piece(999, 'x');
    qint64 fed = head.size();
    // Strictly less, so the body stays at least one byte short: 1001 pieces make 999 999 bytes.
    // The piece after the loop then supplies the missing byte and 998 surplus ones.
    while (fed + piece.size() < head.size() + size) {
        QCOMPARE(framer.Feed(piece), TState::Incomplete);
        fed += piece.size();
    }
    // The last piece carries the body's end and the start of something else.
    QCOMPARE(framer.Feed(piece), TState::Complete);
    QCOMPARE(framer.AnswerLength(), qint64(head.size() + size));
    // A finished answer takes no notice of later bytes, even if they look like a new answer; a
    // call to Reset() is needed for that.
    QCOMPARE(framer.Feed("HTTP/1.1 200 OK\r\n\r\n"), TState::Complete);
    QCOMPARE(framer.AnswerLength(), qint64(head.size() + size));
}

// Reset() leads out of Unframed, clears the byte count and sets anew whether the answer is to a
// HEAD request. The same headers thus give Complete after Reset(true) and Incomplete, with 2 body
// bytes due, after Reset(false).
void tst_Framer::resetStartsANewAnswer()
{
    THttpAnswerFramer framer;
    QCOMPARE(framer.Feed("garbage\r\n"), TState::Unframed);
    framer.Reset(false);
    QCOMPARE(framer.State(), TState::Incomplete);
    QCOMPARE(framer.BytesRead(), 0);
    const QByteArray answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    QCOMPARE(framer.Feed(answer), TState::Complete);
    QCOMPARE(framer.AnswerLength(), qint64(answer.size()));

    // A HEAD request's answer ends at its head, a GET's does not.
    const QByteArray headers = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
    framer.Reset(true);
    QCOMPARE(framer.Feed(headers), TState::Complete);
    framer.Reset(false);
    QCOMPARE(framer.Feed(headers), TState::Incomplete);
}

void tst_Framer::overlongLinesAndHeadsAreUnframed_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<TState>("state");
    const QByteArray status = "HTTP/1.1 200 OK\r\n";
    // The limit counts the line without its CR LF: 3 bytes of name, colon and blank plus
    // MaxLineBytes - 3 give exactly the limit, which is allowed. One more is not.
    const QByteArray longest = "X: " + QByteArray(THttpAnswerFramer::MaxLineBytes - 3, 'a') + "\r\n";
    const QByteArray tooLong = "X: " + QByteArray(THttpAnswerFramer::MaxLineBytes - 2, 'a') + "\r\n";
    QTest::newRow("longest header line") << status + longest + "Content-Length: 0\r\n\r\n"
                                         << TState::Complete;
    QTest::newRow("header line one byte longer") << status + tooLong + "Content-Length: 0\r\n\r\n"
                                                 << TState::Unframed;
    QByteArray manyHeaders = status;
    while (manyHeaders.size() <= THttpAnswerFramer::MaxHeadBytes)
        manyHeaders += "X-Filler: 0123456789012345678901234567890123456789\r\n";
    QTest::newRow("head over the limit") << manyHeaders + "Content-Length: 0\r\n\r\n" << TState::Unframed;
    const QByteArray chunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // Chunk size lines obey the same line limit, here exceeded by the 2 bytes in front of the
    // extension.
    QTest::newRow("overlong chunk extension")
        << chunkedHead + "1;" + QByteArray(THttpAnswerFramer::MaxLineBytes, 'e') + "\r\nx\r\n0\r\n\r\n"
        << TState::Unframed;
}

void tst_Framer::overlongLinesAndHeadsAreUnframed()
{
    QFETCH(QByteArray, answer);
    QFETCH(TState, state);
    THttpAnswerFramer framer;
    QCOMPARE(framer.Feed(answer), state);
}

// Empty lines before the request are skipped and the method is matched in its exact case. The bare
// word HEAD is not enough, because more letters could still follow, as in HEADER.
void tst_Framer::headRequestIsRecognised_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<bool>("head");
    QTest::newRow("HEAD") << QByteArray("HEAD / HTTP/1.1\r\n\r\n") << true;
    QTest::newRow("after empty lines") << QByteArray("\r\n\r\nHEAD /x HTTP/1.1\r\n") << true;
    QTest::newRow("GET") << QByteArray("GET / HTTP/1.1\r\n\r\n") << false;
    QTest::newRow("lower case") << QByteArray("head / HTTP/1.1\r\n\r\n") << false;
    QTest::newRow("longer method") << QByteArray("HEADER / HTTP/1.1\r\n\r\n") << false;
    QTest::newRow("cut short") << QByteArray("HEAD") << false;
    QTest::newRow("empty") << QByteArray() << false;
}

void tst_Framer::headRequestIsRecognised()
{
    QFETCH(QByteArray, request);
    QFETCH(bool, head);
    QCOMPARE(THttpAnswerFramer::IsHeadRequest(request), head);
}

// No widgets are involved, so a core application without a display is enough.
QTEST_GUILESS_MAIN(tst_Framer)
#include "tst_framer.moc"
