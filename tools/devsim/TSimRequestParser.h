#pragma once

// Cuts the byte stream that arrives on the simulated device's serial line into
// HTTP/1.x requests: request line, headers, and a body of Content-Length
// bytes. Requests may arrive in any number of pieces and back to back. Pure
// logic: no file descriptors, no timers.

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

    // Drops a partly received request.
    void clear() { m_buffer.clear(); }
    qsizetype buffered() const { return m_buffer.size(); }

private:
    QByteArray m_buffer;
};
