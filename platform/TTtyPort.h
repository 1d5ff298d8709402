#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QObject>
#include <QSerialPort>
#include <QString>

#include <termios.h>

class QSocketNotifier;

// A serial device opened through the terminal interface: the part of
// QSerialPort that the serial component uses, under the same names and with
// the same signals, so that the component reads the same on either.
//
// It exists because QSerialPort (Qt 6.4) manages a lock file of its own in
// /var/lock that other serial programs cannot share: it deletes their lock
// when it holds a bare process id, live or not, and writes one that they
// read differently. The serial component takes the lock itself (see
// TSerialLock); this class takes none.
//
// The device is opened non-blocking and for exclusive use: TIOCEXCL keeps
// other users' opens out, and an flock() on it is taken and honoured as some
// serial programs do (an flock held elsewhere refuses the open with
// PermissionError). The line is raw 8-bit, CLOCAL and CREAD set, reads
// return at once; the settings in force before the open are put back at
// close.
//
// Errors are reported as QSerialPort reports them: error() and
// errorOccurred(). A device that went away (the adapter pulled, the pty's
// other end closed) gives ResourceError, after which the port stops
// watching the device until it is closed. A node that is no terminal fails
// to open with UnsupportedOperationError.
class TTtyPort final : public QObject
{
    Q_OBJECT
public:
    explicit TTtyPort(QObject *parent = nullptr);
    ~TTtyPort() override;   // closes the device

    void setPortName(const QString &path) { m_path = path; }
    QString portName() const { return m_path; }

    bool open(QIODevice::OpenMode mode);   // ReadWrite only
    void close();
    bool isOpen() const { return m_fd >= 0; }
    int handle() const { return m_fd; }

    // The last open failed because the node is no terminal.
    bool notATerminal() const { return m_notTerminal; }

    QSerialPort::SerialPortError error() const { return m_error; }
    QString errorString() const { return m_errorString; }
    void clearError();

    // Most received bytes held; the device is not read further while that
    // many wait. 0: no bound.
    void setReadBufferSize(qint64 size);

    // Recorded while closed and applied at open; applied at once while
    // open. False (with the error set) when the device refuses the value.
    bool setBaudRate(qint32 rate);
    bool setDataBits(QSerialPort::DataBits bits);
    bool setParity(QSerialPort::Parity parity);
    bool setStopBits(QSerialPort::StopBits bits);
    bool setFlowControl(QSerialPort::FlowControl flow);

    bool clear(QSerialPort::Directions directions);
    bool setDataTerminalReady(bool on);

    qint64 bytesAvailable() const { return m_in.size(); }
    qint64 bytesToWrite() const { return m_out.size(); }

    // Queues the bytes; they go out as the device takes them. Returns their
    // count, or -1 when the port is not open.
    qint64 write(const QByteArray &data);
    // Takes up to n received bytes; -1 when the port is not open.
    qint64 read(char *data, qint64 n);

    // Wait for the device, at most msecs, handling reads and writes that
    // become possible meanwhile. False on timeout (TimeoutError) or error.
    bool waitForBytesWritten(int msecs);
    bool waitForReadyRead(int msecs);

signals:
    void readyRead();
    void bytesWritten(qint64 bytes);
    void errorOccurred(QSerialPort::SerialPortError error);

private:
    bool readFromDevice();           // true when bytes arrived
    bool writeToDevice();            // true when bytes left
    bool applySettings();
    void setError(QSerialPort::SerialPortError error, const QString &text);
    void setSystemError(int errnum, QSerialPort::SerialPortError fallback);
    void deviceLost(int errnum);
    void updateNotifiers();
    // Polls the device for reading (and writing while bytes wait); false on
    // timeout (TimeoutError set) or failure.
    bool waitFor(int msecs, bool *readable, bool *writable);

    QString m_path;
    int m_fd = -1;
    QSocketNotifier *m_readNotifier = nullptr;    // owned through the QObject parent
    QSocketNotifier *m_writeNotifier = nullptr;
    QByteArray m_in;
    QByteArray m_out;
    qint64 m_readLimit = 0;
    bool m_lost = false;
    bool m_emittingReadyRead = false;
    bool m_notTerminal = false;
    QSerialPort::SerialPortError m_error = QSerialPort::NoError;
    QString m_errorString;
    termios m_restore {};

    qint32 m_baudRate = 9600;
    QSerialPort::DataBits m_dataBits = QSerialPort::Data8;
    QSerialPort::Parity m_parity = QSerialPort::NoParity;
    QSerialPort::StopBits m_stopBits = QSerialPort::OneStop;
    QSerialPort::FlowControl m_flow = QSerialPort::NoFlowControl;
};
