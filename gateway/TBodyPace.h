#pragma once

#include <QtGlobal>

// Decides whether a request body arrives fast enough to be waited for. Two
// rules, both counted from the end of the head (the moment an interim
// "100 Continue" goes out):
// - every WindowMs at least WindowBytes must come, or the rest of the body;
//   a byte now and then does not keep a request alive;
// - the whole body must be in within GraceMs plus twice the time its
//   announced length takes on the line, so a request that is written to
//   the device while it arrives holds the line about as long as the line
//   itself needs, not as long as its client likes.
// Time in which the gateway itself did not read the client (its bytes wait
// for the line, or for other clients' bytes to drain) does not count. Pure
// logic: the caller passes the tick count (milliseconds, wrapping at 2^32).
class TBodyPace
{
public:
    static constexpr quint32 WindowMs = 10000;
    static constexpr qint64 WindowBytes = 1024;
    static constexpr quint32 GraceMs = 10000;
    static constexpr qint64 LineBytesPerSecond = 11520;   // 115200 baud, 8N1

    // The head is complete; the body announced `length` bytes.
    void Start(quint32 now, qint64 length);
    // The body has `bodyRead` bytes now.
    void Read(quint32 now, qint64 bodyRead);
    // The gateway stops (true) or resumes (false) reading the client.
    void SetPaused(quint32 now, bool paused);
    // True once the body has come too slowly by either rule.
    bool TooSlow(quint32 now) const;
    // The time the whole body may take, reading time only.
    quint32 Allowed() const { return m_allowedMs; }

private:
    quint32 m_startedAt = 0;
    quint32 m_allowedMs = 0;
    quint32 m_windowStart = 0;
    qint64 m_windowMark = 0;     // body bytes when the window started
    qint64 m_bodyRead = 0;
    quint32 m_pausedMs = 0;      // paused time before m_pausedAt
    quint32 m_pausedAt = 0;
    bool m_paused = false;
};
