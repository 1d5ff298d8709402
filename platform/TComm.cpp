#include "platform/TComm.h"

#include "platform/TPortDirectory.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QScopeGuard>

#include <climits>
#include <sys/ioctl.h>
#include <sys/stat.h>

bool CommShutdown = false;

namespace {

QSerialPort::Parity toQt(TParity p)
{
    switch (p) {
    case paOdd: return QSerialPort::OddParity;
    case paEven: return QSerialPort::EvenParity;
    case paMark: return QSerialPort::MarkParity;
    case paSpace: return QSerialPort::SpaceParity;
    case paNone: break;
    }
    return QSerialPort::NoParity;
}

QSerialPort::StopBits toQt(TStopbits s)
{
    switch (s) {
    case sb15: return QSerialPort::OneAndHalfStop;
    case sb20: return QSerialPort::TwoStop;
    case sb10: break;
    }
    return QSerialPort::OneStop;
}

QSerialPort::DataBits toQt(TDatabits d)
{
    switch (d) {
    case da5: return QSerialPort::Data5;
    case da6: return QSerialPort::Data6;
    case da7: return QSerialPort::Data7;
    case da8: break;
    }
    return QSerialPort::Data8;
}

// The errors after which the device is no longer usable: it was unplugged,
// or the driver refuses to read or write it any more.
bool isDeviceLoss(QSerialPort::SerialPortError e)
{
    return e == QSerialPort::ResourceError || e == QSerialPort::ReadError
        || e == QSerialPort::WriteError;
}

QByteArray describe(const QString &name, const QString &what)
{
    return (name + QStringLiteral(": ") + what).toLocal8Bit();
}

} // namespace

TComm::TComm(QObject *parent)
    : QObject(parent)
{
    connect(&m_port, &TTtyPort::readyRead, this, &TComm::onReadyRead);
    connect(&m_port, &TTtyPort::bytesWritten, this, &TComm::onBytesWritten);
    connect(&m_port, &TTtyPort::errorOccurred, this, &TComm::onErrorOccurred);
}

TComm::~TComm()
{
    disconnect(&m_port, nullptr, this, nullptr);
    Close();
}

// The port is held open: settings that need a closed port are refused,
// line settings are applied at once.
bool TComm::holdsPort() const
{
    return m_port.isOpen();
}

// Before the open the port only records the values and applies them while
// opening; on an open port each is applied at once.
void TComm::applyLineSettings()
{
    bool ok = m_port.setBaudRate(baudRateValue(m_baudRate))
        && m_port.setDataBits(toQt(m_databits))
        && m_port.setParity(toQt(m_parity))
        && m_port.setStopBits(toQt(m_stopbits));
    if (ok && m_flowControl != fcDefault) {
        const QSerialPort::FlowControl fc = m_flowControl == fcRtsCts ? QSerialPort::HardwareControl
            : m_flowControl == fcXonXoff                              ? QSerialPort::SoftwareControl
                                                                      : QSerialPort::NoFlowControl;
        ok = m_port.setFlowControl(fc);
    }
    if (!ok) {
        const QString why = m_port.errorString();
        m_port.clearError();
        throw ECommError(describe(m_deviceName, QStringLiteral("line settings refused: ") + why).constData());
    }
}

void TComm::Open()
{
    if (CommShutdown)
        return;
    m_openFailure = TOpenFailure();
    if (m_port.isOpen())
        throw ECommError(describe(m_deviceName, QStringLiteral("port already open")).constData());

    const auto fail = [this](TOpenFailure::Kind kind, const QString &node) {
        m_openFailure.kind = kind;
        m_openFailure.port = m_deviceName;
        m_openFailure.node = node;
        throw ECommError(m_openFailure.text().toLocal8Bit().constData());
    };
    // Resolved afresh at every open: a pin whose device is gone fails here
    // and never reaches another node.
    const TPortDirectory::Resolution where = TPortDirectory::resolve(m_deviceName);
    using Kind = TPortDirectory::Resolution::Kind;
    if (where.kind == Kind::NoName)
        fail(TOpenFailure::Kind::NoSuchName, QString());
    if (where.kind == Kind::Unassigned)
        fail(TOpenFailure::Kind::Unassigned, QString());
    if (where.node.isEmpty() && where.loop)
        fail(TOpenFailure::Kind::LinkLoop, where.missing);
    if (where.node.isEmpty())
        fail(TOpenFailure::Kind::NotConnected, where.missing);
    const QString path = where.node;
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        fail(TOpenFailure::Kind::NotConnected, path);
    if (!S_ISCHR(st.st_mode))
        fail(TOpenFailure::Kind::NotSerial, path);

    clearPending();
    m_lost = false;
    m_port.clearError();
    // The lock of the resolved node, not of the link: two names for one
    // device meet on the same lock file, which keeps a second open out (the
    // terminal's exclusive mode does not stop root). Other programs' locks
    // are honoured under every name that leads to the node, the names they
    // were given; and a program that takes no lock but has the node open
    // holds it all the same.
    TSerialLock::Holder holder;
    if (!m_lock.acquire(path, TPortDirectory::otherPathsTo(where), &holder)) {
        m_openFailure = lockedFailure(m_deviceName, path, holder);
        throw ECommError(m_openFailure.text().toLocal8Bit().constData());
    }
    m_openFailure = openElsewhere(m_deviceName, path);
    if (m_openFailure.kind != TOpenFailure::Kind::None) {
        m_lock.release();
        throw ECommError(m_openFailure.text().toLocal8Bit().constData());
    }
    m_port.setPortName(path);
    m_port.setReadBufferSize(m_readBufSize);
    applyLineSettings();
    if (!m_port.open(QIODevice::ReadWrite)) {
        m_lock.release();
        const QSerialPort::SerialPortError error = m_port.error();
        const QString why = m_port.errorString();
        m_port.clearError();
        if (error == QSerialPort::DeviceNotFoundError)
            fail(TOpenFailure::Kind::NotConnected, path);
        if (m_port.notATerminal())
            fail(TOpenFailure::Kind::NotSerial, path);
        m_openFailure = diagnoseOpenFailure(m_deviceName, path, error == QSerialPort::PermissionError, why);
        throw ECommError(m_openFailure.text().toLocal8Bit().constData());
    }
    m_port.clearError();
}

void TComm::Close()
{
    if (m_port.isOpen()) {
        m_closing = true;
        const auto reset = qScopeGuard([this] { m_closing = false; });
        // Leave nothing of this session behind for the next one; a lost
        // device has nothing left to purge.
        if (!CommShutdown && !m_lost)
            m_port.clear(QSerialPort::AllDirections);
        m_port.close();
        m_port.clearError();
    }
    m_lock.release();
    clearPending();
    m_lost = false;
}

bool TComm::IsOpen() const
{
    return m_port.isOpen() && !CommShutdown && !m_lost;
}

qint64 TComm::InputWaiting() const
{
    if (!IsOpen())
        return 0;
    qint64 waiting = m_port.bytesAvailable();
    int queued = 0;
    if (m_port.handle() >= 0 && ::ioctl(m_port.handle(), FIONREAD, &queued) == 0 && queued > 0)
        waiting += queued;
    return waiting;
}

qint64 TComm::Write(const QByteArray &data)
{
    if (!IsOpen())
        throw ECommError(describe(m_deviceName, QStringLiteral("port not open")).constData());
    if (data.isEmpty())
        return 0;
    m_txArmed = true;
    if (m_port.write(data) != data.size()) {
        m_txArmed = false;
        const QString why = m_port.errorString();
        m_port.clearError();
        throw ECommError(describe(m_deviceName, QStringLiteral("write failed: ") + why).constData());
    }
    // The port hands the bytes to the driver as it takes them, and
    // waitForBytesWritten returns after the first piece: wait on until all
    // have gone or the time is up.
    const QDeadlineTimer deadline(m_writeTimeout);
    while (m_port.bytesToWrite() > 0 && !m_lost && m_port.isOpen()) {
        const qint64 left = deadline.remainingTime();
        if (left == 0)
            break;
        if (!m_port.waitForBytesWritten(int(qMin<qint64>(left, INT_MAX)))
            && m_port.error() != QSerialPort::TimeoutError
            && m_port.error() != QSerialPort::NoError)
            break;
    }
    if (m_port.error() == QSerialPort::TimeoutError)
        m_port.clearError();
    if (m_lost || !m_port.isOpen() || m_port.bytesToWrite() > 0)
        return -1;
    return data.size();
}

qint64 TComm::Read(char *buffer, qint64 n)
{
    if (!IsOpen())
        throw ECommError(describe(m_deviceName, QStringLiteral("port not open")).constData());
    if (n <= 0)
        return 0;
    if (m_port.bytesAvailable() == 0 && m_readTimeout > 0) {
        m_port.waitForReadyRead(m_readTimeout);
        if (m_port.error() == QSerialPort::TimeoutError)
            m_port.clearError();
    }
    if (TestReadLimit >= 0)
        n = qMin(n, TestReadLimit);
    if (!m_port.isOpen())
        return 0;
    const qint64 got = m_port.read(buffer, n);
    if (got < 0) {
        const QString why = m_port.errorString();
        m_port.clearError();
        throw ECommError(describe(m_deviceName, QStringLiteral("read failed: ") + why).constData());
    }
    return got;
}

void TComm::PurgeIn()
{
    if (CommShutdown || !m_port.isOpen())
        return;
    m_port.clear(QSerialPort::Input);
    m_port.clearError();
}

void TComm::PurgeOut()
{
    if (CommShutdown || !m_port.isOpen())
        return;
    // The discarded write never completes: no transmit-empty for it.
    m_txArmed = false;
    m_port.clear(QSerialPort::Output);
    m_port.clearError();
}

void TComm::SetDTR(bool on)
{
    if (CommShutdown || !m_port.isOpen())
        return;
    if (m_port.setDataTerminalReady(on))
        return;
    const QSerialPort::SerialPortError e = m_port.error();
    const QString why = m_port.errorString();
    m_port.clearError();
    // A pty or an adapter without modem lines answers "Inappropriate ioctl
    // for device": there is no DTR to raise, and the port works without it.
    if (e == QSerialPort::UnsupportedOperationError)
        return;
    throw ECommError(describe(m_deviceName, QStringLiteral("cannot set DTR: ") + why).constData());
}

void TComm::onReadyRead()
{
    if (CommShutdown || m_closing)
        return;
    m_pendingRx = true;
    scheduleDispatch();
}

void TComm::onBytesWritten()
{
    if (CommShutdown || m_closing || !m_txArmed || m_port.bytesToWrite() > 0)
        return;
    m_txArmed = false;
    ++m_pendingTxEmpty;
    scheduleDispatch();
}

void TComm::onErrorOccurred(QSerialPort::SerialPortError error)
{
    if (CommShutdown || m_closing || !m_port.isOpen() || m_lost || !isDeviceLoss(error))
        return;
    // The port reports the loss once and stops watching the device. The
    // close waits for the dispatch: closing here, inside the port's own
    // notification, would pull the port out from under it.
    m_lost = true;
    m_pendingError = int(error);
    scheduleDispatch();
}

void TComm::scheduleDispatch()
{
    if (m_dispatchScheduled)
        return;
    m_dispatchScheduled = true;
    QMetaObject::invokeMethod(this, &TComm::dispatchEvents, Qt::QueuedConnection);
}

// One event set: error, received characters, transmit empty, in this order.
// A handler that opens a nested event loop (a modal box) gets no second set
// inside it: the set waiting meanwhile follows when the handler is done.
void TComm::dispatchEvents()
{
    m_dispatchScheduled = false;
    if (CommShutdown) {
        clearPending();
        m_pendingError = 0;
        return;
    }
    if (m_dispatching)
        return;
    m_dispatching = true;
    const auto done = qScopeGuard([this] {
        m_dispatching = false;
        if (!CommShutdown
            && (m_pendingError != 0
                || (m_port.isOpen() && (m_lost || m_pendingRx || m_pendingTxEmpty > 0))))
            scheduleDispatch();
    });

    // The error of a lost device is announced even when someone closed the
    // port before this set came round (a write that ran into the loss, and
    // the reopen that followed).
    if (m_lost)
        Close();
    if (m_pendingError != 0) {
        const int error = m_pendingError;
        m_pendingError = 0;
        if ((m_monitorEvents & evError) && OnError)
            OnError(this, error);
        return;
    }
    if (!m_port.isOpen()) {
        clearPending();
        return;
    }
    if (m_pendingRx) {
        m_pendingRx = false;
        const qint64 count = m_port.bytesAvailable();
        if (count > 0 && (m_monitorEvents & evRxChar) && OnRxChar)
            OnRxChar(this, int(qMin<qint64>(count, INT_MAX)));
    }
    if (CommShutdown || !m_port.isOpen())
        return;
    if (m_pendingTxEmpty > 0) {
        --m_pendingTxEmpty;
        if ((m_monitorEvents & evTxEmpty) && OnTxEmpty)
            OnTxEmpty(this);
    }
}

void TComm::clearPending()
{
    m_pendingRx = false;
    m_pendingTxEmpty = 0;
    m_txArmed = false;
}
