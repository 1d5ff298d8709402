#pragma once

#include "gateway/THttpRequestHead.h"

#include <QByteArray>
#include <QtGlobal>

// Reads what a client sends as one HTTP/1.x request, in pieces of any size,
// and tells where that request ends: the request line and header fields,
// then a body of Content-Length bytes, a chunked body up to the last chunk
// and its trailer fields, or no body at all.
//
// It accepts what a tolerant server accepts (bare LF line ends, empty lines
// before the request line, blanks around field values) and refuses what it
// cannot frame for certain: no request line, a version other than HTTP/1.x,
// a malformed field or chunk size, both a length and a transfer coding, a
// transfer coding whose last step is not chunked, a head over MaxHeadBytes.
// Once refused (Bad) or complete it takes no more bytes. It keeps at most one
// line and the head's fields, so a body of any size costs the same.
class THttpRequestReader
{
public:
    enum class TState {
        Head,       // the request line and header fields are being read
        Body,       // the head is complete, body bytes are still to come
        Complete,   // the whole request is read
        Bad         // what came cannot be read as an HTTP/1.x request
    };

    // What became of the bytes given to one Feed: the first `skipped` are
    // empty lines before the request line (not part of the request), the
    // next `taken` belong to the request, and any after those are not the
    // request's (a second, pipelined request, say).
    struct TCut
    {
        qsizetype skipped = 0;
        qsizetype taken = 0;
    };

    TCut Feed(const char *data, qsizetype size);
    TCut Feed(const QByteArray &bytes) { return Feed(bytes.constData(), bytes.size()); }

    TState State() const { return m_state; }
    // Complete from Body on: the head as the client sent it.
    const THttpRequestHead &Head() const { return m_head; }
    bool HeadComplete() const { return m_state == TState::Body || m_state == TState::Complete
                                       || (m_state == TState::Bad && m_headDone); }
    // The request's bytes read so far (empty lines before it not counted).
    qint64 BytesRead() const { return m_taken; }
    // Body bytes read so far, chunk framing included.
    qint64 BodyBytesRead() const { return m_bodyRead; }
    // Bad: why, in a few words for the event log.
    const QByteArray &Fault() const { return m_fault; }
    // The head asks for an interim "100 Continue" before the client sends
    // its body (HTTP/1.1 and an Expect field with 100-continue).
    bool ExpectsContinue() const;

    static constexpr int MaxHeadBytes = 65536;          // request line and fields
    static constexpr int MaxChunkLineBytes = 4096;      // a chunk size with its extensions
    static constexpr int MaxTrailerBytes = 65536;

private:
    enum class TPhase {
        RequestLine,
        FieldLine,
        Body,        // Content-Length bytes left in m_left
        ChunkSize,
        ChunkData,   // chunk bytes left in m_left
        ChunkCR,     // the line end after a chunk's data
        ChunkLF,
        Trailer
    };

    void fail(const char *why);
    void lineDone();
    void requestLine(const QByteArray &line);
    void fieldLine(const QByteArray &line);
    void headDone();
    void chunkSizeLine(const QByteArray &line);
    void trailerLine(const QByteArray &line);
    qsizetype lineLimit() const;

    TState m_state = TState::Head;
    TPhase m_phase = TPhase::RequestLine;
    bool m_headDone = false;
    bool m_started = false;       // the first byte of the request line was read
    qint64 m_taken = 0;
    qint64 m_bodyRead = 0;
    qint64 m_left = 0;
    qint64 m_headBytes = 0;
    qint64 m_trailerBytes = 0;
    QByteArray m_line;            // the line being read, without its end
    THttpRequestHead m_head;
    QByteArray m_fault;
};
