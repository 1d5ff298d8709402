#include "gateway/THttpRequestReader.h"

#include "gateway/HttpSyntax.h"

#include <algorithm>
#include <cstring>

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

// The two field names that decide where a request ends. A device that finds
// them by searching the head for the name and a colon would read a length
// where the gateway reads none, so they may stand nowhere else.
const char *const FramingNames[] = {"content-length", "transfer-encoding"};

bool startsWithFramingName(const QByteArray &name)
{
    const QByteArray lower = name.toLower();
    return std::any_of(std::begin(FramingNames), std::end(FramingNames),
                       [&](const char *word) { return lower.startsWith(word); });
}

// A framing name followed by optional blanks and a colon somewhere in the
// head other than at `allowedAt` (where the request's own length field
// starts).
bool framingNameOutsideItsField(const QByteArray &head, qsizetype allowedAt)
{
    const QByteArray lower = head.toLower();
    for (const char *word : FramingNames) {
        const qsizetype length = qsizetype(std::strlen(word));
        for (qsizetype at = lower.indexOf(word); at >= 0; at = lower.indexOf(word, at + 1)) {
            qsizetype end = at + length;
            while (end < lower.size() && IsBlank(lower.at(end)))
                ++end;
            if (end < lower.size() && lower.at(end) == ':' && at != allowedAt)
                return true;
        }
    }
    return false;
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

THttpRequestReader::THttpRequestReader(qint64 maxBody, int maxHead)
    : m_maxHead(qBound(1, maxHead, int(MaxHeadBytes)))
    , m_maxBody(qBound(qint64(0), maxBody, MaxBodyLimit))
    , m_maxBodyDigits(int(QByteArray::number(m_maxBody).size()))
{
}

void THttpRequestReader::fail(const char *why)
{
    fail(QByteArray(why));
}

void THttpRequestReader::fail(const QByteArray &why)
{
    m_state = TState::Bad;
    m_fault = why;
}

QByteArray THttpRequestReader::headLimitText() const
{
    return m_maxHead % 1024 == 0 ? QByteArray::number(m_maxHead / 1024) + " KiB"
                                 : QByteArray::number(m_maxHead) + " bytes";
}

qint64 THttpRequestReader::wireHeadAtLeast() const
{
    // The head's lines so far, each ended by CR LF, then the line being
    // read with its CR LF and the empty line that must still follow it.
    const qsizetype line = m_line.size() - (m_line.endsWith('\r') ? 1 : 0);
    return m_wire.size() + (line > 0 ? line + 4 : 2);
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
                if (++m_headBytes > m_maxHead)
                    fail("no request line in the first " + headLimitText());
                continue;
            }
            m_started = true;
        }

        if (m_state == TState::Body) {
            const qint64 take = std::min<qint64>(m_left, size - i);
            i += qsizetype(take);
            cut.taken += qsizetype(take);
            m_taken += take;
            m_bodyRead += take;
            m_left -= take;
            if (m_left == 0)
                m_state = TState::Complete;
            continue;
        }

        const char c = data[i++];
        ++cut.taken;
        ++m_taken;
        if (++m_headBytes > m_maxHead) {
            fail("a head over " + headLimitText());
            continue;
        }
        if (m_inMethod) {
            // A TLS hello or an "https://" typed at the wrong port is
            // refused here, not after waiting for a line end that never comes.
            if (c == ' ')
                m_inMethod = false;
            else if (c != '\r' && c != '\n' && !IsTokenChar(c)) {
                fail("no request line");
                continue;
            }
        }
        if (c == '\n') {
            if (m_line.endsWith('\r'))
                m_line.chop(1);
            lineDone();
            m_line.clear();
            continue;
        }
        m_line.append(c);
        // A device with a buffer of this size must hold the head as it is
        // written to the line, where every bare LF has become CR LF.
        if (wireHeadAtLeast() > m_maxHead)
            fail("a head over " + headLimitText() + " as written to the device");
    }
    return cut;
}

void THttpRequestReader::lineDone()
{
    if (m_line.contains('\r')) {
        fail("a carriage return inside a line");
        return;
    }
    if (m_head.version.isEmpty())
        requestLine(m_line);
    else
        fieldLine(m_line);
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
        || std::any_of(target.cbegin(), target.cend(), [](char c) { return isControl(c) || c == '\t'; })) {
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
    m_wire += line + "\r\n";
}

void THttpRequestReader::fieldLine(const QByteArray &line)
{
    if (line.isEmpty()) {
        m_wire += "\r\n";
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
    if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
        if (m_lengthLineAt >= 0) {
            fail("more than one Content-Length");
            return;
        }
        m_lengthLineAt = m_wire.size();
        m_lengthLineSize = line.size() + 2;
    } else if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) != 0 && startsWithFramingName(name)) {
        fail("a field named like Content-Length or Transfer-Encoding");
        return;
    }
    m_head.fields.append({name, value});
    m_wire += line + "\r\n";
}

void THttpRequestReader::headDone()
{
    m_headDone = true;
    m_headTaken = m_taken;
    m_state = TState::Body;
    const bool hasLength = m_lengthLineAt >= 0;

    if (m_head.hasField("Transfer-Encoding")) {
        if (m_head.version == "HTTP/1.0") {
            fail("a transfer coding in an HTTP/1.0 request");
            return;
        }
        if (hasLength) {
            fail("both Content-Length and Transfer-Encoding");
            return;
        }
        QList<QByteArray> codings;
        for (const auto &field : m_head.fields)
            if (field.first.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0)
                codings += listElements(field.second);
        const auto isChunked = [](const QByteArray &c) {
            return c.compare("chunked", Qt::CaseInsensitive) == 0;
        };
        if (codings.isEmpty() || !isChunked(codings.last())
            || std::count_if(codings.cbegin(), codings.cend(), isChunked) != 1) {
            fail("a transfer coding that does not end in chunked");
            return;
        }
        // Many devices read no chunked body: its chunks would reach them as
        // requests of their own. The client is asked for a length instead.
        m_lengthRequired = true;
        fail("a chunked body");
        return;
    }

    if (framingNameOutsideItsField(m_wire, m_lengthLineAt)) {
        fail("Content-Length or Transfer-Encoding outside its own field");
        return;
    }

    // Which host the request is for must be known, or a device serving
    // several names may pick one the policy never saw.
    if (m_head.version != "HTTP/1.0" && !m_head.hasField("Host")) {
        fail("an HTTP/1.1 request without Host");
        return;
    }

    if (hasLength) {
        const QByteArray text = m_head.field("Content-Length");
        if (text.isEmpty() || !std::all_of(text.cbegin(), text.cend(), IsDigit)) {
            fail("an invalid Content-Length");
            return;
        }
        // Leading zeros aside, a length with more digits than the maximum
        // is too large without reading it: no number of any size is ever
        // computed.
        qsizetype first = 0;
        while (first + 1 < text.size() && text.at(first) == '0')
            ++first;
        const QByteArray digits = text.mid(first);
        if (digits.size() > m_maxBodyDigits || digits.toLongLong() > m_maxBody) {
            m_bodyTooLarge = true;
            m_state = TState::Bad;
            m_fault = "a body of " + (digits.size() > 20 ? digits.left(20) + "..." : digits)
                      + " bytes announced, over the maximum of " + QByteArray::number(m_maxBody);
            return;
        }
        // One spelling for every reader: no leading zeros (read as octal by
        // some), no blanks, the name as most devices compare it.
        m_length = digits.toLongLong();
        m_wire.replace(m_lengthLineAt, m_lengthLineSize,
                       "Content-Length: " + QByteArray::number(m_length) + "\r\n");
        if (m_wire.size() > m_maxHead) {
            fail("a head over " + headLimitText() + " as written to the device");
            return;
        }
        if (m_length > 0) {
            m_left = m_length;
            return;
        }
    }
    m_state = TState::Complete;   // no body
}
