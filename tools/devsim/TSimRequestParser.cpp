#include "TSimRequestParser.h"

QByteArray TSimRequest::header(const QByteArray &name) const
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return QByteArray();
}

QByteArray TSimRequest::headerName(const QByteArray &name) const
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.first;
    }
    return QByteArray();
}

QByteArray TSimRequest::path() const
{
    const qsizetype q = target.indexOf('?');
    return q < 0 ? target : target.left(q);
}

namespace {

// Position just behind the empty line that ends the head (CRLF CRLF, or bare
// LF LF from a person typing, unless only CR LF ends a line), or -1 while
// the head is incomplete.
qsizetype headEnd(const QByteArray &buf, bool crLfOnly)
{
    if (crLfOnly) {
        const qsizetype end = buf.indexOf("\r\n\r\n");
        return end < 0 ? -1 : end + 4;
    }
    qsizetype lineStart = 0;
    for (;;) {
        const qsizetype nl = buf.indexOf('\n', lineStart);
        if (nl < 0)
            return -1;
        qsizetype len = nl - lineStart;
        if (len > 0 && buf.at(nl - 1) == '\r')
            --len;
        if (len == 0 && lineStart > 0)
            return nl + 1;
        lineStart = nl + 1;
    }
}

bool isToken(const QByteArray &s)
{
    if (s.isEmpty())
        return false;
    for (char c : s) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f || c == ':' || c == '/' || c == '(' || c == ')')
            return false;
    }
    return true;
}

} // namespace

bool TSimRequestParser::skipHead()
{
    // The end of a head: an empty line, CR LF CR LF (or, reading bare LF
    // as a line end too, LF LF and LF CR LF).
    const QByteArray seen = m_skipTail + m_buffer;
    qsizetype end = seen.indexOf("\r\n\r\n");
    if (end >= 0)
        end += 4;
    if (!m_crLfOnly) {
        for (const char *ending : {"\n\n", "\n\r\n"}) {
            const qsizetype at = seen.indexOf(ending);
            if (at >= 0 && (end < 0 || at + qsizetype(qstrlen(ending)) < end))
                end = at + qsizetype(qstrlen(ending));
        }
    }
    if (end < 0) {
        m_skipTail = seen.right(3);
        m_buffer.clear();
        return false;
    }
    m_buffer.remove(0, end - m_skipTail.size());
    m_skipTail.clear();
    m_skipping = false;
    return true;
}

std::vector<TSimRequestParser::Result> TSimRequestParser::feed(const QByteArray &bytes)
{
    std::vector<Result> out;
    m_buffer += bytes;

    for (;;) {
        if (m_skipping && !skipHead())
            break;
        // Empty lines between requests are allowed and skipped.
        qsizetype skip = 0;
        while (skip < m_buffer.size() && (m_buffer.at(skip) == '\r' || m_buffer.at(skip) == '\n'))
            ++skip;
        if (skip > 0)
            m_buffer.remove(0, skip);
        if (m_buffer.isEmpty())
            break;

        auto fail = [&](Status s, const char *why) {
            Result r;
            r.status = s;
            r.reason = why;
            out.push_back(std::move(r));
            m_buffer.clear();   // nothing after this point can be framed reliably
        };

        const qsizetype end = headEnd(m_buffer, m_crLfOnly);
        if (m_headLimit > 0 && (end > m_headLimit || (end < 0 && m_buffer.size() > m_headLimit))) {
            // The buffer is full: the head is dropped to its end, and
            // reading goes on after it.
            Result r;
            r.status = Status::TooLarge;
            r.reason = "request head too large";
            out.push_back(std::move(r));
            if (end > 0) {
                m_buffer.remove(0, end);
                continue;
            }
            m_skipping = true;
            m_skipTail.clear();
            continue;
        }
        if (end < 0) {
            if (m_buffer.size() > MaxHeadBytes)
                fail(Status::TooLarge, "request head too large");
            break;
        }
        if (end > MaxHeadBytes) {
            fail(Status::TooLarge, "request head too large");
            break;
        }

        const QByteArray head = m_buffer.left(end);
        const QList<QByteArray> lines = m_crLfOnly ? head.split('\r') : head.split('\n');
        Result r;
        bool ok = true;
        bool lineDropped = false;
        bool first = true;
        qint64 contentLength = 0;
        bool haveLength = false;
        for (QByteArray line : lines) {
            if (m_crLfOnly ? line.startsWith('\n') : line.endsWith('\r'))
                line = m_crLfOnly ? line.mid(1) : line.chopped(1);
            if (first) {
                first = false;
                const QList<QByteArray> parts = line.split(' ');
                if (parts.size() != 3 || !isToken(parts.at(0)) || parts.at(1).isEmpty()
                    || !parts.at(2).startsWith("HTTP/1.")) {
                    if (m_noChunked) {
                        // A line-by-line reader answers the line and reads on.
                        Result bad;
                        bad.status = Status::Malformed;
                        bad.reason = "no request line";
                        out.push_back(std::move(bad));
                        m_buffer.remove(0, head.indexOf('\n') + 1);
                        lineDropped = true;
                        break;
                    }
                    ok = false;
                    break;
                }
                r.request.method = parts.at(0);
                r.request.target = parts.at(1);
                r.request.version = parts.at(2);
                continue;
            }
            if (line.isEmpty())
                continue;
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0 || !isToken(line.left(colon))) {
                ok = false;
                break;
            }
            const QByteArray name = line.left(colon);
            const QByteArray value = line.mid(colon + 1).trimmed();
            const bool isLength = m_exactNames ? line.startsWith("Content-Length: ")
                                               : name.compare("Content-Length", Qt::CaseInsensitive) == 0;
            if (isLength) {
                bool numOk = false;
                const qint64 n = value.toLongLong(&numOk);
                // Two different lengths would make the framing ambiguous.
                if (!numOk || n < 0 || value.startsWith('+') || (haveLength && n != contentLength)) {
                    ok = false;
                    break;
                }
                contentLength = n;
                haveLength = true;
            } else if (!m_noChunked && name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
                // Chunked request bodies are not supported: without a length
                // the next request cannot be found.
                ok = false;
                break;
            }
            r.request.headers.append({name, value});
        }
        if (lineDropped)
            continue;   // that line is answered and gone
        if (!ok) {
            fail(Status::Malformed, "malformed request");
            break;
        }
        if (contentLength > MaxBodyBytes) {
            fail(Status::TooLarge, "request body too large");
            break;
        }
        if (m_buffer.size() - end < contentLength)
            break;   // the body is still arriving
        r.request.body = m_buffer.mid(end, qsizetype(contentLength));
        m_buffer.remove(0, end + qsizetype(contentLength));
        out.push_back(std::move(r));
    }
    return out;
}
