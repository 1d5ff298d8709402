#pragma once

#include <QByteArray>
#include <QtGlobal>

// Reads a device's HTTP answer as it arrives, in pieces of any size, and
// tells where the answer ends by its own framing: a status line and headers,
// then a body of Content-Length bytes, a chunked body up to the last chunk
// and its trailers, or no body at all (204, 304, the answer to a HEAD
// request). Interim 1xx answers are skipped: the final answer after them is
// framed in turn.
//
// Whenever the framing cannot tell the end (no length, a body that ends with
// the connection, a protocol switch, bytes that are not HTTP, a malformed
// header or chunk size, an overlong head) the framer says Unframed and the
// caller falls back on its own rule. It never looks back at bytes once fed
// and keeps at most one header line, so any answer size costs the same.
class THttpAnswerFramer
{
public:
    enum class TState {
        Incomplete,   // the end is not reached yet
        Complete,     // AnswerLength() bytes make the whole answer
        Unframed      // the framing cannot tell where the answer ends
    };

    explicit THttpAnswerFramer(bool headRequest = false) { Reset(headRequest); }

    // Starts over for the answer to a new request; headRequest: the request
    // was a HEAD, so the answer has no body whatever its headers say.
    void Reset(bool headRequest);

    // Reads the next bytes of the answer and returns the state after them.
    // Once the state is Complete or Unframed it no longer changes: bytes fed
    // after that are ignored.
    TState Feed(const char *data, qsizetype size);
    TState Feed(const QByteArray &bytes) { return Feed(bytes.constData(), bytes.size()); }

    TState State() const { return m_state; }
    // Complete: the answer's length in bytes, counted from the first byte
    // fed since Reset; bytes beyond it are not part of the answer. -1 while
    // the state is not Complete.
    qint64 AnswerLength() const { return m_state == TState::Complete ? m_fed : -1; }
    // Bytes taken by Feed since Reset, up to the state change.
    qint64 BytesRead() const { return m_fed; }
    // Incomplete, with only whole interim 1xx answers read: the final
    // answer has not begun.
    bool InterimOnly() const
    {
        return m_state == TState::Incomplete && m_interims > 0 && m_phase == TPhase::StatusLine
               && m_line.isEmpty();
    }

    // True when the request (its first bytes are enough) asks with the
    // method HEAD. Empty lines before the request line are skipped, as a
    // server does.
    static bool IsHeadRequest(const QByteArray &requestStart);

    // Longest header, trailer or chunk-size line, and longest head (status
    // line and headers, also of skipped interim answers) that are read.
    static constexpr int MaxLineBytes = 8192;
    static constexpr int MaxHeadBytes = 65536;

private:
    enum class TPhase {
        StatusLine,
        HeaderLine,
        Body,        // Content-Length bytes left in m_left
        ChunkSize,
        ChunkData,   // chunk bytes left in m_left
        ChunkCR,     // the line end after a chunk's data
        ChunkLF,
        Trailer
    };

    void fail() { m_state = TState::Unframed; }
    void complete() { m_state = TState::Complete; }
    void lineDone();
    void statusLine(const QByteArray &line);
    void headerLine(const QByteArray &line);
    void headDone();
    void chunkSizeLine(const QByteArray &line);
    void trailerLine(const QByteArray &line);
    void startHead();

    TState m_state = TState::Incomplete;
    TPhase m_phase = TPhase::StatusLine;
    bool m_head = false;          // answer to a HEAD request
    qint64 m_fed = 0;
    qint64 m_left = 0;
    qint64 m_headBytes = 0;       // bytes of heads and trailers read so far
    int m_interims = 0;           // interim answers read
    QByteArray m_line;            // the line being read, without its end
    // The head being read.
    int m_status = 0;
    bool m_http10 = false;
    qint64 m_contentLength = -1;
    bool m_transferEncoding = false;
    bool m_chunkedLast = false;
};
