/*
 * Polls one COM name by timer and reports a change when its presence flips. Each flip passes
 * through noteChange(), which runs the settle timer, and that timer's handler emits changed().
 * stop() ends both timers, so a pending change is dropped.
 */
#include "platform/TPortWatch.h"

#include "platform/TPortDirectory.h"

#include <windows.h>

namespace {
constexpr int PollMs = 500;
}

TPortWatch::TPortWatch(QObject *parent)
    : QObject(parent)
{
    m_settle.setSingleShot(true);
    connect(&m_settle, &QTimer::timeout, this, &TPortWatch::SettleTimer);
    m_poll.setInterval(PollMs);
    connect(&m_poll, &QTimer::timeout, this, &TPortWatch::poll);
}

int TPortWatch::settleInterval(qint64 sinceFirstMs)
{
    // At 300 ms into a burst this gives 200; at 900 ms, the 100 that are left; from 1000 ms on, 0.
    return int(qBound(qint64(0), qint64(MaxSettleMs) - sinceFirstMs, qint64(SettleMs)));
}

void TPortWatch::noteChange()
{
    // A burst under way keeps its first start time; restarting the clock on each change would
    // defeat the MaxSettleMs cap.
    if (!m_settle.isActive() || !m_burst.isValid())
        m_burst.start();
    m_settle.start(settleInterval(m_burst.elapsed()));
}

void TPortWatch::watch(const QString &comName)
{
    m_name = comName;
    // The starting state for poll(): a port already present now causes no change.
    m_wasReady = deviceReady(comName);
    m_poll.start();
}

void TPortWatch::stop()
{
    m_name.clear();
    m_poll.stop();
    m_settle.stop();
    m_burst.invalidate();
}

void TPortWatch::recheckLater()
{
    if (isWatching())
        noteChange();
}

void TPortWatch::SettleTimer()
{
    m_burst.invalidate();
    if (!isWatching())
        return;
    emit changed();
}

void TPortWatch::setFolders()
{
}

void TPortWatch::poll()
{
    if (!isWatching())
        return;
    const bool ready = deviceReady(m_name);
    if (ready != m_wasReady) {
        m_wasReady = ready;
        noteChange();
    }
}

// The system knows a device by the name: its driver (or Wine's dosdevices
// folder) gives it one. Whether this user may have it shows at the open.
bool TPortWatch::deviceReady(const QString &comName)
{
    const int n = TPortDirectory::comNumber(comName);
    if (n == 0)
        return false;
    const QString name = TPortDirectory::comName(n);
    wchar_t target[512];
    return QueryDosDeviceW(reinterpret_cast<const wchar_t *>(name.utf16()), target, 512) > 0;
}
