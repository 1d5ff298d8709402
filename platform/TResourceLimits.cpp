/*
 * Reads and raises the process's descriptor limit on Unix; on other systems both functions just
 * answer -1.
 */
#include "platform/TResourceLimits.h"

#ifdef Q_OS_UNIX
#include <climits>
#include <limits>
#include <sys/resource.h>

qint64 RaiseDescriptorLimit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
#ifdef OPEN_MAX
        // Where the hard limit is "unlimited", the kernel takes no more than this.
        if (raised.rlim_max == RLIM_INFINITY)
            raised.rlim_cur = OPEN_MAX;
#endif
        ::setrlimit(RLIMIT_NOFILE, &raised);
    }
    // Read back because setrlimit may have been refused: the result is then the old soft limit.
    return DescriptorLimit();
}

qint64 DescriptorLimit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return -1;
    // Unlimited becomes the largest qint64, since a plain cast could yield -1, the failure value.
    return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<qint64>::max() : qint64(limit.rlim_cur);
}

#else

qint64 RaiseDescriptorLimit()
{
    return -1;
}

qint64 DescriptorLimit()
{
    return -1;
}

#endif
