#pragma once

// A real pseudo-terminal (Unix only). The code under test opens the slave
// path as its serial port; the test plays the device on the master.

#include <QByteArray>
#include <QString>

#include <cerrno>
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

class TPtyPair
{
public:
    TPtyPair() : m_master(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK))
    {
        if (m_master >= 0 && ::grantpt(m_master) == 0 && ::unlockpt(m_master) == 0)
            m_slavePath = QString::fromLocal8Bit(::ptsname(m_master));
        termios tio {};
        if (isValid() && ::tcgetattr(m_master, &tio) == 0) {
            ::cfmakeraw(&tio);   // no echo, no line editing
            ::tcsetattr(m_master, TCSANOW, &tio);
        }
    }
    ~TPtyPair() { unplug(); }
    TPtyPair(const TPtyPair &) = delete;
    TPtyPair &operator=(const TPtyPair &) = delete;

    bool isValid() const { return m_master >= 0 && !m_slavePath.isEmpty(); }
    QString slavePath() const { return m_slavePath; }
    int masterFd() const { return m_master; }

    bool write(const QByteArray &b) const
    {
        qsizetype done = 0;
        while (done < b.size()) {
            const ssize_t n = ::write(m_master, b.constData() + done, size_t(b.size() - done));
            if (n > 0)
                done += n;
            else if (n < 0 && errno != EAGAIN && errno != EINTR)
                return false;
        }
        return true;
    }

    // Non-blocking read until nothing more is waiting.
    QByteArray readAvailable() const
    {
        QByteArray out;
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(m_master, buf, sizeof buf);
            if (n <= 0)
                break;
            out.append(buf, qsizetype(n));
        }
        return out;
    }

    // Closing the master is a real unplug for whoever holds the slave.
    void unplug()
    {
        if (m_master >= 0)
            ::close(m_master);
        m_master = -1;
    }

private:
    int m_master = -1;
    QString m_slavePath;
};
