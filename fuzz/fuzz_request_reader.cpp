// The gateway's request reader (THttpRequestReader) on any bytes a client may
// send.
//
// Input: the first byte chooses where the rest is cut into pieces (a step
// between cuts of 1 to 64 bytes); the rest is what the client sends.
//
// Checked on every input: the outcome does not depend on the pieces (the
// state, the empty lines skipped and the bytes taken as the request are those
// of feeding it whole, except that a refusal may come at another byte);
// skipped bytes come before any taken byte and are all CR or LF; no byte is
// taken once the request is complete or refused; a complete request is as
// long as the bytes taken and its head has a method, a target and an
// HTTP/1.x version; a request still being read took every byte given.
#include "gateway/THttpRequestReader.h"

#include "FuzzCheck.h"

#include <cstddef>
#include <cstdint>

namespace {

struct TOutcome
{
    THttpRequestReader::TState state;
    qsizetype skipped = 0;
    QByteArray taken;
};

TOutcome feed(const QByteArray &input, int step)
{
    THttpRequestReader reader;
    TOutcome out{THttpRequestReader::TState::Head, 0, {}};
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
    }
    out.state = reader.State();
    FUZZ_CHECK(reader.BytesRead() == out.taken.size(), "BytesRead differs from the bytes taken");
    if (out.state == THttpRequestReader::TState::Complete) {
        const THttpRequestHead &head = reader.Head();
        FUZZ_CHECK(!head.method.isEmpty() && !head.target.isEmpty() && head.version.startsWith("HTTP/1."),
                   fuzzShow(out.taken));
    }
    if (out.state == THttpRequestReader::TState::Bad)
        FUZZ_CHECK(!reader.Fault().isEmpty(), "a refusal without a reason");
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const int step = 1 + data[0] % 64;
    const QByteArray input(reinterpret_cast<const char *>(data) + 1, qsizetype(size - 1));
    const TOutcome whole = feed(input, int(input.size()) + 1);
    const TOutcome pieces = feed(input, step);
    if (whole.state == THttpRequestReader::TState::Bad) {
        FUZZ_CHECK(pieces.state == THttpRequestReader::TState::Bad, fuzzShow(input));
        return 0;
    }
    FUZZ_CHECK(pieces.state == whole.state && pieces.skipped == whole.skipped
                   && pieces.taken == whole.taken,
               fuzzShow(input));
    return 0;
}
