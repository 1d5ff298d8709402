/*
 * Plays one HTTP request against a bridge and judges the answer. start() arms the clock and the
 * time-out, the socket's signals fill one buffer, and complete answer, close, error and time-out
 * alike end in finish(), which takes effect once and emits finished(). RunExchanges() counts those
 * signals to know when to return. Everything runs on the calling thread's event loop, so nothing
 * moves on while that loop is blocked.
 */
#include "BenchClient.h"

#include <QEventLoop>
#include <QHostAddress>
#include <QTcpSocket>

TExchange::TExchange(quint16 port, QByteArray request, QByteArray reqId, QByteArray expectedBody,
                     int timeoutMs, QObject *parent)
    : QObject(parent)
    , m_port(port)
    , m_request(std::move(request))
    , m_reqId(std::move(reqId))
    , m_expectedBody(std::move(expectedBody))
    , m_timeoutMs(timeoutMs)
{
    m_timeout.setSingleShot(true);
    connect(&m_timeout, &QTimer::timeout, this, [this] {
        finish(false, QStringLiteral("no complete answer within %1 ms").arg(m_timeoutMs));
    });
}

TExchange::~TExchange()
{
    // The socket has no parent and finish() only closes it, so it is deleted here; it is null when
    // start() was never called.
    delete m_socket;
}

QByteArray TExchange::buildRequest(const QByteArray &method, const QByteArray &target,
                                   const QByteArray &reqId, const QByteArray &body)
{
    QByteArray r = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                   "User-Agent: morvane-bench\r\nAccept: */*\r\nX-Req-Id: " + reqId + "\r\n";
    // A POST states its length even for an empty body (Content-Length: 0); a GET without a body
    // gets neither header.
    if (!body.isEmpty() || method == "POST")
        r += "Content-Type: application/octet-stream\r\nContent-Length: "
             + QByteArray::number(body.size()) + "\r\n";
    r += "\r\n";
    r += body;
    return r;
}

void TExchange::start()
{
    m_socket = new QTcpSocket;
    m_socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(m_socket, &QTcpSocket::connected, this, &TExchange::onConnected);
    connect(m_socket, &QTcpSocket::readyRead, this, &TExchange::onReadyRead);
    connect(m_socket, &QTcpSocket::disconnected, this, &TExchange::onClosed);
    // When the bridge closes, unread bytes may still complete the answer, so that case goes to
    // onClosed(); other errors fail the exchange at once.
    connect(m_socket, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
        if (e == QAbstractSocket::RemoteHostClosedError)
            onClosed();
        else
            finish(false, m_socket->errorString());
    });
    m_clock.start();
    m_timeout.start(m_timeoutMs);
    m_socket->connectToHost(QHostAddress::LocalHost, m_port);
}

void TExchange::onConnected()
{
    m_socket->write(m_request);
}

bool TExchange::answerComplete() const
{
    // Without a usable Content-Length an answer never counts as complete and ends by close or
    // time-out. With a header end of 120 and a length of 500, the buffer must hold 620 bytes.
    return m_headerEnd >= 0 && m_contentLength >= 0
           && m_buffer.size() - m_headerEnd >= m_contentLength;
}

void TExchange::onReadyRead()
{
    if (m_result.done)
        return;
    m_buffer += m_socket->readAll();
    // The whole buffer is searched again on each read, since the empty line may arrive split over
    // two reads.
    if (m_headerEnd < 0) {
        const qsizetype end = m_buffer.indexOf("\r\n\r\n");
        if (end >= 0) {
            m_headerEnd = end + 4;
            const QList<QByteArray> lines = m_buffer.left(end).split('\n');
            for (const QByteArray &raw : lines) {
                const QByteArray line = raw.trimmed();
                const qsizetype colon = line.indexOf(':');
                // The status line normally has no colon and is passed over. If the header comes
                // twice, the last valid value counts.
                if (colon > 0 && line.left(colon).trimmed().toLower() == "content-length") {
                    bool ok = false;
                    const qint64 n = line.mid(colon + 1).trimmed().toLongLong(&ok);
                    if (ok && n >= 0)
                        m_contentLength = n;
                }
            }
        }
    }
    if (answerComplete())
        finish(true, QString());
}

void TExchange::onClosed()
{
    if (m_result.done)
        return;
    if (m_socket->bytesAvailable() > 0)
        onReadyRead();
    // onReadyRead() just above may have finished the exchange. Otherwise the text reads like
    // "closed after 300 of 620 bytes", with "?" while the full size is unknown.
    if (!m_result.done)
        finish(false, m_buffer.isEmpty() ? QStringLiteral("closed without an answer")
                                         : QStringLiteral("closed after %1 of %2 bytes")
                                               .arg(m_buffer.size())
                                               .arg(m_headerEnd >= 0 && m_contentLength >= 0
                                                        ? QString::number(m_headerEnd + m_contentLength)
                                                        : QStringLiteral("?")));
}

// The first caller decides the result; later calls return at once. complete only means that the
// announced length has arrived: own also needs status 200, the right id, the exact body and no
// surplus bytes, and the first check that fails gives the error text.
void TExchange::finish(bool complete, const QString &error)
{
    if (m_result.done)
        return;
    m_result.done = true;
    // Taken before the comparisons below, so checking the answer adds nothing to the measured
    // time.
    m_result.ms = m_clock.nsecsElapsed() / 1e6;
    m_result.answerBytes = m_buffer.size();
    m_result.bytes = m_buffer;
    m_timeout.stop();
    if (complete) {
        const QByteArray head = m_buffer.left(m_headerEnd);
        const QByteArray body = m_buffer.mid(m_headerEnd, m_contentLength);
        QByteArray gotId;
        for (const QByteArray &raw : head.split('\n')) {
            const QByteArray line = raw.trimmed();
            if (line.toLower().startsWith("x-req-id:"))
                gotId = line.mid(9).trimmed();
        }
        if (!head.startsWith("HTTP/1.1 200"))
            m_result.error = QStringLiteral("status: ") + QString::fromLatin1(head.left(head.indexOf('\r')));
        else if (gotId != m_reqId)
            m_result.error = QStringLiteral("answer to request %1 instead of %2")
                                 .arg(QString::fromLatin1(gotId.isEmpty() ? QByteArray("(none)") : gotId),
                                      QString::fromLatin1(m_reqId));
        else if (body != m_expectedBody)
            m_result.error = QStringLiteral("body differs from what was asked for");
        else if (m_buffer.size() > m_headerEnd + m_contentLength)
            m_result.error = QStringLiteral("bytes of another answer behind this one");
        else
            m_result.own = true;
    } else {
        m_result.error = error;
    }
    // Leave like a browser that has what it wanted: close our side. Morvane
    // has closed already; the byte bridges see the end of this client here.
    m_socket->disconnect(this);
    // The disconnect above keeps this close from coming back through onClosed(). The socket must
    // stay alive here, as finish() may be running inside one of its signals.
    m_socket->close();
    emit finished();
}

void RunExchanges(const std::vector<TExchange *> &exchanges)
{
    QEventLoop loop;
    int left = int(exchanges.size());
    for (TExchange *e : exchanges)
        QObject::connect(e, &TExchange::finished, &loop, [&] {
            if (--left == 0)
                loop.quit();
        });
    for (TExchange *e : exchanges)
        e->start();
    // A quit() before exec() has no effect, so the loop is entered only while an exchange is open;
    // an empty list returns at once.
    if (left > 0)
        loop.exec();
}

void Pause(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

bool WaitFor(const std::function<bool()> &pred, int ms)
{
    QElapsedTimer clock;
    clock.start();
    // The condition is tested before the time, so one that already holds succeeds even with ms 0.
    // Steps of 20 ms mean that a limit of 50 gives up at about 60.
    while (!pred()) {
        if (clock.elapsed() >= ms)
            return false;
        Pause(20);
    }
    return true;
}
