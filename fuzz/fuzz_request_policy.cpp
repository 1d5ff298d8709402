// The gateway's request policy (TRequestPolicy::Check) on arbitrary header
// values and settings.
//
// Input: lines. Line 1 is the method, lines 2 to 7 the values of Host,
// Origin, Sec-Fetch-Site, Sec-Fetch-Mode, Sec-Fetch-Dest and Referer (a
// field is sent only when its line exists), lines 8 and 9 the settings
// TCP\AllowedHosts and TCP\AllowedOrigins, line 10 the value of
// Sec-Purpose, or of Safari's X-Purpose when it begins with "x:" (sent only
// when the line exists), line 11 the request's target ("/" without it).
//
// Checked on every input:
// - with no settings, a Host value, or the authority of an absolute-form
//   target ("http://host:port/path"), is refused exactly when a second
//   reading of the rules (below, with the system's own IPv6 parser) refuses
//   it;
// - the refused value is printable ASCII of at most MaxShownBytes + 3 bytes,
//   empty when allowed, never empty for a refused Host;
// - the letter case of the values changes nothing;
// - "*" among the allowed hosts never refuses more, and leaves no host
//   refused; the Origin value added to the allowed origins leaves no origin
//   refused and never refuses more;
// - a prefetch (Sec-Purpose, X-Purpose) whose Sec-Fetch-Site is anything
//   but "same-origin" is refused, whatever the settings.
#include "gateway/TRequestPolicy.h"

#include "FuzzCheck.h"

#include <arpa/inet.h>

#include <optional>
#include <string>

namespace {

const QByteArrayList Names = {"mypc", "mypc.corp.example", "mypc.local"};
constexpr quint16 Port = 24111;

bool refDigits(const std::string &s)
{
    if (s.empty())
        return false;
    for (const char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool refIPv4(const std::string &host)
{
    int parts = 0;
    std::size_t from = 0;
    for (;;) {
        const std::size_t dot = host.find('.', from);
        const std::string part = host.substr(from, dot == std::string::npos ? std::string::npos : dot - from);
        if (part.size() > 3 || !refDigits(part) || std::stoi(part) > 255)
            return false;
        ++parts;
        if (dot == std::string::npos)
            return parts == 4;
        from = dot + 1;
    }
}

bool refHostAllowed(std::string v)
{
    for (char &c : v)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    std::string rest;
    bool ok = false;
    if (!v.empty() && v[0] == '[') {
        const std::size_t close = v.find(']');
        if (close == std::string::npos)
            return false;
        const std::string inner = v.substr(1, close - 1);
        if (inner.find_first_not_of("0123456789abcdef:.") != std::string::npos)
            return false;
        in6_addr address {};
        ok = ::inet_pton(AF_INET6, inner.c_str(), &address) == 1;
        rest = v.substr(close + 1);
    } else {
        const std::size_t colon = v.find(':');
        std::string host = v.substr(0, colon);
        rest = colon == std::string::npos ? std::string() : v.substr(colon);
        if (host.size() > 1 && host.back() == '.')
            host.pop_back();
        if (host.empty() || host.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-._") != std::string::npos)
            return false;
        const auto endsWith = [&host](const std::string &tail) {
            return host.size() >= tail.size() && host.compare(host.size() - tail.size(), tail.size(), tail) == 0;
        };
        ok = host == "localhost" || endsWith(".localhost") || refIPv4(host)
             || Names.contains(QByteArray::fromStdString(host));
    }
    if (!ok)
        return false;
    if (rest.empty() || rest == ":")
        return true;
    const std::string digits = rest.substr(1);
    return rest[0] == ':' && digits.size() <= 5 && refDigits(digits) && std::stol(digits) <= 65535;
}

// The authority of an absolute-form target: a scheme (a letter, then
// letters, digits, "+", "-", "."), "://", and what follows up to "/", "?" or
// "#"; none for a target that begins with "/" or has no such scheme.
std::optional<std::string> refAuthority(const std::string &target)
{
    if (target.empty() || target[0] == '/')
        return std::nullopt;
    const std::size_t sep = target.find("://");
    if (sep == std::string::npos || sep == 0)
        return std::nullopt;
    for (std::size_t i = 0; i < sep; ++i) {
        const char c = target[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!letter && (i == 0 || !other))
            return std::nullopt;
    }
    const std::size_t end = target.find_first_of("/?#", sep + 3);
    return target.substr(sep + 3, end == std::string::npos ? std::string::npos : end - sep - 3);
}

struct TInput
{
    QByteArray method;
    QByteArray target = "/";
    QList<std::pair<QByteArray, QByteArray>> fields;
    QByteArray allowedHosts;
    QByteArray allowedOrigins;
};

THttpRequestHead headOf(const TInput &in, bool upper)
{
    THttpRequestHead head;
    head.method = in.method;
    head.target = upper ? in.target.toUpper() : in.target;
    head.version = "HTTP/1.1";
    for (const auto &[name, value] : in.fields)
        head.fields.append({name, upper && name != "Referer" ? value.toUpper() : value});
    return head;
}

QByteArray describe(const TInput &in, const TRequestPolicy::Result &r)
{
    QByteArray text = "method \"" + fuzzShow(in.method) + "\", target \"" + fuzzShow(in.target) + "\"";
    for (const auto &[name, value] : in.fields)
        text += ", " + name + " \"" + fuzzShow(value) + "\"";
    text += ", hosts \"" + fuzzShow(in.allowedHosts) + "\", origins \"" + fuzzShow(in.allowedOrigins) + "\"";
    return text + " -> verdict " + QByteArray::number(int(r.verdict)) + " \"" + fuzzShow(r.refused) + "\"";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArrayList lines = QByteArray(reinterpret_cast<const char *>(data), qsizetype(size)).split('\n');
    static const char *const names[] = {"Host", "Origin", "Sec-Fetch-Site", "Sec-Fetch-Mode",
                                        "Sec-Fetch-Dest", "Referer"};
    TInput in;
    in.method = lines.value(0);
    for (int i = 0; i < 6 && i + 1 < lines.size(); ++i)
        in.fields.append({QByteArray(names[i]), lines.at(i + 1)});
    in.allowedHosts = lines.value(7);
    in.allowedOrigins = lines.value(8);
    if (lines.size() > 9) {
        const QByteArray purpose = lines.at(9);
        if (purpose.startsWith("x:"))
            in.fields.append({QByteArray("X-Purpose"), purpose.mid(2)});
        else
            in.fields.append({QByteArray("Sec-Purpose"), purpose});
    }
    if (lines.size() > 10)
        in.target = lines.at(10);
    const bool crossPrefetch = lines.size() > 9 && lines.size() > 3
        && lines.at(3).trimmed().compare("same-origin", Qt::CaseInsensitive) != 0;
    const QByteArray host = lines.size() > 1 ? lines.at(1).trimmed() : QByteArray();
    const QByteArray origin = lines.size() > 2 ? lines.at(2).trimmed() : QByteArray();

    const TRequestPolicy plain({}, {}, Names, Port);
    const TRequestPolicy::Result p = plain.Check(headOf(in, false));
    const std::optional<std::string> authority = refAuthority(in.target.toStdString());
    const bool refRefused = (!host.isEmpty() && !refHostAllowed(host.toStdString()))
        || (authority && !refHostAllowed(*authority));
    FUZZ_CHECK((p.verdict == TRequestPolicy::Verdict::ForeignHost) == refRefused,
               describe(in, p) + ", expected the host " + (refRefused ? "refused" : "allowed"));

    const TRequestPolicy policy(in.allowedHosts, in.allowedOrigins, Names, Port);
    const TRequestPolicy::Result r = policy.Check(headOf(in, false));
    FUZZ_CHECK(r.refused.size() <= TRequestPolicy::MaxShownBytes + 3, describe(in, r));
    for (const char c : r.refused)
        FUZZ_CHECK(c >= 0x20 && c < 0x7F, describe(in, r));
    FUZZ_CHECK(!r.allowed() || r.refused.isEmpty(), describe(in, r));
    FUZZ_CHECK(r.verdict != TRequestPolicy::Verdict::ForeignHost || !r.refused.isEmpty(), describe(in, r));

    const TRequestPolicy::Result upper = policy.Check(headOf(in, true));
    FUZZ_CHECK(upper.verdict == r.verdict, describe(in, r) + ", in capitals " + QByteArray::number(int(upper.verdict)));

    const TRequestPolicy anyHost(in.allowedHosts + ",*", in.allowedOrigins, Names, Port);
    const TRequestPolicy::Result a = anyHost.Check(headOf(in, false));
    FUZZ_CHECK(a.verdict != TRequestPolicy::Verdict::ForeignHost && (!r.allowed() || a.allowed()),
               describe(in, r) + ", with * " + QByteArray::number(int(a.verdict)));

    if (!origin.isEmpty() && !origin.contains(',') && !origin.endsWith('/') && lines.size() > 2) {
        const TRequestPolicy opened(in.allowedHosts, in.allowedOrigins + ',' + origin, Names, Port);
        const TRequestPolicy::Result o = opened.Check(headOf(in, false));
        FUZZ_CHECK(o.verdict != TRequestPolicy::Verdict::ForeignOrigin && (!r.allowed() || o.allowed()),
                   describe(in, r) + ", with the origin allowed " + QByteArray::number(int(o.verdict)));
        FUZZ_CHECK(!crossPrefetch || !o.allowed(), describe(in, o) + ", a prefetch of another site allowed");
    }
    FUZZ_CHECK(!crossPrefetch || (!r.allowed() && !a.allowed()),
               describe(in, r) + ", a prefetch of another site allowed");
    return 0;
}
