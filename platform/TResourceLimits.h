#pragma once

#include <QtGlobal>

// Raises the soft limit on open descriptors to the hard one, so that many
// client connections at once meet the program's own bounds rather than the
// system's default soft limit (often 1024). Returns the soft limit in force
// afterwards; -1 where there is no such limit (Windows) or it cannot be read.
qint64 RaiseDescriptorLimit();

// The soft limit on open descriptors now in force; -1 where there is no such
// limit or it cannot be read.
qint64 DescriptorLimit();
