#pragma once

#include "gateway/THttpRequestHead.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QList>

#include <optional>

// Decides from the head of a request whether it may reach the device. Pure
// logic: no sockets, no settings store, no clock.
//
// What it keeps out, and what it lets through:
// - Host: a request whose Host names something other than this computer is
//   refused (a name of someone else's that resolves to this machine, as in
//   DNS rebinding). Allowed: "localhost" and names under ".localhost", any IP
//   address literal (IPv4, or IPv6 in brackets), this machine's own names,
//   the names of the allowed-hosts setting; each with or without a port, in
//   any letter case, with or without one trailing dot. "*" among the
//   allowed hosts turns this check off. A request without a Host field (or
//   with an empty one) passes (the request reader refuses an HTTP/1.1
//   request without one). The authority of an absolute-form target
//   ("GET http://host/path") is checked the same way, whatever Host says:
//   a server that reads such a target takes its name from there.
// - Prefetch and prerender: a request that the browser fetches ahead of a
//   navigation that may never come (Sec-Purpose, whatever its value; the
//   older Purpose and X-moz: prefetch; Safari's X-Purpose: preview) is
//   refused unless it comes from a page of this gateway itself:
//   Sec-Fetch-Site "same-origin", or, from a browser that sends no
//   Sec-Fetch-Site, a Referer of this gateway's own origin. Browsers send
//   speculation rules of any site's page as "Sec-Fetch-Site: none"
//   navigations, the same as an address typed by the user, and the page
//   may leave out the Referer.
// - Origin: when present, it must be this gateway's own origin, or one of
//   the allowed-origins setting; such an origin speaks for the request and
//   it passes. The gateway's own origin is "http" with the gateway's port
//   and one of this computer's own names (localhost and names under
//   ".localhost", the loopback addresses, the machine's names, the allowed
//   hosts), whichever name the request itself came by; or "http" with the
//   host and port by which the request reached the gateway.
// - Fetch metadata: a request that the browser marks as coming from a page
//   of any other site (Sec-Fetch-Site other than "same-origin" or "none",
//   or "none" with a Referer of another origin) is refused, unless it is a
//   top-level navigation (Sec-Fetch-Mode "navigate", Sec-Fetch-Dest
//   "document" or absent) with GET or HEAD, such as a link followed from
//   elsewhere; that navigation passes the Origin check too.
// A request with none of these fields (a tool rather than a browser)
// passes. Every field of a name is checked when a request repeats it.
class TRequestPolicy
{
public:
    enum class Verdict { Allowed, ForeignHost, ForeignOrigin, CrossSite, Prefetch };

    struct Result
    {
        Verdict verdict = Verdict::Allowed;
        // Only when refused: what was refused, for the log. The Host value
        // or the target's authority (the target, when that is empty) for
        // ForeignHost, the Origin value (ForeignOrigin), or the origin of
        // the Referer for a cross-site request or a prefetch (empty when it
        // has none).
        // Printable ASCII only (other bytes as \xNN, '"' and '\' escaped),
        // at most MaxShownBytes, then "...".
        QByteArray refused;

        bool allowed() const { return verdict == Verdict::Allowed; }
        // One line for the event log that says what was refused and why;
        // empty when allowed.
        QByteArray logText() const;
    };

    static constexpr qsizetype MaxShownBytes = 100;

    // allowedHosts and allowedOrigins: the settings' comma-separated lists.
    // An allowed host is a name, an address or "*" (a port given with it is
    // ignored); an allowed origin is "scheme://host[:port]", a trailing "/"
    // tolerated, compared by scheme, host and port; an entry that is not
    // such an origin ("null") must match the Origin field as it stands.
    // machineNames: this computer's names (MachineNames()). port: the port
    // the gateway listens on, for requests that carry no Host field.
    TRequestPolicy(const QByteArray &allowedHosts, const QByteArray &allowedOrigins,
                   const QByteArrayList &machineNames, quint16 port);
    // No settings, no machine names, no port.
    TRequestPolicy() = default;

    Result Check(const THttpRequestHead &head) const;

    // This computer's host name, its short form and fully qualified form
    // where they differ, and "<short name>.local"; lower case.
    static QByteArrayList MachineNames();

    // The answer to a refused request: a generated page in the style of the
    // 503 pages. It names nothing of the request.
    static QByteArray ForbiddenPage();

private:
    // Host and port of a Host field or an origin, as compared here.
    struct TAuthority
    {
        QByteArray host;      // lower case, no trailing dot; IPv6 canonical, in brackets
        int port = -1;        // -1 when none is given
        bool ipLiteral = false;
        bool loopback = false;   // 127.0.0.0/8 or ::1, also as ::ffff:127.x.y.z
    };
    struct TOrigin
    {
        QByteArray scheme;    // lower case
        TAuthority authority;
        int effectivePort = -1;   // the port, or the scheme's default (80, 443)
    };

    static std::optional<TAuthority> parseAuthority(const QByteArray &text);
    static std::optional<TOrigin> parseOrigin(const QByteArray &text);
    bool hostAllowed(const TAuthority &authority) const;
    // A name by which this computer calls itself: whatever other computers
    // may be reached by, none of these leads elsewhere.
    bool isOwnName(const TAuthority &authority) const;
    // A page served by this gateway: see the Origin rule above.
    bool isOwnOrigin(const TOrigin &origin, const TAuthority *host) const;
    bool originAccepted(const QByteArray &value, const TAuthority *host) const;

    bool m_anyHost = false;
    QByteArrayList m_hosts;          // machine names and allowed hosts, as TAuthority::host
    QList<TOrigin> m_origins;        // allowed origins that parse
    QByteArrayList m_exactOrigins;   // allowed origins that do not
    quint16 m_port = 0;
};
