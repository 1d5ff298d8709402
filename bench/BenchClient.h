#pragma once

// One HTTP exchange over a fresh TCP connection, event-driven: connect, send
// the request, read until the answer's Content-Length is complete (or the
// bridge closes), then check that the answer is the one asked for. The byte
// bridges keep the connection open after an answer, so the end of an answer
// is read from its own framing, the same way for every bridge.

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

class QTcpSocket;

struct TExchangeResult
{
    bool done = false;          // finished (answer, error or time-out)
    bool own = false;           // 200, own X-Req-Id, body exactly as expected
    QString error;              // why not, when not
    double ms = 0;              // connect to complete answer (or to the failure)
    qint64 answerBytes = 0;     // bytes received
    QByteArray bytes;           // the bytes received, as they came
};

class TExchange final : public QObject
{
    Q_OBJECT
public:
    // expectedBody: the body the device gives for this request.
    TExchange(quint16 port, QByteArray request, QByteArray reqId, QByteArray expectedBody,
              int timeoutMs, QObject *parent = nullptr);
    ~TExchange() override;

    void start();
    const TExchangeResult &result() const { return m_result; }

    // "GET <target>" or "POST <target>" with a body, as a browser would send it.
    static QByteArray buildRequest(const QByteArray &method, const QByteArray &target,
                                   const QByteArray &reqId, const QByteArray &body = QByteArray());

signals:
    void finished();

private:
    void onConnected();
    void onReadyRead();
    void onClosed();
    void finish(bool complete, const QString &error);
    bool answerComplete() const;

    quint16 m_port;
    QByteArray m_request;
    QByteArray m_reqId;
    QByteArray m_expectedBody;
    int m_timeoutMs;
    QTcpSocket *m_socket = nullptr;
    QByteArray m_buffer;
    qsizetype m_headerEnd = -1;     // offset behind the empty line
    qint64 m_contentLength = -1;
    QElapsedTimer m_clock;
    QTimer m_timeout;
    TExchangeResult m_result;
};

// Runs the exchanges at once on the current event loop and returns when all
// have finished (each has its own time-out).
void RunExchanges(const std::vector<TExchange *> &exchanges);

// Runs the event loop for ms milliseconds.
void Pause(int ms);
// Runs the event loop until pred() holds or ms have passed; returns pred().
bool WaitFor(const std::function<bool()> &pred, int ms);
