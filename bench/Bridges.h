#pragma once

// The bridges under test, each started as a process of its own on loopback
// in front of the same simulated device, and stopped with its whole process
// group (socat's forked children outlive a signal to their parent).

#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>

class TBridge
{
public:
    // Morvane with "Relay\Fast" 0 (answers end at the send delay's
    // silence), 1 (by their framing) and not set (the default: automatic).
    enum class Kind { Morvane, MorvaneFast, MorvaneAuto, Socat, SocatTuned, Ser2net };

    TBridge(Kind kind, QString program);
    ~TBridge();   // stop()

    Kind kind() const { return m_kind; }
    QString key() const;          // "morvane", "morvane-fast", "morvane-auto", "socat", "socat-tuned", "ser2net"
    QString title() const;        // for tables
    QString program() const { return m_program; }
    // The command line (or configuration) as the report shows it.
    QString description() const { return m_description; }
    bool isMorvane() const
    {
        return m_kind == Kind::Morvane || m_kind == Kind::MorvaneFast || m_kind == Kind::MorvaneAuto;
    }
    // Silence that ends an answer (Morvane's send delay); 0 where the answer
    // is passed on as it comes (answers ended by their framing, byte
    // bridges; automatic mode once the device has proved itself, which the
    // benchmark waits for).
    double sendDelayMs() const { return m_kind == Kind::Morvane ? m_sendDelayMs : 0.0; }
    int configuredSendDelayMs() const { return m_sendDelayMs; }
    void setSendDelayMs(int ms) { m_sendDelayMs = ms; }

    // Starts the bridge between 127.0.0.1:port and the device: for Morvane
    // the COM number, for the others the pty path. configHome: the folder
    // whose Nuvreth/ports holds the device's COM link. Waits until the port
    // listens (without connecting: a connection would make socat open the
    // line). Returns false with error set when it does not come up.
    bool start(quint16 port, int comNumber, const QString &ptyPath, const QString &configHome,
               const QString &workDir, QString *error);
    void stop();
    bool isRunning() const;
    qint64 pid() const;
    QString output() const { return m_output; }   // stderr and stdout so far

    // "socat version 1.7.4.4 ..." etc.; empty when the program is absent.
    static QString versionOf(Kind kind, const QString &program);
    // Path of a program in PATH (and sbin folders, where ser2net lives).
    static QString findProgram(const QString &name);

private:
    Kind m_kind;
    QString m_program;
    QString m_description;
    int m_sendDelayMs = 100;
    std::unique_ptr<QProcess> m_process;
    QString m_output;
};

// Is something listening on this loopback TCP port (IPv4 or IPv6), read from
// /proc/net/tcp*, so that the check opens no connection.
bool IsListening(quint16 port);
// A TCP port that is free now.
quint16 FreeTcpPort();
