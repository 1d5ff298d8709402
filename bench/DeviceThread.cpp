/*
 * Runs simulated devices on a separate thread and times what they do. TThreadedDevice makes its
 * simulator there through TDeviceThread::call() and feeds the simulator's signals to a
 * TDeviceWatch, which matches each queued answer with the moment its last byte was written.
 * TStallMeter measures the gaps between ticks of a timer on the same thread. The TDeviceThread
 * must outlive the devices and meters built on it, since their destructors still call into it.
 */
#include "DeviceThread.h"

#include <QFile>

#include <algorithm>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

// The clock is kept by reference: it must outlive this object and be started before anything is
// timed. All times noted here count from its start.
TDeviceThread::TDeviceThread(const QElapsedTimer &clock)
    : m_clock(clock)
{
    m_thread.setObjectName(QStringLiteral("device"));
    m_context.moveToThread(&m_thread);
    m_thread.start();
}

TDeviceThread::~TDeviceThread()
{
    // quit() ends the event loop and wait() blocks until the thread is gone; destroying a QThread
    // that still runs aborts the program. A call() after this would never return.
    m_thread.quit();
    m_thread.wait();
}

void TDeviceWatch::clearLast()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the last pair of times is dropped; the request count and the answers by id stay.
    m_requestNs = m_answerNs = -1;
}

void TDeviceWatch::setLineRate(double bytesPerSecond)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_bytesPerSecond = bytesPerSecond;
}

void TDeviceWatch::noteRequest(qint64 ns)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requestNs = ns;
    ++m_requests;
}

void TDeviceWatch::noteAnswerQueued(const QByteArray &answer, qint64 processingNs, qint64 ns)
{
    // The device repeats the request's X-Req-Id in its answer's headers;
    // Morvane's own device checks carry none and are not noted.
    const qsizetype headEnd = answer.indexOf("\r\n\r\n");
    const QByteArray head = answer.left(headEnd < 0 ? answer.size() : headEnd);
    QByteArray id;
    for (const QByteArray &raw : head.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.toLower().startsWith("x-req-id:"))
            id = line.mid(9).trimmed();
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // Answers without an id are queued too: each written report takes one entry off the front, so
    // leaving one out would give its time to the next answer.
    m_onLine.push_back({id, answer.size(), ns});
    if (!id.isEmpty())
        m_answers[id] = TAnswerSeen{answer.size(), processingNs / 1e6, -1};
}

void TDeviceWatch::noteAnswerWritten(qint64 ns)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answerNs = ns;
    if (m_onLine.empty())
        return;
    // Answers leave in the order they were queued; one starts on the line
    // when it is queued or when the one before it has gone, if later.
    const Queued q = m_onLine.front();
    m_onLine.pop_front();
    // An answer queued at 100 ms behind one that left at 130 ms starts at 130; on an idle line it
    // starts when queued.
    const qint64 startNs = std::max(q.ns, m_lineFreeNs);
    // Updated before the return below, so that answers without an id also move the start of the
    // next one.
    m_lineFreeNs = ns;
    const auto it = m_answers.find(q.id);
    if (q.id.isEmpty() || it == m_answers.end() || m_bytesPerSecond <= 0)
        return;
    // Time on the line minus the time the rate calls for: 1152 bytes at 11520 bytes per second
    // need 100 ms, so 104 ms from start to last byte gives 4.
    it->second.lateMs = (ns - startNs) / 1e6 - q.bytes / m_bytesPerSecond * 1000.0;
}

void TDeviceWatch::noteReset()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_onLine.clear();
    // -1 lies before any queue time, so the next answer starts when it is queued.
    m_lineFreeNs = -1;
}

int TDeviceWatch::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

double TDeviceWatch::lastRequestToAnswerMs() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The answer time may belong to an earlier request: with an answer at 400 and a newer request
    // at 500, that request is still open and the result is 0.
    return m_requestNs >= 0 && m_answerNs >= m_requestNs ? (m_answerNs - m_requestNs) / 1e6 : 0.0;
}

// Copies the entry under the lock; seen is left untouched when the id is unknown.
bool TDeviceWatch::answerFor(const QByteArray &reqId, TAnswerSeen *seen) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = m_answers.find(reqId);
    if (it == m_answers.end())
        return false;
    *seen = it->second;
    return true;
}

void TDeviceWatch::forgetAnswers()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_answers.clear();
}

TThreadedDevice::TThreadedDevice(TDeviceThread &thread)
    : m_thread(thread)
{
    m_sim = m_thread.call([&] {
        // A QObject belongs to the thread that creates it, so the simulator is made inside call()
        // and not on the caller's thread.
        auto *sim = new TDeviceSimulator;
        // Direct: these run on the device thread as the device reports, so
        // the times are the device's own, whatever the main thread is doing.
        QObject::connect(sim, &TDeviceSimulator::requestReceived, sim,
                         [this] { m_watch.noteRequest(m_thread.clock().nsecsElapsed()); }, Qt::DirectConnection);
        QObject::connect(sim, &TDeviceSimulator::answerQueued, sim,
                         [this](const QByteArray &answer, qint64 processingNs) {
                             m_watch.noteAnswerQueued(answer, processingNs, m_thread.clock().nsecsElapsed());
                         }, Qt::DirectConnection);
        QObject::connect(sim, &TDeviceSimulator::answerWritten, sim,
                         [this] { m_watch.noteAnswerWritten(m_thread.clock().nsecsElapsed()); }, Qt::DirectConnection);
        return sim;
    });
}

TThreadedDevice::~TThreadedDevice()
{
    // Blocks until the simulator is gone; m_watch, which its signals write to, is destroyed only
    // after that.
    m_thread.call([this] { delete m_sim; });
}

void TThreadedDevice::setComName(const QString &name)
{
    m_thread.call([&] { m_sim->setComName(name); });
}

void TThreadedDevice::setSilent(bool on)
{
    m_thread.call([&] { m_sim->setSilent(on); });
}

void TThreadedDevice::addLengthLie(const QByteArray &pathPrefix, int delta)
{
    m_thread.call([&] { m_sim->addLengthLie(pathPrefix, delta); });
}

void TThreadedDevice::setBaudRate(int baud)
{
    m_thread.call([&] { m_sim->setBaudRate(baud); });
    m_watch.setLineRate(TDeviceSimulator::bytesPerSecond(std::max(baud, 0)));
}

bool TThreadedDevice::start(QString *error)
{
    return m_thread.call([&] {
        if (!m_sim->start()) {
            *error = m_sim->lastError();
            return false;
        }
        // Copied while on the device thread, so the getters can be used from the caller's thread
        // without a call.
        m_comName = m_sim->comName();
        m_slavePath = m_sim->slavePath();
        m_id = m_sim->responder().id();
        return true;
    });
}

void TThreadedDevice::reset()
{
    m_thread.call([this] {
        m_sim->reset();
        // Done in the same call as the simulator's reset, so no other event of the device thread
        // can come between them.
        m_watch.noteReset();
        if (m_slavePath.isEmpty())
            return;
        // O_NONBLOCK keeps the open from waiting, and O_NOCTTY keeps the pty from becoming the
        // controlling terminal. On this side, pending input is what the device wrote and no bridge
        // has read, which is what TCIFLUSH drops.
        const int fd = ::open(QFile::encodeName(m_slavePath).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            ::tcflush(fd, TCIFLUSH);
            ::close(fd);
        }
    });
}

void TThreadedDevice::sync()
{
    // The empty call queues behind the events already posted to the context and returns after they
    // have run.
    m_thread.call([] {});
}

qint64 TThreadedDevice::bytesWritten()
{
    return m_thread.call([this] { return m_sim->bytesWritten(); });
}

TStallMeter::TStallMeter(TDeviceThread &thread)
    : m_thread(thread)
{
    m_timer = m_thread.call([this] {
        auto *timer = new QTimer;
        timer->setTimerType(Qt::PreciseTimer);
        timer->setInterval(5);
        QObject::connect(timer, &QTimer::timeout, timer, [this] { tick(); });
        // Set before the timer starts, so the first tick has a time to measure from.
        m_last = m_thread.clock().nsecsElapsed();
        timer->start();
        return timer;
    });
}

TStallMeter::~TStallMeter()
{
    // A running timer must be stopped on its own thread, so it is deleted there.
    m_thread.call([this] { delete m_timer; });
}

void TStallMeter::tick()
{
    const qint64 now = m_thread.clock().nsecsElapsed();
    std::lock_guard<std::mutex> lock(m_mutex);
    // The gap is the full time between ticks, about 5 ms in normal running, and not just the
    // delay. A gap of 62 ms raises the maxima to at least 62 and counts as one stall; 49 ms can
    // only raise the maxima.
    const double gap = (now - m_last) / 1e6;
    m_last = now;
    if (!m_active)
        return;
    m_maxSinceMark = std::max(m_maxSinceMark, gap);
    m_longest = std::max(m_longest, gap);
    if (gap >= 50)
        ++m_stalls;
}

void TStallMeter::mark()
{
    const qint64 now = m_thread.clock().nsecsElapsed();
    std::lock_guard<std::mutex> lock(m_mutex);
    m_maxSinceMark = 0;
    // Moved to now, so time that passed before the mark is not taken for a stall.
    m_last = now;
    m_active = true;
}

void TStallMeter::pause()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The timer keeps ticking and refreshing m_last; only the counting stops.
    m_active = false;
}

double TStallMeter::maxSinceMark() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_maxSinceMark;
}

// Counted over the meter's whole life, like longest(): mark() resets neither.
int TStallMeter::stalls() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_stalls;
}

double TStallMeter::longest() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_longest;
}
