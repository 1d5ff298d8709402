// Baud rates without a B constant of their own (14400, 56000, 128000, ...).
// Linux takes any rate through the termios2 interface; its header cannot
// be included together with <termios.h>, hence a file of its own.

#include <QtGlobal>

#if defined(Q_OS_LINUX)
#include <asm/ioctls.h>
#include <asm/termbits.h>
#include <cerrno>

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

bool setCustomBaudRate(int fd, qint32 rate)
{
    termios2 tio {};
    if (ioctl(fd, TCGETS2, &tio) != 0)
        return false;
    tio.c_cflag &= ~tcflag_t(CBAUD);
    tio.c_cflag |= BOTHER;
    tio.c_ispeed = speed_t(rate);
    tio.c_ospeed = speed_t(rate);
    return ioctl(fd, TCSETS2, &tio) == 0;
}
#else
#include <cerrno>

bool setCustomBaudRate(int, qint32)
{
    errno = EINVAL;
    return false;
}
#endif
