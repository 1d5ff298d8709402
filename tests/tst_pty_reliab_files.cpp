/*
 * Three cases give the program broken files and check that it starts or keeps working and still
 * serves requests. The bad-settings case runs the built executable as a child process and judges
 * it from outside, by its stderr, one HTTP request and its exit code. The other two run the forms
 * inside the test through TTestRig, so they can read the log and the recorded message boxes. There
 * the settings are written before InitApplication, which acts on them, and TimerCheck is stopped
 * right after it so that no periodic check interferes.
 */
#include "TScriptedDevice.h"
#include "TTestRig.h"

#include "gateway/TTCPForm.h"
#include "platform/TApplication.h"
#include "platform/TServerSocket.h"
#include "relay/TDistForm.h"
#include "serial/TRSForm.h"
#include "settings/TFormParams.h"
#include "settings/UtilsRegistry.h"

#include <QFile>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRandomGenerator>
#include <QTcpServer>

// What the program makes of bad files: a settings file of garbage, a ports
// folder with broken links, a settings folder that cannot be written.
class tst_PtyReliabFiles : public QObject
{
    Q_OBJECT
private slots:
    void badSettingsFileGivesDefaultsAndAWorkingProgram_data();
    void badSettingsFileGivesDefaultsAndAWorkingProgram();
    void brokenPortLinksAreSkipped();
    void unwritableSettingsGiveAnErrorBox();
};

namespace {

QString executable()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/../morvane");
}

// Listening on port 0 makes the system pick an unused port. The probe closes when it goes out of
// scope, which frees the port for the program about to start. A return of 0 means that listening
// failed.
quint16 freePort()
{
    QTcpServer probe;
    return probe.listen(QHostAddress::Any, 0) ? probe.serverPort() : 0;
}

} // namespace

void tst_PtyReliabFiles::badSettingsFileGivesDefaultsAndAWorkingProgram_data()
{
    // Each file also holds one good line, the TCP port, so that the program
    // listens on a free port; everything else is broken.
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");

    QByteArray binary;
    // The fixed seed gives the same bytes on every run, so a failure can be repeated.
    QRandomGenerator random(42);
    for (int i = 0; i < 20000; ++i)
        binary += char(random.bounded(256));
    binary.replace("\n[", "\nx");   // no accidental section for the port line

    QTest::newRow("garbage text") << QByteArray("}}}{{{ no sections here\n=\n==\n[\n[]]\n%%%\n")
                                  << QByteArray("\n[[nested]]\nx=%ZZ%\n");
    QTest::newRow("binary bytes") << binary + "\n" << "\n" + binary;
    // Sections occur twice here: [TCP] comes once with a bad Delay and again with the good port,
    // and [RS] holds COM=seven first and a number too large for 32 bits later. The port must still
    // be found in the second [TCP].
    QTest::newRow("wrong types") << QByteArray("[RS]\nCOM=seven\n[TCP]\nDelay=0x64\n")
                                 << QByteArray("[Relay]\nFast=yes please\n[RS]\nCOM=99999999999\n");
    QTest::newRow("one endless line") << QByteArray(2 * 1024 * 1024, 'q') + "\n" << QByteArray(100, '\0');
}

void tst_PtyReliabFiles::badSettingsFileGivesDefaultsAndAWorkingProgram()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    QVERIFY2(QFile::exists(executable()), qPrintable(executable()));
    QTemporaryDir config;
    QTemporaryDir runtime;
    QVERIFY(QDir().mkpath(config.path() + QStringLiteral("/Nuvreth")));
    const quint16 port = freePort();
    QVERIFY(port != 0);
    QFile file(config.path() + QStringLiteral("/Nuvreth/morvane.conf"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The newline in front of [TCP] ends whatever line the first half left open; without it the
    // section header could become the tail of a garbage line.
    file.write(before + "\n[TCP]\nPort=" + QByteArray::number(port) + "\n" + after);
    file.close();

    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The child gets its own configuration and runtime folders, so it reads the file written above
    // and not the user's settings. With the display variables removed and the offscreen platform
    // set, it needs no screen.
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), config.path());
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(env);
    process.start(executable(), {});
    QVERIFY(process.waitForStarted(10000));
    QByteArray err;
    // Each read empties the pipe, so the pieces are gathered in err until the listen message is
    // complete. An early exit also ends the wait, and the next check then fails at once with the
    // collected stderr as its message.
    QTRY_VERIFY_WITH_TIMEOUT((err += process.readAllStandardError()).contains("TCP: Listen")
                                 || process.state() != QProcess::Running, 30000);
    QVERIFY2(process.state() == QProcess::Running, err.constData());

    // It answers: no device behind the default port, so a 503 page.
    TTestClient client;
    QVERIFY(client.connectTo(port));
    client.send(getRequest("/", "bad-file"));
    QTRY_VERIFY_WITH_TIMEOUT(client.closed, 15000);
    QVERIFY2(client.got.startsWith("HTTP/1.1 503 Service Unavailable\r\n"), client.got.constData());
    QVERIFY(process.state() == QProcess::Running);

    // On Unix this sends SIGTERM. A process killed by the signal would report CrashExit, so the
    // checks below demand that the program catches it and shuts down in order.
    process.terminate();
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
}

void tst_PtyReliabFiles::brokenPortLinksAreSkipped()
{
    TTestRig rig;
    const QString folder = rig.config.path() + QStringLiteral("/Nuvreth/ports");
    QVERIFY(QDir().mkpath(folder));
    // Three kinds of broken link: COM7 points to a missing file, COM8 and COM9 point to each
    // other, and COM10 points to itself. Only COM11 leads to a device.
    QVERIFY(QFile::link(rig.config.path() + QStringLiteral("/no-such-device"), folder + QStringLiteral("/COM7")));
    QVERIFY(QFile::link(folder + QStringLiteral("/COM9"), folder + QStringLiteral("/COM8")));
    QVERIFY(QFile::link(folder + QStringLiteral("/COM8"), folder + QStringLiteral("/COM9")));
    QVERIFY(QFile::link(folder + QStringLiteral("/COM10"), folder + QStringLiteral("/COM10")));
    TScriptedDevice device;
    QVERIFY(device.isValid());
    QVERIFY(rig.config.linkPort(QStringLiteral("COM11"), device.slavePath()));

    // Port 0 lets the system choose the TCP port, which is read back from the server socket
    // further down.
    RegWriteInt(QStringLiteral("TCP\\Port"), 0);
    RegWriteInt(QStringLiteral("RS\\COM"), 7);
    rig.InitApplication();
    DistForm->TimerCheck.stop();
    QVERIFY(DistForm->Memo1->toPlainText().contains(QStringLiteral("RS: COM7 Open Error!")));

    for (const char *name : {"COM8", "COM9", "COM10"})
        QVERIFY2(!RSForm->OpenPort(QString::fromLatin1(name)), name);
    // A failed open still leaves its name as the current device name, so COM7 is tried last and is
    // current again for the requests below.
    QVERIFY(!RSForm->OpenPort(QStringLiteral("COM7")));

    // The port list names the live link only.
    DistForm->BtClearClick();
    DistForm->BtEnumRSClick();
    const QString list = DistForm->Memo1->toPlainText();
    QVERIFY2(list.contains(QStringLiteral("COM11=")), qPrintable(list));
    // The equals sign ties the match to a list entry.
    for (const char *name : {"COM7=", "COM8=", "COM9=", "COM10="})
        QVERIFY2(!list.contains(QLatin1String(name)), qPrintable(list));

    // Requests get the not-available page; a good link works at once.
    const quint16 port = TCPForm->ServerSocket->LocalPort();
    {
        TTestClient client;
        QVERIFY(client.connectTo(port));
        client.send(getRequest("/x", "x"));
        QTRY_VERIFY_WITH_TIMEOUT(client.closed, 5000);
        QCOMPARE(client.got, TDistForm::NotAvailablePageFor(QStringLiteral("COM7")));
    }
    // The link is repaired while the program runs, so the next request has to open the port by
    // itself, without a restart or a new selection.
    QVERIFY(rig.config.linkPort(QStringLiteral("COM7"), device.slavePath()));
    TTestClient client;
    QVERIFY(client.connectTo(port));
    const QByteArray request = getRequest("/y", "y");
    client.send(request);
    QTRY_VERIFY_WITH_TIMEOUT(client.closed, 5000);
    QCOMPARE(client.got, TScriptedDevice::standardAnswer(request));
}

void tst_PtyReliabFiles::unwritableSettingsGiveAnErrorBox()
{
    TTestRig rig;
    RegWriteInt(QStringLiteral("TCP\\Port"), 0);
    RegWriteInt(QStringLiteral("RS\\COM"), 255);
    rig.InitApplication();
    DistForm->TimerCheck.stop();
    FormParams->show();
    QVERIFY(QTest::qWaitForWindowExposed(FormParams));
    QVERIFY(rig.boxes.empty());

    // The settings folder now lies below a regular file (root ignores file
    // permissions, not this).
    QTemporaryDir scratch;
    const QString plainFile = scratch.path() + QStringLiteral("/plain");
    QFile file(plainFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    const QByteArray previous = qgetenv("XDG_CONFIG_HOME");
    // The click below has to look the folder up anew for this to take effect. The old value goes
    // back before the checks, so a failing one cannot leave the bad path behind, and the second
    // save reaches the rig's folder.
    qputenv("XDG_CONFIG_HOME", (plainFile + QStringLiteral("/config")).toLocal8Bit());

    QTest::mouseClick(FormParams->BtSave, Qt::LeftButton);
    qputenv("XDG_CONFIG_HOME", previous);
    QCOMPARE(int(rig.boxes.size()), 1);
    QCOMPARE(rig.boxes.front().caption, QStringLiteral("Morvane"));
    QCOMPARE(rig.boxes.front().type, TMsgDlgType::Error);
    QVERIFY2(rig.boxes.front().text.contains(QStringLiteral("Cannot store")), qPrintable(rig.boxes.front().text));

    // Still working, and a save to the good folder goes through.
    QVERIFY(FormParams->isVisible());
    QTest::mouseClick(FormParams->BtSave, Qt::LeftButton);
    // The count is still the one box from the failed save, so the second save raised no error.
    QCOMPARE(int(rig.boxes.size()), 1);
    QCOMPARE(RegReadInt(QStringLiteral("RS\\COM"), -1), 255);
}

// The program's own application object: it turns an exception escaping an
// event handler into the error box, as in the program.
int main(int argc, char **argv)
{
    // QTEST_MAIN would create a plain QApplication, hence the main function written out here.
    TApplication app(argc, argv);
    app.setAttribute(Qt::AA_Use96Dpi, true);
    tst_PtyReliabFiles test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_pty_reliab_files.moc"
