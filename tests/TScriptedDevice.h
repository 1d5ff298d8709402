#pragma once

// Helpers for tests that run the whole program against a device on a real
// pseudo-terminal (Unix only):
// - TScriptedDevice: the test plays the device. It frames the requests the
//   program writes to the line (head up to the empty line, then a body by
//   Content-Length or chunked) and answers each one through a replaceable function,
//   at once or after a delay.
// - TMessageHold: holds chosen event messages on their way to the main
//   window, so a test decides when each one is handled.
// - TTestClient: a browser connection that collects everything it receives.

#include "TPtyPair.h"

#include "app/TFrmMainRSServ.h"
#include "platform/TMessageQueue.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QSocketNotifier>
#include <QTcpSocket>
#include <QTimer>

#include <fcntl.h>
#include <sys/socket.h>
#include <functional>
#include <unistd.h>

class TScriptedDevice : public QObject
{
public:
    // The bytes to write back for a framed request; empty = stay silent.
    using Answer = std::function<QByteArray(const QByteArray &request)>;

    TScriptedDevice()
    {
        answer = [](const QByteArray &request) { return standardAnswer(request); };
        if (!m_pty.isValid())
            return;
        // Our own open slave keeps the master free of hang-ups while the
        // program closes and reopens the port.
        m_slaveKeep = ::open(m_pty.slavePath().toLocal8Bit().constData(),
                             O_RDWR | O_NOCTTY | O_NONBLOCK);
        m_notifier = new QSocketNotifier(m_pty.masterFd(), QSocketNotifier::Read, this);
        connect(m_notifier, &QSocketNotifier::activated, this, [this] { onReadable(); });
    }
    ~TScriptedDevice() override { unplug(); }

    bool isValid() const { return m_pty.isValid() && m_slaveKeep >= 0; }
    QString slavePath() const { return m_pty.slavePath(); }

    bool write(const QByteArray &bytes) { return m_pty.isValid() && m_pty.write(bytes); }

    // A real unplug: the program's writes fail from now on.
    void unplug()
    {
        delete m_notifier;
        m_notifier = nullptr;
        if (m_slaveKeep >= 0)
            ::close(m_slaveKeep);
        m_slaveKeep = -1;
        m_pty.unplug();
    }

    // Requests whose request line starts with the prefix.
    int count(const QByteArray &prefix) const
    {
        int n = 0;
        for (const QByteArray &r : requests)
            n += r.startsWith(prefix) ? 1 : 0;
        return n;
    }

    static QByteArray header(const QByteArray &request, const QByteArray &name)
    {
        const QByteArray head = request.left(request.indexOf("\r\n\r\n"));
        for (const QByteArray &line : head.split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
                return line.mid(colon + 1).trimmed();
        }
        return QByteArray();
    }

    // GET /id.txt: 200 with the body ID=TEST. Anything else: 200 naming the
    // request's X-Req-Id in a header and in the body.
    static QByteArray standardAnswer(const QByteArray &request)
    {
        if (request.startsWith("GET /id.txt "))
            return QByteArrayLiteral("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nID=TEST");
        const QByteArray id = header(request, "X-Req-Id");
        const QByteArray body = "answer for " + id;
        return "HTTP/1.1 200 OK\r\nX-Req-Id: " + id + "\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    }

    Answer answer;
    int answerDelayMs = 0;       // > 0: answers go out after this pause
    QByteArray received;         // every byte the program wrote, in order
    QList<QByteArray> requests;  // the framed requests, in order
    int unanswered = 0;          // requests whose delayed answer is still due
    bool overlapped = false;     // a request came while another was unanswered

private:
    void onReadable()
    {
        const QByteArray bytes = m_pty.readAvailable();
        if (bytes.isEmpty())
            return;
        received += bytes;
        m_pending += bytes;
        for (;;) {
            const qsizetype headEnd = m_pending.indexOf("\r\n\r\n");
            if (headEnd < 0)
                return;
            const QByteArray head = m_pending.left(headEnd + 4);
            const qsizetype total = header(head, "Transfer-Encoding").toLower().contains("chunked")
                ? chunkedEnd(m_pending, headEnd + 4)
                : headEnd + 4 + header(head, "Content-Length").toLongLong();
            if (total < 0 || m_pending.size() < total)
                return;
            const QByteArray request = m_pending.left(total);
            m_pending.remove(0, total);
            requests.append(request);
            const QByteArray reply = answer ? answer(request) : QByteArray();
            if (reply.isEmpty())
                continue;
            if (answerDelayMs <= 0) {
                write(reply);
                continue;
            }
            overlapped = overlapped || unanswered > 0;
            ++unanswered;
            QTimer::singleShot(answerDelayMs, this, [this, reply] {
                --unanswered;
                write(reply);
            });
        }
    }

    // Where a chunked body that starts at `from` ends (after the last chunk
    // and its trailer fields); -1 while it is not all there.
    static qsizetype chunkedEnd(const QByteArray &bytes, qsizetype from)
    {
        for (;;) {
            const qsizetype lineEnd = bytes.indexOf("\r\n", from);
            if (lineEnd < 0)
                return -1;
            QByteArray sizeText = bytes.mid(from, lineEnd - from);
            sizeText = sizeText.left(sizeText.indexOf(';') < 0 ? sizeText.size() : sizeText.indexOf(';'));
            const qsizetype size = sizeText.trimmed().toLongLong(nullptr, 16);
            if (size == 0) {
                if (bytes.mid(lineEnd + 2, 2) == "\r\n")
                    return lineEnd + 4;
                const qsizetype trailersEnd = bytes.indexOf("\r\n\r\n", lineEnd + 2);
                return trailersEnd < 0 ? -1 : trailersEnd + 4;
            }
            from = lineEnd + 2 + size + 2;
            if (bytes.size() < from)
                return -1;
        }
    }

    TPtyPair m_pty;
    int m_slaveKeep = -1;
    QSocketNotifier *m_notifier = nullptr;
    QByteArray m_pending;
};

class TMessageHold : public QObject
{
public:
    explicit TMessageHold(QObject *target) : m_target(target)
    {
        if (target)
            target->installEventFilter(this);
    }
    ~TMessageHold() override
    {
        if (m_target)
            m_target->removeEventFilter(this);
    }

    void hold(int msg) { m_types.append(msg); }
    // From now on messages of that number pass; those held stay held.
    void unhold(int msg) { m_types.removeAll(msg); }

    int count(int msg) const
    {
        int n = 0;
        for (const auto &m : held)
            n += m.first == msg ? 1 : 0;
        return n;
    }

    // Hands the oldest held message of that number to the main window now,
    // as the event loop would; false when none is held.
    bool releaseOne(int msg)
    {
        for (int i = 0; i < held.size(); ++i) {
            if (held.at(i).first != msg)
                continue;
            const auto m = held.takeAt(i);
            deliver(m.first, m.second);
            return true;
        }
        return false;
    }

    void releaseAll(int msg)
    {
        while (releaseOne(msg)) {
        }
    }

    QList<QPair<int, qintptr>> held;   // number and wParam, in arrival order

protected:
    bool eventFilter(QObject *watched, QEvent *e) override
    {
        if (watched != m_target || m_passing || !m_types.contains(int(e->type())))
            return false;
        const auto *m = static_cast<TMessage *>(e);
        held.append({m->Msg, m->WParam});
        return true;
    }

private:
    void deliver(int msg, qintptr wParam)
    {
        if (!m_target)
            return;
        m_passing = true;
        TMessage message(msg, wParam, 0);
        QCoreApplication::sendEvent(m_target, &message);
        m_passing = false;
    }

    QPointer<QObject> m_target;
    QList<int> m_types;
    bool m_passing = false;
};

class TTestClient : public QObject
{
public:
    TTestClient()
    {
        connect(&socket, &QTcpSocket::readyRead, this, [this] { got += socket.readAll(); });
        connect(&socket, &QTcpSocket::disconnected, this, [this] {
            got += socket.readAll();
            closed = true;
        });
    }
    bool connectTo(quint16 port)
    {
        socket.connectToHost(QHostAddress::LocalHost, port);
        return socket.waitForConnected(5000);
    }
    void send(const QByteArray &bytes)
    {
        socket.write(bytes);
        socket.flush();
    }
    // Goes away for good: the connection ends with a reset, which the
    // gateway sees at once. (An end of stream after a complete request may
    // be a half-close whose sender still waits for its answer.)
    void reset()
    {
        const linger abortive {1, 0};
        ::setsockopt(int(socket.socketDescriptor()), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        socket.abort();
    }

    QTcpSocket socket;
    QByteArray got;
    bool closed = false;
};

// A request of exactly the given size (at least 80 bytes), tagged with id.
inline QByteArray sizedRequest(int size, const QByteArray &id)
{
    QByteArray head = "POST /echo HTTP/1.1\r\nHost: localhost\r\nX-Req-Id: " + id + "\r\nContent-Length: ";
    for (int digits = 1; digits <= 7; ++digits) {
        const int body = size - int(head.size()) - digits - 4;
        if (body >= 0 && QByteArray::number(body).size() == digits) {
            QByteArray out = head + QByteArray::number(body) + "\r\n\r\n";
            for (int i = 0; i < body; ++i)
                out += char('a' + i % 26);
            return out;
        }
    }
    return QByteArray();
}

inline QByteArray getRequest(const QByteArray &path, const QByteArray &id)
{
    return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nX-Req-Id: " + id + "\r\n\r\n";
}
