// The Windows program end to end, driven from Linux: morvane.exe under Wine,
// its COM5 a link in the Wine prefix's dosdevices folder to the device
// simulator's pseudo-terminal (through the simulator's own link, which goes
// away with it), registered in the serial device map as a port driver
// would register it; requests over TCP from here; the registry read back
// with Wine's reg tool; the Connect button pressed on the X server.
//
// Run by scripts/test.sh (part "windows"), which prepares the prefix, the
// X server and the environment:
//   MORVANE_WINDOWS_BIN  the Windows build's bin folder (morvane.exe, DLLs)
//   WINEPREFIX           a prefix of the test's own, started
//   DISPLAY              an X server for the program's windows

#include "TWineRig.h"
#include "relay/TDistForm.h"

#include <QDir>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <memory>

class tst_WineEndToEnd : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();

    void versionComesFromTheProgram();
    void requestsAreRelayedToTheDeviceAndBack_data();
    void requestsAreRelayedToTheDeviceAndBack();
    void connectScansThePortsAndFindsTheDeviceOnCOM5();
    void settingsLieInTheRegistryAsText();
    void secondStartShowsTheFirstAndExits();
    void unpluggedDeviceGetsTheNotAvailablePage();
    void silentDeviceGetsTheNotRespondingPage();

private:
    bool waitForLog(const QString &text, int timeoutMs, qsizetype from = 0);
    QString program() const { return m_bin + QStringLiteral("/morvane.exe"); }
    QString portsFolderLink() const { return m_home.path() + QStringLiteral("/Nuvreth/ports/COM200"); }
    QString com5() const { return m_prefix + QStringLiteral("/dosdevices/com5"); }
    QString browserLog() const { return m_home.path() + QStringLiteral("/browser.log"); }
    QByteArray request(const QByteArray &line, const QByteArray &body = QByteArray()) const;

    QString m_bin;
    QString m_prefix;
    QTemporaryDir m_home;
    quint16 m_port = 0;
    std::unique_ptr<TDevice> m_device;
    QProcess m_morvane;
    QString m_log;   // the program's standard error: its event log, and more
};

void tst_WineEndToEnd::initTestCase()
{
    m_bin = qEnvironmentVariable("MORVANE_WINDOWS_BIN");
    m_prefix = qEnvironmentVariable("WINEPREFIX");
    QVERIFY2(QFileInfo::exists(program()), "MORVANE_WINDOWS_BIN must name the Windows build's bin folder");
    QVERIFY2(QFileInfo(m_prefix + QStringLiteral("/dosdevices")).isDir(), "WINEPREFIX must name a started prefix");
    QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "DISPLAY must name an X server");
    for (const char *tool : {"wine", "xdotool"})
        QVERIFY2(!QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty(), tool);
    QVERIFY(m_home.isValid());

    m_device = std::make_unique<TDevice>(m_home.path(), QStringList{QStringLiteral("--baud"), QStringLiteral("0")});
    QVERIFY(m_device->isReady());
    QVERIFY(plugCom5(m_prefix, portsFolderLink()));

    // Fresh settings: COM5, and a free TCP port.
    reg({QStringLiteral("delete"), BaseKey, QStringLiteral("/f")});
    m_port = freeTcpPort();
    QVERIFY(m_port != 0);
    QVERIFY(regPut(BaseKey + QStringLiteral("\\RS"), QStringLiteral("COM"), QStringLiteral("5")));
    QVERIFY(regPut(BaseKey + QStringLiteral("\\TCP"), QStringLiteral("Port"), QString::number(m_port)));

    // The browser Wine's shell starts: a script that writes down the address.
    const QString browser = m_home.path() + QStringLiteral("/browser.sh");
    QFile script(browser);
    QVERIFY(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\necho \"$@\" >> '" + QFile::encodeName(browserLog()) + "'\n");
    script.close();
    QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    QVERIFY(regPut(QStringLiteral("HKCU\\Software\\Wine\\WineBrowser"), QStringLiteral("Browsers"), browser));

    connect(&m_morvane, &QProcess::readyReadStandardError, this,
            [this] { m_log += QString::fromLocal8Bit(m_morvane.readAllStandardError()); });
    m_morvane.setWorkingDirectory(m_bin);
    m_morvane.start(QStringLiteral("wine"), {program()});
    QVERIFY2(waitForLog(QStringLiteral("TCP: Listen"), StartMs), qPrintable(m_log));
    QVERIFY2(waitForLog(QStringLiteral("RS: Open COM5"), StartMs), qPrintable(m_log));
}

void tst_WineEndToEnd::cleanupTestCase()
{
    if (m_morvane.state() != QProcess::NotRunning) {
        m_morvane.kill();
        m_morvane.waitForFinished(10000);
    }
    m_device.reset();
    unplugCom5(m_prefix);
    reg({QStringLiteral("delete"), QStringLiteral("HKCU\\Software\\Wine\\WineBrowser"), QStringLiteral("/v"),
         QStringLiteral("Browsers"), QStringLiteral("/f")});
}

bool tst_WineEndToEnd::waitForLog(const QString &text, int timeoutMs, qsizetype from)
{
    QDeadlineTimer deadline(timeoutMs);
    while (m_log.indexOf(text, from) < 0 && !deadline.hasExpired())
        QTest::qWait(50);
    return m_log.indexOf(text, from) >= 0;
}

QByteArray tst_WineEndToEnd::request(const QByteArray &line, const QByteArray &body) const
{
    QByteArray head = line + "\r\nHost: localhost:" + QByteArray::number(m_port) + "\r\n";
    if (!body.isEmpty())
        head += "Content-Type: application/octet-stream\r\nContent-Length: " + QByteArray::number(body.size())
                + "\r\n";
    return head + "\r\n" + body;
}

void tst_WineEndToEnd::versionComesFromTheProgram()
{
    const TRun version = run(QStringLiteral("wine"), {program(), QStringLiteral("--version")});
    QCOMPARE(version.code, 0);
    QCOMPARE(version.out.trimmed(), QByteArray("Morvane " MORVANE_VERSION));
}

void tst_WineEndToEnd::requestsAreRelayedToTheDeviceAndBack_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("expected");   // the answer's body
    QByteArray upload(5000, '\0');
    for (qsizetype i = 0; i < upload.size(); ++i)
        upload[i] = char('a' + i % 26);
    QByteArray sized;
    for (int offset = 0; offset < 100000; offset += 64)
        sized += QByteArray::number(offset).rightJustified(8, '0');
    QTest::newRow("identification") << QByteArray("GET /id.txt HTTP/1.1") << QByteArray()
                                    << QByteArray("ID=MORVANE-SIM-1\r\n");
    // Written to the line in three pieces, each after the last went out.
    QTest::newRow("upload of 5000 bytes") << QByteArray("POST /echo HTTP/1.1") << upload << upload;
    QTest::newRow("answer of 100000 bytes") << QByteArray("GET /size/100000 HTTP/1.1") << QByteArray() << sized;
}

void tst_WineEndToEnd::requestsAreRelayedToTheDeviceAndBack()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, expected);
    const QByteArray reply = exchange(m_port, request(line, body));
    QVERIFY2(reply.startsWith("HTTP/1.1 200 OK\r\n"), reply.left(200).constData());
    const QByteArray got = bodyOf(reply);
    if (QByteArray(QTest::currentDataTag()) == "answer of 100000 bytes") {
        // Each 64-byte line of it starts with its offset in eight digits.
        QCOMPARE(got.size(), qsizetype(100000));
        for (qsizetype offset = 0; offset < got.size(); offset += 64)
            QCOMPARE(got.mid(offset, 8), expected.mid(offset / 64 * 8, 8));
    } else {
        QCOMPARE(got, expected);
    }
}

// The Connect button, pressed on the X server: the scan lists the ports
// (COM5 from the device map), probes them, chooses COM5, saves it and opens
// the local address in the browser.
void tst_WineEndToEnd::connectScansThePortsAndFindsTheDeviceOnCOM5()
{
    const TRun found = run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--sync"),
                                                       QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                                                       QStringLiteral("^Morvane$")},
                           30000);
    const QByteArray window = found.out.split('\n').value(0).trimmed();
    QVERIFY2(!window.isEmpty(), found.err.constData());
    // The button fills the panel below the menu bar, the full width.
    const TRun geometry = run(QStringLiteral("xdotool"), {QStringLiteral("getwindowgeometry"), QString::fromLatin1(window)});
    const QRegularExpressionMatch size = QRegularExpression(QStringLiteral("Geometry: (\\d+)x(\\d+)"))
                                             .match(QString::fromLatin1(geometry.out));
    QVERIFY2(size.hasMatch(), geometry.out.constData());
    const qsizetype from = m_log.size();
    QCOMPARE(run(QStringLiteral("xdotool"),
                 {QStringLiteral("mousemove"), QStringLiteral("--window"), QString::fromLatin1(window),
                  QString::number(size.captured(1).toInt() / 2), QStringLiteral("69"), QStringLiteral("click"),
                  QStringLiteral("1")})
                 .code,
             0);
    QVERIFY2(waitForLog(QStringLiteral("COM5: Found Device"), 60000, from), qPrintable(m_log.mid(from)));
    QVERIFY2(waitForLog(QStringLiteral("RS: Open COM5"), 30000, m_log.indexOf(QStringLiteral("COM5: Found Device"), from)),
             qPrintable(m_log.mid(from)));
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(browserLog()), 30000);
    QFile opened(browserLog());
    QVERIFY(opened.open(QIODevice::ReadOnly));
    QCOMPARE(opened.readAll().trimmed(), "http://localhost:" + QByteArray::number(m_port) + '/');
    // The port list described the port as the device map has it.
    const TRun description = reg({QStringLiteral("query"), BaseKey + QStringLiteral("\\RS\\Detect"), QStringLiteral("/v"),
                                  QStringLiteral("Description")});
    QVERIFY2(description.out.contains("Serial Port (COM5)"), description.out.constData());
}

// What the scan saved, read back as the registry editor would show it: the
// values of the settings, each a REG_SZ text in its key.
void tst_WineEndToEnd::settingsLieInTheRegistryAsText()
{
    // The program may be writing a value at that moment (what the device
    // proved of its framing); reg then fails its walk, and is asked again.
    TRun query;
    for (int attempt = 0; attempt < 5 && query.code != 0; ++attempt) {
        if (attempt > 0)
            QTest::qWait(500);
        query = reg({QStringLiteral("query"), BaseKey, QStringLiteral("/s")});
    }
    QVERIFY2(query.code == 0, query.err.constData());
    QMap<QString, QPair<QString, QString>> values;   // "Key\Name" -> type, data
    QString key;
    for (const QByteArray &raw : query.out.split('\n')) {
        const QString line = QString::fromLocal8Bit(raw).remove(QLatin1Char('\r'));
        if (line.startsWith(QLatin1String("HKEY_CURRENT_USER\\"))) {
            key = line.mid(QStringLiteral("HKEY_CURRENT_USER\\SOFTWARE\\Nuvreth\\morvane").size());
            continue;
        }
        const QRegularExpressionMatch m =
            QRegularExpression(QStringLiteral("^    (\\S+)    (REG_\\w+)    ?(.*)$")).match(line);
        if (m.hasMatch())
            values.insert(key.mid(1) + QLatin1Char('\\') + m.captured(1), {m.captured(2), m.captured(3)});
    }
    const QList<QPair<QString, QString>> expected = {
        {QStringLiteral("TCP\\Port"), QString::number(m_port)},
        {QStringLiteral("TCP\\Delay"), QStringLiteral("100")},
        {QStringLiteral("RS\\COM"), QStringLiteral("5")},
        {QStringLiteral("RS\\Detect\\COM"), QStringLiteral("5")},
        {QStringLiteral("RS\\Detect\\Name"), QStringLiteral("COM5")},
        {QStringLiteral("RS\\Detect\\Description"), QStringLiteral("Serial Port (COM5)")},
        {QStringLiteral("Config\\Saved"), QStringLiteral("1")},
    };
    for (const auto &[path, data] : expected) {
        QVERIFY2(values.contains(path), qPrintable(path + QStringLiteral(" missing in:\n")
                                                   + QString::fromLocal8Bit(query.out)));
        QCOMPARE(values.value(path), qMakePair(QStringLiteral("REG_SZ"), data));
    }
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        QVERIFY2(it.value().first == QLatin1String("REG_SZ"), qPrintable(it.key()));
}

void tst_WineEndToEnd::secondStartShowsTheFirstAndExits()
{
    const qsizetype from = m_log.size();
    const TRun second = run(QStringLiteral("wine"), {program()}, StartMs);
    QCOMPARE(second.code, 0);
    QVERIFY2(!second.err.contains("TCP: Listen"), second.err.constData());
    QVERIFY2(waitForLog(QStringLiteral("Show request from a second instance: main window shown"), 10000, from),
             qPrintable(m_log.mid(from)));
    QVERIFY(m_morvane.state() == QProcess::Running);
    QVERIFY(bodyOf(exchange(m_port, request("GET /id.txt HTTP/1.1"))).startsWith("ID=MORVANE-SIM-1"));
}

// The device goes away (its link with it): the request cannot be written,
// the port cannot be opened again, and the client gets the page that names
// the port.
void tst_WineEndToEnd::unpluggedDeviceGetsTheNotAvailablePage()
{
    m_device->stop();
    QVERIFY(!QFileInfo::exists(com5()));   // dangling now
    const QByteArray reply = exchange(m_port, request("GET /id.txt HTTP/1.1"));
    QCOMPARE(reply, TDistForm::NotAvailablePageFor(QStringLiteral("COM5")));
}

// A device that never answers, plugged in under the same name: the program
// notices the port is back and opens it; the client gets the page of a
// device that does not respond.
void tst_WineEndToEnd::silentDeviceGetsTheNotRespondingPage()
{
    const qsizetype from = m_log.size();
    m_device = std::make_unique<TDevice>(m_home.path(), QStringList{QStringLiteral("--silent")});
    QVERIFY(m_device->isReady());
    QVERIFY2(waitForLog(QStringLiteral("RS: Open COM5"), 30000, from), qPrintable(m_log.mid(from)));
    const QByteArray reply = exchange(m_port, request("GET /id.txt HTTP/1.1"));
    QCOMPARE(reply, TDistForm::NotRespondingPage());
}

QTEST_GUILESS_MAIN(tst_WineEndToEnd)
#include "tst_wine_endtoend.moc"
