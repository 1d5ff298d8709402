// The gateway's request reader (THttpRequestReader) on any bytes a client may
// send.
//
// Input: the first byte chooses where the rest is cut into pieces (a step
// between cuts of 1 to 64 bytes, its low six bits) and the limits (its top
// two bits: the gateway's own, or one of three small ones that inputs of a
// fuzz run's size can reach); the rest is what the client sends.
//
// Checked on every input: the outcome does not depend on the pieces (the
// state, the empty lines skipped and the bytes taken as the request are those
// of feeding it whole, except that a refusal may come at another byte);
// skipped bytes come before any taken byte and are all CR or LF; no byte is
// taken once the request is complete or refused; a complete request is as
// long as the bytes taken and its head has a method, a target and an
// HTTP/1.x version; a request still being read took every byte given.
// The limits hold: a head that was passed on is no longer on the line than
// the head limit, however its client wrote its line ends and its length; a
// body refused as too large was refused before any of it was read, for a
// length that is larger than the maximum, and a complete body is within it.
//
// And what a complete request becomes on the line (its head in the one form,
// the body as sent) is read the same way by a second, deliberately simple
// reader of the kind small devices have: line ends only CR LF, the head
// ending at the first empty line, the request line cut at its blanks, and a
// length found four ways (searching the head for the name and a colon in
// any case, the first line spelled "Content-Length: ", the last such field
// in any case, a number read with C's base prefixes), never chunked, and a
// Host line in every request that is not HTTP/1.0.
#include "gateway/THttpRequestReader.h"

#include "FuzzCheck.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

struct TLimits
{
    qint64 maxBody;
    int maxHead;
};

const TLimits Limits[4] = {
    {THttpRequestReader::MaxBodyLimit, THttpRequestReader::MaxHeadBytes},
    {1000, 256},
    {0, 1024},
    {99999, 128},
};

// A length's digits larger than the maximum, read without computing a
// number of any size.
bool digitsAbove(const QByteArray &text, qint64 maximum)
{
    qsizetype first = 0;
    while (first + 1 < text.size() && text.at(first) == '0')
        ++first;
    const QByteArray digits = text.mid(first);
    const QByteArray max = QByteArray::number(maximum);
    return digits.size() != max.size() ? digits.size() > max.size() : digits > max;
}

struct TOutcome
{
    THttpRequestReader::TState state;
    qsizetype skipped = 0;
    QByteArray taken;
    QByteArray wire;     // Complete: what goes to the device
};

// A number as C's strtoll with base 0 reads it ("010" is 8, "0x10" is 16),
// after blanks; 0 when there is none.
qint64 cNumber(const QByteArray &text)
{
    qsizetype at = 0;
    while (at < text.size() && (text.at(at) == ' ' || text.at(at) == '\t'))
        ++at;
    int base = 10;
    if (text.mid(at, 2).toLower() == "0x") {
        base = 16;
        at += 2;
    } else if (text.mid(at, 1) == "0") {
        base = 8;
    }
    qint64 value = 0;
    for (; at < text.size() && value < (qint64(1) << 56); ++at) {
        const int digit = QByteArray("0123456789abcdef").indexOf(char(QChar::toLower(uchar(text.at(at)))));
        if (digit < 0 || digit >= base)
            break;
        value = value * base + digit;
    }
    return value;
}

// Digits after blanks, as atoi reads them.
qint64 atoiNumber(const QByteArray &text)
{
    qsizetype at = 0;
    while (at < text.size() && (text.at(at) == ' ' || text.at(at) == '\t'))
        ++at;
    qint64 value = 0;
    for (; at < text.size() && text.at(at) >= '0' && text.at(at) <= '9' && value < (qint64(1) << 56); ++at)
        value = value * 10 + (text.at(at) - '0');
    return value;
}

// Where the word (in lower case) stands first in the head followed by
// optional blanks and a colon, as a search for the field would find it;
// -1 when nowhere. `colon` is then where the colon is.
qsizetype findNamed(const QByteArray &lower, const char *word, qsizetype &colon)
{
    const qsizetype length = qsizetype(qstrlen(word));
    for (qsizetype at = lower.indexOf(word); at >= 0; at = lower.indexOf(word, at + 1)) {
        colon = at + length;
        while (colon < lower.size() && (lower.at(colon) == ' ' || lower.at(colon) == '\t'))
            ++colon;
        if (colon < lower.size() && lower.at(colon) == ':')
            return at;
    }
    return -1;
}

// The simple device's reading of the bytes on the line; checks that it
// finds the request the gateway read, and nothing else.
void checkSimpleReading(const QByteArray &wire, const THttpRequestHead &head, qint64 bodyLength)
{
    const qsizetype headEnd = wire.indexOf("\r\n\r\n");
    FUZZ_CHECK(headEnd >= 0, fuzzShow(wire));
    const QByteArray simpleHead = wire.left(headEnd + 2);
    for (qsizetype i = 0; i < simpleHead.size(); ++i) {
        if (simpleHead.at(i) == '\r')
            FUZZ_CHECK(i + 1 < simpleHead.size() && simpleHead.at(i + 1) == '\n', fuzzShow(wire));
        if (simpleHead.at(i) == '\n')
            FUZZ_CHECK(i > 0 && simpleHead.at(i - 1) == '\r', fuzzShow(wire));
    }
    QList<QByteArray> lines;   // without their CR LF; every piece but the last ends with CR
    for (const QByteArray &piece : simpleHead.split('\n'))
        if (!piece.isEmpty())
            lines << piece.chopped(1);
    const QList<QByteArray> requestLine = lines.first().split(' ');
    FUZZ_CHECK(requestLine.size() == 3 && requestLine.at(0) == head.method && requestLine.at(1) == head.target
                   && requestLine.at(2) == head.version,
               fuzzShow(wire));

    const QByteArray lower = simpleHead.toLower();
    qsizetype colon = 0;
    FUZZ_CHECK(findNamed(lower, "transfer-encoding", colon) < 0, fuzzShow(wire));
    const qint64 searched = findNamed(lower, "content-length", colon) >= 0 ? atoiNumber(simpleHead.mid(colon + 1)) : 0;
    qint64 exact = 0;
    qint64 last = 0;
    qint64 cStyle = 0;
    bool exactFound = false;
    for (const QByteArray &line : lines) {
        if (!exactFound && line.startsWith("Content-Length: ")) {
            exact = atoiNumber(line.mid(16));
            exactFound = true;
        }
        if (line.toLower().startsWith("content-length:")) {
            last = atoiNumber(line.mid(15));
            cStyle = cNumber(line.mid(15));
        }
    }
    FUZZ_CHECK(searched == bodyLength && exact == bodyLength && last == bodyLength && cStyle == bodyLength,
               fuzzShow(wire));
    if (head.version != "HTTP/1.0")
        FUZZ_CHECK(std::any_of(lines.cbegin() + 1, lines.cend(),
                               [](const QByteArray &line) { return line.toLower().startsWith("host:"); }),
                   fuzzShow(wire));
    FUZZ_CHECK(wire.size() == headEnd + 4 + bodyLength, fuzzShow(wire));
}

TOutcome feed(const QByteArray &input, int step, const TLimits &limits)
{
    THttpRequestReader reader(limits.maxBody, limits.maxHead);
    TOutcome out{THttpRequestReader::TState::Head, 0, {}, {}};
    for (qsizetype at = 0; at < input.size(); at += step) {
        const QByteArray piece = input.mid(at, step);
        const bool wasOpen = reader.State() == THttpRequestReader::TState::Head
            || reader.State() == THttpRequestReader::TState::Body;
        const THttpRequestReader::TCut cut = reader.Feed(piece);
        FUZZ_CHECK(cut.skipped >= 0 && cut.taken >= 0 && cut.skipped + cut.taken <= piece.size(),
                   fuzzShow(piece));
        FUZZ_CHECK(wasOpen || (cut.skipped == 0 && cut.taken == 0), "bytes taken after the end");
        FUZZ_CHECK(cut.skipped == 0 || out.taken.isEmpty(), "empty lines skipped after request bytes");
        for (qsizetype i = 0; i < cut.skipped; ++i)
            FUZZ_CHECK(piece.at(i) == '\r' || piece.at(i) == '\n', fuzzShow(piece));
        out.skipped += cut.skipped;
        out.taken += piece.mid(cut.skipped, cut.taken);
        const bool open = reader.State() == THttpRequestReader::TState::Head
            || reader.State() == THttpRequestReader::TState::Body;
        FUZZ_CHECK(!open || cut.skipped + cut.taken == piece.size(), "an open request left bytes");
        // The wire-size rule: what would be written to the line.
        if (reader.HeadComplete() && reader.State() != THttpRequestReader::TState::Bad)
            FUZZ_CHECK(reader.WireHead().size() <= limits.maxHead, fuzzShow(reader.WireHead()));
    }
    out.state = reader.State();
    FUZZ_CHECK(reader.BytesRead() == out.taken.size(), "BytesRead differs from the bytes taken");
    if (out.state == THttpRequestReader::TState::Complete) {
        const THttpRequestHead &head = reader.Head();
        FUZZ_CHECK(!head.method.isEmpty() && !head.target.isEmpty() && head.version.startsWith("HTTP/1."),
                   fuzzShow(out.taken));
        out.wire = reader.WireHead() + out.taken.mid(reader.HeadBytesRead());
        checkSimpleReading(out.wire, head, reader.BodyLength());
        FUZZ_CHECK(reader.BodyLength() <= limits.maxBody, fuzzShow(reader.WireHead()));
    }
    if (out.state == THttpRequestReader::TState::Bad)
        FUZZ_CHECK(!reader.Fault().isEmpty(), "a refusal without a reason");
    if (reader.BodyTooLarge()) {
        FUZZ_CHECK(out.state == THttpRequestReader::TState::Bad && reader.BodyBytesRead() == 0,
                   fuzzShow(out.taken));
        FUZZ_CHECK(digitsAbove(reader.Head().field("Content-Length"), limits.maxBody), fuzzShow(out.taken));
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const int step = 1 + data[0] % 64;
    const TLimits &limits = Limits[data[0] >> 6];
    const QByteArray input(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    const TOutcome whole = feed(input, int(input.size()) + 1, limits);
    const TOutcome pieces = feed(input, step, limits);
    if (whole.state == THttpRequestReader::TState::Bad) {
        FUZZ_CHECK(pieces.state == THttpRequestReader::TState::Bad, fuzzShow(input));
        return 0;
    }
    FUZZ_CHECK(pieces.state == whole.state && pieces.skipped == whole.skipped
                   && pieces.taken == whole.taken && pieces.wire == whole.wire,
               fuzzShow(input));
    return 0;
}
