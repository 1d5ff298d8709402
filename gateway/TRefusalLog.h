#pragma once

#include "gateway/TRequestPolicy.h"

#include <QByteArray>
#include <QSet>

// Decides which refusals the event log tells about: the first of each kind
// and value (one host, one origin, one page of another site), so that a page
// that retries cannot flood the log. It remembers MaxRemembered of them;
// past that, the next new one gets a line saying so, and the refusals of
// values not told before are counted instead, in a line at most once a
// minute, until clear().
class TRefusalLog
{
public:
    static constexpr qsizetype MaxRemembered = 64;
    static constexpr quint32 SummaryIntervalMs = 60000;

    // The line to log for this result at the tick count now; empty when it
    // is allowed, was told already, or is only counted.
    QByteArray lineFor(const TRequestPolicy::Result &result, quint32 now);
    // The count of the last minute, once a minute has passed since the
    // first refusal it counts; empty otherwise. Called every second.
    QByteArray summaryDue(quint32 now);
    void clear();

private:
    QSet<QByteArray> m_told;
    bool m_full = false;
    qint64 m_counted = 0;        // refusals not told since the last summary
    quint32 m_countedSince = 0;  // tick of the first of them
};
