#pragma once

// A device that speaks HTTP on a serial line, for tests, benchmarks and demos.
// It creates a pseudo-terminal, links its slave side as COMn in the ports
// folder, answers the requests written to the line and paces its answers at
// the line's baud rate. Event-driven on the caller's event loop: no threads,
// nothing blocks.

#include "TSimRequestParser.h"
#include "TSimResponder.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>
#include <utility>
#include <vector>

class QSocketNotifier;

class TDeviceSimulator final : public QObject
{
    Q_OBJECT
public:
    explicit TDeviceSimulator(QObject *parent = nullptr);
    ~TDeviceSimulator() override;   // stop()

    // Settings. The COM name, the force flag and the ports folder count at
    // start(); the others can change at any time and count from the next
    // request (the baud rate from the next answer that starts on an idle line).
    void setComName(const QString &name);   // "COM7"; empty = first free of COM200..COM255
    void setForce(bool on) { m_force = on; }  // replace a link that is in use
    void setBaudRate(int baud) { m_baud = baud > 0 ? baud : 0; }  // 0 = as fast as possible
    void setDelay(int ms) { m_delayMs = ms > 0 ? ms : 0; }
    void setSilent(bool on) { m_silent = on; }
    void setGarbage(bool on) { m_responder.setGarbage(on); }
    void setGap(int ms) { m_gapMs = ms > 0 ? ms : 0; }
    void setStatusCode(int code) { m_responder.setStatusCode(code); }  // 0 or 400..599
    void setRoot(const QString &dir) { m_responder.setRoot(dir); }
    void setId(const QString &id) { m_responder.setId(id); }
    // Reading and answering like the small devices of the field.
    void setNoChunked(bool on) { m_parser.setNoChunked(on); }
    void setCrLfOnly(bool on) { m_parser.setCrLfOnly(on); }
    void setExactNames(bool on) { m_parser.setExactNames(on); }
    // A head buffer of that many bytes: a longer head is dropped and read on
    // after (0: none; see TSimRequestParser::setHeadLimit).
    void setHeadLimit(qsizetype bytes) { m_parser.setHeadLimit(bytes); }
    void setNoLength(bool on) { m_responder.setNoLength(on); }
    // Content-Length off by delta for paths that begin with pathPrefix.
    void addLengthLie(const QByteArray &pathPrefix, int delta) { m_responder.addLengthLie(pathPrefix, delta); }
    void setTwice(bool on) { m_twice = on; }   // every answer goes out twice
    // What some devices send around their answers: CR LF before the status
    // line; an interim answer (100 Continue, 102 Processing) and then a
    // pause before the final one (code 0: none); bytes after the answer (a
    // CR LF, a line of debug output), at once or delayMs after its end.
    void setCrLfBefore(bool on) { m_crLfBefore = on; }
    void setInterim(int code, int pauseMs) { m_interimCode = code; m_interimPauseMs = pauseMs > 0 ? pauseMs : 0; }
    void setAfter(const QByteArray &bytes, int delayMs) { m_after = bytes; m_afterDelayMs = delayMs > 0 ? delayMs : 0; }

    int baudRate() const { return m_baud; }
    int delay() const { return m_delayMs; }
    int gap() const { return m_gapMs; }
    bool silent() const { return m_silent; }
    const TSimResponder &responder() const { return m_responder; }
    const TSimRequestParser &parser() const { return m_parser; }
    bool twice() const { return m_twice; }
    bool crLfBefore() const { return m_crLfBefore; }
    int interimCode() const { return m_interimCode; }
    int interimPause() const { return m_interimPauseMs; }
    QByteArray after() const { return m_after; }
    int afterDelay() const { return m_afterDelayMs; }

    // Creates the pty and the link. Returns false with lastError() set when
    // the pty cannot be made or the COM name is taken; nothing is left behind.
    bool start();
    // Removes the link (only if it still points at our pty) and closes the pty.
    void stop();
    // Drops a partly received request and every answer not yet written, so a
    // benchmark can reuse the line between workloads.
    void reset();

    bool isRunning() const { return m_master >= 0; }
    QString comName() const { return m_comName; }
    QString slavePath() const { return m_slavePath; }
    QString linkPath() const { return m_linkPath; }
    QString lastError() const { return m_lastError; }
    // Bytes read from and written to the line since start().
    qint64 bytesReceived() const { return m_bytesIn; }
    qint64 bytesWritten() const { return m_bytesOut; }

    // ${XDG_CONFIG_HOME:-$HOME/.config}/Nuvreth/ports, read now.
    static QString portsFolder();
    // Bytes per second on an 8N1 line: 10 bits per byte.
    static double bytesPerSecond(int baud) { return baud / 10.0; }

signals:
    // A whole request arrived (also in silent mode). For a request that could
    // not be framed, method is empty and target holds the reason.
    void requestReceived(const QByteArray &method, const QByteArray &target);
    // An answer has been handed to the line's output (its first byte is
    // queued to go out). processingNs: from the moment the whole request was
    // in to now, on this object's clock: the device's own time, without the
    // time the answer then takes on the line.
    void answerQueued(const QByteArray &answer, qint64 processingNs);
    // The last byte of an answer of this many bytes has been written to the line.
    void answerWritten(qint64 bytes);

private:
    struct Pending {
        QByteArray bytes;
        qint64 dueMs = 0;       // on m_clock
        qint64 requestInNs = 0; // on m_clock: when the whole request was in
        std::vector<std::pair<qint64, int>> pauses;   // (offset in bytes, ms)
    };
    struct Pause {
        qint64 at = 0;          // stream offset (m_bytesOut) at which to pause
        int ms = 0;
    };

    bool linkPort();
    void onReadable();
    void queueAnswer(const QByteArray &bytes, qint64 requestInNs);
    void releaseDue();
    void pump();
    void onGapOver();
    void restartSchedule();
    void closeFds();

    TSimRequestParser m_parser;
    TSimResponder m_responder;

    QString m_wantedCom;
    QString m_comName;
    QString m_slavePath;
    QString m_linkPath;
    QString m_lastError;
    bool m_force = false;
    int m_baud = 115200;
    int m_delayMs = 0;
    int m_gapMs = 0;
    bool m_silent = false;
    bool m_twice = false;
    bool m_crLfBefore = false;
    int m_interimCode = 0;
    int m_interimPauseMs = 0;
    QByteArray m_after;
    int m_afterDelayMs = 0;

    int m_master = -1;
    int m_slaveKeep = -1;       // our own open slave: no hang-up when the user closes
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;

    std::deque<Pending> m_pending;       // answers waiting for their delay
    QByteArray m_out;                    // bytes to write, in order
    std::deque<Pause> m_pauses;
    std::deque<std::pair<qint64, qint64>> m_answerEnds;  // (stream offset of its end, size)
    qint64 m_queuedEnd = 0;              // stream offset behind the last queued byte
    qint64 m_bytesIn = 0;
    qint64 m_bytesOut = 0;

    QElapsedTimer m_clock;
    qint64 m_scheduleStartNs = 0;        // pacing: bytes allowed = elapsed * rate
    qint64 m_scheduleSent = 0;
    int m_lineBaud = 0;                  // m_baud when the schedule last started
    bool m_inGap = false;
    QTimer m_delayTimer;
    QTimer m_paceTimer;
    QTimer m_gapTimer;
};
