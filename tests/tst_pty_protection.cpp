// Who reaches the device through the running program, over real sockets:
// browsers on this machine, tools and links followed from elsewhere do;
// pages of other sites and names of someone else's that resolve to this
// machine get the 403 page, and the device hears nothing of them. The two
// settings open exactly what they name.

#include "TScriptedDevice.h"
#include "TTestRig.h"

#include "gateway/TRequestPolicy.h"
#include "gateway/TTCPForm.h"
#include "platform/TServerSocket.h"
#include "relay/TDistForm.h"
#include "serial/TRSForm.h"
#include "settings/UtilsRegistry.h"

#include <QHostInfo>
#include <QPlainTextEdit>

class tst_PtyProtection : public QObject
{
    Q_OBJECT
private slots:
    void requestsReachTheDeviceOrGet403_data();
    void requestsReachTheDeviceOrGet403();
    void eachRefusalIsLoggedOnce();
    void renamedMachineIsKnownWithoutARestart();
};

namespace {

struct TRig
{
    TScriptedDevice device;
    TTestRig rig;
    quint16 port = 0;

    bool start(const QByteArray &allowedHosts = {}, const QByteArray &allowedOrigins = {})
    {
        if (!device.isValid())
            return false;
        if (!allowedHosts.isEmpty())
            RegWriteStr(QStringLiteral("TCP\\AllowedHosts"), allowedHosts);
        if (!allowedOrigins.isEmpty())
            RegWriteStr(QStringLiteral("TCP\\AllowedOrigins"), allowedOrigins);
        port = rig.startRelayOnCom7(device.slavePath(), 20, false);
        DistForm->TimerCheck.setInterval(1);   // the next waiting client without delay
        return port != 0;
    }

    // Sends the request (with %PORT% and %NAME% filled in) from the
    // address and returns everything the client received until closed.
    QByteArray exchange(const QHostAddress &from, QByteArray request)
    {
        request.replace("%PORT%", QByteArray::number(port));
        request.replace("%NAME%", QHostInfo::localHostName().toLatin1());
        TTestClient client;
        client.socket.connectToHost(from, port);
        if (!client.socket.waitForConnected(5000))
            return "no connection";
        client.send(request);
        if (!QTest::qWaitFor([&] { return client.closed; }, 10000))
            return "not closed: " + client.got;
        return client.got;
    }

    QString log() const { return DistForm->Memo1->toPlainText(); }
};

// "<method> /r?<id> HTTP/1.1", X-Req-Id and the fields; a first line
// "@ <target> <version>" among the fields gives the request line's target
// (its "%ID%" the id) and version instead.
QByteArray request(const QByteArray &method, const QByteArray &id, QByteArray fields)
{
    const QByteArray body = method == "POST" ? QByteArray("a=1") : QByteArray();
    QByteArray line = "/r?" + id + " HTTP/1.1";
    if (fields.startsWith("@ ")) {
        const qsizetype end = fields.indexOf("\r\n");
        line = fields.mid(2, end - 2).replace("%ID%", id);
        fields.remove(0, end + 2);
    }
    QByteArray text = method + ' ' + line + "\r\nX-Req-Id: " + id + "\r\n" + fields;
    if (!body.isEmpty())
        text += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: "
                + QByteArray::number(body.size()) + "\r\n";
    return text + "\r\n" + body;
}

enum TOutcome { Forbidden = 0, Reaches = 1, BadRequest = 2 };

const QByteArray CrossSiteImage = "Host: localhost:%PORT%\r\nSec-Fetch-Site: cross-site\r\n"
                                  "Sec-Fetch-Mode: no-cors\r\nSec-Fetch-Dest: image\r\n"
                                  "Referer: https://evil.example/\r\n";

// A fetch() of a page whose origin differs from the address called.
const QByteArray CrossSiteCall = "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n";
// What Chromium sends for a speculation rule's prefetch, but Sec-Purpose
// and Referer.
const QByteArray SpeculationRule = "Host: localhost:%PORT%\r\nUpgrade-Insecure-Requests: 1\r\n"
                                   "Sec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\n"
                                   "Sec-Fetch-Dest: document\r\n";

} // namespace

void tst_PtyProtection::requestsReachTheDeviceOrGet403_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("fields");
    QTest::addColumn<QByteArray>("allowedHosts");
    QTest::addColumn<QByteArray>("allowedOrigins");
    QTest::addColumn<int>("outcome");   // TOutcome

    const QString v4 = QStringLiteral("127.0.0.1");
    // outcome: Reaches (true), Forbidden (false) or BadRequest.
    const auto row = [](const char *name, const QString &from, const QByteArray &method,
                        const QByteArray &fields, int outcome, const QByteArray &hosts = {},
                        const QByteArray &origins = {}) {
        QTest::newRow(name) << from << method << fields << hosts << origins << outcome;
    };

    // Browsers on this machine, tools and links.
    row("browser by name", v4, "GET", "Host: localhost:%PORT%\r\n", true);
    row("browser by address", v4, "GET", "Host: 127.0.0.1:%PORT%\r\n", true);
    row("IPv6 loopback", QStringLiteral("::1"), "GET", "Host: [::1]:%PORT%\r\n", true);
    row("machine's name", v4, "GET", "Host: %NAME%:%PORT%\r\n", true);
    row("HTTP/1.0 tool", v4, "GET", "@ /r?%ID% HTTP/1.0\r\n", true);
    row("absolute-form target of this computer", v4, "GET",
        "@ http://localhost:%PORT%/r?%ID% HTTP/1.1\r\nHost: localhost:%PORT%\r\n", true);
    // Which host it is for must be known.
    row("HTTP/1.1 without Host", v4, "GET", "", BadRequest);
    // An absolute-form target names its host: a device may take it over Host.
    row("absolute-form target of another host, HTTP/1.0 without Host", v4, "GET",
        "@ http://evil.example/r?%ID% HTTP/1.0\r\n", false);
    row("absolute-form target of another host, Host of this computer", v4, "GET",
        "@ http://evil.example/r?%ID% HTTP/1.1\r\nHost: localhost:%PORT%\r\n", false);
    row("same-origin script", v4, "POST",
        "Host: localhost:%PORT%\r\nOrigin: http://localhost:%PORT%\r\nSec-Fetch-Site: same-origin\r\n"
        "Sec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n",
        true);
    row("link followed from another site", v4, "GET",
        "Host: localhost:%PORT%\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\n"
        "Sec-Fetch-Dest: document\r\nSec-Fetch-User: ?1\r\nReferer: https://news.example/\r\n",
        true);
    row("address typed or bookmark", v4, "GET",
        "Host: localhost:%PORT%\r\nSec-Fetch-Site: none\r\nSec-Fetch-Mode: navigate\r\n"
        "Sec-Fetch-User: ?1\r\nSec-Fetch-Dest: document\r\nUpgrade-Insecure-Requests: 1\r\n",
        true);
    // This computer's names are one site: a page opened by one may call another.
    row("page opened as localhost calls 127.0.0.1", v4, "POST",
        "Host: 127.0.0.1:%PORT%\r\nOrigin: http://localhost:%PORT%\r\n" + CrossSiteCall, true);
    row("page opened as localhost calls the machine's name", v4, "POST",
        "Host: %NAME%:%PORT%\r\nOrigin: http://localhost:%PORT%\r\n" + CrossSiteCall, true);
    row("page opened by the machine's name calls localhost", v4, "POST",
        "Host: localhost:%PORT%\r\nOrigin: http://%NAME%:%PORT%\r\n" + CrossSiteCall, true);

    // Pages of other sites, names of someone else's.
    row("foreign Host (DNS rebinding)", v4, "GET",
        "Host: rebind.example:%PORT%\r\nSec-Fetch-Site: same-origin\r\n", false);
    row("cross-site POST", v4, "POST",
        "Host: localhost:%PORT%\r\nOrigin: https://evil.example\r\nSec-Fetch-Site: cross-site\r\n"
        "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n",
        false);
    row("cross-site no-cors fetch", v4, "GET",
        "Host: localhost:%PORT%\r\nSec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: no-cors\r\n"
        "Sec-Fetch-Dest: empty\r\n",
        false);
    row("cross-site image", v4, "GET", CrossSiteImage, false);
    row("foreign Origin", v4, "POST", "Host: localhost:%PORT%\r\nOrigin: http://evil.example\r\n", false);
    // A page of any site may declare speculation rules for the device's
    // pages; Chromium fetches them as a typed address would be, with
    // Sec-Purpose, and the Referer only if the rule lets it.
    row("speculation rule: prefetch", v4, "GET",
        SpeculationRule + "Sec-Purpose: prefetch\r\nReferer: http://127.0.0.1:3000/\r\n", false);
    row("speculation rule: prerender without Referer", v4, "GET",
        SpeculationRule + "Sec-Purpose: prefetch;prerender\r\n", false);
    // Safari fetches a link's page to preview it: a navigation but for its mark.
    row("Safari's preview of a link on another site", v4, "GET",
        "Host: localhost:%PORT%\r\nX-Purpose: preview\r\nSec-Fetch-Site: cross-site\r\n"
        "Sec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\nReferer: https://evil.example/\r\n",
        false);
    row("own origin on another port", v4, "POST",
        "Host: 127.0.0.1:%PORT%\r\nOrigin: http://localhost:3000\r\n" + CrossSiteCall, false);

    // The settings open what they name, and nothing else.
    row("allowed host", v4, "GET", "Host: device.lan:%PORT%\r\n", true, "device.lan");
    row("allowed host is no other host", v4, "GET", "Host: other.lan:%PORT%\r\n", false, "device.lan");
    row("* opens every host", v4, "GET", "Host: rebind.example:%PORT%\r\n", true, "*");
    row("allowed origin", v4, "POST",
        "Host: localhost:%PORT%\r\nOrigin: http://app.example:8080\r\nSec-Fetch-Site: cross-site\r\n"
        "Sec-Fetch-Mode: cors\r\nSec-Fetch-Dest: empty\r\n",
        true, {}, "http://app.example:8080");
    row("allowed origin is no other port", v4, "POST",
        "Host: localhost:%PORT%\r\nOrigin: http://app.example:8081\r\nSec-Fetch-Site: cross-site\r\n",
        false, {}, "http://app.example:8080");
    row("allowed origin opens no image of another site", v4, "GET", CrossSiteImage, false, {},
        "http://app.example:8080, https://evil.example");
}

void tst_PtyProtection::requestsReachTheDeviceOrGet403()
{
    QFETCH(QString, from);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, fields);
    QFETCH(QByteArray, allowedHosts);
    QFETCH(QByteArray, allowedOrigins);
    QFETCH(int, outcome);

    const QHostAddress address(from);
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHostIPv6, 0))
            QSKIP("This machine has no IPv6 loopback (::1)");
    }
    TRig rig;
    QVERIFY(rig.start(allowedHosts, allowedOrigins));
    const QByteArray id = QTest::currentDataTag();
    const QByteArray sent = request(method, QByteArray::number(qHash(id)), fields);

    const QByteArray got = rig.exchange(address, sent);
    const QByteArray heard = rig.device.received;
    const QByteArray tag = "X-Req-Id: " + QByteArray::number(qHash(id)) + "\r\n";
    switch (outcome) {
    case Reaches:
        QVERIFY2(got.startsWith("HTTP/1.1 200 OK\r\n"), got.constData());
        QVERIFY(got.endsWith("answer for " + QByteArray::number(qHash(id))));
        QCOMPARE(heard.count(tag), 1);
        break;
    case Forbidden:
        QCOMPARE(got, TRequestPolicy::ForbiddenPage());
        QVERIFY2(!heard.contains(tag), heard.constData());
        QVERIFY(rig.log().contains(QStringLiteral("TCP: %1 Refused").arg(from)));
        break;
    default:
        QCOMPARE(got, TTCPForm::BadRequestPage());
        QVERIFY2(!heard.contains(tag), heard.constData());
        QVERIFY(rig.log().contains(QStringLiteral("TCP: %1 Bad request: ").arg(from)));
        break;
    }
}

void tst_PtyProtection::eachRefusalIsLoggedOnce()
{
    TRig rig;
    QVERIFY(rig.start());
    const QHostAddress local(QHostAddress::LocalHost);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(rig.exchange(local, request("GET", "a", "Host: rebind.example\r\n")),
                 TRequestPolicy::ForbiddenPage());
        QCOMPARE(rig.exchange(local, request("POST", "b", "Host: localhost\r\nOrigin: http://evil.example\r\n")),
                 TRequestPolicy::ForbiddenPage());
    }
    QCOMPARE(rig.exchange(local, request("GET", "c", "Host: rebind2.example\r\n")),
             TRequestPolicy::ForbiddenPage());
    const QString log = rig.log();
    QCOMPARE(log.count(QStringLiteral("Refused")), 3);
    QCOMPARE(log.count(QStringLiteral("host \"rebind.example\"")), 1);
    QCOMPARE(log.count(QStringLiteral("pages of \"http://evil.example\"")), 1);
    QCOMPARE(log.count(QStringLiteral("host \"rebind2.example\"")), 1);

    // Still serving whoever may come in.
    const QByteArray got = rig.exchange(local, request("GET", "d", "Host: localhost\r\n"));
    QVERIFY2(got.endsWith("answer for d"), got.constData());
    QVERIFY(!rig.device.received.contains("X-Req-Id: a"));
    QVERIFY(!rig.device.received.contains("X-Req-Id: b"));
}

void tst_PtyProtection::renamedMachineIsKnownWithoutARestart()
{
    TRig rig;
    QVERIFY(rig.start());
    QByteArrayList names = {"vm-1", "vm-1.local"};
    TCPForm->ReadMachineNames = [&names] { return names; };
    TCPForm->RestartListener();
    rig.port = TCPForm->ServerSocket->LocalPort();
    const QHostAddress local(QHostAddress::LocalHost);
    const auto byName = [&](const QByteArray &name, const QByteArray &id) {
        return rig.exchange(local, request("GET", id, "Host: " + name + ":%PORT%\r\n"));
    };
    QVERIFY(byName("vm-1.local", "a").endsWith("answer for a"));

    // Renamed: the new name is refused while the names were read less than
    // a minute ago ...
    names = {"vm-2", "vm-2.local"};
    QCOMPARE(byName("vm-2.local", "b"), TRequestPolicy::ForbiddenPage());
    // ... and known once they may be read again (the minute is over).
    TCPForm->NamesRereadMs = 0;
    QVERIFY(byName("VM-2.local", "c").endsWith("answer for c"));
    QVERIFY(rig.log().contains(QStringLiteral("TCP: This computer's names are now: vm-2, vm-2.local")));
    QCOMPARE(byName("vm-1.local", "d"), TRequestPolicy::ForbiddenPage());
    QVERIFY(!rig.device.received.contains("X-Req-Id: b"));
    QVERIFY(!rig.device.received.contains("X-Req-Id: d"));
}

QTEST_MAIN(tst_PtyProtection)
#include "tst_pty_protection.moc"
