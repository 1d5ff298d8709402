#pragma once

// A deterministic simulation of the relay in virtual time: the program's own
// TDistForm and its ledger, with a simulated device on the serial line and
// simulated browser clients in the gateway's client table (TMySocketList),
// driven event by event by a seeded generator (or a fuzzer's bytes). No
// pseudo-terminal, no socket, no real clock: a run of a minute of line time
// takes a few milliseconds, and the same seed always gives the same run.
//
// The invariant, checked after every event:
//  I1  No client ever receives a byte of another exchange's answer: what a
//      client received from the device is a run of bytes that its own
//      answer (with what the device sent after it) holds, followed at most
//      by one of the relay's own pages.
//  I2  Where answers end by their framing (or automatically), no client is
//      closed with part of a framed answer unless its exchange was given up:
//      the device announced more than it sent, paused longer than the
//      first-byte limit, or the port was lost. (The silence rule may also
//      end an answer at a pause longer than the send delay.)
//  I3  The line is never free while an answer that was asked for is still
//      owed: whenever the relay could write the next request, the device
//      has no byte of an earlier answer's announced part still to send.
// And at the end of a run: every client got an answer or a page (nothing
// hangs), and every client whose exchange went cleanly (the device kept to
// the contract, nothing foreign came before its answer, the port stayed)
// got its answer whole.
//
// The device keeps the contract the relay is built for: answers in the
// order asked; interim 1xx answers; framing by length, chunked, none, HEAD,
// 204 and 304; pauses shorter and longer than the send delay (inside an
// answer without framing only shorter, unless marked beyond the contract);
// lengths that lie short and long; a stray CR LF before an answer; CR LF or
// a debug line after one, at once or late; answers that come late (after
// the not-responding page, within the owed wait) or never; lines of its own
// while idle; the port lost and back. It never sends a second answer, and
// nothing it sends besides answers begins with "HTTP/". A few exchanges go
// beyond the contract on purpose (a pause longer than the limits): I1 must
// hold for them too; I2, I3 and wholeness are not asked of them.

#include "gateway/TMySocketList.h"
#include "gateway/TStoredRequest.h"
#include "relay/TDistForm.h"
#include "relay/TRelayLinks.h"
#include "serial/TsvProt.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <queue>
#include <random>
#include <set>
#include <vector>

namespace RelaySim {

using TUs = qint64;                    // virtual time, microseconds
constexpr TUs Ms = 1000;
constexpr TUs ByteTime = 87;           // a byte at 115200 baud, 8N1

// Where the run's choices come from: a seeded generator, or a fuzzer's
// bytes (0 once they are used up, so every input is a finite run).
class TChoices
{
public:
    explicit TChoices(quint64 seed) : m_gen(seed) {}
    TChoices(const quint8 *data, size_t size) : m_data(data), m_size(size) {}

    // 0 .. n-1
    int pick(int n)
    {
        if (n <= 1)
            return 0;
        if (!m_data)
            return int(m_gen() % quint64(n));
        quint32 v = 0;
        for (int i = 0; i < 2; ++i)
            v = v << 8 | (m_pos < m_size ? m_data[m_pos++] : 0);
        return int(v % quint32(n));
    }
    int range(int lo, int hi) { return lo + pick(hi - lo + 1); }
    bool chance(int percent) { return pick(100) < percent; }

private:
    std::mt19937_64 m_gen;
    const quint8 *m_data = nullptr;
    size_t m_size = 0;
    size_t m_pos = 0;
};

enum class TTagKind : quint8 { Answer, After, Noise };

// Who a byte on the line belongs to.
struct TTag {
    int exchange = 0;                  // the request it answers; 0 for noise
    TTagKind kind = TTagKind::Noise;
};

// How the device answers one request.
struct TPlan {
    enum class TFraming { Length, Chunked, None, NoBody };
    bool silent = false;
    TUs delay = 0;                     // from the request to the first byte
    bool strayBefore = false;          // CR LF before the status line
    int interims = 0;
    TFraming framing = TFraming::Length;
    int status = 200;
    int bodySize = 0;
    int lie = 0;                       // announced minus sent (Length only)
    std::vector<std::pair<int, TUs>> pauses;   // (answer offset, pause)
    QByteArray after;                  // CR LF or a debug line after the answer
    TUs afterDelay = 0;
    bool beyondContract = false;       // a pause or delay the relay is not built for
    bool pausesPastDelay = false;      // a pause longer than the send delay
};

// The run's settings.
struct TRunSettings {
    int mode = 2;                      // "Relay\Fast"
    int sendDelay = 100;
    int clients = 20;
    bool trace = false;                // keep the last events, for a report (slower)
    bool verbose = false;              // every event as it happens
};

class TWorld final : public TRelayLinks
{
public:
    TWorld(TChoices &choices, const TRunSettings &settings)
        : m_choices(choices), m_settings(settings)
    {
        m_relay = std::make_unique<TDistForm>();
        m_relay->Links = this;
        m_relay->ProtocolObject = std::make_unique<TsvProt>();
        m_relay->Ledger.SetMode(TFramingTrust::ModeFromSetting(settings.mode));
        m_relay->TimerCheck.stop();
        // How this device misbehaves, in per cent of its answers.
        m_rates.silent = pickRate(0, 4);
        m_rates.late = pickRate(0, 6);
        m_rates.slow = pickRate(0, 10);
        m_rates.lie = pickRate(0, 12);
        m_rates.stray = pickRate(0, 12);
        m_rates.after = pickRate(0, 15);
        m_rates.pause = pickRate(0, 30);
        m_rates.interim = pickRate(0, 15);
        m_rates.unframed = pickRate(0, 15);
        m_rates.beyond = pickRate(0, 2);
        m_rates.noise = pickRate(0, 3);
        m_rates.leave = pickRate(0, 10);
        m_rates.portLoss = m_choices.chance(10) ? 1 : 0;
    }
    ~TWorld() override { m_relay->Links = nullptr; }

    // Runs the whole scenario; false with failure() set at the first
    // broken promise.
    bool run()
    {
        schedule(0, [this] { scheduleClients(); });
        schedule(100 * Ms, [this] { checkTick(); });
        while (!m_events.empty() && m_failure.isEmpty()) {
            TEvent event = m_events.top();
            m_events.pop();
            m_now = event.at;
            ++m_eventCount;
            if (m_now > m_endAt || m_done)
                break;
            event.action();
            afterRelayCall();
        }
        if (m_failure.isEmpty())
            finalChecks();
        return m_failure.isEmpty();
    }

    QString failure() const { return m_failure; }
    QStringList trace() const { return QStringList(m_trace.begin(), m_trace.end()); }
    // What happened, for a report of the runs: exchanges, pages, trust.
    int answeredWhole() const { return m_wholeCount; }
    int notResponding() const { return m_pageCount; }
    bool trustedAtSomePoint() const { return m_sawTrust; }
    int quickTurns() const { return m_quickTurns; }

    // TRelayLinks: the serial line.
    bool SendData(const QByteArray &piece) override
    {
        if (!m_portOpen) {
            note(QStringLiteral("write of %1 bytes fails: port lost").arg(piece.size()));
            return false;
        }
        const TUs start = std::max(m_now, m_txFreeAt);
        m_txFreeAt = start + TUs(piece.size()) * ByteTime;
        const TUs done = m_txFreeAt;
        noteRequestWrite(piece);
        schedule(done, [this, piece] { deviceReceives(piece); });
        schedule(done + Ms, [this] {   // transmit-empty, through the 1 ms one-shot
            if (m_relay)
                m_relay->ContinueSend();
        });
        return true;
    }
    bool PortOpen() const override { return m_portOpen; }
    bool InputWaiting() const override { return !m_wire.empty() && m_wire.front().at <= m_now; }
    QString DeviceName() const override { return QStringLiteral("COM7"); }
    void OpenPort(const QString &) override
    {
        m_relay->PortOpened();
        note(m_portLost ? QStringLiteral("reopen fails") : QStringLiteral("port reopened"));
        m_portOpen = !m_portLost;
    }
    void ReopenSelectedPort() override { OpenPort(DeviceName()); }

    // TRelayLinks: the gateway.
    void TakeRequest(qint32 client, qint32 &size, std::unique_ptr<TStoredRequest> &request) override
    {
        request.reset();
        TMySocket *record = m_table.FindById(client);
        if (!record || !record->Request)
            return;
        size = record->Received;
        if (m_clients[client].connected)
            request = std::move(record->Request);
        record->Request.reset();
    }
    qint32 FirstPendingClient() const override { return m_table.FirstPendingClient(); }
    bool IsClientConnected(qint32 client) const override
    {
        const auto it = m_clients.find(client);
        return it != m_clients.end() && it->second.connected;
    }
    void SendPartial(qint32 client, const QByteArray &bytes) override { deliver(client, bytes, false); }
    void SendResponse(qint32 client, const QByteArray &bytes) override { deliver(client, bytes, true); }
    void CloseClient(qint32 client) override { deliver(client, QByteArray(), true); }
    qint32 SendDelay() const override { return m_settings.sendDelay; }
    void UpdateStatus() override {}
    void DeviceStateReported() override {}

private:
    struct TEvent {
        TUs at = 0;
        quint64 seq = 0;
        std::function<void()> action;
        bool operator<(const TEvent &other) const
        {
            return at != other.at ? at > other.at : seq > other.seq;
        }
    };
    struct TWireByte {
        TUs at = 0;
        char byte = 0;
        TTag tag;
    };
    struct TClient {
        bool connected = false;
        bool left = false;             // it went away by itself
        bool closedByRelay = false;
        QByteArray got;                // everything the relay sent it
        int exchange = 0;
        TUs writtenAt = -1;            // its request's first piece went out
        qsizetype matchAt = -1;        // where what it got from the device lies in the line's stream
        qsizetype matched = 0;         // ... and how much of it
        qsizetype streamAtWrite = -1;  // line bytes that had come by then
    };
    struct TExchange {
        int id = 0;
        qint32 client = 0;             // 0: the probe
        TPlan plan;
        QByteArray answer;             // the answer as sent, without what comes after
        QByteArray surplus;            // bytes right after what its length announced
        QByteArray announced;          // the part its framing announces (or all of it)
        qsizetype skip = 0;            // leading CR LF of it
        bool started = false;
        bool done = false;
        bool lost = false;             // the port went away during it
        // Its request waited at the device behind an exchange that broke
        // the contract (or was itself disturbed): the relay may have taken
        // that one's late bytes for this one's start. Only I1 is asked of it.
        bool disturbed = false;
        TUs doneAt = -1;
        qsizetype firstInStream = -1;  // where its bytes began in the line's stream
        TUs firstAt = -1;              // when the first of them came
        qsizetype lastInStream = -1;
        int pendingAnnounced = 0;      // announced bytes not yet come
    };
    struct TRates {
        int silent = 0, late = 0, slow = 0, lie = 0, stray = 0, after = 0, pause = 0, interim = 0,
            unframed = 0, beyond = 0, noise = 0, leave = 0, portLoss = 0;
    };

    int pickRate(int lo, int hi) { return m_choices.chance(30) ? 0 : m_choices.range(lo, hi); }

    void schedule(TUs at, std::function<void()> action)
    {
        m_events.push(TEvent{std::max(at, m_now), ++m_seq, std::move(action)});
    }

    void note(const QString &line)
    {
        if (!m_settings.trace)
            return;
        m_trace.push_back(QStringLiteral("%1 ms  %2").arg(double(m_now) / Ms, 0, 'f', 3).arg(line));
        if (m_trace.size() > 400 && !m_settings.verbose)
            m_trace.pop_front();
        if (m_settings.verbose)
            qInfo("%s", qPrintable(m_trace.back()));
    }

    void fail(const QString &why)
    {
        if (m_failure.isEmpty()) {
            m_failure = why;
            note(QStringLiteral("FAILED: ") + why);
        }
    }

    // The relay's TimerEnd in virtual time: its period begins at every
    // start; it fires every interval while it runs.
    void afterRelayCall()
    {
        if (!m_relay)
            return;
        if (m_relay->TimerEndStarts != m_timerStarts || !m_relay->TimerEnd.isActive()) {
            m_timerStarts = m_relay->TimerEndStarts;
            ++m_timerGeneration;
            if (m_relay->TimerEnd.isActive())
                armTimerEnd(m_now + TUs(m_relay->TimerEnd.interval()) * Ms);
        }
        if (m_relay->Ledger.Trust().Trusted())
            m_sawTrust = true;
        if (m_settings.trace && m_relay->RelayState != m_lastState) {
            m_lastState = m_relay->RelayState;
            note(QStringLiteral("relay state %1").arg(m_lastState));
        }
        checkLineFree();
    }

    void armTimerEnd(TUs at)
    {
        const quint64 generation = m_timerGeneration;
        schedule(at, [this, generation, at] {
            if (generation != m_timerGeneration || !m_relay->TimerEnd.isActive())
                return;
            note(QStringLiteral("TimerEnd (%1 ms)").arg(m_relay->TimerEnd.interval()));
            m_relay->TimerEndTimer();
            if (generation == m_timerGeneration && m_relay->TimerEnd.isActive()
                && m_relay->TimerEndStarts == m_timerStarts)
                armTimerEnd(at + TUs(m_relay->TimerEnd.interval()) * Ms);
        });
    }

    void checkTick()
    {
        if (m_now > m_lastArrival && allDone()) {
            m_done = true;
            return;
        }
        m_relay->TimerCheckTimer();
        schedule(m_now + 100 * Ms, [this] { checkTick(); });
    }

    // Clients: arrive alone or in bursts, some leave early.
    void scheduleClients()
    {
        TUs at = 0;
        for (int i = 0; i < m_settings.clients; ++i) {
            at += m_choices.chance(40) ? TUs(m_choices.range(0, 3)) * Ms : TUs(m_choices.range(50, 4000)) * Ms;
            schedule(at, [this] { clientArrives(); });
        }
        if (m_rates.portLoss) {
            const TUs lossAt = TUs(m_choices.range(500, int(at / Ms) + 1000)) * Ms;
            schedule(lossAt, [this] { portLost(); });
        }
        m_lastArrival = at;
        // Long enough for every client's exchange even when each of them
        // waits the longest there is (60 s for a large request, and the
        // owed wait after it).
        m_endAt = at + TUs(m_settings.clients) * 70000 * Ms + 60000 * Ms;
    }

    void clientArrives()
    {
        const qint32 id = ++m_lastClient;
        TClient &client = m_clients[id];
        client.connected = true;
        QByteArray request;
        const int kind = m_choices.pick(10);
        if (kind < 6) {
            request = "GET /c" + QByteArray::number(id) + " HTTP/1.1\r\nHost: dev\r\nX-Id: "
                      + QByteArray::number(id) + "\r\n\r\n";
        } else if (kind < 8) {
            request = "HEAD /c" + QByteArray::number(id) + " HTTP/1.1\r\nHost: dev\r\nX-Id: "
                      + QByteArray::number(id) + "\r\n\r\n";
        } else {
            const int size = m_choices.chance(20) ? m_choices.range(2000, 6000) : m_choices.range(0, 300);
            request = "POST /c" + QByteArray::number(id) + " HTTP/1.1\r\nHost: dev\r\nX-Id: "
                      + QByteArray::number(id) + "\r\nContent-Length: " + QByteArray::number(size)
                      + "\r\n\r\n" + QByteArray(size, 'b');
        }
        TMySocket *record = m_table.Add(id);
        record->Request = std::make_unique<TStoredRequest>(m_budget);
        record->Request->Append(request);
        record->Received = qint32(request.size());
        record->ReadySeq = ++m_readySeq;
        note(QStringLiteral("client %1 arrives: %2").arg(id).arg(QString::fromLatin1(request.left(request.indexOf('\r')))));
        schedule(m_now + TUs(m_choices.range(0, 2)) * Ms, [this, id] { m_relay->HandleClientRequest(id); });
        if (m_choices.chance(m_rates.leave)) {
            const TUs after = TUs(m_choices.chance(50) ? m_choices.range(0, 300) : m_choices.range(300, 9000)) * Ms;
            schedule(m_now + after, [this, id] { clientLeaves(id); });
        }
    }

    void clientLeaves(qint32 id)
    {
        TClient &client = m_clients[id];
        if (!client.connected)
            return;
        client.connected = false;
        client.left = true;
        m_table.RemoveById(id);
        note(QStringLiteral("client %1 leaves").arg(id));
        schedule(m_now + TUs(m_choices.range(0, 2)) * Ms, [this, id] { m_relay->HandleClientClosed(id); });
    }

    void deliver(qint32 id, const QByteArray &bytes, bool close)
    {
        auto it = m_clients.find(id);
        if (it == m_clients.end() || !it->second.connected)
            return;
        TClient &client = it->second;
        client.got += bytes;
        note(QStringLiteral("relay -> client %1: %2 bytes%3").arg(id).arg(bytes.size()).arg(close ? QStringLiteral(", closed") : QString()));
        checkClient(id);
        if (close) {
            m_lastCloseEvent = m_eventCount;
            client.connected = false;
            client.closedByRelay = true;
            m_table.RemoveById(id);
            closedChecks(id);
            schedule(m_now + Ms, [this, id] { m_relay->HandleClientClosed(id); });
        }
    }

    // The device: reads requests from the line, answers each by its plan.
    void deviceReceives(const QByteArray &piece)
    {
        if (!m_portOpen)
            return;
        m_deviceIn += piece;
        for (;;) {
            const qsizetype headEnd = m_deviceIn.indexOf("\r\n\r\n");
            if (headEnd < 0)
                return;
            const QByteArray head = m_deviceIn.left(headEnd);
            qsizetype length = 0;
            const qsizetype at = head.indexOf("Content-Length: ");
            if (at >= 0)
                length = head.mid(at + 16, head.indexOf('\r', at) - at - 16).toLongLong();
            if (m_deviceIn.size() < headEnd + 4 + length)
                return;
            m_deviceIn.remove(0, headEnd + 4 + length);
            m_deviceRequests.push_back({head, m_now});
            deviceNext();
        }
    }

    void deviceNext()
    {
        if (m_deviceBusy || m_deviceRequests.empty())
            return;
        const auto [head, receivedAt] = m_deviceRequests.front();
        m_deviceRequests.pop_front();
        m_deviceBusy = true;
        const auto previous = m_exchanges.find(m_lastExchange);
        TExchange &exchange = newExchange(head);
        if (previous != m_exchanges.end() && (previous->second.plan.beyondContract || previous->second.disturbed)
            && previous->second.doneAt > receivedAt)
            exchange.disturbed = true;
        if (exchange.plan.silent) {
            note(QStringLiteral("device: exchange %1 gets no answer").arg(exchange.id));
            m_deviceBusy = false;
            schedule(m_now, [this] { deviceNext(); });
            return;
        }
        // The answer in pieces between its pauses, each pause inside it.
        const std::vector<std::pair<qsizetype, TUs>> cuts = placePauses(exchange);
        qsizetype from = 0;
        TUs at = m_now + exchange.plan.delay;
        const int id = exchange.id;
        for (const auto &cut : cuts) {
            const qsizetype to = std::clamp<qsizetype>(cut.first, from, exchange.answer.size());
            const QByteArray part = exchange.answer.mid(from, to - from);
            at = emitLater(at, part, TTag{id, TTagKind::Answer}, id);
            at += cut.second;
            from = to;
        }
        at = emitLater(at, exchange.answer.mid(from), TTag{id, TTagKind::Answer}, id);
        at = emitLater(at, exchange.surplus, TTag{id, TTagKind::After}, id);
        // A line the device prints after an answer (or a stray CR LF) is no
        // one's answer: it belongs to no exchange.
        if (!exchange.plan.after.isEmpty())
            at = emitLater(at + exchange.plan.afterDelay, exchange.plan.after, TTag{0, TTagKind::Noise}, id);
        schedule(at, [this, id] {
            m_exchanges[id].done = true;
            m_exchanges[id].doneAt = m_now;
            m_deviceBusy = false;
            deviceNext();
            maybeNoise();
        });
    }

    // The plan's pauses at offsets inside the answer (pauses that fall
    // together add up), and what they make of the exchange: a pause longer
    // than the send delay, or one the contract does not cover.
    std::vector<std::pair<qsizetype, TUs>> placePauses(TExchange &exchange)
    {
        std::map<qsizetype, TUs> at;
        if (exchange.answer.size() >= 2)
            for (const auto &pause : exchange.plan.pauses)
                at[1 + pause.first % (exchange.answer.size() - 1)] += pause.second;
        TPlan &plan = exchange.plan;
        plan.pausesPastDelay = false;
        for (const auto &[offset, pause] : at) {
            if (pause > TUs(m_settings.sendDelay) * Ms)
                plan.pausesPastDelay = true;
            // Inside an answer without framing only the send delay is
            // covered; inside a framed one, the first-byte limit.
            if (pause >= 2800 * Ms || (plan.framing == TPlan::TFraming::None && pause > TUs(m_settings.sendDelay) * Ms))
                plan.beyondContract = true;
        }
        if (plan.beyondContract)
            note(QStringLiteral("device: exchange %1 pauses beyond the contract").arg(exchange.id));
        return std::vector<std::pair<qsizetype, TUs>>(at.begin(), at.end());
    }

    // Queues bytes to go out on the line at or after at; returns when the
    // last of them will have come.
    TUs emitLater(TUs at, const QByteArray &bytes, TTag tag, int exchange)
    {
        if (bytes.isEmpty())
            return at;
        const quint64 epoch = m_portEpoch;
        TUs start = std::max(at, m_lineFreeAt);
        m_lineFreeAt = start + TUs(bytes.size()) * ByteTime;
        schedule(start, [this, bytes, tag, start, epoch, exchange] {
            if (epoch != m_portEpoch)
                return;   // the port went away meanwhile
            TUs t = start;
            for (char c : bytes) {
                t += ByteTime;
                m_wire.push_back(TWireByte{t, c, tag});
            }
            if (exchange != 0)
                m_exchanges[exchange].started = true;
            scheduleReceive();
        });
        return m_lineFreeAt;
    }

    void maybeNoise()
    {
        if (m_deviceBusy || !m_deviceRequests.empty() || !m_choices.chance(m_rates.noise * 10))
            return;
        const TUs at = m_now + TUs(m_choices.range(10, 3000)) * Ms;
        const QByteArray line = "DBG " + QByteArray::number(m_choices.range(0, 99999)) + " idle\r\n";
        schedule(at, [this, line] {
            if (m_deviceBusy || !m_portOpen)
                return;
            note(QStringLiteral("device: a line of its own"));
            emitLater(m_now, line, TTag{0, TTagKind::Noise}, 0);
        });
    }

    // The serial driver hands what has come to the channel in chunks; the
    // channel queues each and announces it.
    void scheduleReceive()
    {
        if (m_receivePending || m_wire.empty())
            return;
        m_receivePending = true;
        const TUs at = std::max(m_wire.front().at, m_now) + TUs(m_choices.range(0, 6)) * Ms
                       + TUs(m_choices.range(0, 999));
        schedule(at, [this] {
            m_receivePending = false;
            QByteArray chunk;
            while (!m_wire.empty() && m_wire.front().at <= m_now && chunk.size() < 4096) {
                const TWireByte b = m_wire.front();
                m_wire.pop_front();
                chunk += b.byte;
                arrived(b);
            }
            if (!chunk.isEmpty()) {
                m_relay->ProtocolObject->AddData(chunk);
                note(QStringLiteral("line: %1 bytes").arg(chunk.size()));
                schedule(m_now + TUs(m_choices.range(0, 1500)), [this] { m_relay->HandleSerialData(); });
            }
            scheduleReceive();
        });
    }

    void arrived(const TWireByte &b)
    {
        m_stream += b.byte;
        m_streamTags.push_back(b.tag);
        if (b.tag.exchange == 0)
            return;
        TExchange &exchange = m_exchanges[b.tag.exchange];
        if (exchange.firstInStream < 0) {
            exchange.firstInStream = m_stream.size() - 1;
            exchange.firstAt = m_now;
        }
        exchange.lastInStream = m_stream.size() - 1;
        if (b.tag.kind == TTagKind::Answer && exchange.pendingAnnounced > 0
            && --exchange.pendingAnnounced == 0)
            m_owing.erase(exchange.id);
    }

    TExchange &newExchange(const QByteArray &head)
    {
        const qsizetype at = head.indexOf("X-Id: ");
        const qint32 client = at >= 0 ? qint32(head.mid(at + 6).split('\r').first().toInt()) : 0;
        const int id = ++m_lastExchange;
        TExchange &exchange = m_exchanges[id];
        exchange.id = id;
        exchange.client = client;
        if (client > 0)
            m_clients[client].exchange = id;
        exchange.plan = makePlan(head, client, id);
        buildAnswer(exchange, head.startsWith("HEAD "), id);
        note(QStringLiteral("device: exchange %1 for %2: %3 bytes, plan %4")
                 .arg(id)
                 .arg(client > 0 ? QStringLiteral("client %1").arg(client) : QStringLiteral("the probe"))
                 .arg(exchange.answer.size())
                 .arg(describe(exchange.plan)));
        return exchange;
    }

    TPlan makePlan(const QByteArray &head, qint32 client, int id)
    {
        Q_UNUSED(id);
        TPlan plan;
        const bool large = head.contains("Content-Length: ") && head.mid(head.indexOf("Content-Length: ") + 16).toInt() >= 5000;
        plan.silent = m_choices.chance(m_rates.silent);
        plan.delay = TUs(m_choices.range(0, 30)) * Ms;
        if (m_choices.chance(m_rates.slow))
            plan.delay = TUs(m_choices.range(200, 2400)) * Ms;
        if (!large && m_choices.chance(m_rates.late))   // after the not-responding page
            plan.delay = TUs(m_choices.range(3400, 7000)) * Ms;
        plan.strayBefore = m_choices.chance(m_rates.stray);
        plan.interims = m_choices.chance(m_rates.interim) ? m_choices.range(1, 2) : 0;
        const int f = m_choices.pick(100);
        if (f < m_rates.unframed)
            plan.framing = TPlan::TFraming::None;
        else if (f < m_rates.unframed + 15)
            plan.framing = TPlan::TFraming::Chunked;
        else if (f < m_rates.unframed + 22)
            plan.framing = TPlan::TFraming::NoBody;
        plan.status = plan.framing == TPlan::TFraming::NoBody ? (m_choices.chance(50) ? 204 : 304)
                                                              : (m_choices.chance(80) ? 200 : 404);
        plan.bodySize = m_choices.chance(10) ? m_choices.range(2000, 20000) : m_choices.range(0, 600);
        if (plan.framing == TPlan::TFraming::Length && m_choices.chance(m_rates.lie))
            plan.lie = m_choices.chance(50) ? m_choices.range(1, 3) : -m_choices.range(1, 12);
        if (plan.lie > plan.bodySize)
            plan.lie = 0;
        const int delay = m_settings.sendDelay;
        if (m_choices.chance(m_rates.pause)) {
            const int count = m_choices.range(1, 3);
            for (int i = 0; i < count; ++i) {
                TUs pause = TUs(m_choices.range(1, std::max(2, delay * 7 / 10))) * Ms;
                if (m_choices.chance(50))
                    pause = TUs(m_choices.range(delay * 3 / 2 + 20, 2700)) * Ms;
                // Past the first-byte limit, but within the wait for an
                // answer given up: longer still, nothing tells its rest from
                // the next answer.
                if (m_choices.chance(m_rates.beyond))
                    pause = TUs(m_choices.range(3500, 7000)) * Ms;
                plan.pauses.emplace_back(m_choices.range(1, 4000), pause);   // placed inside the answer once built
            }
        }
        if (m_choices.chance(m_rates.after)) {
            plan.after = m_choices.chance(50) ? QByteArray("\r\n")
                                              : "DBG served " + QByteArray::number(m_choices.range(0, 999)) + "\r\n";
            plan.afterDelay = m_choices.chance(50) ? 0 : TUs(m_choices.range(1, 1500)) * Ms;
        }
        if (client == 0) {   // the probe: the device answers it as any request
            plan.delay = std::min<TUs>(plan.delay, 2400 * Ms);
        }
        return plan;
    }

    static QString describe(const TPlan &plan)
    {
        QStringList parts;
        const char *framings[] = {"length", "chunked", "none", "no body"};
        parts << QString::fromLatin1(framings[int(plan.framing)]) << QString::number(plan.status);
        if (plan.silent)
            parts << QStringLiteral("silent");
        if (plan.delay > 100 * Ms)
            parts << QStringLiteral("delay %1 ms").arg(plan.delay / Ms);
        if (plan.strayBefore)
            parts << QStringLiteral("CR LF before");
        if (plan.interims)
            parts << QStringLiteral("%1 interim").arg(plan.interims);
        if (plan.lie)
            parts << QStringLiteral("lie %1").arg(plan.lie);
        for (const auto &p : plan.pauses)
            parts << QStringLiteral("pause %1 ms at %2").arg(p.second / Ms).arg(p.first);
        if (!plan.after.isEmpty())
            parts << QStringLiteral("%1 after, %2 ms later").arg(plan.after.size()).arg(plan.afterDelay / Ms);
        if (plan.beyondContract)
            parts << QStringLiteral("BEYOND CONTRACT");
        return parts.join(QStringLiteral(", "));
    }

    void buildAnswer(TExchange &exchange, bool head, int id)
    {
        const TPlan &plan = exchange.plan;
        const QByteArray k = QByteArray::number(id);
        QByteArray a;
        if (plan.strayBefore)
            a += "\r\n";
        exchange.skip = a.size();
        for (int i = 0; i < plan.interims; ++i)
            a += i % 2 ? "HTTP/1.1 102 Processing\r\n\r\n" : "HTTP/1.1 100 Continue\r\n\r\n";
        // Every answer to a client says whose it is, in its status line,
        // head and body; the probe's answers read alike, so that the device
        // check logs them once.
        QByteArray body;
        if (exchange.client > 0) {
            a += "HTTP/1.1 " + QByteArray::number(plan.status) + " R" + k + "\r\nX-Id: " + k + "\r\n";
            while (body.size() < plan.bodySize)
                body += "<" + k + ">abcdefghij";
            body.truncate(plan.bodySize);
        } else {
            a += "HTTP/1.1 " + QByteArray::number(plan.status) + " OK\r\n";
            body = QByteArray("ID=SIM").left(plan.bodySize);
        }
        const bool noBody = head || plan.framing == TPlan::TFraming::NoBody;
        QByteArray framedBody;
        qsizetype surplus = 0;
        switch (plan.framing) {
        case TPlan::TFraming::Length:
            a += "Content-Length: " + QByteArray::number(body.size() + plan.lie) + "\r\n\r\n";
            if (!noBody) {
                // A short length's announced rest never comes; a long one's
                // last bytes come past the end it announced.
                framedBody = body;
                surplus = plan.lie < 0 ? -plan.lie : 0;
            }
            break;
        case TPlan::TFraming::Chunked:
            a += "Transfer-Encoding: chunked\r\n\r\n";
            if (!noBody) {
                for (qsizetype at = 0; at < body.size(); at += 700) {
                    const QByteArray piece = body.mid(at, 700);
                    framedBody += QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n";
                }
                framedBody += "0\r\n\r\n";
            }
            break;
        case TPlan::TFraming::None:
            a += "\r\n";
            if (!noBody)
                framedBody = body;
            break;
        case TPlan::TFraming::NoBody:
            a += "\r\n";
            break;
        }
        a += framedBody;
        exchange.answer = a;
        // What its framing announces (with a long lie, the last bytes are
        // past that end: tagged as coming after it).
        exchange.announced = surplus > 0 ? a.left(a.size() - surplus) : a;
        exchange.pendingAnnounced = int(exchange.announced.size());
        if (exchange.pendingAnnounced > 0 && !exchange.plan.silent)
            m_owing.insert(exchange.id);
        if (surplus > 0) {
            exchange.answer = exchange.announced;
            exchange.surplus = a.right(surplus);
        }
    }

    void portLost()
    {
        note(QStringLiteral("PORT LOST"));
        m_portLost = true;
        m_portOpen = false;
        ++m_portEpoch;
        m_wire.clear();
        m_deviceIn.clear();
        m_deviceRequests.clear();
        m_deviceBusy = false;
        m_lineFreeAt = m_now;
        // Whatever the device had not sent, or was still on its way, is gone.
        for (auto &entry : m_exchanges)
            if (!entry.second.done || entry.second.pendingAnnounced > 0)
                entry.second.lost = true;
        m_owing.clear();
        schedule(m_now + TUs(m_choices.range(300, 3000)) * Ms, [this] {
            m_portLost = false;
            note(QStringLiteral("port back"));
            OpenPort(DeviceName());   // as the port watch does
        });
    }

    void noteRequestWrite(const QByteArray &piece)
    {
        const qsizetype at = piece.indexOf("X-Id: ");
        const bool first = piece.startsWith("GET ") || piece.startsWith("HEAD ") || piece.startsWith("POST ");
        if (!first)
            return;
        if (at < 0) {
            note(QStringLiteral("relay writes the probe"));
            return;
        }
        const qint32 client = qint32(piece.mid(at + 6).split('\r').first().toInt());
        TClient &c = m_clients[client];
        c.writtenAt = m_now;
        if (m_lastCloseEvent == m_eventCount)
            ++m_quickTurns;   // in the very event that ended an answer: no silence waited for
        c.streamAtWrite = m_stream.size() + qsizetype(std::count_if(m_wire.begin(), m_wire.end(), [this](const TWireByte &b) { return b.at <= m_now; }));
        note(QStringLiteral("relay writes the request of client %1").arg(client));
    }

    // I1, as bytes reach a client.
    void checkClient(qint32 id)
    {
        const TClient &client = m_clients[id];
        QByteArray got = client.got;
        for (const QByteArray &page : {TDistForm::NotRespondingPage(), TDistForm::NotAvailablePageFor(DeviceName())}) {
            const qsizetype at = got.indexOf(page);
            if (at >= 0) {
                if (at + page.size() != got.size()) {
                    fail(QStringLiteral("client %1 got bytes after the relay's page").arg(id));
                    return;
                }
                got.truncate(at);
                break;
            }
        }
        if (got.isEmpty())
            return;
        const auto it = m_exchanges.find(client.exchange);
        const qsizetype first = it != m_exchanges.end() && it->second.firstInStream >= 0 ? it->second.firstInStream
                                                                                          : m_stream.size();
        // Its own answer's bytes, and lines the device sent of its own
        // accord next to them (the silence rule gives those to whoever's
        // answer they touch), but nothing of another exchange. What came
        // since the last check mostly goes on where that left off.
        TClient &record = m_clients[id];
        if (record.matchAt >= 0 && got.size() >= record.matched
            && ownRun(record.exchange, got.mid(record.matched), record.matchAt + record.matched)) {
            record.matched = got.size();
            return;
        }
        const qsizetype from = std::max<qsizetype>(0, std::min(first, m_stream.size()) - got.size() - 4096);
        for (qsizetype at = m_stream.indexOf(got, from); at >= 0; at = m_stream.indexOf(got, at + 1)) {
            if (ownRun(record.exchange, got, at)) {
                record.matchAt = at;
                record.matched = got.size();
                return;
            }
        }
        fail(QStringLiteral("client %1 got bytes that are not its own answer's: \"%2\"")
                 .arg(id).arg(QString::fromLatin1(got.left(80).toPercentEncoding(" /:<>"))));
    }

    // bytes lie in the line's stream at `at`, and each of them is of the
    // exchange or of no one (the device's own lines, which the silence rule
    // gives to whoever's answer they touch, or takes for a client's answer
    // when nothing else comes).
    bool ownRun(int exchange, const QByteArray &bytes, qsizetype at) const
    {
        if (at < 0 || at + bytes.size() > m_stream.size()
            || QByteArrayView(m_stream).sliced(at, bytes.size()) != QByteArrayView(bytes))
            return false;
        for (qsizetype i = at; i < at + bytes.size(); ++i) {
            const int tag = m_streamTags[size_t(i)].exchange;
            if (tag != exchange && tag != 0)
                return false;
        }
        return true;
    }

    // I2, as a client is closed.
    void closedChecks(qint32 id)
    {
        const TClient &client = m_clients[id];
        const auto it = m_exchanges.find(client.exchange);
        if (it == m_exchanges.end())
            return;
        const TExchange &exchange = it->second;
        const bool page = client.got.endsWith(TDistForm::NotRespondingPage())
                          || client.got.endsWith(TDistForm::NotAvailablePageFor(DeviceName()));
        if (page) {
            ++m_pageCount;
            return;
        }
        const QByteArray whole = exchange.announced.mid(exchange.skip);
        const bool framed = exchange.plan.framing != TPlan::TFraming::None;
        if (client.got.startsWith(whole)) {
            ++m_wholeCount;
            return;
        }
        // What the silence rule took for its answer when its own did not
        // come in time (bytes of no one's, as I1 has checked) is no part of
        // its answer: it was given up.
        if (client.got.isEmpty() || !whole.startsWith(client.got.left(std::min(client.got.size(), whole.size())))) {
            ++m_pageCount;
            return;
        }
        const bool silenceRule = m_settings.mode == 0;
        const bool excused = exchange.plan.lie > 0 || exchange.plan.beyondContract || exchange.disturbed || exchange.lost
                             || (silenceRule && exchange.plan.pausesPastDelay);
        if (framed && !excused)
            fail(QStringLiteral("client %1 was closed with %2 of the %3 bytes of its framed answer")
                     .arg(id).arg(client.got.size()).arg(whole.size()));
    }

    // I3: whenever the relay could write a request, nothing asked for is
    // still on its way.
    void checkLineFree()
    {
        if (m_owing.empty() || !m_relay->LineFree())
            return;
        for (int id : m_owing) {
            const TExchange &exchange = m_exchanges.at(id);
            if (exchange.plan.silent || exchange.plan.beyondContract || exchange.disturbed || exchange.lost
                || exchange.pendingAnnounced == 0)
                continue;
            {
                fail(QStringLiteral("the line is free while %1 announced bytes of exchange %2 are still to come")
                         .arg(exchange.pendingAnnounced).arg(exchange.id));
                return;
            }
        }
    }

    // Every client has been answered or has left, and the line is quiet.
    bool allDone() const
    {
        for (const auto &entry : m_clients)
            if (entry.second.connected)
                return false;
        return m_relay->LineFree() && !m_deviceBusy && m_wire.empty() && m_lastClient == m_settings.clients;
    }

    void finalChecks()
    {
        for (const auto &entry : m_clients) {
            const TClient &client = entry.second;
            if (client.left)
                continue;
            if (!client.closedByRelay) {
                fail(QStringLiteral("client %1 was never answered").arg(entry.first));
                return;
            }
            const auto it = m_exchanges.find(client.exchange);
            if (it == m_exchanges.end())
                continue;
            const TExchange &exchange = it->second;
            if (!clean(entry.first, exchange))
                continue;
            if (!client.got.startsWith(exchange.announced.mid(exchange.skip))) {
                fail(QStringLiteral("client %1 did not get its whole answer although its exchange went cleanly").arg(entry.first));
                return;
            }
        }
    }

    // The device kept the contract for this exchange, the one before left
    // nothing on the line that came after its request, and the port stayed.
    bool clean(qint32 id, const TExchange &exchange) const
    {
        const TPlan &plan = exchange.plan;
        if (plan.silent || plan.beyondContract || exchange.disturbed || exchange.lost || plan.lie > 0
            || plan.delay >= 2500 * Ms)
            return false;
        if (m_settings.mode == 0 && plan.pausesPastDelay)
            return false;
        if (plan.framing == TPlan::TFraming::None && plan.pausesPastDelay)
            return false;
        const TClient &client = m_clients.at(id);
        // Its answer began in time, and nothing foreign came between its
        // request going out and its answer.
        return client.streamAtWrite >= 0 && exchange.firstInStream == client.streamAtWrite
               && exchange.firstAt - client.writtenAt < 2800 * Ms;
    }

    TChoices &m_choices;
    TRunSettings m_settings;
    TRates m_rates;
    std::unique_ptr<TDistForm> m_relay;
    std::priority_queue<TEvent> m_events;
    quint64 m_seq = 0;
    TUs m_now = 0;
    TUs m_endAt = 3600000 * Ms;
    TUs m_lastArrival = 0;
    bool m_done = false;
    QString m_failure;
    std::deque<QString> m_trace;

    quint64 m_timerStarts = 0;
    quint64 m_timerGeneration = 0;

    TMySocketList m_table;
    std::shared_ptr<TStoredRequest::TBudget> m_budget = std::make_shared<TStoredRequest::TBudget>();
    std::map<qint32, TClient> m_clients;
    qint32 m_lastClient = 0;
    quint64 m_readySeq = 0;

    bool m_portOpen = true;
    bool m_portLost = false;
    quint64 m_portEpoch = 0;
    TUs m_txFreeAt = 0;
    QByteArray m_deviceIn;
    std::deque<std::pair<QByteArray, TUs>> m_deviceRequests;   // (head, when it was in)
    bool m_deviceBusy = false;
    TUs m_lineFreeAt = 0;
    std::deque<TWireByte> m_wire;
    bool m_receivePending = false;
    QByteArray m_stream;                 // every byte that came from the line, in order
    std::vector<TTag> m_streamTags;
    std::map<int, TExchange> m_exchanges;
    std::set<int> m_owing;               // exchanges with announced bytes still to come
    int m_lastExchange = 0;

    int m_wholeCount = 0;
    int m_pageCount = 0;
    int m_quickTurns = 0;
    quint64 m_eventCount = 0;
    int m_lastState = 0;
    quint64 m_lastCloseEvent = 0;
    bool m_sawTrust = false;
};

} // namespace RelaySim
