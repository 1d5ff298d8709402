/*
 * Counts milliseconds from its own first call, which returns about 0.
 */
#include "platform/TTickCount.h"

#include <QElapsedTimer>

quint32 GetTickCount()
{
    static QElapsedTimer clock = [] { QElapsedTimer t; t.start(); return t; }();
    return quint32(clock.elapsed());
}
