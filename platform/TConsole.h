#pragma once

// Where the program's text goes (--help, --version, the log's copy on
// standard error). On Linux nothing needs doing. On Windows a program with
// windows gets no console of its own: when it was started from one (a
// command prompt, PowerShell), its standard output and error that nobody
// redirected are joined to that console, so its text shows there. Call
// first thing.
void AttachStartingConsole();
