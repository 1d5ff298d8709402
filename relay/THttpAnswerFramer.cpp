#include "relay/THttpAnswerFramer.h"

#include "gateway/HttpSyntax.h"

#include <QList>

#include <algorithm>

using namespace HttpSyntax;

namespace {

// A header or trailer field: a token name right before the colon; the value
// without surrounding blanks. False for anything else, a folded line
// included.
bool splitField(const QByteArray &line, QByteArray &name, QByteArray &value)
{
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0 || !IsToken(line.left(colon)))
        return false;
    name = line.left(colon);
    value = line.mid(colon + 1).trimmed();
    return true;
}

} // namespace

void THttpAnswerFramer::Reset(bool headRequest)
{
    m_state = TState::Incomplete;
    m_head = headRequest;
    m_fed = 0;
    m_left = 0;
    m_headBytes = 0;
    m_interims = 0;
    startHead();
}

void THttpAnswerFramer::startHead()
{
    m_phase = TPhase::StatusLine;
    m_line.clear();
    m_status = 0;
    m_http10 = false;
    m_contentLength = -1;
    m_transferEncoding = false;
    m_chunkedLast = false;
}

bool THttpAnswerFramer::IsHeadRequest(const QByteArray &requestStart)
{
    qsizetype at = 0;
    while (at < requestStart.size() && (requestStart.at(at) == '\r' || requestStart.at(at) == '\n'))
        ++at;
    return requestStart.mid(at, 5) == "HEAD ";
}

THttpAnswerFramer::TState THttpAnswerFramer::Feed(const char *data, qsizetype size)
{
    qsizetype i = 0;
    while (i < size && m_state == TState::Incomplete) {
        if (m_phase == TPhase::Body || m_phase == TPhase::ChunkData) {
            const qint64 take = std::min<qint64>(m_left, size - i);
            i += qsizetype(take);
            m_fed += take;
            m_left -= take;
            if (m_left == 0) {
                if (m_phase == TPhase::Body)
                    complete();
                else
                    m_phase = TPhase::ChunkCR;
            }
            continue;
        }

        const char c = data[i++];
        ++m_fed;
        if (m_phase == TPhase::ChunkCR) {
            if (c == '\r')
                m_phase = TPhase::ChunkLF;
            else if (c == '\n')
                m_phase = TPhase::ChunkSize;
            else
                fail();   // chunk data longer than its size says
            continue;
        }
        if (m_phase == TPhase::ChunkLF) {
            if (c == '\n')
                m_phase = TPhase::ChunkSize;
            else
                fail();
            continue;
        }

        // Line phases: heads, chunk sizes, trailers.
        if (m_phase != TPhase::ChunkSize && ++m_headBytes > MaxHeadBytes) {
            fail();
            continue;
        }
        if (c == '\n') {
            if (m_line.endsWith('\r'))
                m_line.chop(1);
            lineDone();
            m_line.clear();
            continue;
        }
        if (m_line.size() > MaxLineBytes) {   // (one more for a CR before the LF)
            fail();
            continue;
        }
        m_line.append(c);
        // An answer that does not start like HTTP/1.x is known at once.
        static constexpr char Prefix[] = "HTTP/1.";
        if (m_phase == TPhase::StatusLine && m_line.size() < qsizetype(sizeof Prefix)
            && c != Prefix[m_line.size() - 1])
            fail();
    }
    return m_state;
}

void THttpAnswerFramer::lineDone()
{
    // A carriage return inside a line is no line end that a device would
    // mean; such an answer is not read as HTTP.
    if (m_line.size() > MaxLineBytes || m_line.contains('\r')) {
        fail();
        return;
    }
    switch (m_phase) {
    case TPhase::StatusLine: statusLine(m_line); break;
    case TPhase::HeaderLine: headerLine(m_line); break;
    case TPhase::ChunkSize: chunkSizeLine(m_line); break;
    case TPhase::Trailer: trailerLine(m_line); break;
    default: fail(); break;
    }
}

void THttpAnswerFramer::statusLine(const QByteArray &line)
{
    // HTTP/1.x, a blank, three digits, then a blank and a reason or nothing.
    if (line.size() < 12 || !line.startsWith("HTTP/1.") || !IsDigit(line.at(7))
        || line.at(8) != ' ' || !IsDigit(line.at(9)) || !IsDigit(line.at(10))
        || !IsDigit(line.at(11)) || (line.size() > 12 && line.at(12) != ' ')) {
        fail();
        return;
    }
    m_http10 = line.at(7) == '0';
    m_status = (line.at(9) - '0') * 100 + (line.at(10) - '0') * 10 + (line.at(11) - '0');
    if (m_status < 100 || m_status > 599) {
        fail();
        return;
    }
    m_phase = TPhase::HeaderLine;
}

void THttpAnswerFramer::headerLine(const QByteArray &line)
{
    if (line.isEmpty()) {
        headDone();
        return;
    }
    QByteArray name, value;
    if (!splitField(line, name, value)) {
        fail();
        return;
    }
    if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
        if (value.isEmpty() || value.size() > 18) {
            fail();
            return;
        }
        qint64 length = 0;
        for (char c : value) {
            if (!IsDigit(c)) {
                fail();
                return;
            }
            length = length * 10 + (c - '0');
        }
        if (m_contentLength >= 0 && m_contentLength != length) {
            fail();   // two lengths: which one the device meant is unknown
            return;
        }
        m_contentLength = length;
    } else if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
        m_transferEncoding = true;
        const QList<QByteArray> codings = value.split(',');
        m_chunkedLast = codings.last().trimmed().compare("chunked", Qt::CaseInsensitive) == 0;
    }
}

void THttpAnswerFramer::headDone()
{
    if (m_status < 200) {
        // 101 switches to another protocol on the same line; any other 1xx
        // is an interim answer with the final one still to come.
        if (m_status == 101) {
            fail();
        } else {
            ++m_interims;
            startHead();
        }
        return;
    }
    if (m_head || m_status == 204 || m_status == 304) {
        complete();
        return;
    }
    if (m_transferEncoding) {
        // Both a coding and a length, a coding on an HTTP/1.0 answer, or a
        // last coding other than chunked: nothing certain marks the end.
        if (m_contentLength >= 0 || m_http10 || !m_chunkedLast) {
            fail();
            return;
        }
        m_phase = TPhase::ChunkSize;
        return;
    }
    if (m_contentLength < 0) {
        fail();   // the body ends with the connection
        return;
    }
    if (m_contentLength == 0) {
        complete();
        return;
    }
    m_left = m_contentLength;
    m_phase = TPhase::Body;
}

void THttpAnswerFramer::chunkSizeLine(const QByteArray &line)
{
    qint64 size = 0;
    if (ParseChunkSizeLine(line, size) != TChunkSize::Ok) {
        fail();
        return;
    }
    if (size == 0) {
        m_phase = TPhase::Trailer;
        return;
    }
    m_left = size;
    m_phase = TPhase::ChunkData;
}

void THttpAnswerFramer::trailerLine(const QByteArray &line)
{
    if (line.isEmpty()) {
        complete();
        return;
    }
    QByteArray name, value;
    if (!splitField(line, name, value))
        fail();
}
