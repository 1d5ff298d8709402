#include "gateway/THttpRequestReader.h"

#include "gateway/HttpSyntax.h"

#include <algorithm>

using namespace HttpSyntax;

namespace {

// Control bytes other than the tab; bytes from 0x80 on are allowed (obs-text).
bool isControl(char c) { return (uchar(c) < 0x20 && c != '\t') || uchar(c) == 0x7F; }

// The elements of a comma-separated field value, trimmed, empty ones left out.
QList<QByteArray> listElements(const QByteArray &value)
{
    QList<QByteArray> elements;
    for (const QByteArray &part : value.split(',')) {
        const QByteArray element = TrimBlanks(part);
        if (!element.isEmpty())
            elements.append(element);
    }
    return elements;
}

bool isHttp1Version(const QByteArray &version)
{
    return version.size() == 8 && version.startsWith("HTTP/1.") && IsDigit(version.at(7));
}

} // namespace

bool THttpRequestReader::ExpectsContinue() const
{
    if (!m_headDone || m_head.version != "HTTP/1.1")
        return false;
    for (const auto &field : m_head.fields)
        if (field.first.compare("Expect", Qt::CaseInsensitive) == 0
            && field.second.toLower().contains("100-continue"))
            return true;
    return false;
}

void THttpRequestReader::fail(const char *why)
{
    m_state = TState::Bad;
    m_fault = why;
}

qsizetype THttpRequestReader::lineLimit() const
{
    switch (m_phase) {
    case TPhase::ChunkSize: return MaxChunkLineBytes;
    case TPhase::Trailer: return MaxTrailerBytes;
    default: return MaxHeadBytes;
    }
}

THttpRequestReader::TCut THttpRequestReader::Feed(const char *data, qsizetype size)
{
    TCut cut;
    qsizetype i = 0;
    while (i < size && (m_state == TState::Head || m_state == TState::Body)) {
        if (!m_started) {
            // Empty lines before the request line are not part of it.
            if (data[i] == '\r' || data[i] == '\n') {
                ++i;
                ++cut.skipped;
                if (++m_headBytes > MaxHeadBytes)
                    fail("no request line in the first 64 KiB");
                continue;
            }
            m_started = true;
        }

        if (m_phase == TPhase::Body || m_phase == TPhase::ChunkData) {
            const qint64 take = std::min<qint64>(m_left, size - i);
            i += qsizetype(take);
            cut.taken += qsizetype(take);
            m_taken += take;
            m_bodyRead += take;
            m_left -= take;
            if (m_left == 0) {
                if (m_phase == TPhase::Body)
                    m_state = TState::Complete;
                else
                    m_phase = TPhase::ChunkCR;
            }
            continue;
        }

        const char c = data[i++];
        ++cut.taken;
        ++m_taken;
        if (m_headDone)
            ++m_bodyRead;
        if (m_phase == TPhase::ChunkCR) {
            if (c == '\r')
                m_phase = TPhase::ChunkLF;
            else if (c == '\n')
                m_phase = TPhase::ChunkSize;
            else
                fail("a chunk longer than its size");
            continue;
        }
        if (m_phase == TPhase::ChunkLF) {
            if (c == '\n')
                m_phase = TPhase::ChunkSize;
            else
                fail("a chunk longer than its size");
            continue;
        }

        // Line phases: the head, chunk sizes, trailer fields.
        if (m_phase == TPhase::RequestLine || m_phase == TPhase::FieldLine) {
            if (++m_headBytes > MaxHeadBytes) {
                fail("a head over 64 KiB");
                continue;
            }
        } else if (m_phase == TPhase::Trailer && ++m_trailerBytes > MaxTrailerBytes) {
            fail("trailer fields over 64 KiB");
            continue;
        }
        if (c == '\n') {
            if (m_line.endsWith('\r'))
                m_line.chop(1);
            lineDone();
            m_line.clear();
            continue;
        }
        if (m_line.size() > lineLimit()) {
            fail("a chunk size line too long");
            continue;
        }
        m_line.append(c);
    }
    return cut;
}

void THttpRequestReader::lineDone()
{
    if (m_line.contains('\r')) {
        fail("a carriage return inside a line");
        return;
    }
    switch (m_phase) {
    case TPhase::RequestLine: requestLine(m_line); break;
    case TPhase::FieldLine: fieldLine(m_line); break;
    case TPhase::ChunkSize: chunkSizeLine(m_line); break;
    case TPhase::Trailer: trailerLine(m_line); break;
    default: fail("a line where none belongs"); break;
    }
}

void THttpRequestReader::requestLine(const QByteArray &line)
{
    // method SP target SP version, each blank a single space.
    const QList<QByteArray> parts = line.split(' ');
    if (parts.size() != 3) {
        fail("no request line");
        return;
    }
    const QByteArray &method = parts.at(0);
    const QByteArray &target = parts.at(1);
    const QByteArray &version = parts.at(2);
    if (!IsToken(method) || target.isEmpty()
        || std::any_of(target.cbegin(), target.cend(), isControl)) {
        fail("no request line");
        return;
    }
    if (!isHttp1Version(version)) {
        fail("not an HTTP/1.x request");
        return;
    }
    m_head.method = method;
    m_head.target = target;
    m_head.version = version;
    m_phase = TPhase::FieldLine;
}

void THttpRequestReader::fieldLine(const QByteArray &line)
{
    if (line.isEmpty()) {
        headDone();
        return;
    }
    if (IsBlank(line.at(0))) {
        fail("a folded header field");
        return;
    }
    const qsizetype colon = line.indexOf(':');
    const QByteArray name = colon > 0 ? line.left(colon) : QByteArray();
    if (!IsToken(name)) {
        fail("a malformed header field");
        return;
    }
    const QByteArray value = TrimBlanks(line.mid(colon + 1));
    if (std::any_of(value.cbegin(), value.cend(), isControl)) {
        fail("a control character in a header field");
        return;
    }
    m_head.fields.append({name, value});
}

void THttpRequestReader::headDone()
{
    m_headDone = true;
    m_state = TState::Body;

    QList<QByteArray> codings;
    bool hasCoding = false;
    QList<QByteArray> lengths;
    bool hasLength = false;
    for (const auto &field : m_head.fields) {
        if (field.first.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
            hasCoding = true;
            codings += listElements(field.second);
        } else if (field.first.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            hasLength = true;
            const QList<QByteArray> values = listElements(field.second);
            lengths += values.isEmpty() ? QList<QByteArray>{QByteArray()} : values;
        }
    }

    if (hasCoding) {
        if (m_head.version == "HTTP/1.0") {
            fail("a transfer coding in an HTTP/1.0 request");
            return;
        }
        if (hasLength) {
            fail("both Content-Length and Transfer-Encoding");
            return;
        }
        const auto isChunked = [](const QByteArray &c) {
            return c.compare("chunked", Qt::CaseInsensitive) == 0;
        };
        if (codings.isEmpty() || !isChunked(codings.last())
            || std::count_if(codings.cbegin(), codings.cend(), isChunked) != 1) {
            fail("a transfer coding that does not end in chunked");
            return;
        }
        m_phase = TPhase::ChunkSize;
        return;
    }

    if (hasLength) {
        // Several lengths are accepted only when they all agree.
        qint64 length = -1;
        for (const QByteArray &text : std::as_const(lengths)) {
            if (text.isEmpty() || text.size() > 18
                || !std::all_of(text.cbegin(), text.cend(), IsDigit)) {
                fail("an invalid Content-Length");
                return;
            }
            const qint64 value = text.toLongLong();
            if (length >= 0 && value != length) {
                fail("two different Content-Length values");
                return;
            }
            length = value;
        }
        if (length > 0) {
            m_left = length;
            m_phase = TPhase::Body;
            return;
        }
    }
    m_state = TState::Complete;   // no body
}

void THttpRequestReader::chunkSizeLine(const QByteArray &line)
{
    qint64 size = 0;
    const TChunkSize parsed = ParseChunkSizeLine(line, size);
    if (parsed == TChunkSize::TooLarge) {
        fail("a chunk size too large");
        return;
    }
    if (parsed == TChunkSize::Malformed || std::any_of(line.cbegin(), line.cend(), isControl)) {
        fail("a malformed chunk size");
        return;
    }
    if (size == 0) {
        m_phase = TPhase::Trailer;
        return;
    }
    m_left = size;
    m_phase = TPhase::ChunkData;
}

void THttpRequestReader::trailerLine(const QByteArray &line)
{
    if (line.isEmpty()) {
        m_state = TState::Complete;
        return;
    }
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0 || !IsToken(line.left(colon)) || IsBlank(line.at(0)))
        fail("a malformed trailer field");
}
