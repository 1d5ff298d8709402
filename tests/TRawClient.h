#pragma once

// A client connection on a plain socket, for tests that count descriptors
// or hold many connections: the test decides when it takes a descriptor,
// and nothing reads or closes it behind the test's back.

#include <QByteArray>
#include <QDeadlineTimer>
#include <QtTest>

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

class TRawClient
{
public:
    TRawClient() : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~TRawClient()
    {
        if (fd >= 0)
            ::close(fd);
    }
    TRawClient(const TRawClient &) = delete;
    TRawClient &operator=(const TRawClient &) = delete;

    // Completes at once on the loopback: the system takes the connection
    // into the listener's queue whether or not the program accepts it.
    bool connectTo(quint16 port) const
    {
        sockaddr_in a {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        return ::connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
    }
    bool send(const QByteArray &bytes) const
    {
        return ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
    }
    // Reads what arrives (the event loop running meanwhile) until the
    // connection ends; the error that ended it, 0 for an orderly end, -1
    // when it had not ended by the time.
    int readToEnd(QByteArray &got, int timeoutMs = 5000) const
    {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                got.append(buffer, n);
                continue;
            }
            if (n == 0)
                return 0;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                return errno;
            QTest::qWait(5);
        }
        return -1;
    }

    const int fd;
};
