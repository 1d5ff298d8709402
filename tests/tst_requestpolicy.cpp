/*
 * Builds request heads from short texts and checks how TRequestPolicy judges them, what it reports
 * of a refused value, and how TRefusalLog keeps repeated refusals from filling the log. The bulk
 * of the cases are rows of one table: makeHead turns a row's text into a THttpRequestHead, Check
 * gives a Result, and its verdict and refused value are compared with the row. A Result also
 * supplies the log text. The log takes its ticks from the test in place of a clock, so a minute
 * passes without waiting.
 */
#include "gateway/TRefusalLog.h"
#include "gateway/TRequestPolicy.h"
#include "relay/TDistForm.h"

#include <QHostInfo>
#include <QtTest>

using TVerdict = TRequestPolicy::Verdict;
// Registers the nested enum as a metatype, which QtTest needs for a table column of that type; the
// macro has to stand outside any namespace.
Q_DECLARE_METATYPE(TRequestPolicy::Verdict)

// Which requests may reach the device, decided from their head: every kind
// that a browser on this machine, a tool or a link from elsewhere sends
// passes; what a page of another site, or a name of someone else's that
// resolves here, sends is refused, and the two settings open exactly what
// they name.
class tst_RequestPolicy : public QObject
{
    Q_OBJECT
private slots:
    void decidesByHostOriginAndFetchMetadata_data();
    void decidesByHostOriginAndFetchMetadata();
    void refusedValueIsShownSafely_data();
    void refusedValueIsShownSafely();
    void logLineNamesWhatAndWhy();
    void logTellsEachRefusalOnce();
    void machineNamesAreThisComputers();
    void forbiddenPageLooksLikeTheOtherErrorPages();
};

namespace {

// An origin under one of the computer's own names has to carry this port to pass, unless it agrees
// with the name and port the request came by or is listed as allowed.
const quint16 GatewayPort = 24111;
// The mixed case and the trailing dot matter: rows with MYPC, mypc and MyPC.Corp.Example. all
// pass, so the policy has to bring its own names and the Host to one form before it compares them.
const QByteArrayList MachineNames = {"MyPC", "mypc.corp.example.", "mypc.local"};

// "Name: value" lines, one field each; a line "=> target" gives the
// request's target in place of "/".
THttpRequestHead makeHead(const QByteArray &method, const QByteArray &fields)
{
    THttpRequestHead head;
    head.method = method;
    head.target = "/";
    head.version = "HTTP/1.1";
    // Fields keep their order and may repeat, so a row can send two Host or two Origin fields. An
    // empty text, or the line break at the end of a shared constant, yields an empty line, which
    // adds nothing.
    for (const QByteArray &line : fields.split('\n')) {
        // Has to come before the search for a colon: an absolute target has one after its scheme
        // and would otherwise end up as a field.
        if (line.startsWith("=> ")) {
            head.target = line.mid(3);
            continue;
        }
        // Splits at the first colon, so "Host: localhost:24111" gives the value "localhost:24111".
        // "Host:" gives a field with an empty value, which is not the same as no field.
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            head.fields.append({line.left(colon), line.mid(colon + 1).trimmed()});
    }
    return head;
}

// Browser requests as they are sent.
const QByteArray CrossSiteImage = "Host: localhost:24111\nSec-Fetch-Site: cross-site\n"
                                  "Sec-Fetch-Mode: no-cors\nSec-Fetch-Dest: image\n";
// The fields that Chromium sends with a prefetch or prerender of a
// speculation rule, besides Sec-Purpose, Sec-Fetch-Site and Referer.
const QByteArray SpeculationRule = "Host: localhost:24111\nUpgrade-Insecure-Requests: 1\n"
                                   "Sec-Fetch-Mode: navigate\nSec-Fetch-Dest: document\n";
// Ends in a line break so that a row can append one more field, as the one with an Origin does.
const QByteArray LinkFromElsewhere = "Host: localhost:24111\nSec-Fetch-Site: cross-site\n"
                                     "Sec-Fetch-Mode: navigate\nSec-Fetch-Dest: document\n"
                                     "Sec-Fetch-User: ?1\nReferer: https://news.example/\n";

} // namespace

// Each row is a policy and a request of its own. Where more than one rule could refuse, the
// verdict shows which comes first: the host goes before the origin and the fetch metadata, and
// both the Origin and the prefetch rule go before the cross-site rule.
void tst_RequestPolicy::decidesByHostOriginAndFetchMetadata_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("fields");
    QTest::addColumn<QByteArray>("allowedHosts");
    QTest::addColumn<QByteArray>("allowedOrigins");
    QTest::addColumn<TVerdict>("verdict");
    QTest::addColumn<QByteArray>("refused");

    // An allowed row expects an empty refused value as well, so Check must not leave text behind
    // in a Result that passes.
    const auto allowed = [](const char *name, const QByteArray &method, const QByteArray &fields,
                            const QByteArray &hosts = {}, const QByteArray &origins = {}) {
        QTest::newRow(name) << method << fields << hosts << origins << TVerdict::Allowed << QByteArray();
    };
    // The verdict and value stand before the two settings so that these can be left out, but the
    // row is filled in column order. Settings and value are all QByteArray, so QtTest's type check
    // would not notice them swapped.
    const auto refused = [](const char *name, const QByteArray &method, const QByteArray &fields,
                            TVerdict verdict, const QByteArray &value, const QByteArray &hosts = {},
                            const QByteArray &origins = {}) {
        QTest::newRow(name) << method << fields << hosts << origins << verdict << value;
    };

    // Tools and browsers on this machine.
    allowed("tool without any field (HTTP/1.0)", "GET", "");
    // A Host that is present but empty is treated like a missing one, not as an unknown name.
    allowed("empty Host", "GET", "Host:");
    allowed("localhost", "GET", "Host: localhost");
    allowed("localhost with port", "GET", "Host: localhost:24111");
    allowed("localhost in capitals", "GET", "Host: LocalHost:24111");
    allowed("localhost with trailing dot", "GET", "Host: localhost.:24111");
    allowed("localhost with empty port", "GET", "Host: localhost:");
    allowed("name under .localhost", "GET", "Host: device.localhost:24111");
    allowed("IPv4 loopback", "GET", "Host: 127.0.0.1:24111");
    // This address is not among the policy's names and still passes: rebinding points a foreign
    // name at this computer, and a Host that is a literal address has no name in it to point.
    allowed("IPv4 address of the LAN", "GET", "Host: 192.168.1.20");
    allowed("IPv6 loopback", "GET", "Host: [::1]:24111");
    allowed("IPv6 loopback written out", "GET", "Host: [0:0:0:0:0:0:0:1]");
    allowed("IPv6 link-local in capitals", "GET", "Host: [FE80::1]:24111");
    allowed("IPv4-mapped IPv6", "GET", "Host: [::ffff:127.0.0.1]:24111");
    allowed("machine name", "GET", "Host: mypc:24111");
    allowed("machine name in capitals", "GET", "Host: MYPC");
    allowed("fully qualified machine name", "GET", "Host: MyPC.Corp.Example.:24111");
    allowed("machine name .local", "GET", "Host: mypc.local:24111");
    allowed("address typed by the user", "GET",
            "Host: localhost:24111\nSec-Fetch-Site: none\nSec-Fetch-Mode: navigate\nSec-Fetch-Dest: document");
    allowed("same-origin script POST", "POST",
            "Host: localhost:24111\nOrigin: http://localhost:24111\nSec-Fetch-Site: same-origin\n"
            "Sec-Fetch-Mode: cors\nSec-Fetch-Dest: empty");
    // Host and Origin spell the same IPv6 address differently, so addresses have to be compared by
    // value and not as text.
    allowed("same-origin script on IPv6", "POST",
            "Host: [::1]:24111\nOrigin: http://[0::1]:24111\nSec-Fetch-Site: same-origin");
    allowed("same-origin script by machine name", "PUT",
            "Host: MYPC:24111\nOrigin: http://mypc:24111\nSec-Fetch-Site: same-origin");
    allowed("same-origin script of a browser without fetch metadata", "POST",
            "Host: 127.0.0.1:24111\nOrigin: http://127.0.0.1:24111");
    // The origin has no port, which for http means 80 and not 24111; it passes because it agrees
    // with the Host.
    allowed("own origin on the default port", "POST", "Host: localhost\nOrigin: http://localhost");
    // Here Host and Origin differ in their port, so agreement cannot be the reason. An own name
    // with the gateway's port is enough, as in the next row, which has no Host at all.
    allowed("own origin, Host without the port", "POST", "Host: localhost\nOrigin: http://localhost:24111");
    allowed("own origin without Host", "POST", "Origin: http://localhost:24111");
    allowed("link from another site", "GET", LinkFromElsewhere);
    allowed("link from another site, HEAD", "HEAD", LinkFromElsewhere);
    // A missing Sec-Fetch-Dest does not count against a navigation; one that names a frame does,
    // further down.
    allowed("link from a browser without Sec-Fetch-Dest", "GET",
            "Host: localhost:24111\nSec-Fetch-Site: cross-site\nSec-Fetch-Mode: navigate");
    // A foreign Origin is overlooked for a navigation by GET. On a POST, or on a GET without fetch
    // metadata, it is refused below.
    allowed("link from a browser that sends Origin", "GET",
            LinkFromElsewhere + "Origin: https://news.example");
    // Field names and values are both matched regardless of case.
    allowed("fetch metadata in capitals", "GET",
            "Host: localhost:24111\nsec-fetch-site: SAME-ORIGIN\nSec-Fetch-Mode: CORS");
    // Passes because it is a navigation by GET; near the end of the table "none" with a foreign
    // Referer is refused for an image and for a POST.
    allowed("navigation marked none with a Referer of another site", "GET",
            "Host: localhost:24111\nSec-Fetch-Site: none\nSec-Fetch-Mode: navigate\n"
            "Sec-Fetch-Dest: document\nReferer: https://news.example/");

    // The device's own pages may prefetch one another.
    allowed("speculation rule of the device's own page", "GET",
            SpeculationRule + "Sec-Purpose: prefetch\nSec-Fetch-Site: same-origin\n"
            "Referer: http://localhost:24111/index.html");
    allowed("link prefetch of the device's own page", "GET",
            "Host: localhost:24111\nPurpose: prefetch\nSec-Purpose: prefetch\nSec-Fetch-Site: same-origin\n"
            "Sec-Fetch-Mode: no-cors\nSec-Fetch-Dest: empty\nReferer: http://localhost:24111/");
    // With no Sec-Fetch-Site the Referer decides, and its origin has to be one of the gateway's
    // own.
    allowed("prefetch of the device's own page, browser without fetch metadata", "GET",
            "Host: 127.0.0.1:24111\nX-moz: prefetch\nReferer: http://127.0.0.1:24111/a/b.html");
    allowed("Safari's preview of the device's own page", "GET",
            "Host: localhost:24111\nX-Purpose: preview\nReferer: http://localhost:24111/index.html");
    // The Referer need not repeat the Host's name; another own name with port 24111 does as well.
    allowed("prefetch of the device's own page under another own name", "GET",
            "Host: localhost:24111\nPurpose: prefetch\nReferer: http://mypc.local:24111/");

    // This computer's own names are one site with the gateway's port.
    const QByteArray CrossSiteCall = "\nSec-Fetch-Site: cross-site\nSec-Fetch-Mode: cors\nSec-Fetch-Dest: empty";
    // To a browser localhost and a loopback address are different sites, so it marks the call
    // cross-site. The Origin settles it here: an own name or a loopback address with port 24111
    // passes in spite of that mark.
    allowed("page opened as localhost calls 127.0.0.1", "POST",
            "Host: 127.0.0.1:24111\nOrigin: http://localhost:24111" + CrossSiteCall);
    allowed("page opened as 127.0.0.1 calls localhost", "GET",
            "Host: localhost:24111\nOrigin: http://127.0.0.1:24111" + CrossSiteCall);
    allowed("page opened as localhost calls the machine's name", "POST",
            "Host: MyPC:24111\nOrigin: http://localhost:24111" + CrossSiteCall);
    allowed("page opened by the machine's name calls localhost", "POST",
            "Host: localhost:24111\nOrigin: http://mypc.local:24111" + CrossSiteCall);
    allowed("page on another loopback address", "POST",
            "Host: localhost:24111\nOrigin: http://127.1.2.3:24111" + CrossSiteCall);
    allowed("page on the IPv6 loopback calls localhost", "POST",
            "Host: localhost:24111\nOrigin: http://[::1]:24111" + CrossSiteCall);
    // The mapped form has to be recognised as the IPv4 loopback address that it wraps.
    allowed("page on the IPv4-mapped loopback", "POST",
            "Host: [::1]:24111\nOrigin: http://[::ffff:127.0.0.1]:24111" + CrossSiteCall);
    allowed("page under a name under .localhost", "POST",
            "Host: localhost:24111\nOrigin: http://device.localhost:24111" + CrossSiteCall);
    // A host opened by the setting also counts as an own name when it turns up in an Origin, as
    // long as the port is the gateway's.
    allowed("page on an allowed host calls localhost", "POST",
            "Host: localhost:24111\nOrigin: http://device.lan:24111" + CrossSiteCall, "device.lan");

    // The settings open what they name.
    allowed("allowed host", "GET", "Host: device.lan:24111", "device.lan");
    // The list is split at commas, and blanks, case and the Host's trailing dot are disregarded,
    // so " Device.Lan " matches "DEVICE.LAN.".
    allowed("allowed hosts trimmed, any case", "GET", "Host: DEVICE.LAN.", " other.example , Device.Lan ");
    // Only the name counts in this list: the entry says port 24111, the Host says 8080, and they
    // still match.
    allowed("allowed host given with a port", "GET", "Host: device.lan:8080", "device.lan:24111");
    allowed("* opens every host", "GET", "Host: rebind.example:24111", "*");
    // The * may stand among other entries. The Origin passes because it agrees with the Host; one
    // that differs is refused even under *.
    allowed("* opens a rebinding page's own origin", "POST",
            "Host: rebind.example:24111\nOrigin: http://rebind.example:24111\nSec-Fetch-Site: same-origin",
            "device.lan, *");
    // A listed origin outweighs the cross-site mark, though it has neither an own name nor the
    // gateway's port.
    allowed("allowed origin, cross-site CORS call", "POST",
            "Host: localhost:24111\nOrigin: http://app.example:8080\nSec-Fetch-Site: cross-site\n"
            "Sec-Fetch-Mode: cors\nSec-Fetch-Dest: empty",
            {}, "http://app.example:8080");
    // 443 is the default port of https, so the entry equals an Origin without a port. The trailing
    // slash, the capitals and the empty entry after the last comma make no difference.
    allowed("allowed origin among others, trailing slash, default port", "POST",
            "Host: localhost:24111\nOrigin: https://App.Example\nSec-Fetch-Site: cross-site",
            {}, "http://x.example, https://app.example:443/ ,");
    allowed("allowed origin on a same-site page of another port", "POST",
            "Host: localhost:24111\nOrigin: http://localhost:3000\nSec-Fetch-Site: same-site",
            {}, "http://localhost:3000");
    // The word null is compared like any other entry; without it in the list the same request is
    // refused.
    allowed("null allowed as it stands", "POST", "Host: localhost:24111\nOrigin: null", {}, "null");

    // Foreign hosts: DNS rebinding and malformed values.
    refused("foreign Host", "GET", "Host: rebind.example:24111", TVerdict::ForeignHost,
            "rebind.example:24111");
    // To the browser this page is same-origin, and Host and Origin agree, so the name itself is
    // the only sign. The host therefore has to be judged before any rule that would let the
    // request pass.
    refused("rebinding page calling itself", "POST",
            "Host: rebind.example:24111\nOrigin: http://rebind.example:24111\nSec-Fetch-Site: same-origin",
            TVerdict::ForeignHost, "rebind.example:24111");
    refused("rebinding page followed as a link", "GET",
            "Host: rebind.example\nSec-Fetch-Site: none\nSec-Fetch-Mode: navigate",
            TVerdict::ForeignHost, "rebind.example");
    // Names are compared whole or, under .localhost, by an ending that includes the dot. A
    // matching beginning proves nothing, since the owner of another domain can choose such a name.
    refused("localhost as a prefix", "GET", "Host: localhost.rebind.example", TVerdict::ForeignHost,
            "localhost.rebind.example");
    refused("localhost as a suffix without dot", "GET", "Host: notlocalhost", TVerdict::ForeignHost,
            "notlocalhost");
    refused("address as a prefix", "GET", "Host: 127.0.0.1.rebind.example", TVerdict::ForeignHost,
            "127.0.0.1.rebind.example");
    // An IPv4 address has exactly four parts of 0 to 255; with a fifth part, or a part of 256, the
    // text is just an unknown host.
    refused("five numbers", "GET", "Host: 1.2.3.4.5", TVerdict::ForeignHost, "1.2.3.4.5");
    refused("number above 255", "GET", "Host: 127.0.0.256", TVerdict::ForeignHost, "127.0.0.256");
    // A bare IPv6 address could be mistaken for a name with a port, so it needs the brackets.
    // Inside them only a plain address will do, neither a zone nor a name.
    refused("IPv6 without brackets", "GET", "Host: ::1", TVerdict::ForeignHost, "::1");
    refused("IPv6 with a zone", "GET", "Host: [fe80::1%eth0]", TVerdict::ForeignHost, "[fe80::1%eth0]");
    refused("name in brackets", "GET", "Host: [localhost]", TVerdict::ForeignHost, "[localhost]");
    // In this row and the next two the name is a good one, but a port above 65535, letters in the
    // port or a second port spoil the whole value.
    refused("port out of range", "GET", "Host: localhost:65536", TVerdict::ForeignHost, "localhost:65536");
    refused("port with letters", "GET", "Host: localhost:80a", TVerdict::ForeignHost, "localhost:80a");
    refused("two ports", "GET", "Host: localhost:80:81", TVerdict::ForeignHost, "localhost:80:81");
    // What stands before the @ is only user information; the host is what follows it.
    refused("user part", "GET", "Host: localhost@rebind.example", TVerdict::ForeignHost,
            "localhost@rebind.example");
    refused("blank inside", "GET", "Host: local host", TVerdict::ForeignHost, "local host");
    refused("other machine's name", "GET", "Host: otherpc:24111", TVerdict::ForeignHost, "otherpc:24111");
    refused("machine name as a prefix", "GET", "Host: mypc.rebind.example", TVerdict::ForeignHost,
            "mypc.rebind.example");
    // The second Host is checked too, so a good first one cannot cover for it, and the value shown
    // is the one that failed.
    refused("second Host field foreign", "GET", "Host: localhost:24111\nHost: rebind.example",
            TVerdict::ForeignHost, "rebind.example");
    refused("allowed host is an exact name", "GET", "Host: device.lan.rebind.example", TVerdict::ForeignHost,
            "device.lan.rebind.example", "device.lan");
    // The two settings are separate: listing an origin does not make its host a name of the
    // gateway, not even with port 24111.
    refused("allowed origin does not open its host", "GET", "Host: app.example:24111",
            TVerdict::ForeignHost, "app.example:24111", {}, "http://app.example:24111");

    // An absolute-form target names the host itself.
    allowed("absolute-form target of this computer", "GET", "=> http://localhost:24111/x\nHost: localhost:24111");
    // The target's host is judged like a Host field: a loopback address passes, here without a
    // port, and neither the query nor the empty Host changes that.
    allowed("absolute-form target, empty Host", "GET", "=> http://127.0.0.1/x?y=1\nHost:");
    allowed("absolute-form target of an allowed host", "GET", "=> http://device.lan/\nHost: localhost",
            "device.lan");
    allowed("absolute-form target under *", "GET", "=> http://rebind.example/\nHost: localhost", "*");
    // Only a scheme at the very start makes the absolute form; this target starts with a slash, so
    // the host in its query is ignored.
    allowed("a URL in the query is no absolute form", "GET",
            "=> /go?to=http://evil.example/\nHost: localhost");
    // In HTTP the target outranks the Host field. Port 8080 is not the gateway's, so the Origin
    // passes only by agreeing with the target.
    allowed("the target's name is the name the request came by", "POST",
            "=> http://device.lan:8080/x\nHost: localhost:24111\nOrigin: http://device.lan:8080",
            "device.lan");
    refused("absolute-form target of another host, no Host", "GET", "=> http://evil.example/x",
            TVerdict::ForeignHost, "evil.example");
    // A Host of this computer does not make up for a foreign target. The value shown is the
    // target's host and port, without path or query.
    refused("absolute-form target of another host, Host of this computer", "GET",
            "=> http://evil.example:24111/x?y\nHost: localhost:24111", TVerdict::ForeignHost,
            "evil.example:24111");
    refused("absolute-form target in capitals with a user part", "GET", "=> HTTP://localhost@evil.example/",
            TVerdict::ForeignHost, "localhost@evil.example");
    // The target names no host, so the whole of it is reported, and the good Host field does not
    // rescue the request.
    refused("absolute-form target without a host: the target is shown", "GET", "=> http:///x\nHost: localhost",
            TVerdict::ForeignHost, "http:///x");
    refused("absolute-form target of an allowed origin's host", "GET",
            "=> http://app.example:8080/\nHost: localhost\nOrigin: http://app.example:8080",
            TVerdict::ForeignHost, "app.example:8080", {}, "http://app.example:8080");

    // Pages of other sites.
    refused("cross-site form POST", "POST",
            "Host: localhost:24111\nOrigin: https://evil.example\nSec-Fetch-Site: cross-site\n"
            "Sec-Fetch-Mode: navigate\nSec-Fetch-Dest: document",
            TVerdict::ForeignOrigin, "https://evil.example");
    refused("cross-site form POST of a browser without fetch metadata", "POST",
            "Host: localhost:24111\nOrigin: https://evil.example", TVerdict::ForeignOrigin,
            "https://evil.example");
    // Origin and Sec-Fetch-Site both speak against this request; the verdict is ForeignOrigin, so
    // the Origin is looked at first.
    refused("cross-site no-cors POST", "POST",
            "Host: localhost:24111\nOrigin: https://evil.example\nSec-Fetch-Site: cross-site\n"
            "Sec-Fetch-Mode: no-cors\nSec-Fetch-Dest: empty",
            TVerdict::ForeignOrigin, "https://evil.example");
    // Without an Origin the page is named from the Referer, cut down to scheme, host and port: its
    // path and query do not get into the value.
    refused("cross-site no-cors fetch", "GET",
            "Host: localhost:24111\nSec-Fetch-Site: cross-site\nSec-Fetch-Mode: no-cors\n"
            "Sec-Fetch-Dest: empty\nReferer: https://evil.example/attack.html?x=1",
            TVerdict::CrossSite, "https://evil.example");
    refused("cross-site image", "GET", CrossSiteImage + "Referer: https://evil.example/", TVerdict::CrossSite,
            "https://evil.example");
    // With neither Origin nor Referer the refusal stands but has no value to show.
    refused("cross-site image without Referer", "GET", CrossSiteImage, TVerdict::CrossSite, "");
    refused("cross-site script tag", "GET",
            "Host: 127.0.0.1:24111\nSec-Fetch-Site: cross-site\nSec-Fetch-Mode: no-cors\nSec-Fetch-Dest: script",
            TVerdict::CrossSite, "");
    // Loading a frame is a navigation too, so the mode alone cannot excuse a cross-site request;
    // the destination has to be looked at as well.
    refused("cross-site frame", "GET",
            "Host: localhost:24111\nSec-Fetch-Site: cross-site\nSec-Fetch-Mode: navigate\n"
            "Sec-Fetch-Dest: iframe\nReferer: https://evil.example/",
            TVerdict::CrossSite, "https://evil.example");
    // Has the same fields as the allowed link without Sec-Fetch-Dest; only the method makes the
    // difference.
    refused("cross-site navigation with POST and no Origin", "POST",
            "Host: localhost:24111\nSec-Fetch-Site: cross-site\nSec-Fetch-Mode: navigate",
            TVerdict::CrossSite, "");
    // Browsers leave the port out when they compare sites, so a page of another server on this
    // computer is same-site. That does not make it the gateway's own page.
    refused("page of another local server", "GET",
            "Host: localhost:24111\nSec-Fetch-Site: same-site\nSec-Fetch-Mode: no-cors\n"
            "Sec-Fetch-Dest: image\nReferer: http://localhost:3000/index.html",
            TVerdict::CrossSite, "http://localhost:3000");
    // A value the policy does not know counts against the request, not for it.
    refused("unknown Sec-Fetch-Site value", "GET", "Host: localhost\nSec-Fetch-Site: sideways",
            TVerdict::CrossSite, "");
    refused("foreign Origin", "GET", "Host: localhost:24111\nOrigin: http://evil.example",
            TVerdict::ForeignOrigin, "http://evil.example");
    refused("origin of another local server", "POST",
            "Host: localhost:24111\nOrigin: http://localhost:3000\nSec-Fetch-Site: same-site",
            TVerdict::ForeignOrigin, "http://localhost:3000");
    // A literal address passes as a Host, but not as an Origin that differs from the Host: this
    // one is no loopback address and could belong to another machine.
    refused("origin under another name of this machine", "POST",
            "Host: localhost:24111\nOrigin: http://192.168.1.5:24111", TVerdict::ForeignOrigin,
            "http://192.168.1.5:24111");
    // The scheme is part of an origin. The gateway's own is http, so https with the right name and
    // port is a different origin.
    refused("https origin", "POST", "Host: localhost:24111\nOrigin: https://localhost:24111",
            TVerdict::ForeignOrigin, "https://localhost:24111");
    // Browsers send null where they withhold the origin, as for a sandboxed frame, so it names
    // nobody and passes only when listed.
    refused("null origin", "POST", "Host: localhost:24111\nOrigin: null", TVerdict::ForeignOrigin, "null");
    // An Origin consists of scheme, host and port only. With a path it is not recognised as the
    // gateway's, and it is shown as it came.
    refused("origin with a path", "POST", "Host: localhost:24111\nOrigin: http://localhost:24111/x",
            TVerdict::ForeignOrigin, "http://localhost:24111/x");
    refused("own origin, wrong port, no Host", "POST", "Origin: http://localhost:8080",
            TVerdict::ForeignOrigin, "http://localhost:8080");
    refused("second Origin foreign", "POST",
            "Host: localhost:24111\nOrigin: http://localhost:24111\nOrigin: http://evil.example",
            TVerdict::ForeignOrigin, "http://evil.example");
    // This row and the next two each change one part of the listed origin: the port, the scheme,
    // the host.
    refused("allowed origin is exact: port", "POST", "Host: localhost:24111\nOrigin: http://app.example:8081",
            TVerdict::ForeignOrigin, "http://app.example:8081", {}, "http://app.example:8080");
    refused("allowed origin is exact: scheme", "POST", "Host: localhost:24111\nOrigin: https://app.example:8080",
            TVerdict::ForeignOrigin, "https://app.example:8080", {}, "http://app.example:8080");
    refused("allowed origin is exact: host", "POST", "Host: localhost:24111\nOrigin: http://evil-app.example:8080",
            TVerdict::ForeignOrigin, "http://evil-app.example:8080", {}, "http://app.example:8080");
    // The listing works through the Origin field only; a Referer from the listed origin serves to
    // name the page, not to admit it.
    refused("allowed origin does not open fetches without Origin", "GET",
            CrossSiteImage + "Referer: http://app.example:8080/", TVerdict::CrossSite,
            "http://app.example:8080", {}, "http://app.example:8080");
    refused("* opens hosts, not origins", "POST", "Host: rebind.example:24111\nOrigin: http://evil.example",
            TVerdict::ForeignOrigin, "http://evil.example", "*");
    refused("* in the origins is no wildcard", "POST", "Host: localhost:24111\nOrigin: http://evil.example",
            TVerdict::ForeignOrigin, "http://evil.example", {}, "*");

    // Prefetch and prerender: fetched before the user opened anything. As
    // Chromium sends speculation rules of any site's page, the rule's own
    // referrer policy able to leave out the Referer.
    refused("speculation rule of another site: prefetch", "GET",
            SpeculationRule + "Sec-Purpose: prefetch\nSec-Fetch-Site: none\nReferer: http://127.0.0.1:3000/",
            TVerdict::Prefetch, "http://127.0.0.1:3000");
    // Sec-Purpose can carry more after a semicolon, so it must not be compared whole with
    // "prefetch". Apart from that field this looks like the allowed navigation marked none, so the
    // prefetch rule has to come before the one that lets navigations pass.
    refused("speculation rule of another site: prerender", "GET",
            SpeculationRule + "Sec-Purpose: prefetch;prerender\nSec-Fetch-Site: none\n"
            "Referer: https://evil.example/page.html",
            TVerdict::Prefetch, "https://evil.example");
    refused("speculation rule without a Referer", "GET",
            SpeculationRule + "Sec-Purpose: prefetch\nSec-Fetch-Site: none", TVerdict::Prefetch, "");
    // Cross-site, GET, navigate and document are just what an allowed link sends; Sec-Purpose
    // alone gets this one refused.
    refused("speculation rule through the anonymous proxy", "GET",
            SpeculationRule + "Sec-Purpose: prefetch;anonymous-client-ip\nSec-Fetch-Site: cross-site",
            TVerdict::Prefetch, "");
    // The Referer names the gateway, but "none" is not "same-origin", and where Sec-Fetch-Site is
    // present it outweighs the Referer.
    refused("speculation rule whose Referer names the gateway", "GET",
            SpeculationRule + "Sec-Purpose: prefetch\nSec-Fetch-Site: none\nReferer: http://localhost:24111/",
            TVerdict::Prefetch, "http://localhost:24111");
    refused("speculation rule of a same-site page on another port", "GET",
            SpeculationRule + "Sec-Purpose: prefetch\nSec-Fetch-Site: same-site\n"
            "Referer: http://localhost:3000/",
            TVerdict::Prefetch, "http://localhost:3000");
    refused("link prefetch of another site, Chromium", "GET",
            "Host: localhost:24111\nPurpose: prefetch\nSec-Fetch-Site: cross-site\nSec-Fetch-Mode: no-cors\n"
            "Sec-Fetch-Dest: empty\nReferer: https://evil.example/",
            TVerdict::Prefetch, "https://evil.example");
    refused("link prefetch of another site, Firefox", "GET",
            "Host: localhost:24111\nSec-Purpose: prefetch\nSec-Fetch-Site: cross-site\n"
            "Sec-Fetch-Mode: no-cors\nSec-Fetch-Dest: empty",
            TVerdict::Prefetch, "");
    // No Sec-Fetch-Site is sent, so the foreign Referer decides. The capital P in the value makes
    // no difference.
    refused("link prefetch of another site, older Firefox", "GET",
            "Host: localhost:24111\nX-moz: Prefetch\nReferer: https://evil.example/",
            TVerdict::Prefetch, "https://evil.example");
    // Purpose need not say prefetch to count. With no Sec-Fetch-Site and no Referer, nothing shows
    // that an own page asked, so the request is refused.
    refused("prefetch with a Purpose of any value, nothing else", "GET", "Host: localhost\nPurpose: preview",
            TVerdict::Prefetch, "");
    refused("Safari's preview of a page of another site", "GET",
            "Host: localhost:24111\nX-Purpose: preview\nSec-Fetch-Site: cross-site\nSec-Fetch-Mode: navigate\n"
            "Sec-Fetch-Dest: document\nReferer: https://evil.example/",
            TVerdict::Prefetch, "https://evil.example");
    refused("Safari's preview without fetch metadata", "GET", "Host: localhost:24111\nX-Purpose: preview",
            TVerdict::Prefetch, "");
    // An own Origin does not redeem a prefetch marked cross-site. The value is empty because this
    // verdict names the page by its Referer, and there is none.
    refused("prefetch that sends an Origin of the gateway", "POST",
            "Host: localhost:24111\nOrigin: http://localhost:24111\nSec-Purpose: prefetch\n"
            "Sec-Fetch-Site: cross-site",
            TVerdict::Prefetch, "");
    // The list of allowed origins has no say over prefetching.
    refused("prefetch on an allowed origin's behalf", "GET",
            SpeculationRule + "Sec-Purpose: prefetch\nSec-Fetch-Site: none\nReferer: http://app.example:8080/",
            TVerdict::Prefetch, "http://app.example:8080", {}, "http://app.example:8080");

    // "none" says the user asked, unless a page of another origin says it was there.
    refused("none with a Referer of another site, not a navigation", "GET",
            "Host: localhost:24111\nSec-Fetch-Site: none\nSec-Fetch-Mode: no-cors\nSec-Fetch-Dest: image\n"
            "Referer: https://evil.example/x",
            TVerdict::CrossSite, "https://evil.example");
    refused("none with a Referer of another site, POST navigation", "POST",
            "Host: localhost:24111\nSec-Fetch-Site: none\nSec-Fetch-Mode: navigate\n"
            "Referer: http://localhost:3000/form",
            TVerdict::CrossSite, "http://localhost:3000");
    // An own name with another port belongs to a different server on this computer, so it is not
    // treated as the gateway's.
    refused("own name on another port is another site", "POST",
            "Host: 127.0.0.1:24111\nOrigin: http://localhost:3000\nSec-Fetch-Site: cross-site",
            TVerdict::ForeignOrigin, "http://localhost:3000");
}

void tst_RequestPolicy::decidesByHostOriginAndFetchMetadata()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, fields);
    QFETCH(QByteArray, allowedHosts);
    QFETCH(QByteArray, allowedOrigins);
    QFETCH(TVerdict, verdict);
    QFETCH(QByteArray, refused);

    // The policy is built anew for each row, so the settings of one row do not reach the next.
    const TRequestPolicy policy(allowedHosts, allowedOrigins, MachineNames, GatewayPort);
    const TRequestPolicy::Result result = policy.Check(makeHead(method, fields));
    QCOMPARE(int(result.verdict), int(verdict));
    QCOMPARE(result.refused, refused);
    QCOMPARE(result.allowed(), verdict == TVerdict::Allowed);
}

void tst_RequestPolicy::refusedValueIsShownSafely_data()
{
    QTest::addColumn<QByteArray>("host");
    QTest::addColumn<QByteArray>("shown");

    QTest::newRow("quote and backslash") << QByteArray("a\"b\\c") << QByteArray("a\\\"b\\\\c");
    // Length 5 is the letter and four raw bytes. Each of the four becomes an escape of four
    // characters, the two bytes of a UTF-8 letter separately, so the text shown is plain ASCII.
    QTest::newRow("control and high bytes") << QByteArray("a\x01\x7F\xC3\xA9", 5)
                                            << QByteArray("a\\x01\\x7F\\xC3\\xA9");
    QTest::newRow("exactly the limit") << QByteArray(100, 'x') << QByteArray(100, 'x');
    QTest::newRow("one past the limit") << QByteArray(101, 'x') << QByteArray(100, 'x') + "...";
    // The limit counts characters as shown: 98 and an escape of four would make 102. The escape is
    // left out whole instead of being cut in half, and the dots follow after 98.
    QTest::newRow("escape that would cross the limit")
        << QByteArray(98, 'x') + '\x02' << QByteArray(98, 'x') + "...";
    QTest::newRow("8 KiB") << QByteArray(8192, 'y') << QByteArray(100, 'y') + "...";
}

void tst_RequestPolicy::refusedValueIsShownSafely()
{
    QFETCH(QByteArray, host);
    QFETCH(QByteArray, shown);
    THttpRequestHead head = makeHead("GET", "");
    // Added past makeHead, which would split the value at a line break and trim it, so the policy
    // gets the bytes as they stand.
    head.fields.append({"Host", host});
    const TRequestPolicy::Result result = TRequestPolicy({}, {}, MachineNames, GatewayPort).Check(head);
    QCOMPARE(int(result.verdict), int(TVerdict::ForeignHost));
    QCOMPARE(result.refused, shown);
    // Escaping matters here: a quote sent in the request must not end the quoted value early in
    // the log line.
    QVERIFY(result.logText().contains('"' + shown + '"'));
}

void tst_RequestPolicy::logLineNamesWhatAndWhy()
{
    const TRequestPolicy policy({}, {}, MachineNames, GatewayPort);
    const QByteArray host = policy.Check(makeHead("GET", "Host: rebind.example")).logText();
    QCOMPARE(host, QByteArray("Refused requests for the host \"rebind.example\": not a name of this "
                              "computer (see TCP\\AllowedHosts)"));
    const QByteArray origin =
        policy.Check(makeHead("POST", "Host: localhost\nOrigin: http://evil.example")).logText();
    QCOMPARE(origin, QByteArray("Refused requests from pages of \"http://evil.example\": another web "
                                "site (see TCP\\AllowedOrigins)"));
    const QByteArray image = policy.Check(makeHead("GET", CrossSiteImage + "Referer: https://e.example/"))
                                 .logText();
    QCOMPARE(image, QByteArray("Refused cross-site requests from pages of \"https://e.example\": only a "
                               "link may open the device's pages from there"));
    // With no Referer there is no page to name, so the text has to do without one.
    QVERIFY(policy.Check(makeHead("GET", CrossSiteImage)).logText().contains("from a page of another site"));
    const QByteArray prefetch =
        policy.Check(makeHead("GET", SpeculationRule + "Sec-Purpose: prefetch\nReferer: https://e.example/x"))
            .logText();
    QCOMPARE(prefetch, QByteArray("Refused prefetch and prerender requests from pages of \"https://e.example\": "
                                  "the device's pages are fetched only when the user opens them"));
    QVERIFY(policy.Check(makeHead("GET", "Host: localhost")).logText().isEmpty());
}

void tst_RequestPolicy::logTellsEachRefusalOnce()
{
    const TRequestPolicy policy({}, {}, MachineNames, GatewayPort);
    const auto check = [&policy](const QByteArray &method, const QByteArray &fields) {
        return policy.Check(makeHead(method, fields));
    };
    // The ticks start 4096 before the count wraps to 0, so the minute added further down runs past
    // the wrap; the elapsed time comes out right only as an unsigned 32-bit difference.
    TRefusalLog log;
    // Ticks close to the wrap of the 32-bit count.
    const quint32 start = 0xFFFFF000u;
    QVERIFY(log.lineFor(check("GET", "Host: localhost"), start).isEmpty());

    // A page that retries: one line. Another value or another reason: one more.
    const auto foreign = check("GET", "Host: rebind.example");
    QCOMPARE(log.lineFor(foreign, start), foreign.logText());
    for (int i = 0; i < 5; ++i)
        QVERIFY(log.lineFor(check("GET", "Host: rebind.example"), start).isEmpty());
    QVERIFY(!log.lineFor(check("GET", "Host: rebind2.example"), start).isEmpty());
    QVERIFY(!log.lineFor(check("POST", "Host: localhost\nOrigin: http://rebind.example"), start).isEmpty());
    QVERIFY(log.lineFor(check("POST", "Host: localhost\nOrigin: http://rebind.example"), start).isEmpty());
    QVERIFY(!log.lineFor(check("GET", CrossSiteImage), start).isEmpty());
    QVERIFY(log.lineFor(check("GET", CrossSiteImage), start).isEmpty());
    QVERIFY(log.summaryDue(start + TRefusalLog::SummaryIntervalMs).isEmpty());   // nothing counted

    // A flood of distinct names (65 sub-domains are enough): the memory is
    // bounded, one line says so, and the rest are counted.
    int lines = 4;
    QByteArray last;
    constexpr int Flood = 500;
    // Four refusals were told above, so there is room for MaxRemembered - 4 of these names. The
    // next one brings the notice in place of a line of its own, and the rest give nothing:
    // MaxRemembered + 1 lines in all.
    for (int i = 0; i < Flood; ++i) {
        const QByteArray line =
            log.lineFor(check("GET", "Host: n" + QByteArray::number(i) + ".evil.example"), start);
        if (!line.isEmpty()) {
            ++lines;
            last = line;
        }
    }
    QCOMPARE(lines, int(TRefusalLog::MaxRemembered) + 1);
    QVERIFY2(last.contains("from now on they are counted"), last.constData());
    // The memory is full, so a new name gets no line but adds one to the count.
    QVERIFY(log.lineFor(check("GET", "Host: new.example"), start + 1000).isEmpty());
    // Those told before are not counted again.
    QVERIFY(log.lineFor(foreign, start + 2000).isEmpty());

    // One line a minute at most, counting what the memory could not hold.
    const int counted = Flood - int(TRefusalLog::MaxRemembered - 4) + 1;
    // The expected count takes in the flood's names that found no room, the one answered by the
    // notice included, and new.example. If the memory held 64, that would be 500 - 60 + 1 = 441.
    // One tick before the interval is over, nothing may be told yet.
    QVERIFY(log.summaryDue(start + TRefusalLog::SummaryIntervalMs - 1).isEmpty());
    QCOMPARE(log.summaryDue(start + TRefusalLog::SummaryIntervalMs),
             QByteArray::number(counted) + " more requests refused for foreign hosts and pages in the last minute");
    // Giving the summary starts the count afresh, so a tick later there is nothing to tell.
    QVERIFY(log.summaryDue(start + TRefusalLog::SummaryIntervalMs + 1).isEmpty());
    const quint32 later = start + 5 * TRefusalLog::SummaryIntervalMs;
    // The interval runs from the first refusal counted after a summary. Run from the summary
    // itself, four intervals back, it would be over already; the second refusal, 30000 ticks on,
    // does not put it off either.
    QVERIFY(log.lineFor(check("GET", "Host: again.example"), later).isEmpty());
    QVERIFY(log.lineFor(check("GET", "Host: again2.example"), later + 30000).isEmpty());
    QVERIFY(log.summaryDue(later + TRefusalLog::SummaryIntervalMs - 1).isEmpty());
    QVERIFY(log.summaryDue(later + TRefusalLog::SummaryIntervalMs).startsWith("2 more requests refused"));

    // Clearing empties the memory: the host told at the start gets its line again and, having
    // found room, is not counted for a summary.
    log.clear();
    QCOMPARE(log.lineFor(foreign, later), foreign.logText());
    QVERIFY(log.summaryDue(later + 10 * TRefusalLog::SummaryIntervalMs).isEmpty());
}

void tst_RequestPolicy::machineNamesAreThisComputers()
{
    // Asks the real computer, so the expected names are worked out from its host name instead of
    // being fixed.
    const QByteArrayList names = TRequestPolicy::MachineNames();
    const QByteArray host = QHostInfo::localHostName().toLatin1().toLower();
    QVERIFY(!host.isEmpty());
    // Cuts at the first dot, so mypc.corp.example gives mypc. Without a dot indexOf gives -1, and
    // the name is taken whole.
    const QByteArray shortName = host.left(host.indexOf('.') < 0 ? host.size() : host.indexOf('.'));
    QVERIFY2(names.contains(host), names.join(' ').constData());
    QVERIFY2(names.contains(shortName + ".local"), names.join(' ').constData());
    // The names come in the form they are compared in: lower case and without a trailing dot.
    // Where the full name is the same as the short one, it must still be listed only once.
    for (const QByteArray &name : names) {
        QCOMPARE(name, name.toLower());
        QVERIFY(!name.endsWith('.'));
        QCOMPARE(names.count(name), 1);
    }

    // And a policy built on them lets a browser on this machine in by name.
    const TRequestPolicy policy({}, {}, names, GatewayPort);
    const QByteArray byName = "Host: " + QHostInfo::localHostName().toLatin1().toUpper() + ":24111";
    QVERIFY(policy.Check(makeHead("GET", byName)).allowed());
    QVERIFY(policy.Check(makeHead("GET", "Host: " + shortName + ".local.")).allowed());
    // The short name in front of a foreign domain must not pass for this computer.
    QVERIFY(!policy.Check(makeHead("GET", "Host: " + shortName + ".rebind.example")).allowed());
}

void tst_RequestPolicy::forbiddenPageLooksLikeTheOtherErrorPages()
{
    const QByteArray page = TRequestPolicy::ForbiddenPage();
    const QByteArray other = TDistForm::NotRespondingPage();
    QVERIFY(page.startsWith("HTTP/1.1 403 Forbidden\r\n"));
    // Takes what lies between the status line and the body, the closing blank line included. On
    // the 503 page the status line has 34 bytes and the whole head 127, so 93 are compared. A page
    // without both line-break marks would throw these sums off.
    const auto afterStatus = [](const QByteArray &p) {
        const qsizetype from = p.indexOf("\r\n") + 2;
        return p.mid(from, p.indexOf("\r\n\r\n") + 4 - from);
    };
    QCOMPARE(afterStatus(page), afterStatus(other));   // the same header fields
    const QByteArray body = page.mid(page.indexOf("\r\n\r\n") + 4);
    QVERIFY(body.startsWith("<html><body><b>Error!</b>"));
    QVERIFY(body.endsWith("</body></html>\r\n"));
    QVERIFY(body.contains("Forbidden."));
}

// Runs the tests with a QCoreApplication, so no display is needed. The .moc include after it is
// required because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(tst_RequestPolicy)
#include "tst_requestpolicy.moc"
