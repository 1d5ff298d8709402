#pragma once

#include <QString>

// The program: one instance per user, the six modules, the event loop and an
// orderly end. Returns the process exit code (0 on every normal path,
// including a second start that hands over to the running instance and a
// close by SIGINT or SIGTERM).
int RunMorvane(int argc, char **argv);

// The text that names the per-user single-instance lock.
extern const char *const InstanceLockText;
// What a second start prints (one line, on standard error) when the running
// instance has no display to show its window on.
extern const QString NoDisplayToShowText;
