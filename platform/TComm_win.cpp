#include "platform/TComm.h"

#include "platform/TPortDirectory.h"
#include "platform/TWinError.h"

#include <QMetaObject>
#include <QSet>
#include <QScopeGuard>

#include <atomic>
#include <climits>
#include <thread>

#include <windows.h>

bool CommShutdown = false;

namespace {

// Written to the driver's transmit queue size at every open.
constexpr DWORD WriteQueueSize = 2048;
// How often a port whose driver cannot wait for line events is looked at.
constexpr DWORD PollMs = 5;
// How long a closing port's driver may take to complete the cancelled wait.
constexpr DWORD CancelWaitMs = 2000;

// The error codes with which a driver answers for a device that is gone
// (a USB adapter pulled out): the handle is of no use any more.
bool isDeviceGone(DWORD error)
{
    return error == ERROR_ACCESS_DENIED || error == ERROR_BAD_COMMAND || error == ERROR_GEN_FAILURE
        || error == ERROR_DEVICE_REMOVED || error == ERROR_DEV_NOT_EXIST || error == ERROR_NOT_READY
        || error == ERROR_FILE_NOT_FOUND || error == ERROR_INVALID_HANDLE;
}

// A device without modem lines answers this to a request for DTR.
bool isNoModemLines(DWORD error)
{
    return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION
        || error == ERROR_INVALID_PARAMETER || error == ERROR_CALL_NOT_IMPLEMENTED;
}

// The devices this process holds open, by their device names: the system
// refuses a second open of one as it refuses another program's.
QSet<QString> &openHere()
{
    static QSet<QString> open;
    return open;
}

QByteArray describe(const QString &name, const QString &what)
{
    return (name + QStringLiteral(": ") + what).toLocal8Bit();
}

// The line events waited for: those of MonitorEvents that have a handler.
DWORD commMask(int monitorEvents)
{
    DWORD mask = 0;
    if (monitorEvents & evError)
        mask |= EV_ERR;
    if (monitorEvents & evRxChar)
        mask |= EV_RXCHAR;
    if (monitorEvents & evTxEmpty)
        mask |= EV_TXEMPTY;
    return mask;
}

// An event of its own for one overlapped operation, closed when done.
struct TOverlapped
{
    TOverlapped() { ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
    ~TOverlapped()
    {
        if (ov.hEvent)
            CloseHandle(ov.hEvent);
    }
    TOverlapped(const TOverlapped &) = delete;
    TOverlapped &operator=(const TOverlapped &) = delete;
    OVERLAPPED ov {};
};

// Waits for an overlapped operation at most ms; on time-out it is cancelled.
// The bytes transferred, or -1 (time-out), or -2 with *error set (failure).
qint64 finish(HANDLE port, TOverlapped &o, DWORD ms, DWORD *error)
{
    DWORD done = 0;
    if (WaitForSingleObject(o.ov.hEvent, ms) != WAIT_OBJECT_0) {
        CancelIoEx(port, &o.ov);
        GetOverlappedResult(port, &o.ov, &done, TRUE);
        return -1;
    }
    if (!GetOverlappedResult(port, &o.ov, &done, FALSE)) {
        *error = GetLastError();
        return -2;
    }
    return qint64(done);
}

} // namespace

// One open port: its handle, and the event thread that waits for the line's
// events. The thread hands each set to the user-interface thread and waits
// until it has been handled (or the port is being closed) before it waits
// for the next; shared with the queued hand-off, which may outlive the
// session and then finds it closed.
struct TComm::TSession
{
    HANDLE port = INVALID_HANDLE_VALUE;
    QString path;               // \\.\COMn, upper case
    HANDLE stop = nullptr;      // set by Close: the thread ends
    HANDLE handled = nullptr;   // set on the user-interface thread after a hand-off
    // The thread's wait for line events and the events it reports. Kept
    // here, not on the thread's stack: the driver completes a cancelled
    // wait in its own time, and must find both still there.
    TOverlapped wait;
    DWORD waitEvents = 0;
    std::thread thread;
    bool closed = false;        // user-interface thread only
    bool lossReported = false;  // user-interface thread only
    // Set by Write, cleared when the transmit queue was seen empty: for
    // the watch by polling, which sees no transmit-empty event.
    std::atomic<bool> sending {false};
    // Line errors the watch by polling read (reading the queue counts
    // clears them), for the next hand-off.
    std::atomic<DWORD> polledErrors {0};

    ~TSession()
    {
        if (stop)
            CloseHandle(stop);
        if (handled)
            CloseHandle(handled);
    }

    // The event thread. A wait that fails means the device is gone: that
    // is handed over as the last set. A driver that cannot wait for line
    // events (Wine's ports on pseudo-terminals, some virtual ports) is
    // watched by polling its queues instead.
    void run(TComm *comm, const std::shared_ptr<TSession> &self)
    {
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
        bool polling = false;
        int aborted = 0;   // waits in a row that ended without an event
        for (;;) {
            DWORD events = 0;
            DWORD failure = 0;
            if (polling) {
                if (WaitForSingleObject(stop, PollMs) == WAIT_OBJECT_0)
                    return;
                events = poll(&failure);
            } else {
                const DWORD error = waitForEvents(&events);
                // A purge or a change of settings ends a wait now and then;
                // a driver that ends every wait so (Wine's, on a port
                // without modem lines) cannot wait for events at all.
                if (error == ERROR_OPERATION_ABORTED && stillThere()) {
                    polling = ++aborted >= 3;
                    continue;
                }
                aborted = 0;
                if (isUnsupported(error)) {
                    polling = true;
                    continue;
                }
                failure = error == ERROR_OPERATION_ABORTED ? GetLastError() : error;
            }
            if (WaitForSingleObject(stop, 0) == WAIT_OBJECT_0)
                return;
            if (failure == 0 && events == 0)
                continue;   // nothing, or the mask was changed under the wait
            ResetEvent(handled);
            QMetaObject::invokeMethod(
                comm, [comm, self, events, failure] { comm->handOver(self, events, failure); },
                Qt::QueuedConnection);
            const HANDLE answered[2] = {handled, stop};
            if (WaitForMultipleObjects(2, answered, FALSE, INFINITE) != WAIT_OBJECT_0 || failure != 0)
                return;
        }
    }

    // One overlapped wait for line events; the error that ended it, 0 when
    // events came, ERROR_OPERATION_ABORTED also when the port is closing.
    DWORD waitForEvents(DWORD *events)
    {
        ResetEvent(wait.ov.hEvent);
        waitEvents = 0;
        const auto result = [this, events](DWORD error) {
            *events = waitEvents;
            return error;
        };
        if (WaitCommEvent(port, &waitEvents, &wait.ov))
            return result(0);
        const DWORD error = GetLastError();
        if (error != ERROR_IO_PENDING)
            return result(error);
        const HANDLE waits[2] = {wait.ov.hEvent, stop};
        for (;;) {
            if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
                // Closing: Close clears the mask and cancels the wait, which
                // the driver then completes. Nothing may come after the
                // thread is gone; a driver that takes longer than this is
                // cut short by the close of the handle.
                WaitForSingleObject(wait.ov.hEvent, CancelWaitMs);
                return ERROR_OPERATION_ABORTED;
            }
            DWORD ignored = 0;
            if (GetOverlappedResult(port, &wait.ov, &ignored, FALSE))
                return result(0);
            // Signalled before its time (Wine's worker of an earlier wait
            // may set the event late): wait on.
            if (GetLastError() != ERROR_IO_INCOMPLETE)
                return result(GetLastError());
            ResetEvent(wait.ov.hEvent);
        }
    }

    // The device still answers: an aborted wait was no loss. Leaves the
    // error of a device that is gone for GetLastError.
    bool stillThere() const
    {
        DCB dcb {};
        dcb.DCBlength = sizeof dcb;
        return WaitForSingleObject(stop, 0) != WAIT_OBJECT_0 && GetCommState(port, &dcb);
    }

    static bool isUnsupported(DWORD error)
    {
        return error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION
            || error == ERROR_CALL_NOT_IMPLEMENTED;
    }

    // The events the queues show now: bytes waiting, a transmit queue run
    // empty after a write, line errors.
    DWORD poll(DWORD *failure)
    {
        DWORD errors = 0;
        COMSTAT status {};
        if (!ClearCommError(port, &errors, &status)) {
            const DWORD error = GetLastError();
            if (isDeviceGone(error))
                *failure = error;
            return 0;
        }
        DWORD events = 0;
        if (errors != 0) {
            polledErrors |= errors;
            events |= EV_ERR;
        }
        if (status.cbInQue > 0)
            events |= EV_RXCHAR;
        if (status.cbOutQue == 0 && sending.exchange(false))
            events |= EV_TXEMPTY;
        return events;
    }
};

TComm::TComm(QObject *parent)
    : QObject(parent)
{
}

TComm::~TComm()
{
    Close();
}

bool TComm::holdsPort() const
{
    return m_session != nullptr;
}

// The line settings of the open port: speed, character frame and flow
// control in the driver's device control block, binary mode.
void TComm::applyLineSettings()
{
    DCB dcb {};
    dcb.DCBlength = sizeof dcb;
    bool ok = GetCommState(m_session->port, &dcb);
    if (ok) {
        dcb.fBinary = TRUE;
        dcb.BaudRate = DWORD(baudRateValue(m_baudRate));
        static constexpr BYTE sizes[] = {5, 6, 7, 8};
        dcb.ByteSize = sizes[m_databits];
        static constexpr BYTE parities[] = {NOPARITY, ODDPARITY, EVENPARITY, MARKPARITY, SPACEPARITY};
        dcb.Parity = parities[m_parity];
        dcb.fParity = m_parity != paNone;
        static constexpr BYTE stops[] = {ONESTOPBIT, ONE5STOPBITS, TWOSTOPBITS};
        dcb.StopBits = stops[m_stopbits];
        if (m_flowControl != fcDefault) {
            const bool hardware = m_flowControl == fcRtsCts;
            const bool software = m_flowControl == fcXonXoff;
            dcb.fOutxCtsFlow = hardware;
            dcb.fRtsControl = hardware ? RTS_CONTROL_HANDSHAKE : RTS_CONTROL_ENABLE;
            dcb.fOutxDsrFlow = FALSE;
            dcb.fDsrSensitivity = FALSE;
            dcb.fOutX = software;
            dcb.fInX = software;
        }
        ok = SetCommState(m_session->port, &dcb);
    }
    if (!ok)
        throw ECommError(describe(m_deviceName, QStringLiteral("line settings refused: ")
                                                     + WinErrorText(GetLastError())).constData());
}

void TComm::Open()
{
    if (CommShutdown)
        return;
    m_openFailure = TOpenFailure();
    if (m_session)
        throw ECommError(describe(m_deviceName, QStringLiteral("port already open")).constData());

    const auto fail = [this](TOpenFailure::Kind kind, const QString &node, const QString &detail) {
        m_openFailure.kind = kind;
        m_openFailure.port = m_deviceName;
        m_openFailure.node = node;
        m_openFailure.detail = detail;
        throw ECommError(m_openFailure.text().toLocal8Bit().constData());
    };
    const TPortDirectory::Resolution where = TPortDirectory::resolve(m_deviceName);
    if (where.kind == TPortDirectory::Resolution::Kind::NoName)
        fail(TOpenFailure::Kind::NoSuchName, QString(), QString());
    const QString path = where.node;

    // Exclusive (no sharing), overlapped reads and writes.
    const HANDLE port = CreateFileW(reinterpret_cast<const wchar_t *>(path.utf16()),
                                    GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OVERLAPPED, nullptr);
    if (port == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            fail(TOpenFailure::Kind::NotConnected, QString(), QString());
        if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
            m_openFailure.heldHere = openHere().contains(path.toUpper());
            fail(TOpenFailure::Kind::Busy, path, WinErrorText(error));
        }
        fail(TOpenFailure::Kind::Refused, path, WinErrorText(error));
    }
    auto session = std::make_shared<TSession>();
    session->port = port;
    auto release = qScopeGuard([&session] { CloseHandle(session->port); });
    if (GetFileType(port) != FILE_TYPE_CHAR)
        fail(TOpenFailure::Kind::NotSerial, path, QString());

    const auto refuse = [&](const QString &what) {
        fail(TOpenFailure::Kind::Refused, path, what + QStringLiteral(": ") + WinErrorText(GetLastError()));
    };
    // Every read returns at once with what is queued; writes are waited for
    // here, so the driver sets no time limit of its own.
    COMMTIMEOUTS timeouts {};
    timeouts.ReadIntervalTimeout = MAXDWORD;
    if (!SetCommTimeouts(port, &timeouts))
        refuse(QStringLiteral("time-outs refused"));
    if (!SetupComm(port, DWORD(m_readBufSize), WriteQueueSize))
        refuse(QStringLiteral("queue sizes refused"));
    m_session = session;
    try {
        applyLineSettings();
    } catch (const ECommError &e) {
        m_session.reset();
        // The reason without the port's name in front, which text() adds.
        const QString why = QString::fromLocal8Bit(e.what());
        fail(TOpenFailure::Kind::Refused, path, why.mid(why.indexOf(QLatin1String(": ")) + 2));
    }
    if (!SetCommMask(port, commMask(m_monitorEvents))) {
        m_session.reset();
        refuse(QStringLiteral("line events refused"));
    }
    PurgeComm(port, PURGE_RXCLEAR | PURGE_TXCLEAR);
    release.dismiss();

    session->path = path.toUpper();
    openHere().insert(session->path);
    session->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    session->handled = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    m_lost = false;
    m_heldErrors = 0;
    session->thread = std::thread([this, session] { session->run(this, session); });
}

void TComm::Close()
{
    const std::shared_ptr<TSession> session = std::move(m_session);
    m_session.reset();
    if (!session)
        return;
    session->closed = true;
    SetEvent(session->stop);
    // A new mask ends a wait for line events at once.
    SetCommMask(session->port, 0);
    CancelIoEx(session->port, nullptr);
    if (session->thread.joinable())
        session->thread.join();
    // Leave nothing of this session behind for the next one; a lost device
    // has nothing left to purge.
    if (!CommShutdown && !m_lost)
        PurgeComm(session->port, PURGE_RXABORT | PURGE_RXCLEAR | PURGE_TXABORT | PURGE_TXCLEAR);
    CloseHandle(session->port);
    session->port = INVALID_HANDLE_VALUE;
    openHere().remove(session->path);
    m_lost = false;
}

bool TComm::IsOpen() const
{
    return m_session && !CommShutdown && !m_lost;
}

qint64 TComm::InputWaiting() const
{
    if (!IsOpen())
        return 0;
    DWORD errors = 0;
    COMSTAT status {};
    if (!ClearCommError(m_session->port, &errors, &status))
        return 0;
    // Reading the count clears the line's error flags: keep them for the
    // next event set.
    m_heldErrors |= errors;
    return qint64(status.cbInQue);
}

qint64 TComm::Write(const QByteArray &data)
{
    if (!IsOpen())
        throw ECommError(describe(m_deviceName, QStringLiteral("port not open")).constData());
    if (data.isEmpty())
        return 0;
    TOverlapped o;
    DWORD done = 0;
    DWORD error = 0;
    qint64 written = 0;
    m_session->sending = true;
    if (WriteFile(m_session->port, data.constData(), DWORD(data.size()), &done, &o.ov)) {
        written = qint64(done);
    } else if ((error = GetLastError()) == ERROR_IO_PENDING) {
        written = finish(m_session->port, o, DWORD(qMax(0, m_writeTimeout)), &error);
    } else {
        written = -2;
    }
    if (written == -2) {
        if (isDeviceGone(error)) {
            // Announced after the caller's handler, as every line event is.
            m_lost = true;
            QMetaObject::invokeMethod(this, [this, session = m_session] { deviceLost(session); },
                                      Qt::QueuedConnection);
            return -1;
        }
        throw ECommError(describe(m_deviceName, QStringLiteral("write failed: ") + WinErrorText(error)).constData());
    }
    return written == data.size() ? written : -1;
}

qint64 TComm::Read(char *buffer, qint64 n)
{
    if (!IsOpen())
        throw ECommError(describe(m_deviceName, QStringLiteral("port not open")).constData());
    if (n <= 0)
        return 0;
    if (TestReadLimit >= 0)
        n = qMin(n, TestReadLimit);
    TOverlapped o;
    DWORD done = 0;
    DWORD error = 0;
    const DWORD wanted = DWORD(qMin<qint64>(n, INT_MAX));
    if (ReadFile(m_session->port, buffer, wanted, &done, &o.ov))
        return qint64(done);
    error = GetLastError();
    qint64 got = -2;
    if (error == ERROR_IO_PENDING)
        got = finish(m_session->port, o, DWORD(qMax(0, m_readTimeout)), &error);
    if (got == -1)
        return 0;
    if (got == -2)
        throw ECommError(describe(m_deviceName, QStringLiteral("read failed: ") + WinErrorText(error)).constData());
    return got;
}

void TComm::PurgeIn()
{
    if (CommShutdown || !m_session)
        return;
    PurgeComm(m_session->port, PURGE_RXABORT | PURGE_RXCLEAR);
}

void TComm::PurgeOut()
{
    if (CommShutdown || !m_session)
        return;
    PurgeComm(m_session->port, PURGE_TXABORT | PURGE_TXCLEAR);
}

void TComm::SetDTR(bool on)
{
    if (CommShutdown || !m_session)
        return;
    if (EscapeCommFunction(m_session->port, on ? SETDTR : CLRDTR))
        return;
    const DWORD error = GetLastError();
    // An adapter (or a Wine port on a pseudo-terminal) without modem lines
    // has no DTR to raise, and the port works without it.
    if (isNoModemLines(error))
        return;
    throw ECommError(describe(m_deviceName, QStringLiteral("cannot set DTR: ") + WinErrorText(error)).constData());
}

// On the user-interface thread: one set of line events, handled in the
// fixed order line error, received characters, transmit empty. The event
// thread waits meanwhile; it is released at the end, however the handlers
// end.
void TComm::handOver(const std::shared_ptr<TSession> &session, quint32 events, quint32 failure)
{
    const auto release = qScopeGuard([&session] { SetEvent(session->handled); });
    if (session->closed || session != m_session || CommShutdown)
        return;
    if (failure != 0) {
        deviceLost(session);
        return;
    }
    DWORD errors = 0;
    COMSTAT status {};
    if (!ClearCommError(session->port, &errors, &status)) {
        if (isDeviceGone(GetLastError()))
            deviceLost(session);
        return;
    }
    errors |= m_heldErrors | session->polledErrors.exchange(0);
    m_heldErrors = 0;
    if ((events & EV_ERR) && errors != 0 && (m_monitorEvents & evError) && OnError)
        OnError(this, int(errors));
    if (session != m_session || CommShutdown)
        return;
    if ((events & EV_RXCHAR) && status.cbInQue > 0 && (m_monitorEvents & evRxChar) && OnRxChar)
        OnRxChar(this, int(qMin<DWORD>(status.cbInQue, INT_MAX)));
    if (session != m_session || CommShutdown)
        return;
    if ((events & EV_TXEMPTY) && (m_monitorEvents & evTxEmpty) && OnTxEmpty)
        OnTxEmpty(this);
}

// The device of the session went away: the port is closed (unless someone
// closed it meanwhile, a reopen perhaps) and OnError raised, once per
// session, so the owner can reopen when the device is back.
void TComm::deviceLost(const std::shared_ptr<TSession> &session)
{
    if (!session || session->lossReported)
        return;
    session->lossReported = true;
    if (session == m_session) {
        m_lost = true;
        Close();
    }
    if (!CommShutdown && (m_monitorEvents & evError) && OnError)
        OnError(this, 0);
}
