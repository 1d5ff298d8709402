#pragma once

#include "relay/TFramingTrust.h"
#include "relay/THttpAnswerFramer.h"

#include <QByteArray>
#include <QList>

// The ledger of the serial line: the one place that decides whose the bytes
// are that the device sends (the client whose request is on the line, the
// device check's probe, an answer that is owed because its request was
// given up, or no one), whether the answer in progress is complete, what is
// dropped and logged, and when the line is free for the next request. The
// relay shows it what happens (a request goes out, bytes come, the send
// delay passes in silence, a second passes while an answer is awaited, a
// client leaves, the port closes or opens) and does what each step says; the
// ledger owns no timer, no socket and no port, so a simulation can drive it
// through any schedule.
//
// The promise, to every client, for a device that keeps the contract below:
//  1. A client is given no byte of another exchange's answer (the relay's
//     own pages aside).
//  2. Where answers end by their framing, a client is given part of a framed
//     answer only when its exchange was given up: nothing came for the wait
//     limit, the rest its framing announced did not come, the answer passed
//     MaxAnswerBytes. With the silence rule the silence may end an answer
//     before its framed end, as that rule always did; the rest is still owed.
//  3. The line is never free while an answer that was asked for is still
//     owed: announced by its framing and not come, or (without framing)
//     before the silence that ends it; only a wait that ran out (or a port
//     that closed) ends a debt without its bytes.
// The device's side: it answers requests in the order they were written,
// each with interim 1xx answers and one final answer; an answer's first byte
// comes within the wait limit plus the owed wait of its request's last piece;
// no pause inside an answer lasts the first-byte limit (inside an answer
// without framing: the send delay); and whatever else it sends (bytes past
// an announced end, a debug line, a late rest, bytes of its own accord)
// never begins with "HTTP/". A device that breaks this can cost a client
// its answer (the not-responding page), never give it someone else's.
//
// The rules, each for a way devices of the field were seen to break the
// promise:
//  - Every answer to a client must begin with "HTTP/" before any byte of it
//    reaches the client; CR and LF bytes before it are skipped (clients
//    ignore them). Bytes that do not begin one are, after an answer whose
//    framed end a silence confirmed (or first since the port opened), held:
//    lines of the device's own when a status line follows them at the start
//    of a line (dropped), else the client's answer, not HTTP, once the
//    first-byte limit passes. After any other end they are someone else's
//    rest: the client gets the not-responding page at once and its own
//    answer is owed, read from the first status line among those bytes.
//  - Trust (TFramingTrust) only decides whether an answer may end before the
//    silence, at its framed end. What is owed is decided by the framing in
//    every mode, also for a device caught lying.
//  - A pause inside a framed answer does not end it where answers end by
//    their framing or automatically: its announced rest is awaited up to
//    the first-byte limit. With the silence rule it ends at the silence and
//    the rest is owed.
//  - An interim 1xx answer never ends an exchange: the final answer is
//    awaited up to the first-byte limit, in every mode.
//  - The line is free only when nothing is awaited: at once after an answer
//    that ended exactly at its framed end when answers end by their framing
//    and nothing more waits at the port (a quick turn), otherwise after the
//    silence. Bytes while nothing is asked are no one's.
//  - A silence ends whatever a quick turn left unconfirmed.
//  - Owed bytes that frame a complete answer settle the line at once.
//  - Trust is earned only by answers delivered whole to their own exchange.
class TLineLedger
{
public:
    // The owner id of the device check's probe; clients are 1 and up, and
    // 0 is no one.
    static constexpr qint32 ProbeOwner = -1;

    // The line as the relay's states name it.
    enum class TState : quint8 {
        Free = 0,          // nothing awaited: the next request may go out
        Request = 1,       // a request is out (a client's, or one given up),
                           // its answer's first byte not yet come
        Answer = 2,        // answer bytes are coming: a client's, owed or no one's
        Probe = 3,         // the probe is out, its answer's first byte not yet come
        ProbeAnswer = 4    // the probe's answer is coming
    };

    // What the relay's answer timer is to count.
    enum class TTimer {
        None,       // nothing: stop it
        Wait,       // seconds awaiting a first byte or a rest: tick every 1000 ms
        Silence     // the send delay of silence that ends what is coming
    };

    // What the relay is to do after an event, in this order: the client's
    // part, the log lines, the probe's result.
    struct TStep {
        qint32 client = 0;            // the client the next four fields concern
        QByteArray send;              // bytes of its answer to send now
        bool close = false;           // its answer is over: close once sent
        bool notResponding = false;   // send it the not-responding page instead (closes)
        bool answered = false;        // an answer ended as the device sent it: time it
        bool silent = false;          // nothing came within the wait limit
        bool probeEnded = false;      // the probe's exchange is over, with
        bool probeTimedOut = false;   //   no answer, or else
        QByteArray probeAnswer;       //   this answer
        bool lineFreed = false;       // the line became free in this step
        bool trustChanged = false;    // how answers end has changed: refresh the status
        QList<QByteArray> log;        // lines for the event log, without time stamp
    };

    // Seconds (ticks of 1000 ms) of silence an answer is still awaited after
    // its request was given up.
    static constexpr int OwedAnswerTicks = 5;
    // Seconds of silence a rest announced by the framing, or the final
    // answer after an interim one, is awaited: the first-byte limit.
    static constexpr int RestTicks = 3;
    // The most of one answer given to its client. A device that sends more
    // without falling silent (some 25 minutes at 115200 baud) has its client
    // closed with this much; the rest is owed.
    static constexpr qsizetype MaxAnswerBytes = 16 * 1024 * 1024;
    // CR and LF bytes skipped before an answer at most; more are no answer.
    static constexpr int MaxSkippedLineEnds = 64;

    TFramingTrust &Trust() { return m_trust; }
    const TFramingTrust &Trust() const { return m_trust; }
    // "Relay\Fast" changed, or the settings were saved: trust starts afresh.
    void SetMode(TFramingTrust::TMode mode) { m_trust.SetMode(mode); }
    // Everything known of the device is forgotten and nothing is awaited
    // (start, settings saved).
    void Forget();

    // A request goes out for owner (a client id, or ProbeOwner); its answer
    // is awaited for waitLimit seconds after its last piece. headRequest: no
    // body in the answer whatever its head says. The line must be free.
    TStep Ask(qint32 owner, int waitLimit, bool headRequest);
    // Bytes from the line, in order. moreWaiting: more bytes have come
    // already (queued or at the port), so the line is not quiet yet.
    TStep Bytes(const QByteArray &bytes, bool moreWaiting);
    // The send delay passed without a byte, and nothing waits at the port.
    TStep Silence();
    // A second of awaiting passed; waited: seconds since the request's last
    // piece went out or the last byte came.
    TStep Tick(int waited);
    // The client is gone: its answer is owed.
    TStep ClientGone(qint32 client);
    // The port closed or was opened anew: what the device on it owed will
    // not come. An exchange in progress still ends by its wait limit.
    TStep PortClosed();
    // A port was opened: another device may be on the line now.
    TStep PortOpened();
    // The request could not be written: the exchange ends without a debt
    // (the port is reopened; its owner is told by the relay).
    void Abandon();

    TState State() const;
    bool LineFree() const { return m_phase == TPhase::Idle; }
    TTimer Timer() const;
    // The client whose answer is awaited or coming; 0 when none (owed,
    // no one's, the probe's, free).
    qint32 Client() const { return m_owner > 0 ? m_owner : 0; }
    // Answers of this exchange end by their framing (and its bytes go to
    // the client as they come); else at the silence.
    bool EndsByFraming() const { return m_byFraming; }
    // The bytes held for the owner: the answer so far where it goes out
    // whole at its end (the silence rule, the probe).
    const QByteArray &Held() const { return m_held; }

private:
    enum class TPhase {
        Idle,       // free
        Waiting,    // asked; the answer's first byte (other than CR LF) not come
        Reading,    // answer bytes coming (the owner's, owed, or no one's)
        Settling    // the answer ended by its framing; the line awaits the silence
    };
    // How the last answer ended, for bytes that do not begin the next one.
    enum class TLastEnd {
        None,       // no answer since the port opened
        Open,       // given up, or no one's bytes: more may still come
        Unframed,   // at the silence, without framing: more may still come
        Framed,     // at its framed end, not yet followed by a silence
        Confirmed   // at its framed end, and a silence followed
    };

    void begin(qint32 owner, bool asked);
    void read(const char *data, qsizetype size, bool moreWaiting, TStep &step);
    void readAnswer(const char *data, qsizetype size, bool moreWaiting, TStep &step);
    // Answer bytes in order, read by the framing; give: they still go to
    // the owner (else they were given already).
    void feed(const char *data, qsizetype size, bool moreWaiting, TStep &step, bool give);
    void giveOwner(const char *data, qsizetype size, TStep &step);
    void flushStart(TStep &step);
    void framedEnd(const char *rest, qsizetype restSize, bool moreWaiting, TStep &step, bool give);
    void surplus(const char *data, qsizetype size, TStep &step);
    void startFailed(TStep &step, bool moreWaiting);
    void scan(const char *data, qsizetype size, bool moreWaiting, TStep &step);
    void endOwnerAnswer(TStep &step);
    void free(TStep &step);
    void blame(const QByteArray &why, TStep &step);
    void note(TFramingTrust::TChange change, const QByteArray &why, TStep &step);
    void logDropped(TStep &step);
    void logJunk(TStep &step);

    TFramingTrust m_trust;
    TPhase m_phase = TPhase::Idle;
    TLastEnd m_lastEnd = TLastEnd::None;
    bool m_quickTurn = false;    // free after a framed end, no silence since
    bool m_hinted = false;       // the hint on answers without a length was logged

    // The exchange in progress.
    qint32 m_owner = 0;          // client, ProbeOwner, or 0: owed or no one's
    bool m_asked = false;        // its bytes answer a request (else no one asked)
    bool m_byFraming = false;    // its answer ends at its framed end (fixed at Ask)
    bool m_silenceRule = false;  // a silence ends it, also before its framed end
    bool m_head = false;         // its request was a HEAD
    int m_waitLimit = 0;         // seconds a first byte, or the rest, is awaited
    int m_askLimit = 0;          // the wait limit the request was asked with
    THttpAnswerFramer m_framer;
    bool m_started = false;      // the answer's first byte other than CR LF came
    int m_skipped = 0;           // CR and LF skipped before it
    QByteArray m_start;          // a client's first bytes, held until they spell "HTTP/"
    bool m_checked = false;      // they did
    bool m_scanning = false;     // bytes did not begin an answer: looking for one
    bool m_tentative = false;    // ... for a client still waiting, after a confirmed end
    QByteArray m_junkHeld;       // those bytes, its answer if no status line follows
    bool m_junkIsSurplus = false;  // ... and they came after a confirmed end
    int m_scanMatch = 0;         // bytes of "HTTP/1." matched at a line start
    bool m_lineStart = false;    // the last byte scanned ended a line
    QByteArray m_held;           // the answer so far, where it goes out whole
    qint64 m_given = 0;          // bytes given to the owner so far
    bool m_framedComplete = false;  // the framing's end came (the silence still to come)
    bool m_surplusSeen = false;  // bytes other than CR LF past the framed end
    qint64 m_surplus = 0;        // bytes past the framed end, for the log
    bool m_awaitRest = false;    // a silence came before the end: awaiting the rest
    bool m_owedRest = false;     // what is owed is the rest of an answer cut short
    qint64 m_dropped = 0;        // owed bytes dropped, for the log
    qint64 m_junk = 0;           // bytes that did not begin an answer, for the log
    bool m_wholeSoFar = false;   // nothing of this answer went astray: it may confirm
    bool m_portGone = false;     // the port closed or opened anew since the request went out
};
