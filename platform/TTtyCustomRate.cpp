// Baud rates without a B constant of their own (14400, 56000, 128000, ...).
// Linux takes any rate through the termios2 interface; its header cannot
// be included together with <termios.h>, hence a file of its own.
//
// Not every architecture has termios2: powerpc's kernel headers lack it
// (TCGETS2, struct termios2). There, and on other systems, such rates are
// refused with EINVAL; the standard rates, 115200 among them, do not come
// here. The file needs nothing but the kernel's and the C library's
// headers, so that it can be compiled for another architecture on its own
// (tests/check-custom-rate-ports.sh does that for ppc64el).

#include <errno.h>

#if defined(__linux__)
#include <asm/ioctls.h>
#include <asm/termbits.h>
#endif

#if defined(__linux__) && defined(TCGETS2) && defined(TCSETS2) && defined(BOTHER)

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept;

bool setCustomBaudRate(int fd, int rate)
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

bool setCustomBaudRate(int, int)
{
    errno = EINVAL;
    return false;
}

#endif
