#include "gateway/TRequestPolicy.h"

#include "gateway/HttpSyntax.h"

#include <QHostAddress>
#include <QHostInfo>

#include <algorithm>

using HttpSyntax::IsDigit;

namespace {

const char ForbiddenText[] =
    "HTTP/1.1 403 Forbidden\r\n"
    "Connection: close\r\n"
    "Content-Type: text/html; charset=windows-1251\r\n"
    "Cache-Control: no-cache\r\n"
    "\r\n"
    "<html><body><b>Error!</b><p><b>Forbidden.</b></p>"
    "<p>This request may not reach the device. The Information window of Morvane tells why.</p>"
    "</body></html>\r\n";

bool isDigits(const QByteArray &text)
{
    for (const char c : text)
        if (!IsDigit(c))
            return false;
    return !text.isEmpty();
}

// Four decimal parts of one to three digits, each at most 255: the only form
// in which a browser sends an IPv4 address.
bool isIPv4Literal(const QByteArray &host)
{
    const QByteArrayList parts = host.split('.');
    if (parts.size() != 4)
        return false;
    for (const QByteArray &part : parts)
        if (part.size() > 3 || !isDigits(part) || part.toInt() > 255)
            return false;
    return true;
}

// Letters, digits, '-', '.' and '_': what a browser sends as a host name
// (international names arrive in their ASCII form).
bool isNameCharacter(char c)
{
    return (c >= 'a' && c <= 'z') || IsDigit(c) || c == '-' || c == '.' || c == '_';
}

QByteArray shown(const QByteArray &value)
{
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        QByteArray piece;
        if (c == '"' || c == '\\')
            piece = QByteArray(1, '\\') + char(c);
        else if (c >= 0x20 && c < 0x7F)
            piece = QByteArray(1, char(c));
        else
            piece = QByteArray("\\x") + hex[c >> 4] + hex[c & 0x0F];
        if (out.size() + piece.size() > TRequestPolicy::MaxShownBytes)
            return out + "...";
        out += piece;
    }
    return out;
}

// "scheme://authority" of a URL, the part that names a site; the whole
// value when it has no "//".
QByteArray urlOrigin(const QByteArray &url)
{
    const qsizetype slashes = url.indexOf("//");
    if (slashes < 0)
        return url;
    const qsizetype end = url.indexOf('/', slashes + 2);
    return end < 0 ? url : url.left(end);
}

// The authority of an absolute-form target ("http://host:port/path"), by
// which a server names the host instead of the Host field; none for the
// other forms ("/path", "*").
std::optional<QByteArray> absoluteFormAuthority(const QByteArray &target)
{
    if (target.startsWith('/'))
        return std::nullopt;
    const qsizetype sep = target.indexOf("://");
    if (sep <= 0)
        return std::nullopt;
    for (qsizetype i = 0; i < sep; ++i) {
        const char c = target.at(i);
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && (i == 0 || !(IsDigit(c) || c == '+' || c == '-' || c == '.')))
            return std::nullopt;
    }
    qsizetype end = sep + 3;
    while (end < target.size() && target.at(end) != '/' && target.at(end) != '?' && target.at(end) != '#')
        ++end;
    return target.mid(sep + 3, end - sep - 3);
}

TRequestPolicy::Result refusal(TRequestPolicy::Verdict verdict, const QByteArray &value)
{
    return {verdict, shown(value)};
}

QByteArrayList fieldValues(const THttpRequestHead &head, const QByteArray &name)
{
    QByteArrayList values;
    for (const auto &f : head.fields)
        if (f.first.compare(name, Qt::CaseInsensitive) == 0)
            values.append(f.second.trimmed());
    return values;
}

bool equalsIgnoringCase(const QByteArray &a, const char *b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// A top-level navigation by GET or HEAD: following a link, typing the
// address. Browsers send no Sec-Fetch-Dest before it existed; then the mode
// alone decides.
bool isTopLevelNavigation(const THttpRequestHead &head)
{
    if (head.method != "GET" && head.method != "HEAD")
        return false;
    if (!equalsIgnoringCase(head.field("Sec-Fetch-Mode").trimmed(), "navigate"))
        return false;
    return !head.hasField("Sec-Fetch-Dest")
        || equalsIgnoringCase(head.field("Sec-Fetch-Dest").trimmed(), "document");
}

// Fetched ahead of a navigation that may never come: a prefetch or a
// prerender. Sec-Purpose ("prefetch", "prefetch;prerender",
// "prefetch;anonymous-client-ip") in current browsers; Purpose and X-moz
// ("prefetch") in older ones; X-Purpose ("preview") where Safari fetches a
// page to show it before it is opened.
bool isSpeculative(const THttpRequestHead &head)
{
    if (head.hasField("Sec-Purpose") || head.hasField("Purpose") || head.hasField("X-Purpose"))
        return true;
    for (const QByteArray &value : fieldValues(head, "X-moz"))
        if (equalsIgnoringCase(value, "prefetch"))
            return true;
    return false;
}

} // namespace

std::optional<TRequestPolicy::TAuthority> TRequestPolicy::parseAuthority(const QByteArray &text)
{
    TAuthority a;
    QByteArray rest;
    if (text.startsWith('[')) {
        const qsizetype close = text.indexOf(']');
        if (close < 0)
            return std::nullopt;
        const QByteArray inner = text.mid(1, close - 1);
        for (const char c : inner)
            if (!IsDigit(c) && !(c >= 'a' && c <= 'f') && !(c >= 'A' && c <= 'F') && c != ':' && c != '.')
                return std::nullopt;
        QHostAddress address;
        if (!address.setAddress(QString::fromLatin1(inner))
            || address.protocol() != QAbstractSocket::IPv6Protocol)
            return std::nullopt;
        a.host = '[' + address.toString().toLatin1() + ']';
        a.ipLiteral = true;
        bool mapped = false;
        const quint32 v4 = address.toIPv4Address(&mapped);
        a.loopback = address.isLoopback() || (mapped && (v4 >> 24) == 127);
        rest = text.mid(close + 1);
    } else {
        const qsizetype colon = text.indexOf(':');
        a.host = (colon < 0 ? text : text.left(colon)).toLower();
        rest = colon < 0 ? QByteArray() : text.mid(colon);
        if (a.host.size() > 1 && a.host.endsWith('.'))
            a.host.chop(1);
        if (a.host.isEmpty())
            return std::nullopt;
        for (const char c : std::as_const(a.host))
            if (!isNameCharacter(c))
                return std::nullopt;
        a.ipLiteral = isIPv4Literal(a.host);
        a.loopback = a.ipLiteral && a.host.startsWith("127.");
    }
    if (rest.isEmpty())
        return a;
    if (rest.at(0) != ':')
        return std::nullopt;
    const QByteArray digits = rest.mid(1);
    if (digits.isEmpty())
        return a;   // "host:" means the default port
    if (digits.size() > 5 || !isDigits(digits) || digits.toInt() > 65535)
        return std::nullopt;
    a.port = digits.toInt();
    return a;
}

std::optional<TRequestPolicy::TOrigin> TRequestPolicy::parseOrigin(const QByteArray &text)
{
    const qsizetype sep = text.indexOf("://");
    if (sep <= 0)
        return std::nullopt;
    TOrigin o;
    o.scheme = text.left(sep).toLower();
    for (qsizetype i = 0; i < o.scheme.size(); ++i) {
        const char c = o.scheme.at(i);
        const bool letter = c >= 'a' && c <= 'z';
        if (!letter && (i == 0 || !(IsDigit(c) || c == '+' || c == '-' || c == '.')))
            return std::nullopt;
    }
    const std::optional<TAuthority> authority = parseAuthority(text.mid(sep + 3));
    if (!authority)
        return std::nullopt;
    o.authority = *authority;
    o.effectivePort = authority->port >= 0 ? authority->port
                      : o.scheme == "http"  ? 80
                      : o.scheme == "https" ? 443
                                            : -1;
    return o;
}

TRequestPolicy::TRequestPolicy(const QByteArray &allowedHosts, const QByteArray &allowedOrigins,
                               const QByteArrayList &machineNames, quint16 port)
    : m_port(port)
{
    for (const QByteArray &name : machineNames)
        if (const auto a = parseAuthority(name.trimmed()))
            m_hosts.append(a->host);
    for (const QByteArray &entry : allowedHosts.split(',')) {
        const QByteArray name = entry.trimmed();
        if (name == "*")
            m_anyHost = true;
        else if (const auto a = parseAuthority(name))
            m_hosts.append(a->host);
    }
    for (const QByteArray &entry : allowedOrigins.split(',')) {
        QByteArray origin = entry.trimmed();
        if (origin.isEmpty())
            continue;
        const std::optional<TOrigin> parsed = parseOrigin(origin.endsWith('/') ? origin.chopped(1) : origin);
        if (parsed)
            m_origins.append(*parsed);
        else
            m_exactOrigins.append(origin);
    }
}

bool TRequestPolicy::hostAllowed(const TAuthority &authority) const
{
    const QByteArray &host = authority.host;
    return m_anyHost || authority.ipLiteral || host == "localhost" || host.endsWith(".localhost")
        || m_hosts.contains(host);
}

bool TRequestPolicy::isOwnName(const TAuthority &authority) const
{
    const QByteArray &host = authority.host;
    return authority.loopback || host == "localhost" || host.endsWith(".localhost") || m_hosts.contains(host);
}

bool TRequestPolicy::isOwnOrigin(const TOrigin &origin, const TAuthority *host) const
{
    if (origin.scheme != "http")
        return false;
    // Any of this computer's own names on the gateway's port: a page opened
    // as localhost may call 127.0.0.1 or the machine's name.
    if (isOwnName(origin.authority) && origin.effectivePort == m_port)
        return true;
    // The name and port by which this request reached the gateway (through
    // a forwarded port, say).
    if (!hostAllowed(origin.authority))
        return false;
    if (!host)
        return origin.effectivePort == m_port;
    const int hostPort = host->port >= 0 ? host->port : 80;
    return origin.authority.host == host->host
        && (origin.effectivePort == hostPort || origin.effectivePort == m_port);
}

bool TRequestPolicy::originAccepted(const QByteArray &value, const TAuthority *host) const
{
    for (const QByteArray &exact : m_exactOrigins)
        if (value.compare(exact, Qt::CaseInsensitive) == 0)
            return true;
    const std::optional<TOrigin> origin = parseOrigin(value);
    if (!origin)
        return false;
    const auto same = [&](const TOrigin &o) {
        return o.scheme == origin->scheme && o.authority.host == origin->authority.host
            && o.effectivePort == origin->effectivePort;
    };
    return std::any_of(m_origins.cbegin(), m_origins.cend(), same) || isOwnOrigin(*origin, host);
}

TRequestPolicy::Result TRequestPolicy::Check(const THttpRequestHead &head) const
{
    std::optional<TAuthority> firstHost;
    // An absolute-form target names the host itself, and a server that
    // reads it takes that name over the Host field: it is checked as the
    // Host, and it is the name the request came by.
    if (const std::optional<QByteArray> authority = absoluteFormAuthority(head.target)) {
        firstHost = parseAuthority(*authority);
        if (!m_anyHost && (!firstHost || !hostAllowed(*firstHost)))
            return refusal(Verdict::ForeignHost, authority->isEmpty() ? head.target : *authority);
    }
    for (const QByteArray &value : fieldValues(head, "Host")) {
        if (value.isEmpty())
            continue;
        const std::optional<TAuthority> a = parseAuthority(value);
        if (!m_anyHost && (!a || !hostAllowed(*a)))
            return refusal(Verdict::ForeignHost, value);
        if (!firstHost && a)
            firstHost = a;
    }
    const TAuthority *host = firstHost ? &*firstHost : nullptr;

    const QByteArray referer = urlOrigin(head.field("Referer").trimmed());
    const auto refererIsOwn = [&] {
        const std::optional<TOrigin> origin = parseOrigin(referer);
        return origin && isOwnOrigin(*origin, host);
    };
    const QByteArrayList sites = fieldValues(head, "Sec-Fetch-Site");

    if (isSpeculative(head)) {
        const bool sameOrigin = sites.isEmpty()
            ? refererIsOwn()
            : std::all_of(sites.cbegin(), sites.cend(),
                          [](const QByteArray &site) { return equalsIgnoringCase(site, "same-origin"); });
        if (!sameOrigin)
            return refusal(Verdict::Prefetch, referer);
    }

    const bool navigation = isTopLevelNavigation(head);
    const QByteArrayList origins = fieldValues(head, "Origin");
    for (const QByteArray &value : origins)
        if (!navigation && !originAccepted(value, host))
            return refusal(Verdict::ForeignOrigin, value);
    if (!origins.isEmpty())
        return {};

    for (const QByteArray &site : sites) {
        if (navigation || equalsIgnoringCase(site, "same-origin"))
            continue;
        // "none": the user asked for it (an address typed, a bookmark), unless
        // a page of another origin says it was there.
        if (equalsIgnoringCase(site, "none") && (referer.isEmpty() || refererIsOwn()))
            continue;
        return refusal(Verdict::CrossSite, referer);
    }
    return {};
}

QByteArray TRequestPolicy::Result::logText() const
{
    switch (verdict) {
    case Verdict::Allowed:
        break;
    case Verdict::ForeignHost:
        return "Refused requests for the host \"" + refused
            + "\": not a name of this computer (see TCP\\AllowedHosts)";
    case Verdict::ForeignOrigin:
        return "Refused requests from pages of \"" + refused
            + "\": another web site (see TCP\\AllowedOrigins)";
    case Verdict::CrossSite:
        return "Refused cross-site requests from "
            + (refused.isEmpty() ? QByteArray("a page of another site")
                                 : "pages of \"" + refused + '"')
            + ": only a link may open the device's pages from there";
    case Verdict::Prefetch:
        return "Refused prefetch and prerender requests from "
            + (refused.isEmpty() ? QByteArray("a page of another site")
                                 : "pages of \"" + refused + '"')
            + ": the device's pages are fetched only when the user opens them";
    }
    return QByteArray();
}

QByteArrayList TRequestPolicy::MachineNames()
{
    QByteArrayList names;
    const auto add = [&names](QByteArray name) {
        name = name.trimmed().toLower();
        if (name.endsWith('.'))
            name.chop(1);
        if (!name.isEmpty() && !names.contains(name))
            names.append(name);
    };
    const QByteArray host = QHostInfo::localHostName().toLatin1();
    const QByteArray domain = QHostInfo::localDomainName().toLatin1();
    const QByteArray shortName = host.left(host.indexOf('.') < 0 ? host.size() : host.indexOf('.'));
    add(host);
    add(shortName);
    if (!host.contains('.') && !domain.isEmpty())
        add(host + '.' + domain);
    if (!shortName.isEmpty())
        add(shortName + ".local");
    return names;
}

QByteArray TRequestPolicy::ForbiddenPage()
{
    return QByteArray(ForbiddenText, qsizetype(sizeof ForbiddenText - 1));
}
