#include "gateway/TRefusalLog.h"

QByteArray TRefusalLog::lineFor(const TRequestPolicy::Result &result)
{
    if (result.allowed() || m_full)
        return QByteArray();
    const QByteArray key = QByteArray::number(int(result.verdict)) + ' ' + result.refused;
    if (m_told.contains(key))
        return QByteArray();
    if (m_told.size() >= MaxRemembered) {
        m_full = true;
        return QByteArrayLiteral("Refused requests from many more hosts and pages; further refusals are not logged");
    }
    m_told.insert(key);
    return result.logText();
}

void TRefusalLog::clear()
{
    m_told.clear();
    m_full = false;
}
