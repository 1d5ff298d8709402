#include "gateway/TBodyPace.h"

#include <algorithm>

void TBodyPace::Start(quint32 now, qint64 length)
{
    m_startedAt = now;
    const qint64 lineMs = std::max<qint64>(length, 0) * 1000 / LineBytesPerSecond;
    m_allowedMs = quint32(std::min<qint64>(qint64(GraceMs) + 2 * lineMs, 0x7FFFFFFF));
    m_windowStart = now;
    m_windowMark = 0;
    m_bodyRead = 0;
    m_pausedMs = 0;
    m_paused = false;
}

void TBodyPace::Read(quint32 now, qint64 bodyRead)
{
    m_bodyRead = bodyRead;
    if (bodyRead - m_windowMark >= WindowBytes) {
        m_windowStart = now;
        m_windowMark = bodyRead;
    }
}

void TBodyPace::SetPaused(quint32 now, bool paused)
{
    if (paused == m_paused)
        return;
    m_paused = paused;
    if (paused) {
        m_pausedAt = now;
        return;
    }
    m_pausedMs += now - m_pausedAt;
    // The client was held back by us: its window starts afresh.
    m_windowStart = now;
    m_windowMark = m_bodyRead;
}

bool TBodyPace::TooSlow(quint32 now) const
{
    if (m_paused)
        return false;
    const qint32 reading = qint32(now - m_startedAt - m_pausedMs);
    return qint32(now - m_windowStart) >= qint32(WindowMs) || reading >= qint32(m_allowedMs);
}
