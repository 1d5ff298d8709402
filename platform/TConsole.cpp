#include "platform/TConsole.h"

// Standard output and error are the terminal's, or wherever they were sent.
void AttachStartingConsole()
{
}
