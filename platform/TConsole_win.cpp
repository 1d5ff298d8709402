#include "platform/TConsole.h"

#include <cstdio>
#include <io.h>

#include <windows.h>

namespace {

// The stream has no system handle behind it: not redirected, and no console.
bool unconnected(FILE *stream)
{
    const int fd = _fileno(stream);
    return fd < 0 || _get_osfhandle(fd) == intptr_t(INVALID_HANDLE_VALUE) || _get_osfhandle(fd) == -2;
}

// Opens the console for the stream and gives it the usual descriptor too,
// for those who write to the descriptor (the log's writer thread).
void toConsole(FILE *stream, int descriptor)
{
    if (!std::freopen("CONOUT$", "w", stream))
        return;
    std::setvbuf(stream, nullptr, _IONBF, 0);
    if (_fileno(stream) != descriptor)
        _dup2(_fileno(stream), descriptor);
}

} // namespace

void AttachStartingConsole()
{
    const bool out = unconnected(stdout);
    const bool err = unconnected(stderr);
    if ((!out && !err) || !AttachConsole(ATTACH_PARENT_PROCESS))
        return;
    if (out)
        toConsole(stdout, 1);
    if (err)
        toConsole(stderr, 2);
}
