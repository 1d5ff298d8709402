#pragma once

#include <QString>
#include <QtGlobal>

// Decides, for the device on the line, how the relay ends its answers: at
// the send delay's silence, or as soon as the answer's own HTTP framing
// (Content-Length, chunked coding, no body) says it is complete. The mode
// comes from "Relay\Fast":
// - Silence (0): every answer ends at the silence.
// - Framing (1): every answer ends by its framing where the framing tells.
// - Automatic (2, also an absent or any other value): answers end at the
//   silence until ConfirmationsToTrust answers in a row have ended exactly
//   where their framing said (nothing after the announced end until the
//   silence); from then on they end by their framing, as in Framing mode,
//   until the device is caught lying, when they end at the silence again.
//
// Whatever the mode, a device caught lying about its framing loses the
// quick turn (no next exchange starts right after a framed end, before the
// silence), and automatic mode does not trust it again, until Forget(). Lies
// are bytes after the announced end, an announced rest that never came, and
// bytes that did not begin the answer right after a framed end; automatic
// mode also takes bytes past the announced end of an answer that the
// silence ended for one. Answers the framing cannot end (no length, not
// HTTP) neither confirm nor break anything. Trust only decides whether an
// answer may end before the silence: what a device still owes is read from
// its framing whatever it is trusted with (TLineLedger).
//
// Pure logic: the relay reports what it saw and asks what to do.
class TFramingTrust
{
public:
    enum class TMode { Silence = 0, Framing = 1, Automatic = 2 };

    // Three lets an idle device prove itself through the periodic device
    // check (a probe every 3 s) within about 10 s.
    static constexpr int ConfirmationsToTrust = 3;

    // What an event changed, for the relay's log.
    enum class TChange {
        None,
        Trusted,   // automatic: answers end by their framing from now on
        Caught,    // the device's first lie; nothing else changes mode
        Lost       // automatic: caught while trusted, back to the silence
    };

    // 0 and 1 as they stand; anything else is Automatic.
    static TMode ModeFromSetting(qint32 value);

    // A changed mode starts counting again; a lie stays known.
    void SetMode(TMode mode);
    TMode Mode() const { return m_mode; }

    // An answer ended at the line's silence exactly where its framing said.
    TChange Confirmed();
    // An answer that the silence ended held bytes past its announced end
    // (its client got them with it, as the silence rule gives them).
    // Automatic mode takes this for a lie; the other modes keep their rule.
    TChange SurplusAtSilence();
    // Bytes came while nothing was asked of the device: the count starts
    // again (a device that talks on its own may do so after an answer).
    void Unasked();
    // The device broke its framing.
    TChange Caught();
    // A port was opened: another device may be on the line now. Automatic
    // mode forgets what it knew; the other two keep it, as they always did.
    void PortOpened();
    // Everything known about the device is forgotten (settings saved,
    // program started).
    void Forget();

    // Answers of the next exchange end by their framing where it tells.
    bool EndsByFraming() const;
    // After an answer that ended by its framing with nothing behind it, the
    // next exchange may start at once instead of after the silence.
    bool QuickTurn() const;
    // The device has been caught lying about its framing.
    bool WasCaught() const { return m_caught; }
    // Automatic mode and proved.
    bool Trusted() const;
    // Confirmations in a row so far (at most ConfirmationsToTrust).
    int Confirmations() const { return m_confirmations; }

    // The state in a few words, for the status, e.g. "Answers end after the
    // send delay (automatic: 1 of 3 framed answers)".
    QString Describe() const;

private:
    TMode m_mode = TMode::Automatic;
    int m_confirmations = 0;
    bool m_caught = false;
};
