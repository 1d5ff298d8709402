#include "relay/TLineLedger.h"

#include <algorithm>

namespace {

const QByteArray HttpStart = QByteArrayLiteral("HTTP/");
// How a status line begins: where owed bytes that did not begin an answer
// are searched for one.
constexpr char StatusStart[] = "HTTP/1.";
constexpr int StatusStartBytes = int(sizeof StatusStart - 1);

bool isLineEnd(char c)
{
    return c == '\r' || c == '\n';
}

bool onlyLineEnds(const char *data, qsizetype size)
{
    return std::all_of(data, data + size, isLineEnd);
}

} // namespace

void TLineLedger::Forget()
{
    m_trust.Forget();
    m_hinted = false;
    Abandon();
}

void TLineLedger::Abandon()
{
    begin(0, false);
    m_phase = TPhase::Idle;
    m_lastEnd = TLastEnd::None;
    m_quickTurn = false;
    m_wholeSoFar = false;
}

void TLineLedger::begin(qint32 owner, bool asked)
{
    m_owner = owner;
    m_asked = asked;
    m_started = false;
    m_skipped = 0;
    m_start.clear();
    m_checked = false;
    m_scanning = false;
    m_tentative = false;
    m_scanMatch = 0;
    m_lineStart = false;
    m_held.clear();
    m_junkHeld.clear();
    m_given = 0;
    m_framedComplete = false;
    m_surplusSeen = false;
    m_surplus = 0;
    m_awaitRest = false;
    m_owedRest = false;
    m_dropped = 0;
    m_junk = 0;
    m_portGone = false;
    m_wholeSoFar = owner != 0;
}

TLineLedger::TStep TLineLedger::Ask(qint32 owner, int waitLimit, bool headRequest)
{
    Q_ASSERT(m_phase == TPhase::Idle);
    TStep step;
    // A quick turn's end is not confirmed yet: m_lastEnd keeps saying so
    // for the start of this answer.
    m_quickTurn = false;
    begin(owner, true);
    m_head = headRequest;
    m_waitLimit = waitLimit;
    m_askLimit = waitLimit;
    m_byFraming = owner > 0 && m_trust.EndsByFraming();
    m_silenceRule = m_trust.Mode() == TFramingTrust::TMode::Silence;
    m_framer.Reset(headRequest);
    m_phase = TPhase::Waiting;
    return step;
}

TLineLedger::TStep TLineLedger::Bytes(const QByteArray &bytes, bool moreWaiting)
{
    TStep step;
    const char *data = bytes.constData();
    const qsizetype size = bytes.size();
    switch (m_phase) {
    case TPhase::Idle:
        // Nothing was asked: whatever comes is no one's. CR LF between
        // answers is harmless; anything else right after a framed end says
        // the framing was wrong.
        if (onlyLineEnds(data, size))
            break;
        if (m_quickTurn)
            blame("bytes came after the announced end of an answer", step);
        else
            m_trust.Unasked();
        m_quickTurn = false;
        m_lastEnd = TLastEnd::Open;
        begin(0, false);
        m_phase = TPhase::Reading;
        break;
    case TPhase::Settling:
        surplus(data, size, step);
        break;
    case TPhase::Waiting:
    case TPhase::Reading:
        read(data, size, moreWaiting, step);
        break;
    }
    return step;
}

void TLineLedger::read(const char *data, qsizetype size, bool moreWaiting, TStep &step)
{
    if (!m_asked)
        return;   // no one's: dropped when the line falls silent
    m_awaitRest = false;
    // The probe's answer is shown as it came, whatever the ledger makes of it.
    if (m_owner == ProbeOwner)
        m_held.append(data, std::min<qsizetype>(size, MaxAnswerBytes - m_held.size()));
    if (m_scanning) {
        scan(data, size, moreWaiting, step);
        return;
    }
    if (!m_started) {
        // An answer starts after the line ends that clients ignore.
        while (size > 0 && isLineEnd(*data) && m_skipped < MaxSkippedLineEnds) {
            ++data;
            --size;
            ++m_skipped;
        }
        if (size == 0)
            return;
        m_started = true;
        m_phase = TPhase::Reading;
    }
    readAnswer(data, size, moreWaiting, step);
}

void TLineLedger::readAnswer(const char *data, qsizetype size, bool moreWaiting, TStep &step)
{
    if (m_checked) {
        feed(data, size, moreWaiting, step, true);
        return;
    }
    // An answer begins with "HTTP/": a client's is held until its first
    // bytes say so, and bytes that do not begin one are someone else's.
    m_start.append(data, size);
    const qsizetype known = std::min(m_start.size(), HttpStart.size());
    if (m_start.left(known) != HttpStart.left(known)) {
        startFailed(step, moreWaiting);
        return;
    }
    if (known < HttpStart.size())
        return;
    m_checked = true;
    const QByteArray start = std::move(m_start);
    m_start.clear();
    feed(start.constData(), start.size(), moreWaiting, step, true);
}

void TLineLedger::flushStart(TStep &step)
{
    // The start held for the check is read on as it stands: its owner went,
    // or the silence ended it before five bytes came (they matched so far).
    if (m_start.isEmpty())
        return;   // nothing came yet: the answer's start is still to be checked
    m_checked = true;
    const QByteArray start = std::move(m_start);
    m_start.clear();
    feed(start.constData(), start.size(), true, step, true);
}

void TLineLedger::feed(const char *data, qsizetype size, bool moreWaiting, TStep &step, bool give)
{
    if (m_framedComplete) {
        // Past the framed end of an answer that ends at the silence: the
        // silence rule still gives these bytes to its owner.
        m_surplus += size;
        if (!onlyLineEnds(data, size))
            m_surplusSeen = true;
        if (give)
            giveOwner(data, size, step);
        return;
    }
    const qint64 before = m_framer.BytesRead();
    m_framer.Feed(data, size);
    if (m_framer.State() != THttpAnswerFramer::TState::Complete) {
        if (give)
            giveOwner(data, size, step);
        return;
    }
    const qsizetype own = qsizetype(std::clamp<qint64>(m_framer.AnswerLength() - before, 0, size));
    if (give)
        giveOwner(data, own, step);
    framedEnd(data + own, size - own, moreWaiting, step, give);
}

void TLineLedger::giveOwner(const char *data, qsizetype size, TStep &step)
{
    if (size <= 0)
        return;
    if (m_owner == 0) {
        m_dropped += size;
        return;
    }
    if (m_owner == ProbeOwner)
        return;   // it has every byte as it came (read)
    const qsizetype room = MaxAnswerBytes - m_given;
    const qsizetype take = std::min(size, room);
    if (m_byFraming) {
        step.client = m_owner;
        step.send.append(data, take);
    } else {
        m_held.append(data, take);
    }
    m_given += take;
    if (take == size)
        return;
    // A device that does not fall silent: its client gets what it holds,
    // and the rest of the answer is owed.
    endOwnerAnswer(step);
    step.log << "Relay: answer cut at " + QByteArray::number(MaxAnswerBytes)
                    + " bytes: the device did not fall silent";
    m_wholeSoFar = false;
    m_dropped += size - take;
}

void TLineLedger::framedEnd(const char *rest, qsizetype restSize, bool moreWaiting, TStep &step,
                            bool give)
{
    const bool clean = restSize == 0;
    if (m_owner == ProbeOwner || (m_owner > 0 && !m_byFraming)) {
        // It ends at the silence: bytes until then still go to its owner.
        m_framedComplete = true;
        if (!clean)
            feed(rest, restSize, moreWaiting, step, give);
        return;
    }
    if (m_owner > 0) {
        step.client = m_owner;
        step.close = true;
        step.answered = true;
        m_owner = 0;
    } else {
        logDropped(step);   // an owed answer came whole: the debt is paid
    }
    if (clean && !moreWaiting && m_trust.QuickTurn()) {
        free(step);
        m_quickTurn = true;
        m_lastEnd = TLastEnd::Framed;
        return;
    }
    m_phase = TPhase::Settling;
    if (!clean)
        surplus(rest, restSize, step);
}

void TLineLedger::surplus(const char *data, qsizetype size, TStep &step)
{
    m_surplus += size;
    if (m_surplusSeen || onlyLineEnds(data, size))
        return;
    m_surplusSeen = true;
    blame("the device sent more than its framing announced", step);
}

void TLineLedger::startFailed(TStep &step, bool moreWaiting)
{
    const QByteArray bytes = std::move(m_start);
    m_start.clear();
    m_checked = true;
    m_scanning = true;
    m_scanMatch = 0;
    m_lineStart = false;
    m_junk = 0;
    m_framer.Reset(m_head);
    if (m_owner > 0 && (m_lastEnd == TLastEnd::Confirmed || m_lastEnd == TLastEnd::None)) {
        // No earlier answer can have left these bytes (the last one ended
        // at its framed end and a silence followed, or there was none since
        // the port opened): they are lines the device printed (its answer
        // follows them), or an answer of this client's that is not HTTP.
        // Held until one of the two shows.
        m_tentative = true;
        m_junkIsSurplus = m_lastEnd == TLastEnd::Confirmed;
        scan(bytes.constData(), bytes.size(), moreWaiting, step);
        return;
    }
    // Otherwise they may be the rest of an earlier answer: better no answer
    // than a mixed one. A client gets the not-responding page at once; the
    // answer owed is read from the first status line among the bytes that
    // follow, and until one comes the line is not free. The probe still
    // gets what came.
    if (m_owner > 0) {
        step.client = m_owner;
        step.notResponding = true;
        m_owner = 0;
    }
    if (m_lastEnd == TLastEnd::Framed)
        blame("bytes came after the announced end of an answer", step);
    if (m_lastEnd == TLastEnd::Unframed && !m_hinted) {
        m_hinted = true;
        step.log << QByteArrayLiteral("Relay: an answer without a length went on after a pause longer than "
                                      "the send delay; a longer send delay (TCP\\Delay) keeps such answers whole");
    }
    m_lastEnd = TLastEnd::Open;
    m_wholeSoFar = false;
    scan(bytes.constData(), bytes.size(), moreWaiting, step);
}

void TLineLedger::scan(const char *data, qsizetype size, bool moreWaiting, TStep &step)
{
    m_junk += size;
    for (qsizetype i = 0; i < size; ++i) {
        const char c = data[i];
        if (m_scanMatch > 0) {
            if (c == StatusStart[m_scanMatch]) {
                if (++m_scanMatch < StatusStartBytes)
                    continue;
                // An answer starts here.
                m_junk -= (size - i - 1) + StatusStartBytes;
                m_scanning = false;
                if (m_tentative) {
                    // What came before it was the device's own output.
                    m_tentative = false;
                    m_junkHeld.clear();
                    if (m_junkIsSurplus) {
                        step.log << "Relay: " + QByteArray::number(m_junk)
                                        + " bytes after the announced end of an answer dropped";
                        blame("bytes came after the announced end of an answer", step);
                    } else {
                        step.log << "Relay: " + QByteArray::number(m_junk)
                                        + " bytes the device sent before its answer dropped";
                    }
                    m_junk = 0;
                } else {
                    logJunk(step);
                }
                feed(StatusStart, StatusStartBytes, true, step, true);
                feed(data + i + 1, size - i - 1, moreWaiting, step, true);
                return;
            }
            m_scanMatch = 0;
        }
        if (m_lineStart && c == StatusStart[0]) {
            m_scanMatch = 1;
            m_lineStart = false;
            continue;
        }
        m_lineStart = c == '\n';
    }
    if (m_tentative)
        m_junkHeld.append(data, std::min<qsizetype>(size, MaxAnswerBytes - m_junkHeld.size()));
}

TLineLedger::TStep TLineLedger::Silence()
{
    TStep step;
    switch (m_phase) {
    case TPhase::Idle:
        if (m_quickTurn) {
            // Nothing followed the framed end: the framing was right.
            m_quickTurn = false;
            m_lastEnd = TLastEnd::Confirmed;
            if (m_wholeSoFar)
                note(m_trust.Confirmed(), QByteArray(), step);
            m_wholeSoFar = false;
        }
        return step;
    case TPhase::Waiting:
        return step;   // only line ends came: the answer is still awaited
    case TPhase::Settling:
        if (m_surplusSeen) {
            step.log << "Relay: " + QByteArray::number(m_surplus)
                            + " bytes after the announced end of an answer dropped";
            m_lastEnd = TLastEnd::Open;
        } else {
            m_lastEnd = TLastEnd::Confirmed;
            if (m_wholeSoFar)
                note(m_trust.Confirmed(), QByteArray(), step);
        }
        free(step);
        return step;
    case TPhase::Reading:
        break;
    }

    if (!m_asked) {
        m_lastEnd = TLastEnd::Open;   // no one's bytes ended
        free(step);
        return step;
    }
    if (m_scanning) {
        // Only bytes that begin no answer so far. The probe has its answer
        // as it came; an answer still to come (a client's, or one owed)
        // may come as late as any answer that was given up, and after a
        // silence it begins a line.
        if (m_owner == ProbeOwner)
            endOwnerAnswer(step);
        m_lineStart = true;
        m_awaitRest = true;
        m_waitLimit = m_askLimit + (m_tentative ? 0 : OwedAnswerTicks);
        return step;
    }
    if (!m_checked)
        flushStart(step);
    switch (m_framer.State()) {
    case THttpAnswerFramer::TState::Complete: {
        const bool clean = !m_surplusSeen;
        const bool whole = m_wholeSoFar && m_owner != 0;
        if (m_owner != 0)
            endOwnerAnswer(step);
        else
            logDropped(step);
        if (!clean)
            note(m_trust.SurplusAtSilence(), "the device sent more than its framing announced", step);
        else if (whole)
            note(m_trust.Confirmed(), QByteArray(), step);
        m_lastEnd = clean ? TLastEnd::Confirmed : TLastEnd::Open;
        free(step);
        return step;
    }
    case THttpAnswerFramer::TState::Unframed:
        if (m_owner != 0)
            endOwnerAnswer(step);
        else
            logDropped(step);
        m_lastEnd = TLastEnd::Unframed;
        free(step);
        return step;
    case THttpAnswerFramer::TState::Incomplete:
        break;
    }

    // The framing says more is to come.
    if (m_silenceRule && m_owner != 0 && !m_framer.InterimOnly()) {
        // The silence rule ends the answer here all the same; the rest it
        // announced is owed.
        endOwnerAnswer(step);
        m_owedRest = true;
        m_wholeSoFar = false;
    }
    m_awaitRest = true;
    m_waitLimit = RestTicks;
    return step;
}

TLineLedger::TStep TLineLedger::Tick(int waited)
{
    TStep step;
    if (m_phase == TPhase::Waiting) {
        if (waited < m_waitLimit)
            return step;
        if (m_owner != 0) {
            // Nothing came: the owner is told, and the answer is still
            // awaited a while, for no one.
            step.silent = true;
            if (m_owner == ProbeOwner) {
                step.probeEnded = true;
                step.probeTimedOut = true;
            } else {
                step.client = m_owner;
                step.notResponding = true;
            }
            m_owner = 0;
            m_held.clear();
            m_wholeSoFar = false;
            m_waitLimit = waited + OwedAnswerTicks;
            if (!m_portGone)
                return step;
        }
        m_lastEnd = TLastEnd::Open;
        free(step);
        return step;
    }
    if (m_phase != TPhase::Reading || !m_awaitRest || waited < m_waitLimit)
        return step;

    // The rest, or the final answer, did not come in time.
    if (!m_checked && !m_scanning)
        flushStart(step);
    if (m_tentative) {
        // No answer followed the bytes after a confirmed end: they were this
        // client's answer, not HTTP, as the silence rule gives it. An answer
        // that still comes is owed.
        m_tentative = false;
        step.client = m_owner;
        step.send = std::move(m_junkHeld);
        m_junkHeld.clear();
        step.close = true;
        step.answered = true;
        m_owner = 0;
        m_junk = 0;
        m_waitLimit = waited + OwedAnswerTicks;
        return step;
    }
    if (m_scanning) {
        logJunk(step);
    } else if (m_owner != 0) {
        // Its owner is told what came (an interim answer alone is no
        // answer: a client gets the not-responding page), and the answer is
        // still awaited a while, for no one: a device that paused longer
        // than the limit inside it may yet go on.
        if (m_framer.InterimOnly() && m_owner > 0) {
            step.client = m_owner;
            step.notResponding = true;
        } else {
            endOwnerAnswer(step);
        }
        if (!m_framer.InterimOnly())
            blame("the device sent less than its framing announced", step);
        m_owner = 0;
        m_held.clear();
        m_wholeSoFar = false;
        if (!m_portGone) {
            m_owedRest = true;
            m_waitLimit = waited + OwedAnswerTicks;
            return step;
        }
    } else {
        logDropped(step);
        if (!m_framer.InterimOnly())
            blame("the device sent less than its framing announced", step);
    }
    m_lastEnd = TLastEnd::Open;
    free(step);
    return step;
}

TLineLedger::TStep TLineLedger::ClientGone(qint32 client)
{
    TStep step;
    if (client <= 0 || client != m_owner)
        return step;
    // Its answer is owed: still read by its framing, and dropped.
    if (m_portGone) {
        begin(0, false);
        m_lastEnd = TLastEnd::Open;
        free(step);
        return step;
    }
    m_owner = 0;
    m_held.clear();
    m_tentative = false;
    m_junkHeld.clear();
    m_wholeSoFar = false;
    if (m_phase == TPhase::Waiting)
        m_waitLimit += OwedAnswerTicks;
    flushStart(step);
    return step;
}

TLineLedger::TStep TLineLedger::PortClosed()
{
    TStep step;
    m_quickTurn = false;
    if (m_phase == TPhase::Idle)
        return step;
    if (m_owner != 0) {
        // Its exchange still ends by its wait limit; what it was owed will
        // not come once it is given up.
        m_portGone = true;
        return step;
    }
    // What the device on that port owed cannot come any more.
    logDropped(step);
    begin(0, false);
    m_lastEnd = TLastEnd::Open;
    free(step);
    return step;
}

TLineLedger::TStep TLineLedger::PortOpened()
{
    const int confirmations = m_trust.Confirmations();
    const bool caught = m_trust.WasCaught();
    m_trust.PortOpened();
    m_hinted = false;
    TStep step = PortClosed();
    if (m_phase == TPhase::Idle)
        m_lastEnd = TLastEnd::None;
    step.trustChanged = m_trust.Confirmations() != confirmations || m_trust.WasCaught() != caught;
    return step;
}

void TLineLedger::endOwnerAnswer(TStep &step)
{
    if (m_owner == ProbeOwner) {
        step.probeEnded = true;
        step.probeAnswer = m_held;
    } else if (m_owner > 0) {
        step.client = m_owner;
        if (!m_byFraming)
            step.send = m_held;
        step.close = true;
        step.answered = true;
    }
    m_held.clear();
    m_owner = 0;
}

void TLineLedger::free(TStep &step)
{
    m_phase = TPhase::Idle;
    m_owner = 0;
    m_awaitRest = false;
    m_scanning = false;
    step.lineFreed = true;
}

void TLineLedger::blame(const QByteArray &why, TStep &step)
{
    note(m_trust.Caught(), why, step);
}

void TLineLedger::note(TFramingTrust::TChange change, const QByteArray &why, TStep &step)
{
    switch (change) {
    case TFramingTrust::TChange::None:
        return;
    case TFramingTrust::TChange::Trusted:
        step.log << QByteArrayLiteral("Relay: the device frames its answers; answers end by their framing");
        break;
    case TFramingTrust::TChange::Lost:
        step.log << "Relay: " + why + "; answers end after the send delay again";
        break;
    case TFramingTrust::TChange::Caught:
        switch (m_trust.Mode()) {
        case TFramingTrust::TMode::Framing:
            step.log << "Relay: " + why
                            + "; fast answers wait for the line's silence after each answer from now on";
            break;
        case TFramingTrust::TMode::Automatic:
            step.log << "Relay: " + why + "; its framing is not relied on from now on";
            break;
        case TFramingTrust::TMode::Silence:
            step.log << "Relay: " + why;
            break;
        }
        break;
    }
    step.trustChanged = true;
}

void TLineLedger::logDropped(TStep &step)
{
    if (m_dropped > 0)
        step.log << "Relay: a late answer of " + QByteArray::number(m_dropped)
                        + " bytes dropped: its request had been given up";
    m_dropped = 0;
}

void TLineLedger::logJunk(TStep &step)
{
    if (m_junk > 0)
        step.log << "Relay: " + QByteArray::number(m_junk)
                        + " bytes dropped that did not begin an answer: taken for the rest of an earlier one";
    m_junk = 0;
}

TLineLedger::TState TLineLedger::State() const
{
    switch (m_phase) {
    case TPhase::Idle:
        return TState::Free;
    case TPhase::Waiting:
        return m_owner == ProbeOwner ? TState::Probe : TState::Request;
    case TPhase::Reading:
        return m_owner == ProbeOwner ? TState::ProbeAnswer : TState::Answer;
    case TPhase::Settling:
        return TState::Answer;
    }
    return TState::Free;
}

TLineLedger::TTimer TLineLedger::Timer() const
{
    switch (m_phase) {
    case TPhase::Idle:
        return m_quickTurn ? TTimer::Silence : TTimer::None;
    case TPhase::Waiting:
        return TTimer::Wait;
    case TPhase::Reading:
        return m_awaitRest ? TTimer::Wait : TTimer::Silence;
    case TPhase::Settling:
        return TTimer::Silence;
    }
    return TTimer::None;
}
