/*
 * Plays a serial device on a pseudo-terminal that a symbolic link offers under a COM name. Input
 * read from the master side goes through the request parser to the responder; each answer waits in
 * m_pending until it is due, then joins m_out, from which pump() writes it at the line's speed and
 * with the configured pauses. Pauses and answer ends are kept as positions in the whole output
 * since start(), so they compare directly with m_bytesOut. A slot may stop the simulator during a
 * signal, hence the isRunning() check after every emit.
 */
#include "TDeviceSimulator.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSocketNotifier>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

QString errnoText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

// The old flags are read first and kept. Non-blocking mode is what ends the read loops: once the
// line is drained, read() returns EAGAIN instead of hanging the event loop.
void setCloseOnExecAndNonBlocking(int fd)
{
    ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Target of a symbolic link, or an empty string when path is not one.
QString readLink(const QString &path)
{
    const QByteArray p = QFile::encodeName(path);
    char buf[4096];
    // readlink() writes no terminating zero, so the text is cut by the returned length.
    const ssize_t n = ::readlink(p.constData(), buf, sizeof buf - 1);
    return n > 0 ? QFile::decodeName(QByteArray(buf, qsizetype(n))) : QString();
}

} // namespace

TDeviceSimulator::TDeviceSimulator(QObject *parent)
    : QObject(parent)
{
    m_delayTimer.setSingleShot(true);
    m_delayTimer.setTimerType(Qt::PreciseTimer);
    m_gapTimer.setSingleShot(true);
    m_gapTimer.setTimerType(Qt::PreciseTimer);
    // Unlike the other two timers this one repeats: it ticks until pump() has nothing left to
    // write, stalls or enters a pause.
    m_paceTimer.setTimerType(Qt::PreciseTimer);
    connect(&m_delayTimer, &QTimer::timeout, this, &TDeviceSimulator::releaseDue);
    connect(&m_gapTimer, &QTimer::timeout, this, &TDeviceSimulator::onGapOver);
    connect(&m_paceTimer, &QTimer::timeout, this, &TDeviceSimulator::pump);
    // Runs for the object's whole life; due times, the pacing schedule and processing times are
    // all read from this clock.
    m_clock.start();
}

TDeviceSimulator::~TDeviceSimulator()
{
    stop();
}

void TDeviceSimulator::setComName(const QString &name)
{
    // Read by the next start(); " com200 " becomes "COM200", and an empty name lets linkPort()
    // pick one.
    m_wantedCom = name.trimmed().toUpper();
}

QString TDeviceSimulator::portsFolder()
{
    QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME counts as unset, as the base directory specification asks.
    if (base.isEmpty() || !QDir::isAbsolutePath(base))
        base = QDir::homePath() + QStringLiteral("/.config");
    return base + QStringLiteral("/Nuvreth/ports");
}

// Opens the terminal, makes it raw, publishes the link and only then listens. A failure leaves its
// reason in m_lastError and closes whatever was opened, so start() can be tried again.
bool TDeviceSimulator::start()
{
    if (isRunning()) {
        m_lastError = QStringLiteral("already running on %1").arg(m_comName);
        return false;
    }
    m_lastError.clear();
    // Accepts COM1 to COM9999, without leading zeros. The name becomes a file name in the ports
    // folder, so this also keeps slashes out of it.
    static const QRegularExpression comPattern(QStringLiteral("^COM[1-9][0-9]{0,3}$"));
    if (!m_wantedCom.isEmpty() && !comPattern.match(m_wantedCom).hasMatch()) {
        m_lastError = QStringLiteral("not a COM port name: %1").arg(m_wantedCom);
        return false;
    }

    m_master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (m_master < 0 || ::grantpt(m_master) != 0 || ::unlockpt(m_master) != 0) {
        // The message is built before closeFds(), whose close() calls may change errno.
        m_lastError = QStringLiteral("cannot create a pseudo-terminal: %1").arg(errnoText(errno));
        closeFds();
        return false;
    }
    setCloseOnExecAndNonBlocking(m_master);
    m_slavePath = QString::fromLocal8Bit(::ptsname(m_master));

    // Raw at once: the default line discipline would echo every request back
    // to the program and mangle CR LF.
    termios tio {};
    if (::tcgetattr(m_master, &tio) == 0) {
        ::cfmakeraw(&tio);
        ::tcsetattr(m_master, TCSANOW, &tio);
    }
    // Held open but not read here: without any open slave side, reads on the master would fail
    // with EIO whenever the program closes its port.
    m_slaveKeep = ::open(QFile::encodeName(m_slavePath).constData(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (m_slaveKeep < 0) {
        m_lastError = QStringLiteral("cannot open %1: %2").arg(m_slavePath, errnoText(errno));
        closeFds();
        return false;
    }
    setCloseOnExecAndNonBlocking(m_slaveKeep);

    if (!linkPort()) {
        closeFds();
        return false;
    }
    // Only after linkPort(), which decides the name when none was asked for.
    m_responder.setComName(m_comName);

    m_readNotifier = new QSocketNotifier(qintptr(m_master), QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &TDeviceSimulator::onReadable);
    m_writeNotifier = new QSocketNotifier(qintptr(m_master), QSocketNotifier::Write, this);
    // An idle line is nearly always writable, so an enabled notifier would fire without end;
    // pump() enables it only after a stall.
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, [this] {
        m_writeNotifier->setEnabled(false);
        restartSchedule();   // no burst to make up for the stall
        pump();
    });
    m_bytesIn = 0;
    m_bytesOut = 0;
    m_queuedEnd = 0;
    return true;
}

// Tries the wanted name, or COM200 to COM255 in turn, and sets m_comName and m_linkPath on
// success. symlink() fails when the name exists, so creating the link also claims the name, with
// no gap between check and use.
bool TDeviceSimulator::linkPort()
{
    const QString folder = portsFolder();
    if (!QDir().mkpath(folder)) {
        m_lastError = QStringLiteral("cannot create the ports folder %1").arg(folder);
        return false;
    }
    QStringList names;
    if (!m_wantedCom.isEmpty())
        names << m_wantedCom;
    else   // the program knows COM1..COM255; leave the low names to real ports
        for (int n = 200; n <= 255; ++n)
            names << QStringLiteral("COM%1").arg(n);

    const QByteArray target = QFile::encodeName(m_slavePath);
    for (const QString &name : names) {
        const QString link = folder + QLatin1Char('/') + name;
        const QByteArray linkBytes = QFile::encodeName(link);
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (::symlink(target.constData(), linkBytes.constData()) == 0) {
                m_comName = name;
                m_linkPath = link;
                return true;
            }
            const int err = errno;
            // Any other error, such as missing write permission, ends the search at once rather
            // than moving on to the next name.
            if (err != EEXIST) {
                m_lastError = QStringLiteral("cannot create %1: %2").arg(link, errnoText(err));
                return false;
            }
            if (attempt > 0)
                break;   // someone else took the name between our unlink and symlink
            // A link to a device that is gone is left over from a crash:
            // replace it. A live one belongs to someone else.
            struct stat st {};
            const bool isLink = ::lstat(linkBytes.constData(), &st) == 0 && S_ISLNK(st.st_mode);
            // lstat() looks at the link itself and stat() follows it: the first succeeding and the
            // second failing means the target is gone.
            const bool dangling = isLink && ::stat(linkBytes.constData(), &st) != 0;
            // Force applies only to a name asked for; the automatic search passes over live links.
            const bool replace = dangling || (m_force && !m_wantedCom.isEmpty());
            if (!replace || ::unlink(linkBytes.constData()) != 0)
                break;
        }
        if (!m_wantedCom.isEmpty()) {
            const QString current = readLink(link);
            m_lastError = current.isEmpty()
                ? QStringLiteral("%1 is in use: %2 exists").arg(name, link)
                : QStringLiteral("%1 is in use: %2 points to %3").arg(name, link, current);
            return false;
        }
    }
    m_lastError = QStringLiteral("no free COM name from COM200 to COM255 in %1").arg(folder);
    return false;
}

// Can be called when not running, as the destructor may do. The link goes before the descriptors
// are closed, so it does not outlive the terminal it names.
void TDeviceSimulator::stop()
{
    if (!m_linkPath.isEmpty()) {
        // Only our own link: someone may have replaced it with --force.
        if (readLink(m_linkPath) == m_slavePath)
            QFile::remove(m_linkPath);
        m_linkPath.clear();
    }
    reset();
    delete m_readNotifier;
    m_readNotifier = nullptr;
    delete m_writeNotifier;
    m_writeNotifier = nullptr;
    closeFds();
}

void TDeviceSimulator::closeFds()
{
    if (m_slaveKeep >= 0)
        ::close(m_slaveKeep);
    m_slaveKeep = -1;
    if (m_master >= 0)
        ::close(m_master);
    m_master = -1;
}

// Drops requests and answers in progress without closing the port. No answerWritten follows for
// dropped answers.
void TDeviceSimulator::reset()
{
    m_parser.clear();
    m_pending.clear();
    m_out.clear();
    m_pauses.clear();
    m_answerEnds.clear();
    // m_bytesOut keeps counting across a reset, so the end of the queue moves back to it: with 100
    // bytes sent and 40 dropped, from 140 to 100.
    m_queuedEnd = m_bytesOut;
    m_inGap = false;
    m_delayTimer.stop();
    m_gapTimer.stop();
    m_paceTimer.stop();
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(false);
    // Input already on the line belongs to the dropped request as well.
    if (m_master >= 0) {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::read(m_master, buf, sizeof buf);
            if (n > 0)
                m_bytesIn += n;
            else if (!(n < 0 && errno == EINTR))
                break;
        }
    }
}

void TDeviceSimulator::onReadable()
{
    QByteArray chunk;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(m_master, buf, sizeof buf);
        if (n > 0) {
            chunk.append(buf, qsizetype(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;   // EAGAIN: drained
    }
    if (chunk.isEmpty())
        return;
    // Taken once, before parsing, so requests that arrive in the same chunk share one arrival
    // time.
    const qint64 inNs = m_clock.nsecsElapsed();
    m_bytesIn += chunk.size();

    // One chunk may complete several requests or none; the parser gets the bytes in the order they
    // came.
    const std::vector<TSimRequestParser::Result> results = m_parser.feed(chunk);
    for (const TSimRequestParser::Result &r : results) {
        const bool complete = r.status == TSimRequestParser::Status::Complete;
        // For a request that could not be framed the method is empty and the second argument
        // carries the reason.
        emit requestReceived(complete ? r.request.method : QByteArray(),
                             complete ? r.request.target : r.reason);
        if (!isRunning())
            return;   // stopped from a slot
        if (m_silent)
            continue;
        const QByteArray answer = complete ? m_responder.answer(r.request) : m_responder.answerUnframed(r.status);
        queueAnswer(answer, inNs);
        if (m_twice)
            queueAnswer(answer, inNs);
    }
}

// Builds one block in sending order: blank line, interim response, answer, trailing bytes. Pauses
// are noted as offsets into this block, in ascending order, because pump() looks only at the first
// one.
void TDeviceSimulator::queueAnswer(const QByteArray &bytes, qint64 requestInNs)
{
    Pending p;
    if (m_crLfBefore)
        p.bytes += "\r\n";
    if (m_interimCode > 0) {
        p.bytes += "HTTP/1.1 " + QByteArray::number(m_interimCode) + ' '
                   + TSimResponder::reasonPhrase(m_interimCode) + "\r\n\r\n";
        if (m_interimPauseMs > 0)
            p.pauses.push_back({p.bytes.size(), m_interimPauseMs});
    }
    // Splits the answer in the middle: a 100-byte answer behind a 2-byte CR LF pauses at offset
    // 52. Below two bytes there would be no first half.
    if (m_gapMs > 0 && bytes.size() >= 2)
        p.pauses.push_back({p.bytes.size() + bytes.size() / 2, m_gapMs});
    p.bytes += bytes;
    if (!m_after.isEmpty()) {
        if (m_afterDelayMs > 0)
            p.pauses.push_back({p.bytes.size(), m_afterDelayMs});
        p.bytes += m_after;
    }
    p.dueMs = m_clock.elapsed() + m_delayMs;
    p.requestInNs = requestInNs;
    m_pending.push_back(std::move(p));
    releaseDue();
}

// Moves due answers to the output queue. Only the front is tested, so answers leave in request
// order even if a later one is due sooner.
void TDeviceSimulator::releaseDue()
{
    const qint64 now = m_clock.elapsed();
    std::vector<std::pair<QByteArray, qint64>> queued;   // (answer, processing time)
    while (!m_pending.empty() && m_pending.front().dueMs <= now) {
        Pending p = std::move(m_pending.front());
        m_pending.pop_front();
        queued.push_back({p.bytes, m_clock.nsecsElapsed() - p.requestInNs});
        const bool idle = m_out.isEmpty() && !m_inGap;
        // Offsets become stream positions: with m_queuedEnd at 300, a pause at offset 50 lies at
        // 350, and a 100-byte block ends at 400.
        for (const auto &[offset, ms] : p.pauses)
            m_pauses.push_back({m_queuedEnd + offset, ms});
        m_out += p.bytes;
        m_queuedEnd += p.bytes.size();
        m_answerEnds.push_back({m_queuedEnd, p.bytes.size()});
        // Time spent idle must not count as sending time. An answer joining a busy line just
        // continues its schedule.
        if (idle)
            restartSchedule();
    }
    // Before the first byte is written, so a listener has it before the
    // reader on the other side can have the answer.
    for (const auto &[answer, processingNs] : queued) {
        emit answerQueued(answer, processingNs);
        if (!isRunning())
            return;   // stopped from a slot
    }
    if (!m_pending.empty())
        m_delayTimer.start(int(std::max<qint64>(1, m_pending.front().dueMs - now)));
    pump();
}

// Starts counting allowed bytes afresh from now. A changed baud rate takes effect here, not in the
// middle of a schedule; 0 means unpaced.
void TDeviceSimulator::restartSchedule()
{
    m_scheduleStartNs = m_clock.nsecsElapsed();
    m_scheduleSent = 0;
    m_lineBaud = m_baud;
    if (m_lineBaud > 0 && !m_out.isEmpty() && !m_inGap) {
        // Slices of about 12 bytes (1 ms at 115200 baud): the schedule, not
        // the tick, sets the rate, but the tick sets how late the last byte
        // of an answer can be.
        const int interval = std::clamp(int(12000 / bytesPerSecond(m_lineBaud)), 1, 50);
        if (!m_paceTimer.isActive() || m_paceTimer.interval() != interval)
            m_paceTimer.start(interval);
    }
}

void TDeviceSimulator::onGapOver()
{
    // Cleared first, since restartSchedule() starts no pace timer during a gap.
    m_inGap = false;
    restartSchedule();
    pump();
}

// Writes as much as the next pause, the schedule and the terminal allow, then leaves the rest to a
// timer or the write notifier.
void TDeviceSimulator::pump()
{
    if (m_master < 0 || m_inGap)
        return;
    bool stalled = false;
    while (!m_out.isEmpty()) {
        qint64 limit = m_out.size();
        if (!m_pauses.empty()) {
            const qint64 toPause = m_pauses.front().at - m_bytesOut;
            if (toPause <= 0) {
                m_inGap = true;
                m_paceTimer.stop();
                m_gapTimer.start(m_pauses.front().ms);
                m_pauses.pop_front();
                break;
            }
            // No write crosses a pause, so the output stops exactly at its position.
            limit = std::min(limit, toPause);
        }
        if (m_lineBaud > 0) {
            const double elapsed = double(m_clock.nsecsElapsed() - m_scheduleStartNs) / 1e9;
            // Counted from the schedule's start, so rounding does not add up: 10 ms at 960 bytes
            // per second allow 9 bytes, and with 4 already sent, 5 more.
            const qint64 allowed =
                qint64(std::floor(elapsed * bytesPerSecond(m_lineBaud))) - m_scheduleSent;
            if (allowed <= 0) {
                // Without a running tick nothing would call pump() again for the waiting bytes.
                if (!m_paceTimer.isActive())
                    restartSchedule();
                break;
            }
            limit = std::min(limit, allowed);
        }
        const ssize_t n = ::write(m_master, m_out.constData(), size_t(limit));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                stalled = true;
            } else {
                m_lastError = QStringLiteral("write to %1 failed: %2").arg(m_slavePath, errnoText(errno));
                m_out.clear();
                m_pauses.clear();
                m_answerEnds.clear();
                m_queuedEnd = m_bytesOut;
            }
            break;
        }
        m_out.remove(0, qsizetype(n));
        m_bytesOut += n;
        m_scheduleSent += n;
        if (n < limit) {
            stalled = true;
            break;
        }
    }
    if (stalled) {
        // The reader is not keeping up: wait until the line takes bytes again
        // and pace from there.
        m_paceTimer.stop();
        m_writeNotifier->setEnabled(true);
    }
    if (m_out.isEmpty())
        m_paceTimer.stop();

    // Collected before any signal, because a slot that stops the simulator empties m_answerEnds.
    std::vector<qint64> finished;
    while (!m_answerEnds.empty() && m_answerEnds.front().first <= m_bytesOut) {
        finished.push_back(m_answerEnds.front().second);
        m_answerEnds.pop_front();
    }
    for (qint64 size : finished) {
        emit answerWritten(size);
        if (!isRunning())
            return;   // stopped from a slot
    }
}
