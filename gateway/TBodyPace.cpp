/*
 * Start sets the total allowance and opens a window, Read opens a new one once enough bytes came,
 * and TooSlow tests both; without Start the allowance is zero.
 */
#include "gateway/TBodyPace.h"

#include <algorithm>

void TBodyPace::Start(quint32 now, qint64 length)
{
    m_startedAt = now;
    // Divided before it is multiplied: no length can overflow it.
    const qint64 bytes = std::max<qint64>(length, 0);
    const qint64 bodyMs = bytes / BytesPerSecond * 1000 + bytes % BytesPerSecond * 1000 / BytesPerSecond;
    m_allowedMs = quint32(GraceMs + std::min<qint64>(bodyMs, qint64(MaxAllowedMs - GraceMs)));
    m_windowStart = now;
    m_windowMark = 0;
}

void TBodyPace::Read(quint32 now, qint64 bodyRead)
{
    if (bodyRead - m_windowMark >= WindowBytes) {
        m_windowStart = now;
        m_windowMark = bodyRead;
    }
}

bool TBodyPace::TooSlow(quint32 now) const
{
    // Unsigned subtraction gives the right elapsed time even across a tick wrap.
    return now - m_windowStart >= WindowMs || now - m_startedAt >= m_allowedMs;
}
