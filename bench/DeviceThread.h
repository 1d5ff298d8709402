#pragma once

// The simulated devices of the benchmark on a thread of their own, with its
// own event loop: when the benchmark's clients are late (the machine is
// busy, the main thread is checking an answer), the device still answers on
// time and the line does not fall silent. A simulator is made, used and
// deleted on that thread only; the benchmark reaches it through blocking
// calls, and what the device reports (requests, answers and their times) is
// noted on the device thread, with its timestamps, under a mutex.

#include "TDeviceSimulator.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QObject>
#include <QString>
#include <QThread>
#include <QTimer>

#include <deque>
#include <map>
#include <mutex>
#include <type_traits>
#include <utility>

class TDeviceThread final
{
public:
    explicit TDeviceThread(const QElapsedTimer &clock);
    ~TDeviceThread();   // ends the thread: delete what was made there first
    TDeviceThread(const TDeviceThread &) = delete;
    TDeviceThread &operator=(const TDeviceThread &) = delete;

    // Runs f on the device thread, waits for it and returns its result. Not
    // from the device thread itself.
    template <typename F>
    auto call(F &&f) -> std::invoke_result_t<F &>
    {
        using R = std::invoke_result_t<F &>;
        if constexpr (std::is_void_v<R>) {
            QMetaObject::invokeMethod(&m_context, [&] { f(); }, Qt::BlockingQueuedConnection);
        } else {
            R result {};
            QMetaObject::invokeMethod(&m_context, [&] { result = f(); }, Qt::BlockingQueuedConnection);
            return result;
        }
    }

    QObject *context() { return &m_context; }
    const QElapsedTimer &clock() const { return m_clock; }

private:
    const QElapsedTimer &m_clock;
    QThread m_thread;
    QObject m_context;   // lives on m_thread
};

// One answer as the device saw it.
struct TAnswerSeen
{
    qint64 bytes = 0;        // on the line: status line to last body byte
    double deviceMs = 0;     // request fully in to the answer queued for the line
    // How much later than the line's own rate the device wrote the last
    // byte (its pacing works in timer ticks); -1 until it is written.
    double lateMs = -1;
};

// What the device did, noted on the device thread, read from any thread.
class TDeviceWatch
{
public:
    void clearLast();
    // Bytes per second of the answers from now on; 0 = unpaced.
    void setLineRate(double bytesPerSecond);
    void noteRequest(qint64 ns);
    void noteAnswerQueued(const QByteArray &answer, qint64 processingNs, qint64 ns);
    void noteAnswerWritten(qint64 ns);
    // The device dropped every answer not yet written.
    void noteReset();

    int requests() const;
    // Request in to the last byte of its answer written, for the last
    // request since clearLast() (0 when it has not been answered).
    double lastRequestToAnswerMs() const;
    // The answer that carried this X-Req-Id, if the device gave one.
    bool answerFor(const QByteArray &reqId, TAnswerSeen *seen) const;
    void forgetAnswers();

private:
    struct Queued {
        QByteArray id;
        qint64 bytes = 0;
        qint64 ns = 0;
    };

    mutable std::mutex m_mutex;
    int m_requests = 0;
    qint64 m_requestNs = -1;
    qint64 m_answerNs = -1;
    double m_bytesPerSecond = 0;
    std::deque<Queued> m_onLine;                   // queued, last byte not yet written
    qint64 m_lineFreeNs = -1;                      // when the last answer's last byte went
    std::map<QByteArray, TAnswerSeen> m_answers;   // by X-Req-Id
};

// One simulator on the device thread.
class TThreadedDevice
{
public:
    explicit TThreadedDevice(TDeviceThread &thread);
    ~TThreadedDevice();   // stops and deletes the simulator on its thread
    TThreadedDevice(const TThreadedDevice &) = delete;
    TThreadedDevice &operator=(const TThreadedDevice &) = delete;

    // Settings for start(); see TDeviceSimulator.
    void setComName(const QString &name);
    void setSilent(bool on);
    // Content-Length off by delta for paths that begin with pathPrefix.
    void addLengthLie(const QByteArray &pathPrefix, int delta);
    // Counts from the next answer that starts on an idle line.
    void setBaudRate(int baud);
    bool start(QString *error);
    // The simulator's reset, and the answer bytes on the line that no one
    // has read are dropped too: they would be the start of the next
    // bridge's first answer.
    void reset();

    // Fixed once started.
    QString comName() const { return m_comName; }
    QString slavePath() const { return m_slavePath; }
    QString deviceId() const { return m_id; }

    qint64 bytesWritten();
    TDeviceWatch &watch() { return m_watch; }
    // Returns once the device thread has finished what it was doing, with
    // the reports of it noted in watch().
    void sync();

private:
    TDeviceThread &m_thread;
    TDeviceSimulator *m_sim = nullptr;   // made, used and deleted on the device thread
    TDeviceWatch m_watch;
    QString m_comName;
    QString m_slavePath;
    QString m_id;
};

// Stalls of the device thread: a 5 ms timer on that thread that comes late
// means the device got no processor for that long, and the line was silent.
class TStallMeter
{
public:
    explicit TStallMeter(TDeviceThread &thread);
    ~TStallMeter();

    // Counts only while exchanges run (the harness blocks now and then
    // between them, e.g. while a bridge stops).
    void mark();
    void pause();
    double maxSinceMark() const;
    int stalls() const;
    double longest() const;

private:
    void tick();

    TDeviceThread &m_thread;
    QTimer *m_timer = nullptr;   // on the device thread
    mutable std::mutex m_mutex;
    qint64 m_last = 0;
    double m_maxSinceMark = 0;
    double m_longest = 0;
    int m_stalls = 0;
    bool m_active = false;
};
