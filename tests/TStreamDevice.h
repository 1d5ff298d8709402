#pragma once

// A device on a real pseudo-terminal for tests that move a lot of bytes
// (Unix only). Unlike TScriptedDevice it never blocks the event loop: what it
// writes waits in its own queue and goes out as the line takes it, and it
// can keep only counts of what it reads, so a test may push gigabytes
// through it without holding them. It frames requests by their head and
// Content-Length, keeps the heads (bounded), and answers through a
// replaceable function. In babble mode it writes an endless stream of
// numbered bytes as fast as the line takes them.

#include "TPtyPair.h"

#include <QList>
#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

class TStreamDevice : public QObject
{
public:
    // The answer for a request, from its head (request line and headers, up
    // to the empty line); empty = stay silent.
    using Answer = std::function<QByteArray(const QByteArray &head)>;

    TStreamDevice()
    {
        if (!m_pty.isValid())
            return;
        m_slaveKeep = ::open(m_pty.slavePath().toLocal8Bit().constData(),
                             O_RDWR | O_NOCTTY | O_NONBLOCK);
        m_reader = new QSocketNotifier(m_pty.masterFd(), QSocketNotifier::Read, this);
        m_writer = new QSocketNotifier(m_pty.masterFd(), QSocketNotifier::Write, this);
        m_writer->setEnabled(false);
        connect(m_reader, &QSocketNotifier::activated, this, [this] { onReadable(); });
        connect(m_writer, &QSocketNotifier::activated, this, [this] { onWritable(); });
    }
    ~TStreamDevice() override { unplug(); }

    bool isValid() const { return m_pty.isValid() && m_slaveKeep >= 0; }
    QString slavePath() const { return m_pty.slavePath(); }

    // Queues bytes for the line.
    void write(const QByteArray &bytes)
    {
        m_out += bytes;
        onWritable();
    }

    // Starts (true) or stops (false) the endless stream. The stream is the
    // byte sequence babbleByte(0), babbleByte(1), ...
    void setBabbling(bool on)
    {
        m_babbling = on;
        if (on)
            onWritable();
    }
    static char babbleByte(qint64 offset) { return char('A' + offset % 23); }
    qint64 babbled() const { return m_babbled; }
    qint64 bytesWritten() const { return m_bytesOut; }

    // The pty vanishes, as when the cable is pulled.
    void unplug()
    {
        delete m_reader;
        m_reader = nullptr;
        delete m_writer;
        m_writer = nullptr;
        if (m_slaveKeep >= 0)
            ::close(m_slaveKeep);
        m_slaveKeep = -1;
        m_pty.unplug();
    }

    Answer answer;
    bool keepReceived = false;   // keep every byte read in received
    QByteArray received;
    qint64 bytesIn = 0;
    QList<QByteArray> heads;     // heads of the framed requests (each cut to 4 KiB)

private:
    void onReadable()
    {
        char buf[65536];
        for (;;) {
            const ssize_t n = ::read(m_pty.masterFd(), buf, sizeof buf);
            if (n <= 0)
                return;
            bytesIn += n;
            if (keepReceived)
                received.append(buf, qsizetype(n));
            frame(buf, qsizetype(n));
        }
    }

    void frame(const char *data, qsizetype size)
    {
        while (size > 0) {
            if (m_bodyLeft > 0) {
                const qsizetype take = qsizetype(qMin<qint64>(m_bodyLeft, size));
                m_bodyLeft -= take;
                data += take;
                size -= take;
                if (m_bodyLeft == 0)
                    finish();
                continue;
            }
            m_head.append(*data);
            ++data;
            --size;
            if (m_head.endsWith("\r\n\r\n")) {
                m_bodyLeft = contentLength(m_head);
                if (m_bodyLeft == 0)
                    finish();
            } else if (m_head.size() > 65536) {
                m_head.clear();   // not a request: forget it
            }
        }
    }

    static qint64 contentLength(const QByteArray &head)
    {
        for (const QByteArray &line : head.split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().toLower() == "content-length")
                return line.mid(colon + 1).trimmed().toLongLong();
        }
        return 0;
    }

    void finish()
    {
        const QByteArray head = m_head;
        m_head.clear();
        heads.append(head.left(4096));
        const QByteArray reply = answer ? answer(head) : QByteArray();
        if (!reply.isEmpty())
            write(reply);
    }

    void onWritable()
    {
        if (m_pty.masterFd() < 0)
            return;
        for (;;) {
            if (m_outPos == m_out.size()) {
                m_out.clear();
                m_outPos = 0;
                if (!m_babbling)
                    break;
                for (int i = 0; i < 65536; ++i)
                    m_out += babbleByte(m_babbled + i);
                m_babbled += 65536;
            }
            const ssize_t n = ::write(m_pty.masterFd(), m_out.constData() + m_outPos,
                                      size_t(m_out.size() - m_outPos));
            if (n > 0) {
                m_outPos += n;
                m_bytesOut += n;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            break;   // full (or gone): wait for the line
        }
        const bool more = m_outPos < m_out.size() || m_babbling;
        if (m_writer)
            m_writer->setEnabled(more);
    }

    TPtyPair m_pty;
    int m_slaveKeep = -1;
    QSocketNotifier *m_reader = nullptr;
    QSocketNotifier *m_writer = nullptr;
    QByteArray m_head;
    qint64 m_bodyLeft = 0;
    QByteArray m_out;
    qsizetype m_outPos = 0;
    bool m_babbling = false;
    qint64 m_babbled = 0;      // stream bytes generated so far
    qint64 m_bytesOut = 0;
};
