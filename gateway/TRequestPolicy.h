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
//   with an empty one) passes.
// - Origin: when present, it must be this gateway's own origin ("http", a
//   host that the Host check allows, and the host and port by which the
//   request reached the gateway), or one of the allowed-origins setting.
//   Such an origin speaks for the request and it passes.
// - Fetch metadata: a request that the browser marks as coming from a page
//   of any other site (Sec-Fetch-Site other than "same-origin" or "none") is
//   refused, unless it is a top-level navigation (Sec-Fetch-Mode "navigate",
//   Sec-Fetch-Dest "document" or absent) with GET or HEAD, such as a link
//   followed from elsewhere; that navigation passes the Origin check too.
// A request with none of these fields (a tool rather than a browser)
// passes. Every field of a name is checked when a request repeats it.
class TRequestPolicy
{
public:
    enum class Verdict { Allowed, ForeignHost, ForeignOrigin, CrossSite };

    struct Result
    {
        Verdict verdict = Verdict::Allowed;
        // Only when refused: what was refused, for the log. The Host value
        // (ForeignHost), the Origin value (ForeignOrigin), or the origin of
        // the Referer for a cross-site request (empty when it has none).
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
    bool originAccepted(const QByteArray &value, const TAuthority *host) const;

    bool m_anyHost = false;
    QByteArrayList m_hosts;          // machine names and allowed hosts, as TAuthority::host
    QList<TOrigin> m_origins;        // allowed origins that parse
    QByteArrayList m_exactOrigins;   // allowed origins that do not
    quint16 m_port = 0;
};
