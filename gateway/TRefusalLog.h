#pragma once

#include "gateway/TRequestPolicy.h"

#include <QByteArray>
#include <QSet>

// Decides which refusals the event log tells about: the first of each kind
// and value (one host, one origin, one page of another site), so that a page
// that retries cannot flood the log. At most MaxRemembered of them; the next
// new one gets a last line saying that further refusals go unlogged, and
// then nothing until clear().
class TRefusalLog
{
public:
    static constexpr qsizetype MaxRemembered = 64;

    // The line to log for this result; empty when it is allowed or was told
    // already.
    QByteArray lineFor(const TRequestPolicy::Result &result);
    void clear();

private:
    QSet<QByteArray> m_told;
    bool m_full = false;
};
