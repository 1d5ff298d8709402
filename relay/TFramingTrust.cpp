/*
 * Holds a mode, a count of confirmed answers and a caught flag, and works out its verdicts from
 * these three at each call. Confirmed() raises the count; Caught() zeroes it and sets the flag,
 * which blocks counting until Forget(). Event methods that can shift trust return the change.
 */
#include "relay/TFramingTrust.h"

TFramingTrust::TMode TFramingTrust::ModeFromSetting(qint32 value)
{
    switch (value) {
    case 0: return TMode::Silence;
    case 1: return TMode::Framing;
    default: return TMode::Automatic;
    }
}

void TFramingTrust::SetMode(TMode mode)
{
    if (mode != m_mode)
        m_confirmations = 0;
    m_mode = mode;
}

TFramingTrust::TChange TFramingTrust::Confirmed()
{
    // Stopping at the limit makes Trusted come back once: in automatic mode calls one and two give
    // None, the third Trusted, a fourth None.
    if (m_caught || m_confirmations >= ConfirmationsToTrust)
        return TChange::None;
    ++m_confirmations;
    return Trusted() ? TChange::Trusted : TChange::None;
}

TFramingTrust::TChange TFramingTrust::SurplusAtSilence()
{
    return m_mode == TMode::Automatic ? Caught() : TChange::None;
}

void TFramingTrust::Unasked()
{
    if (!Trusted())
        m_confirmations = 0;
}

TFramingTrust::TChange TFramingTrust::Caught()
{
    if (m_caught)
        return TChange::None;
    // Must be read before the flag is set: Trusted() is false afterwards, and Lost could not be
    // told from Caught.
    const bool wasTrusted = Trusted();
    m_caught = true;
    m_confirmations = 0;
    return wasTrusted ? TChange::Lost : TChange::Caught;
}

void TFramingTrust::PortOpened()
{
    if (m_mode == TMode::Automatic)
        Forget();
}

void TFramingTrust::Forget()
{
    m_confirmations = 0;
    m_caught = false;
}

bool TFramingTrust::Trusted() const
{
    return m_mode == TMode::Automatic && !m_caught && m_confirmations >= ConfirmationsToTrust;
}

bool TFramingTrust::EndsByFraming() const
{
    switch (m_mode) {
    case TMode::Silence: return false;
    case TMode::Framing: return true;
    case TMode::Automatic: return Trusted();
    }
    return false;
}

bool TFramingTrust::QuickTurn() const
{
    // Framing mode still ends answers by framing after a lie, so the flag needs its own test here.
    return EndsByFraming() && !m_caught;
}

QString TFramingTrust::Describe() const
{
    switch (m_mode) {
    case TMode::Silence:
        return QStringLiteral("Answers end after the send delay");
    case TMode::Framing:
        return m_caught ? QStringLiteral("Answers end by their framing (the device's framing lied)")
                        : QStringLiteral("Answers end by their framing");
    case TMode::Automatic:
        if (Trusted())
            return QStringLiteral("Answers end by their framing (automatic)");
        // A lie leaves the count at 0, so the text below would wrongly promise progress.
        if (m_caught)
            return QStringLiteral("Answers end after the send delay (automatic: the device's framing lied)");
        return QStringLiteral("Answers end after the send delay (automatic: %1 of %2 framed answers)")
            .arg(m_confirmations)
            .arg(ConfirmationsToTrust);
    }
    return QString();
}
