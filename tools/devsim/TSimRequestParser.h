#pragma once

// Cuts the byte stream that arrives on the simulated device's serial line into
// HTTP/1.x requests: request line, headers, and a body of Content-Length
// bytes. Requests may arrive in any number of pieces and back to back. Pure
// logic: no file descriptors, no timers.
//
// By default it reads like a careful server: bare LF line ends, the length's
// name in any case, and a chunked body refused (it cannot frame one) along
// with everything buffered behind it. Three switches make it read the way
// small devices do: without chunked support (the chunks reach it as
// requests of their own), with CR LF as the only line end, and finding the
// length only where it is spelled "Content-Length: ". A fourth gives it a
// head buffer of a given size that drops a longer head and reads on after
// it, as a device with a fixed buffer does.

#include <QByteArray>
#include <QList>
#include <QPair>

#include <vector>

struct TSimRequest
{
    QByteArray method;      // as sent, e.g. "GET"
    QByteArray target;      // request target as sent, e.g. "/size/10?x=1"
    QByteArray version;     // e.g. "HTTP/1.1"
    QList<QPair<QByteArray, QByteArray>> headers;  // names as sent, values trimmed
    QByteArray body;

    // The value of the first header with this name (compared without case),
    // or a null QByteArray when there is none.
    QByteArray header(const QByteArray &name) const;
    // The header's name as the request spelled it; empty when absent.
    QByteArray headerName(const QByteArray &name) const;
    // target without its query part.
    QByteArray path() const;
};

class TSimRequestParser
{
public:
    enum class Status {
        Complete,   // request holds a whole request
        Malformed,  // the stream cannot be framed any further; it was dropped
        TooLarge,   // head or body over the limits; the stream was dropped
    };
    struct Result {
        Status status = Status::Complete;
        TSimRequest request;  // meaningful only when status == Complete
        QByteArray reason;    // short text for Malformed and TooLarge
    };

    static constexpr qsizetype MaxHeadBytes = 64 * 1024;
    static constexpr qsizetype MaxBodyBytes = 16 * 1024 * 1024;

    // Appends the bytes and returns every result they completed, in order.
    // Bytes of an unfinished request stay buffered for the next call.
    std::vector<Result> feed(const QByteArray &bytes);

    // Transfer-Encoding is not known: the body after such a head is read as
    // the next requests, and a line that is no request line is answered
    // with 400 and skipped on its own, as a line-by-line reader does.
    void setNoChunked(bool on) { m_noChunked = on; }
    // Only CR LF ends a line; a bare LF is part of it.
    void setCrLfOnly(bool on) { m_crLfOnly = on; }
    // The length is found only in a line that begins "Content-Length: ".
    void setExactNames(bool on) { m_exactNames = on; }
    // A head of more than `bytes` (the empty line that ends it included) is
    // dropped up to that empty line and answered as too large (TooLarge),
    // and whatever follows it is read as the next request: a request hidden
    // in its body runs. 0 (the default): a head over MaxHeadBytes is refused
    // with everything buffered behind it.
    void setHeadLimit(qsizetype bytes) { m_headLimit = bytes > 0 ? bytes : 0; }
    qsizetype headLimit() const { return m_headLimit; }
    bool noChunked() const { return m_noChunked; }
    bool crLfOnly() const { return m_crLfOnly; }
    bool exactNames() const { return m_exactNames; }

    // Drops a partly received request.
    void clear()
    {
        m_buffer.clear();
        m_skipping = false;
        m_skipTail.clear();
    }
    qsizetype buffered() const { return m_buffer.size(); }

private:
    QByteArray m_buffer;
    bool m_noChunked = false;
    bool m_crLfOnly = false;
    bool m_exactNames = false;
    qsizetype m_headLimit = 0;
    // Dropping an overlong head up to its end; the last bytes seen of it, to
    // find an end that straddles two pieces.
    bool m_skipping = false;
    QByteArray m_skipTail;
    // Drops what is buffered of an overlong head up to its end; true when the
    // end was found (reading goes on after it).
    bool skipHead();
};
