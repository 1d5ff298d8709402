#pragma once

#include <QtGlobal>

// Milliseconds since an arbitrary start, wrapping at 2^32, like the system's
// tick count.
quint32 GetTickCount();
