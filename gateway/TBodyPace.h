#pragma once

#include <QtGlobal>

// Decides whether a request body arrives fast enough to be waited for. A
// body still arriving holds no part of the line (a request is written to the
// device only once all of it is in), only memory or a file and a
// connection, so the rules keep those from being held for ever rather than
// ask for any speed. Two rules, both counted from the end of the head (the
// moment an interim "100 Continue" goes out):
// - every WindowMs at least WindowBytes must come, or the rest of the body;
//   a byte now and then does not keep a request alive;
// - the whole body must be in within GraceMs plus one millisecond per byte
//   announced (an average of 1000 bytes a second, some ten times the least
//   pace of the first rule), at most MaxAllowedMs: a client that keeps the
//   least pace cannot stretch a large body over days.
// Every time computed from the length is clamped: any length, up to the
// largest a qint64 holds, gives a sound verdict. Pure logic: the caller
// passes the tick count (milliseconds, wrapping at 2^32).
class TBodyPace
{
public:
    static constexpr quint32 WindowMs = 10000;
    static constexpr qint64 WindowBytes = 1024;
    static constexpr quint32 GraceMs = 10000;
    static constexpr qint64 BytesPerSecond = 1000;
    // The longest a body may take: what a tick difference can tell.
    static constexpr quint32 MaxAllowedMs = 0x7FFFFFFF;

    // The head is complete; the body announced `length` bytes.
    void Start(quint32 now, qint64 length);
    // The body has `bodyRead` bytes now.
    void Read(quint32 now, qint64 bodyRead);
    // True once the body has come too slowly by either rule.
    bool TooSlow(quint32 now) const;
    // The time the whole body may take.
    quint32 Allowed() const { return m_allowedMs; }

private:
    quint32 m_startedAt = 0;
    quint32 m_allowedMs = 0;
    quint32 m_windowStart = 0;
    qint64 m_windowMark = 0;     // body bytes when the window started
};
