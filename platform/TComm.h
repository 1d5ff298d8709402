#pragma once

#include "platform/TOpenFailure.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <functional>
#include <stdexcept>

#ifdef Q_OS_WIN
#include <memory>
#else
#include "platform/TSerialLock.h"
#include "platform/TTtyPort.h"

#include <QSerialPort>
#endif

// Set when the user confirms closing: from then on the serial component
// leaves the port alone and delivers no more events. Never cleared.
extern bool CommShutdown;

// A failure of the serial component; caught by the serial channel.
class ECommError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

enum TBaudrate {
    br110, br300, br600, br1200, br2400, br4800, br9600, br14400, br19200,
    br38400, br56000, br57600, br115200, br128000, br256000, br230400,
    br460800, br921600
};
enum TParity { paNone, paOdd, paEven, paMark, paSpace };
enum TStopbits { sb10, sb15, sb20 };
enum TDatabits { da5, da6, da7, da8 };
// fcDefault keeps whatever flow control the driver has.
enum TFlowControl { fcNone, fcRtsCts, fcXonXoff, fcDefault };

// Line options; Options is a set of these bits. None of them has an effect
// here; the set is kept so a configuration reads the same.
enum TCommOption {
    coParityCheck = 1 << 0,
    coDsrSensitivity = 1 << 1,
    coIgnoreXOff = 1 << 2,
    coErrorChar = 1 << 3,
    coStripNull = 1 << 4,
};

// Bits of MonitorEvents, from bit 0 up. Only evError, evRxChar and
// evTxEmpty are reported (to OnError, OnRxChar and OnTxEmpty); the other
// line events never are.
enum TCommEvent {
    evBreak = 1 << 0,
    evCts = 1 << 1,
    evDsr = 1 << 2,
    evError = 1 << 3,
    evRing = 1 << 4,
    evRlsd = 1 << 5,
    evRxChar = 1 << 6,
    evRxFlag = 1 << 7,
    evTxEmpty = 1 << 8,
};

// The serial port component: a COM name (see TPortDirectory) opened for
// exclusive use (on Linux the serial lock file other programs share,
// TSerialLock, and the terminal's own exclusive mode; on Windows the
// system's exclusive open of \\.\COMn), fixed line settings applied at
// every open, a blocking write bounded by WriteTimeout, and the port's
// events handed to OnError, OnRxChar and OnTxEmpty on the user-interface
// thread, one set at a time and never nested inside another handler or
// inside Write. On Windows an event thread per open port waits for the
// line's events (overlapped; by polling the driver's queues where the
// driver cannot wait) and hands each set over, waiting until it has been
// handled before it waits for the next.
//
// A device that goes away (adapter pulled, pty master closed) is closed at
// once: OnError is raised once, IsOpen() reports false and the next Write
// fails, so the owner can reopen when the device is back.
//
// Failures are thrown as ECommError. Once CommShutdown is set, Open, the
// purges, SetDTR and line-setting changes do nothing, IsOpen() is false and
// no more events are delivered; Close still releases the device.
class TComm : public QObject
{
    Q_OBJECT
public:
    using TCommRxCharEvent = std::function<void(QObject *Sender, int Count)>;
    using TCommErrorEvent = std::function<void(QObject *Sender, int Errors)>;
    using TCommNotifyEvent = std::function<void(QObject *Sender)>;

    explicit TComm(QObject *parent = nullptr);
    ~TComm() override;   // closes the port

    // "Com2" until changed. Throws while the port is open.
    QString DeviceName() const { return m_deviceName; }
    void SetDeviceName(const QString &name);

    int ReadTimeout() const { return m_readTimeout; }
    void SetReadTimeout(int ms) { m_readTimeout = ms; }
    int WriteTimeout() const { return m_writeTimeout; }
    void SetWriteTimeout(int ms) { m_writeTimeout = ms; }
    // The most received bytes held for the owner to read; the port is not
    // read further while that many wait. Throws while the port is open.
    int ReadBufSize() const { return m_readBufSize; }
    void SetReadBufSize(int bytes);
    int MonitorEvents() const { return m_monitorEvents; }
    void SetMonitorEvents(int events);   // throws while the port is open

    // Line settings: applied at once while open, else at the next open.
    TBaudrate BaudRate() const { return m_baudRate; }
    void SetBaudRate(TBaudrate value);
    TParity Parity() const { return m_parity; }
    void SetParity(TParity value);
    TStopbits Stopbits() const { return m_stopbits; }
    void SetStopbits(TStopbits value);
    TDatabits Databits() const { return m_databits; }
    void SetDatabits(TDatabits value);
    int Options() const { return m_options; }
    void SetOptions(int value) { m_options = value; }
    TFlowControl FlowControl() const { return m_flowControl; }
    void SetFlowControl(TFlowControl value);

    static qint32 baudRateValue(TBaudrate value);

    // Opens DeviceName, resolved afresh. Throws when the name maps to no
    // device, the device is absent, no terminal, not ours to open or in use
    // (by us or anyone else: a live lock file under any name of the device,
    // a stale one that cannot be removed, an flock, another program that
    // has it open), when the port is already open, or when a line setting
    // is refused. The exception's text
    // is the reason in plain words; LastOpenFailure() gives it in parts.
    void Open();
    // Why the last Open failed; kind None after one that succeeded, and
    // for the failures that are a programming error (already open).
    const TOpenFailure &LastOpenFailure() const { return m_openFailure; }
    void Close();
    bool IsOpen() const;

    // Writes all bytes and waits until every one has reached the driver.
    // Returns data.size(), or -1 when WriteTimeout ran out first or the
    // device went away meanwhile. Throws when the port is not open or the
    // write cannot be started.
    qint64 Write(const QByteArray &data);
    // Reads up to n bytes of what has arrived; waits at most ReadTimeout
    // only when nothing has arrived yet. Returns the count read (0 when
    // nothing came). Throws when the port is not open or the read fails.
    qint64 Read(char *buffer, qint64 n);

    // Bytes that have arrived but not yet been handed to OnRxChar: in our
    // buffer, or still in the driver's queue. 0 when not open.
    qint64 InputWaiting() const;

    void PurgeIn();    // discards received bytes; nothing when not open
    void PurgeOut();   // discards bytes not yet sent; nothing when not open
    // Raises (or drops) DTR. A device without modem lines (a pty, some
    // adapters) has no DTR to set: that counts as done. Other failures
    // throw; nothing happens when not open.
    void SetDTR(bool on);

    // Errors: on Linux the QSerialPort::SerialPortError of a device that went
    // away; on Windows the line's error flags (CE_FRAME, CE_OVERRUN, ...), or
    // 0 when the device went away.
    TCommErrorEvent OnError;
    TCommRxCharEvent OnRxChar;    // Count: bytes waiting, always above 0
    TCommNotifyEvent OnTxEmpty;   // once per write whose bytes all left

    // Test seam only: when >= 0, Read hands back at most this many bytes
    // and leaves the rest queued, as a driver that delivers less than it
    // announced would. Never set by the program.
    qint64 TestReadLimit = -1;

private:
#ifdef Q_OS_WIN
    struct TSession;   // the open port and its event thread (TComm_win.cpp)
    void handOver(const std::shared_ptr<TSession> &session, quint32 events, quint32 failure);
    void deviceLost(const std::shared_ptr<TSession> &session);
    std::shared_ptr<TSession> m_session;
    mutable quint32 m_heldErrors = 0;   // line errors read by InputWaiting, for the next set
#else
    void onReadyRead();
    void onBytesWritten();
    void onErrorOccurred(QSerialPort::SerialPortError error);
    void scheduleDispatch();
    void dispatchEvents();
    void clearPending();

    TTtyPort m_port;
    TSerialLock m_lock;              // held while the port is open
#endif
    bool holdsPort() const;
    void applyLineSettings();
    void ensureClosedForSetting(const char *what) const;

    QString m_deviceName = QStringLiteral("Com2");
    int m_readTimeout = 1000;
    int m_writeTimeout = 1000;
    int m_readBufSize = 4096;
    int m_monitorEvents = 511;
    TBaudrate m_baudRate = br9600;
    TParity m_parity = paNone;
    TStopbits m_stopbits = sb10;
    TDatabits m_databits = da8;
    int m_options = 0;
    TFlowControl m_flowControl = fcDefault;

    bool m_lost = false;             // the device went away; closed at dispatch
    int m_pendingError = 0;          // error to announce with OnError; 0: none
    bool m_pendingRx = false;
    bool m_txArmed = false;          // a write's bytes are on their way
    int m_pendingTxEmpty = 0;        // completed writes not yet announced
    bool m_dispatchScheduled = false;
    bool m_dispatching = false;
    bool m_closing = false;
    TOpenFailure m_openFailure;
};
