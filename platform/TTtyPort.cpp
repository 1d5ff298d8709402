/*
 * Drives a terminal device through a non-blocking descriptor, with QSerialPort's enumerations for
 * settings and errors. Bytes pass through two buffers: readFromDevice() fills m_in, which read()
 * empties, and write() fills m_out, which writeToDevice() empties. The event loop calls the two
 * device functions through socket notifiers, the blocking waits call them after a poll().
 * updateNotifiers() decides from the buffers and the loss flag what is watched, so code that
 * changes these on an open port calls it afterwards. A lost device stays unusable until close()
 * and a new open().
 */
#include "platform/TTtyPort.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QSocketNotifier>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

// Rates without a B constant, on Linux through termios2 (TTtyCustomRate.cpp).
bool setCustomBaudRate(int fd, int rate);

namespace {

// The most that one readFromDevice() call takes; the rest keeps the descriptor readable and comes
// with a later call.
constexpr qint64 ReadChunk = 32768;

// The table has no entry for B0, so that result means "no constant of its own": 115200 gives
// B115200, 14400 gives B0, and applySettings() then turns to setCustomBaudRate().
speed_t standardSpeed(qint32 rate)
{
    struct Pair
    {
        qint32 rate;
        speed_t speed;
    };
    static constexpr Pair table[] = {
        {50, B50}, {75, B75}, {110, B110}, {134, B134}, {150, B150}, {200, B200}, {300, B300},
        {600, B600}, {1200, B1200}, {1800, B1800}, {2400, B2400}, {4800, B4800}, {9600, B9600},
        {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
#ifdef B460800
        {460800, B460800},
#endif
#ifdef B500000
        {500000, B500000},
#endif
#ifdef B576000
        {576000, B576000},
#endif
#ifdef B921600
        {921600, B921600},
#endif
#ifdef B1000000
        {1000000, B1000000},
#endif
#ifdef B1500000
        {1500000, B1500000},
#endif
#ifdef B2000000
        {2000000, B2000000},
#endif
#ifdef B3000000
        {3000000, B3000000},
#endif
#ifdef B4000000
        {4000000, B4000000},
#endif
    };
    for (const Pair &p : table) {
        if (p.rate == rate)
            return p.speed;
    }
    return B0;
}

// The errors after which the device is gone for this open.
bool isLoss(int errnum)
{
    return errnum == EIO || errnum == ENXIO || errnum == ENODEV || errnum == EBADF || errnum == EPIPE;
}

QString systemText(int errnum)
{
    return QString::fromLocal8Bit(std::strerror(errnum));
}

} // namespace

TTtyPort::TTtyPort(QObject *parent)
    : QObject(parent)
{
}

TTtyPort::~TTtyPort()
{
    close();
}

void TTtyPort::clearError()
{
    m_error = QSerialPort::NoError;
    m_errorString.clear();
}

// The members are set before the signal goes out, so a slot already finds the new error in them.
// NoError is stored without a signal.
void TTtyPort::setError(QSerialPort::SerialPortError error, const QString &text)
{
    m_error = error;
    m_errorString = text;
    if (error != QSerialPort::NoError)
        emit errorOccurred(error);
}

// The fallback stands for every code not listed, so the caller names the operation that failed.
// EBUSY, which a terminal under another program's TIOCEXCL answers to open(), becomes a
// PermissionError.
void TTtyPort::setSystemError(int errnum, QSerialPort::SerialPortError fallback)
{
    QSerialPort::SerialPortError error = fallback;
    switch (errnum) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
        error = QSerialPort::DeviceNotFoundError;
        break;
    case EACCES:
    case EPERM:
    case EBUSY:
        error = QSerialPort::PermissionError;
        break;
    case ENOTTY:
    case EINVAL:
        error = QSerialPort::UnsupportedOperationError;
        break;
    default:
        break;
    }
    setError(error, systemText(errnum));
}

// Until m_fd is set, a failure only has to close the local descriptor; from then on close() undoes
// the rest, the changed settings included.
bool TTtyPort::open(QIODevice::OpenMode mode)
{
    if (m_fd >= 0) {
        setError(QSerialPort::OpenError, QStringLiteral("The device is already open"));
        return false;
    }
    if ((mode & QIODevice::ReadWrite) != QIODevice::ReadWrite) {
        setError(QSerialPort::UnsupportedOperationError, QStringLiteral("Only reading and writing together"));
        return false;
    }
    clearError();
    m_notTerminal = false;
    const QByteArray path = QFile::encodeName(m_path);
    // O_NONBLOCK keeps open() from waiting for a modem's carrier and later reads and writes from
    // blocking. O_NOCTTY keeps the device from becoming the controlling terminal, O_CLOEXEC keeps
    // it out of programs started from here.
    const int fd = ::open(path.constData(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        setSystemError(errno, QSerialPort::OpenError);
        return false;
    }
    // The error number is passed in because ::close() may change errno. An empty text selects the
    // system's own message.
    const auto fail = [fd, this](int errnum, QSerialPort::SerialPortError fallback, const QString &text) {
        ::close(fd);
        if (text.isEmpty())
            setSystemError(errnum, fallback);
        else
            setError(fallback, text);
        return false;
    };
    termios tio {};
    if (::tcgetattr(fd, &tio) != 0) {
        const int errnum = errno;
        // Anything that is not a terminal: /dev/null, a disk, a sound card.
        m_notTerminal = errnum == ENOTTY || errnum == EINVAL;
        if (m_notTerminal)
            return fail(errnum, QSerialPort::UnsupportedOperationError, QStringLiteral("Not a terminal"));
        return fail(errnum, QSerialPort::OpenError, QString());
    }
    // Programs that lock with flock() instead of a lock file.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        return fail(EWOULDBLOCK, QSerialPort::PermissionError,
                    QStringLiteral("The device is locked by another program"));
    ::ioctl(fd, TIOCEXCL);
    // Read before applySettings() changes anything; close() writes it back to the device.
    m_restore = tio;
    m_fd = fd;
    m_lost = false;
    m_in.clear();
    m_out.clear();
    if (!applySettings()) {
        const QSerialPort::SerialPortError error = m_error;
        const QString text = m_errorString;
        close();
        m_error = error;
        m_errorString = text;
        return false;
    }
    m_readNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    m_writeNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Write, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, [this] { readFromDevice(); });
    connect(m_writeNotifier, &QSocketNotifier::activated, this, [this] { writeToDevice(); });
    // New notifiers start enabled. As m_out is empty, this call turns the write one off, which
    // would otherwise fire again and again while the device has room.
    updateNotifiers();
    return true;
}

// Bytes not yet sent or read are discarded, not waited for. On a port that is not open this only
// resets members.
void TTtyPort::close()
{
    for (QSocketNotifier *n : {m_readNotifier, m_writeNotifier}) {
        if (n) {
            // This may run in a slot called from one of these notifiers (through readyRead, for
            // instance), so they are silenced now and deleted later, from the event loop.
            n->setEnabled(false);
            n->disconnect(this);
            n->deleteLater();
        }
    }
    m_readNotifier = nullptr;
    m_writeNotifier = nullptr;
    if (m_fd >= 0) {
        // A lost device has no settings left to restore; its descriptor is only closed.
        if (!m_lost) {
            ::tcsetattr(m_fd, TCSANOW, &m_restore);
            ::ioctl(m_fd, TIOCNXCL);
        }
        ::close(m_fd);   // the flock goes with it
    }
    m_fd = -1;
    m_lost = false;
    m_in.clear();
    m_out.clear();
}

void TTtyPort::setReadBufferSize(qint64 size)
{
    // 0 means no limit, and a negative size becomes 0. A limit below what m_in already holds
    // discards nothing: reading pauses until read() has made room.
    m_readLimit = qMax<qint64>(size, 0);
    updateNotifiers();
}

bool TTtyPort::setBaudRate(qint32 rate)
{
    if (rate <= 0) {
        setError(QSerialPort::UnsupportedOperationError, QStringLiteral("Invalid baud rate"));
        return false;
    }
    m_baudRate = rate;
    return applySettings();
}

bool TTtyPort::setDataBits(QSerialPort::DataBits bits)
{
    m_dataBits = bits;
    return applySettings();
}

bool TTtyPort::setParity(QSerialPort::Parity parity)
{
    m_parity = parity;
    return applySettings();
}

bool TTtyPort::setStopBits(QSerialPort::StopBits bits)
{
    m_stopBits = bits;
    return applySettings();
}

bool TTtyPort::setFlowControl(QSerialPort::FlowControl flow)
{
    m_flow = flow;
    return applySettings();
}

// Builds the settings from all stored members each time, so the setters may be called in any
// order. Without an open device it succeeds at once, and open() applies the stored values later.
// An unsupported parity or stop bit value returns before tcsetattr(), so the device keeps what it
// had.
bool TTtyPort::applySettings()
{
    if (m_fd < 0)
        return true;
    termios tio {};
    if (::tcgetattr(m_fd, &tio) != 0) {
        setSystemError(errno, QSerialPort::UnsupportedOperationError);
        return false;
    }
    ::cfmakeraw(&tio);
    // CLOCAL ignores the carrier line, which a simple cable may not have; CREAD turns the receiver
    // on.
    tio.c_cflag |= CLOCAL | CREAD;
    // With both at 0 an idle device may read as 0 bytes instead of EAGAIN, which is why
    // readFromDevice() asks poll() before it takes 0 for a loss.
    tio.c_cc[VTIME] = 0;
    tio.c_cc[VMIN] = 0;

    // The CS values share one bit field and cfmakeraw() has set CS8: without clearing it first,
    // CS7 added on top would still mean eight bits.
    tio.c_cflag &= ~tcflag_t(CSIZE);
    switch (m_dataBits) {
    case QSerialPort::Data5: tio.c_cflag |= CS5; break;
    case QSerialPort::Data6: tio.c_cflag |= CS6; break;
    case QSerialPort::Data7: tio.c_cflag |= CS7; break;
    default: tio.c_cflag |= CS8; break;
    }

    tio.c_cflag &= ~tcflag_t(PARENB | PARODD);
#ifdef CMSPAR
    tio.c_cflag &= ~tcflag_t(CMSPAR);
#endif
    // With INPCK set and neither PARMRK nor IGNPAR, a byte with a parity error arrives as a zero
    // byte. Without parity, IGNPAR is set instead.
    tio.c_iflag &= ~tcflag_t(PARMRK | INPCK | IGNPAR);
    switch (m_parity) {
    case QSerialPort::NoParity:
        tio.c_iflag |= IGNPAR;
        break;
    case QSerialPort::EvenParity:
        tio.c_cflag |= PARENB;
        tio.c_iflag |= INPCK;
        break;
    case QSerialPort::OddParity:
        tio.c_cflag |= PARENB | PARODD;
        tio.c_iflag |= INPCK;
        break;
#ifdef CMSPAR
    // CMSPAR makes the parity bit constant: 0 for space, and 1 for mark, which adds PARODD.
    case QSerialPort::SpaceParity:
        tio.c_cflag |= PARENB | CMSPAR;
        tio.c_iflag |= INPCK;
        break;
    case QSerialPort::MarkParity:
        tio.c_cflag |= PARENB | CMSPAR | PARODD;
        tio.c_iflag |= INPCK;
        break;
#endif
    default:
        setError(QSerialPort::UnsupportedOperationError, QStringLiteral("Parity not supported"));
        return false;
    }

    switch (m_stopBits) {
    case QSerialPort::OneStop: tio.c_cflag &= ~tcflag_t(CSTOPB); break;
    case QSerialPort::TwoStop: tio.c_cflag |= CSTOPB; break;
    default:
        setError(QSerialPort::UnsupportedOperationError, QStringLiteral("Stop bits not supported"));
        return false;
    }

    tio.c_cflag &= ~tcflag_t(CRTSCTS);
    tio.c_iflag &= ~tcflag_t(IXON | IXOFF | IXANY);
    if (m_flow == QSerialPort::HardwareControl)
        tio.c_cflag |= CRTSCTS;
    else if (m_flow == QSerialPort::SoftwareControl)
        tio.c_iflag |= IXON | IXOFF | IXANY;

    // B0 sent to the device would hang up the line, so it serves only as a mark here. A rate of
    // 56000 is first set as B38400, then setCustomBaudRate() replaces the speed and leaves the
    // other settings.
    const speed_t speed = standardSpeed(m_baudRate);
    // A rate without its own constant is set after the rest, on top of 38400.
    ::cfsetispeed(&tio, speed != B0 ? speed : B38400);
    ::cfsetospeed(&tio, speed != B0 ? speed : B38400);
    if (::tcsetattr(m_fd, TCSANOW, &tio) != 0) {
        setSystemError(errno, QSerialPort::UnsupportedOperationError);
        return false;
    }
    if (speed == B0 && !setCustomBaudRate(m_fd, m_baudRate)) {
        setSystemError(errno ? errno : EINVAL, QSerialPort::UnsupportedOperationError);
        return false;
    }
    return true;
}

// Empties the port's own buffers first, then the system's queues for the same directions.
bool TTtyPort::clear(QSerialPort::Directions directions)
{
    if (directions & QSerialPort::Input)
        m_in.clear();
    if (directions & QSerialPort::Output)
        m_out.clear();
    updateNotifiers();
    if (m_fd < 0)
        return false;
    const int queue = directions == QSerialPort::AllDirections ? TCIOFLUSH
        : (directions & QSerialPort::Input)                    ? TCIFLUSH
                                                               : TCOFLUSH;
    if (::tcflush(m_fd, queue) != 0) {
        setSystemError(errno, QSerialPort::UnknownError);
        return false;
    }
    return true;
}

bool TTtyPort::setDataTerminalReady(bool on)
{
    if (m_fd < 0)
        return false;
    // TIOCMBIS and TIOCMBIC touch only the bits given, so RTS keeps its state.
    int bits = TIOCM_DTR;
    if (::ioctl(m_fd, on ? TIOCMBIS : TIOCMBIC, &bits) != 0) {
        setSystemError(errno, QSerialPort::UnknownError);
        return false;
    }
    return true;
}

// Queues all the data and returns its full size; nothing is sent yet. The write notifier or one of
// the waits does that, and bytesWritten() reports what the device took.
qint64 TTtyPort::write(const QByteArray &data)
{
    if (m_fd < 0)
        return -1;
    m_out += data;
    updateNotifiers();
    return data.size();
}

// Works on a lost device too until close(), so bytes that came before the loss can still be
// fetched. Taking bytes may turn on the read notifier that a full buffer had turned off.
qint64 TTtyPort::read(char *data, qint64 n)
{
    if (m_fd < 0)
        return -1;
    const qint64 count = qMin<qint64>(n, m_in.size());
    if (count <= 0)
        return 0;
    std::memcpy(data, m_in.constData(), size_t(count));
    m_in.remove(0, count);
    updateNotifiers();
    return count;
}

// Makes one successful read at most and returns true only if bytes came. With a limit of 4096 and
// 4000 bytes in m_in, it asks for 96.
bool TTtyPort::readFromDevice()
{
    if (m_fd < 0 || m_lost)
        return false;
    qint64 room = ReadChunk;
    if (m_readLimit > 0)
        room = qMin(room, m_readLimit - m_in.size());
    if (room <= 0) {
        updateNotifiers();   // full: the owner reads first
        return false;
    }
    const qsizetype before = m_in.size();
    m_in.resize(before + room);
    ssize_t got = -1;
    do {
        got = ::read(m_fd, m_in.data() + before, size_t(room));
    } while (got < 0 && errno == EINTR);
    // Saved before resize(), which may change errno. The resize then cuts off the room that read()
    // left unfilled, all of it after an error.
    const int errnum = errno;
    m_in.resize(before + qMax<ssize_t>(got, 0));
    if (got > 0) {
        updateNotifiers();
        // A slot of readyRead() may call waitForReadyRead() and so come back here. The new bytes
        // are still added to m_in, but the signal is not emitted within itself.
        if (!m_emittingReadyRead) {
            m_emittingReadyRead = true;
            emit readyRead();
            m_emittingReadyRead = false;
        }
        return true;
    }
    if (got == 0) {
        // Nothing to read where the device said there was: a terminal that
        // was hung up (an unplugged adapter) reads as empty for good.
        pollfd p {m_fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)))
            deviceLost(EIO);
        return false;
    }
    if (errnum == EAGAIN)
        return false;
    if (isLoss(errnum))
        deviceLost(errnum);
    else
        setError(QSerialPort::ReadError, systemText(errnum));
    return false;
}

bool TTtyPort::writeToDevice()
{
    if (m_fd < 0 || m_lost || m_out.isEmpty())
        return false;
    ssize_t sent = -1;
    do {
        sent = ::write(m_fd, m_out.constData(), size_t(m_out.size()));
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
        const int errnum = errno;
        if (errnum == EAGAIN)
            return false;
        if (isLoss(errnum))
            deviceLost(errnum);
        else
            setError(QSerialPort::WriteError, systemText(errnum));
        return false;
    }
    // The device may take only a part: of 1000 bytes it takes 600, 400 stay in m_out and the write
    // notifier stays on for them.
    m_out.remove(0, sent);
    updateNotifiers();
    if (sent > 0)
        emit bytesWritten(qint64(sent));
    return sent > 0;
}

// The flag is set and the notifiers are off before the error goes out: a hung-up descriptor stays
// readable and would fire without end. The descriptor itself stays open until close().
void TTtyPort::deviceLost(int errnum)
{
    m_lost = true;
    updateNotifiers();
    setError(QSerialPort::ResourceError, systemText(errnum));
}

// While m_in is at its limit, further bytes stay with the system, where flow control can hold the
// sender back. Writing is watched only while m_out has something to send.
void TTtyPort::updateNotifiers()
{
    const bool usable = m_fd >= 0 && !m_lost;
    if (m_readNotifier)
        m_readNotifier->setEnabled(usable && (m_readLimit == 0 || m_in.size() < m_readLimit));
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(usable && !m_out.isEmpty());
}

// Only waits and moves no bytes: the caller reads or writes as the two flags tell. Each false
// return has set an error, a time-out included.
bool TTtyPort::waitFor(int msecs, bool *readable, bool *writable)
{
    *readable = false;
    *writable = false;
    const QDeadlineTimer deadline(msecs < 0 ? QDeadlineTimer::Forever : QDeadlineTimer(msecs));
    for (;;) {
        if (m_fd < 0 || m_lost) {
            setError(QSerialPort::ResourceError, QStringLiteral("The device is gone"));
            return false;
        }
        // No reading while the buffer is full; a hang-up is reported anyway.
        const bool room = m_readLimit == 0 || m_in.size() < m_readLimit;
        pollfd p {m_fd, short((room ? POLLIN : 0) | (m_out.isEmpty() ? 0 : POLLOUT)), 0};
        // Computed anew in each round, so an interrupted poll() does not lengthen the wait.
        const qint64 left = deadline.isForever() ? -1 : deadline.remainingTime();
        const int ready = ::poll(&p, 1, int(qMin<qint64>(left, INT_MAX)));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            setSystemError(errno, QSerialPort::UnknownError);
            return false;
        }
        if (ready == 0) {
            setError(QSerialPort::TimeoutError, QStringLiteral("Operation timed out"));
            return false;
        }
        // A hang-up shows as readable: the read tells the loss once the
        // bytes that came before it are taken.
        const bool hungUp = (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
        // A full buffer rules out the read that would find the loss, so it is declared here;
        // otherwise every further poll() would return at once with the same hang-up.
        if (hungUp && !room) {
            deviceLost(EIO);
            return false;
        }
        *readable = hungUp || (p.revents & POLLIN) != 0;
        *writable = (p.revents & POLLOUT) != 0;
        return true;
    }
}

// Returns after the first write, not when m_out is empty: if 600 of 1000 bytes went out, the
// result is true with 400 still waiting. With nothing to send it returns false at once.
bool TTtyPort::waitForBytesWritten(int msecs)
{
    if (m_out.isEmpty())
        return false;
    const QDeadlineTimer deadline(msecs < 0 ? QDeadlineTimer::Forever : QDeadlineTimer(msecs));
    for (;;) {
        bool readable = false;
        bool writable = false;
        const qint64 left = deadline.isForever() ? -1 : deadline.remainingTime();
        if (!waitFor(int(qMin<qint64>(left, INT_MAX)), &readable, &writable))
            return false;
        // Incoming bytes are taken on the way, or they would end each following poll() at once.
        // This read can also find the loss, hence the check before writing.
        if (readable)
            readFromDevice();
        if (m_lost)
            return false;
        if (writable)
            return writeToDevice();
    }
}

// Only bytes that arrive during the call count, not those already in m_in. Waiting output is sent
// meanwhile, as the expected answer may depend on a request still in m_out.
bool TTtyPort::waitForReadyRead(int msecs)
{
    const QDeadlineTimer deadline(msecs < 0 ? QDeadlineTimer::Forever : QDeadlineTimer(msecs));
    for (;;) {
        bool readable = false;
        bool writable = false;
        const qint64 left = deadline.isForever() ? -1 : deadline.remainingTime();
        if (!waitFor(int(qMin<qint64>(left, INT_MAX)), &readable, &writable))
            return false;
        if (readable && readFromDevice())
            return true;
        if (m_lost)
            return false;
        if (writable)
            writeToDevice();
        if (!readable && !writable && deadline.hasExpired())
            return false;
    }
}
