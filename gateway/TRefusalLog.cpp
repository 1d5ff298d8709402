#include "gateway/TRefusalLog.h"

QByteArray TRefusalLog::lineFor(const TRequestPolicy::Result &result, quint32 now)
{
    if (result.allowed())
        return QByteArray();
    const QByteArray key = QByteArray::number(int(result.verdict)) + ' ' + result.refused;
    if (m_told.contains(key))
        return QByteArray();
    if (m_told.size() < MaxRemembered) {
        m_told.insert(key);
        return result.logText();
    }
    if (m_counted++ == 0)
        m_countedSince = now;
    if (m_full)
        return QByteArray();
    m_full = true;
    return QByteArrayLiteral("Refused requests from many more hosts and pages; from now on they are "
                             "counted, in one line a minute");
}

QByteArray TRefusalLog::summaryDue(quint32 now)
{
    if (m_counted == 0 || now - m_countedSince < SummaryIntervalMs)
        return QByteArray();
    const QByteArray line = QByteArray::number(m_counted)
        + " more requests refused for foreign hosts and pages in the last minute";
    m_counted = 0;
    return line;
}

void TRefusalLog::clear()
{
    m_told.clear();
    m_full = false;
    m_counted = 0;
}
