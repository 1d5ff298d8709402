// The serial channel against real pseudo-terminals, inside the whole program:
// the test plays the device on the pty master, the channel opens the slave
// through a COM name link.

#include "TDevRoot.h"
#include "TPtyPair.h"
#include "TTestRig.h"

#include "app/SvMessages.h"
#include "app/TFrmMainRSServ.h"
#include "platform/TMessageQueue.h"
#include "relay/TDistForm.h"
#include "serial/TRSForm.h"
#include "serial/TsvProt.h"
#include "settings/TFormParams.h"
#include "settings/TsvControls.h"
#include "settings/UtilsRegistry.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QStatusBar>

#include <optional>
#include <utility>
#include <vector>

namespace {

// Records the event messages posted to the main window and keeps the serial
// ones from reaching the relay, so the test sees the queue as the channel
// left it.
class TMessageRecorder : public QObject
{
public:
    explicit TMessageRecorder(QObject *target) : m_target(target) { target->installEventFilter(this); }
    ~TMessageRecorder() override { m_target->removeEventFilter(this); }

    int count(int msg) const
    {
        int n = 0;
        for (const auto &m : messages)
            n += m.first == msg ? 1 : 0;
        return n;
    }

    std::vector<std::pair<int, qintptr>> messages;   // number, wParam

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched != m_target)
            return false;
        const int type = int(event->type());
        if (type != WM_SV_RS_DATA && type != WM_SV_RS_TXEMPTY)
            return false;
        messages.emplace_back(type, static_cast<TMessage *>(event)->WParam);
        return true;
    }

private:
    QObject *m_target;
};

QByteArray drain(TsvProt &prot)
{
    QByteArray all;
    for (QByteArray chunk;;) {
        prot.GetData(chunk);
        if (chunk.isEmpty())
            return all;
        all += chunk;
    }
}

// Lets the event loop run for a while without waiting for anything in
// particular: for checks that something does NOT happen.
void runEventsFor(int ms)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

} // namespace

class tst_PtySerial : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void portListHoldsCom1ToCom255AndIndexTwoOpensCom3();
    void portListShowsWhatIsBehindEachName();
    void openWriteAndReceiveWithExactLog();
    void bytesSentBeforeTheOpenAreDelivered();
    void missingPortLogsOpenErrorAndKeepsTheName();
    void noSelectionOpensNothing();
    void reopeningTheOpenPortWorks();
    void emptyTextIsNeverWritten();
    void sendDataReopensWhenThePortWasClosedUnderneath();
    void sendDataGivesUpAfterOneFailedRetry();
    void shortReadPurgesAndPostsNothing();
    void dataWithoutProtocolObjectIsDropped();
    void busyReceiveHandlerRefusesAndLeavesTheBytesQueued();
    void storedPortNumberSelectsTheEntry_data();
    void storedPortNumberSelectsTheEntry();
    void settingsAreSavedAndLoaded();
    void shutdownSilencesThePort();
    void unplugGivesOneErrorAndThePortComesBack();
    void unplugFoundByAWriteStillLogsOneError();
    void secondOpenOfAnOpenDeviceFails();

private:
    bool openCom7();
    // Counts the receive events that reach the channel from now on.
    const int &countRxEvents();

    std::unique_ptr<TTestRig> m_rig;
    std::unique_ptr<TPtyPair> m_device;
    std::unique_ptr<TMessageRecorder> m_posted;
    TsvProt m_prot;
    int m_rxEvents = 0;
};

void tst_PtySerial::init()
{
    m_rig = std::make_unique<TTestRig>();
    m_device = std::make_unique<TPtyPair>();
    QVERIFY(m_device->isValid());
    QVERIFY(m_rig->config.linkPort(QStringLiteral("COM7"), m_device->slavePath()));
    m_posted = std::make_unique<TMessageRecorder>(FrmMainRSServ);
    m_prot.Queue.clear();
    RSForm->SetChannel(1);
    RSForm->ProtocolObject = &m_prot;
}

void tst_PtySerial::cleanup()
{
    if (RSForm)
        RSForm->ProtocolObject = nullptr;
    m_posted.reset();
    m_rig.reset();
    m_device.reset();
}

bool tst_PtySerial::openCom7()
{
    return RSForm->OpenPort(QStringLiteral("COM7"));
}

const int &tst_PtySerial::countRxEvents()
{
    m_rxEvents = 0;
    RSForm->Comm->OnRxChar = [this](QObject *sender, int count) {
        ++m_rxEvents;
        RSForm->CommRSRxChar(sender, count);
    };
    return m_rxEvents;
}

void tst_PtySerial::portListHoldsCom1ToCom255AndIndexTwoOpensCom3()
{
    QComboBox *combo = FormParams->ComboBox_PortRS;
    QCOMPARE(combo->count(), 255);
    QCOMPARE(combo->itemText(0), QStringLiteral("COM1"));
    QCOMPARE(combo->itemText(99), QStringLiteral("COM100"));
    QCOMPARE(combo->itemText(254), QStringLiteral("COM255"));

    QVERIFY(m_rig->config.linkPort(QStringLiteral("COM3"), m_device->slavePath()));
    combo->setCurrentIndex(2);
    QVERIFY(RSForm->OpenSelectedPort());
    QCOMPARE(RSForm->DeviceName(), QStringLiteral("COM3"));
    QCOMPARE(rsLog(), QStringList{QStringLiteral("Open COM3")});
}

void tst_PtySerial::portListShowsWhatIsBehindEachName()
{
    TDevRoot dev;
    TPtyPair adapter;
    QVERIFY(adapter.isValid());
    QVERIFY(dev.plug(QStringLiteral("ttyUSB0"), adapter.slavePath()));
    QVERIFY(m_rig->config.linkPort(QStringLiteral("COM5"), dev.byId(QStringLiteral("usb-away"))));
    QComboBox *combo = FormParams->ComboBox_PortRS;
    combo->setCurrentIndex(32);
    FormParams->LoadSettings();   // selects COM1 (nothing stored) and clears the change mark
    QCOMPARE(combo->currentIndex(), 0);

    FormParams->show();   // the list is brought up to date as the dialog opens
    QCOMPARE(combo->count(), 255);
    const QString pts = m_device->slavePath().mid(5);   // "pts/N"
    QCOMPARE(combo->itemText(32), QStringLiteral("COM33 \u2013 ttyUSB0, Pseudo-terminal"));
    QCOMPARE(combo->itemText(6), QStringLiteral("COM7 \u2013 ") + pts + QStringLiteral(", Pseudo-terminal"));
    QCOMPARE(combo->itemText(4), QStringLiteral("COM5 \u2013 not connected"));
    QCOMPARE(combo->itemText(33), QStringLiteral("COM34"));
    QCOMPARE(combo->itemText(254), QStringLiteral("COM255"));
    // Names with a device read as usual, the others are greyed.
    QVERIFY(!combo->itemData(32, Qt::ForegroundRole).isValid());
    QVERIFY(combo->itemData(33, Qt::ForegroundRole).isValid());
    QVERIFY(combo->itemData(4, Qt::ForegroundRole).isValid());
    QCOMPARE(combo->itemData(32, Qt::ToolTipRole).toString(),
             QStringLiteral("USB Serial Port (") + dev.node(QStringLiteral("ttyUSB0")) + QLatin1Char(')'));
    // The selection, the stored value and the change mark stay as they were.
    QCOMPARE(combo->currentIndex(), 0);
    QVERIFY(!FormParams->Modified);
    QVERIFY(FormParams->Snapshot->IsUnchanged());

    // Pulled, and the dialog opened again: the item is plain again.
    FormParams->hide();
    dev.unplug(QStringLiteral("ttyUSB0"));
    FormParams->show();
    QCOMPARE(combo->itemText(32), QStringLiteral("COM33"));
    QVERIFY(combo->itemData(32, Qt::ForegroundRole).isValid());
    FormParams->hide();
}

void tst_PtySerial::openWriteAndReceiveWithExactLog()
{
    QVERIFY(openCom7());
    QCOMPARE(RSForm->DeviceName(), QStringLiteral("COM7"));
    QVERIFY(RSForm->Comm->IsOpen());

    const QByteArray request("GET /id.txt HTTP/1.1\r\nHost: localhost\r\n\r\n");
    QVERIFY(RSForm->SendData(request));
    QCOMPARE(RSForm->RetryCount, 0);
    QByteArray seen;
    QTRY_COMPARE_WITH_TIMEOUT((seen += m_device->readAvailable()), request, 3000);
    // One transmit-empty per completed write, with the channel tag.
    QTRY_COMPARE_WITH_TIMEOUT(m_posted->count(WM_SV_RS_TXEMPTY), 1, 3000);

    // The answer holds a zero byte: it must come through byte for byte.
    const QByteArray answer("HTTP/1.1 200 OK\r\n\r\nid=\0x", 24);
    QVERIFY(m_device->write(answer));
    QByteArray received;
    QTRY_COMPARE_WITH_TIMEOUT((received += drain(m_prot)), answer, 3000);
    // (The message is delivered by the event loop, a moment after the
    // bytes are queued.)
    QTRY_VERIFY_WITH_TIMEOUT(m_posted->count(WM_SV_RS_DATA) >= 1, 3000);
    for (const auto &m : m_posted->messages)
        QCOMPARE(m.second, qintptr(1));

    QCOMPARE(rsLog(), QStringList{QStringLiteral("Open COM7")});
}

void tst_PtySerial::bytesSentBeforeTheOpenAreDelivered()
{
    QVERIFY(m_device->write("stale"));
    QVERIFY(openCom7());
    QByteArray received;
    QTRY_COMPARE_WITH_TIMEOUT((received += drain(m_prot)), QByteArray("stale"), 3000);
}

void tst_PtySerial::missingPortLogsOpenErrorAndKeepsTheName()
{
    DistForm->DeviceOnline = true;
    QVERIFY(!RSForm->OpenPort(QStringLiteral("COM9")));
    QCOMPARE(RSForm->DeviceName(), QStringLiteral("COM9"));
    QVERIFY(!DistForm->DeviceOnline);
    QVERIFY(!RSForm->Comm->IsOpen());
    // The second line says why, and so does the status bar.
    const QStringList log = rsLog();
    QCOMPARE(log.size(), 2);
    QCOMPARE(log.at(0), QStringLiteral("COM9 Open Error!"));
    QVERIFY2(log.at(1).startsWith(QStringLiteral("COM9: the device is not connected")), qPrintable(log.at(1)));
    QCOMPARE(RSForm->OpenFailureReason, log.at(1));
    QCOMPARE(FrmMainRSServ->StatusBar1->toolTip(), log.at(1));

    // A name that is no COM name at all fails the same way.
    QVERIFY(!RSForm->OpenPort(QStringLiteral("LPT1")));
    QCOMPARE(rsLog().mid(2), (QStringList{QStringLiteral("LPT1 Open Error!"),
                                          QStringLiteral("LPT1 is no port name; the names are COM1 to COM255.")}));

    // A successful open clears the reason.
    QVERIFY(openCom7());
    QVERIFY(RSForm->OpenFailureReason.isEmpty());
    QVERIFY(FrmMainRSServ->StatusBar1->toolTip().isEmpty());
}

void tst_PtySerial::noSelectionOpensNothing()
{
    FormParams->ComboBox_PortRS->setCurrentIndex(-1);
    DistForm->DeviceOnline = true;
    QVERIFY(!RSForm->OpenSelectedPort());
    QCOMPARE(RSForm->DeviceName(), QStringLiteral("Com2"));
    QVERIFY(DistForm->DeviceOnline);
    QVERIFY(rsLog().isEmpty());

    // After saving the settings the user is told.
    RSForm->OpenSelectedPortOrWarn();
    QCOMPARE(m_rig->boxes.size(), size_t(1));
    QCOMPARE(m_rig->boxes.front().text, QStringLiteral("Error oppening COM port!"));
    QCOMPARE(m_rig->boxes.front().type, TMsgDlgType::Error);
}

void tst_PtySerial::reopeningTheOpenPortWorks()
{
    QVERIFY(openCom7());
    QVERIFY(openCom7());
    QVERIFY(RSForm->Comm->IsOpen());
    QCOMPARE(rsLog(), (QStringList{QStringLiteral("Open COM7"), QStringLiteral("Open COM7")}));
    QVERIFY(m_rig->boxes.empty());
    QVERIFY(RSForm->SendData("after reopen"));
    QByteArray seen;
    QTRY_COMPARE_WITH_TIMEOUT((seen += m_device->readAvailable()), QByteArray("after reopen"), 3000);
}

void tst_PtySerial::emptyTextIsNeverWritten()
{
    QVERIFY(openCom7());
    DistForm->DeviceOnline = true;
    QVERIFY(!RSForm->WritePort(QByteArray()));
    QVERIFY(DistForm->DeviceOnline);
    QCOMPARE(rsLog(), QStringList{QStringLiteral("Open COM7")});

    // SendData takes its one reopen even for an empty text.
    QVERIFY(!RSForm->SendData(QByteArray()));
    QCOMPARE(RSForm->RetryCount, 1);
    QCOMPARE(rsLog(), (QStringList{QStringLiteral("Open COM7"), QStringLiteral("Open COM7")}));
    runEventsFor(100);
    QVERIFY(m_device->readAvailable().isEmpty());
}

void tst_PtySerial::sendDataReopensWhenThePortWasClosedUnderneath()
{
    QVERIFY(openCom7());
    RSForm->Comm->Close();
    DistForm->DeviceOnline = true;

    QVERIFY(RSForm->SendData("retried"));
    QCOMPARE(RSForm->RetryCount, 0);
    QCOMPARE(rsLog(), (QStringList{QStringLiteral("Open COM7"), QStringLiteral("COM7 Tx Error!"),
                                   QStringLiteral("Open COM7")}));
    QVERIFY(!DistForm->DeviceOnline);   // the failed first write said so
    QByteArray seen;
    QTRY_COMPARE_WITH_TIMEOUT((seen += m_device->readAvailable()), QByteArray("retried"), 3000);
}

void tst_PtySerial::sendDataGivesUpAfterOneFailedRetry()
{
    QVERIFY(openCom7());
    RSForm->Comm->Close();
    // The reopen must fail too: COM7 now leads nowhere.
    QVERIFY(m_rig->config.linkPort(QStringLiteral("COM7"), m_rig->config.path() + QStringLiteral("/gone")));

    QVERIFY(!RSForm->SendData("lost"));
    QCOMPARE(RSForm->RetryCount, 1);
    const QString gone = m_rig->config.path() + QStringLiteral("/gone");
    // The failed retry's Tx Error is the one already written: the log
    // tells each failure once while the port stays unusable.
    const QStringList failed{QStringLiteral("Open COM7"), QStringLiteral("COM7 Tx Error!"),
                             QStringLiteral("COM7 Open Error!"),
                             QStringLiteral("COM7: the device is not connected (") + gone
                                 + QStringLiteral(" is missing).")};
    QCOMPARE(rsLog(), failed);

    // The next failing call does not reopen, even though the device is
    // reachable again, and adds nothing to the log.
    QVERIFY(m_rig->config.linkPort(QStringLiteral("COM7"), m_device->slavePath()));
    QVERIFY(!RSForm->SendData("still lost"));
    QCOMPARE(rsLog(), failed);
    QVERIFY(!RSForm->Comm->IsOpen());

    // Any OpenPort clears the mark, and the next write goes through.
    QVERIFY(openCom7());
    QCOMPARE(RSForm->RetryCount, 0);
    QVERIFY(RSForm->SendData("back"));
    QByteArray seen;
    QTRY_COMPARE_WITH_TIMEOUT((seen += m_device->readAvailable()), QByteArray("back"), 3000);
}

void tst_PtySerial::shortReadPurgesAndPostsNothing()
{
    QVERIFY(openCom7());
    const int &rxEvents = countRxEvents();
    RSForm->Comm->TestReadLimit = 2;   // the driver hands back less than it announced
    QVERIFY(m_device->write("hello"));
    QTRY_COMPARE_WITH_TIMEOUT(rxEvents, 1, 3000);
    QVERIFY(m_prot.Queue.empty());
    QCOMPARE(m_posted->count(WM_SV_RS_DATA), 0);

    // What was left of the short read was purged, not kept for later.
    RSForm->Comm->TestReadLimit = -1;
    QVERIFY(m_device->write("next"));
    QByteArray received;
    QTRY_COMPARE_WITH_TIMEOUT((received += drain(m_prot)), QByteArray("next"), 3000);
    QTRY_COMPARE_WITH_TIMEOUT(m_posted->count(WM_SV_RS_DATA), 1, 3000);
}

void tst_PtySerial::dataWithoutProtocolObjectIsDropped()
{
    RSForm->ProtocolObject = nullptr;
    QVERIFY(openCom7());
    const int &rxEvents = countRxEvents();
    QVERIFY(m_device->write("nobody"));
    QTRY_COMPARE_WITH_TIMEOUT(rxEvents, 1, 3000);
    QCOMPARE(m_posted->count(WM_SV_RS_DATA), 0);

    // The bytes were read, not left waiting for the next receiver.
    RSForm->ProtocolObject = &m_prot;
    QVERIFY(m_device->write("somebody"));
    QByteArray received;
    QTRY_COMPARE_WITH_TIMEOUT((received += drain(m_prot)), QByteArray("somebody"), 3000);
}

void tst_PtySerial::busyReceiveHandlerRefusesAndLeavesTheBytesQueued()
{
    QVERIFY(openCom7());
    QVERIFY(m_device->write("abc"));
    RSForm->RxBusy = true;   // as if a modal box were open inside the handler
    RSForm->CommRSRxChar(RSForm->Comm, 3);
    QCOMPARE(m_rig->boxes.size(), size_t(1));
    QCOMPARE(m_rig->boxes.front().text, QStringLiteral("Error (2)"));
    QVERIFY(RSForm->RxBusy);
    QVERIFY(m_prot.Queue.empty());

    RSForm->RxBusy = false;
    QByteArray received;
    QTRY_COMPARE_WITH_TIMEOUT((received += drain(m_prot)), QByteArray("abc"), 3000);
    QVERIFY(!RSForm->RxBusy);
}

void tst_PtySerial::storedPortNumberSelectsTheEntry_data()
{
    QTest::addColumn<std::optional<int>>("stored");
    QTest::addColumn<int>("index");
    QTest::newRow("missing selects COM1") << std::optional<int>() << 0;
    QTest::newRow("1") << std::optional<int>(1) << 0;
    QTest::newRow("3") << std::optional<int>(3) << 2;
    QTest::newRow("255") << std::optional<int>(255) << 254;
    QTest::newRow("0") << std::optional<int>(0) << -1;
    QTest::newRow("256") << std::optional<int>(256) << -1;
    QTest::newRow("-4") << std::optional<int>(-4) << -1;
}

void tst_PtySerial::storedPortNumberSelectsTheEntry()
{
    QFETCH(std::optional<int>, stored);
    QFETCH(int, index);
    if (stored)
        RegWriteInt(QStringLiteral("RS\\COM"), *stored);
    FormParams->ComboBox_PortRS->setCurrentIndex(100);
    RSForm->LoadSettings();
    QCOMPARE(FormParams->ComboBox_PortRS->currentIndex(), index);
}

void tst_PtySerial::settingsAreSavedAndLoaded()
{
    FormParams->ComboBox_PortRS->setCurrentIndex(4);
    RSForm->DetectedPort = 5;
    RSForm->DetectedName = "COM5";
    RSForm->DetectedDescription = "FT232R USB UART (/dev/ttyUSB0)";
    RSForm->SaveSettings();
    QCOMPARE(RegReadInt(QStringLiteral("RS\\COM"), -1), 5);
    QCOMPARE(RegReadInt(QStringLiteral("RS\\Detect\\COM"), -1), 5);
    QCOMPARE(RegReadStr(QStringLiteral("RS\\Detect\\Name"), "x"), QByteArray("COM5"));

    FormParams->ComboBox_PortRS->setCurrentIndex(-1);
    RSForm->DetectedPort = 0;
    RSForm->DetectedName.clear();
    RSForm->DetectedDescription.clear();
    RSForm->LoadSettings();
    QCOMPARE(FormParams->ComboBox_PortRS->currentIndex(), 4);
    QCOMPARE(RSForm->DetectedPort, 5);
    QCOMPARE(RSForm->DetectedName, QByteArray("COM5"));
    QCOMPARE(RSForm->DetectedDescription, QByteArray("FT232R USB UART (/dev/ttyUSB0)"));

    // No selection is stored as 0, which loads as no selection.
    FormParams->ComboBox_PortRS->setCurrentIndex(-1);
    RSForm->SaveSettings();
    QCOMPARE(RegReadInt(QStringLiteral("RS\\COM"), -1), 0);
}

void tst_PtySerial::shutdownSilencesThePort()
{
    QVERIFY(openCom7());
    const int &rxEvents = countRxEvents();
    AppClosing = true;
    CommShutdown = true;
    QVERIFY(!RSForm->Comm->IsOpen());
    QVERIFY(m_device->write("too late"));
    runEventsFor(200);
    QCOMPARE(rxEvents, 0);
    QVERIFY(m_prot.Queue.empty());
    QVERIFY(m_posted->messages.empty());

    // ClosePort has nothing to do, shows nothing; writes fail.
    RSForm->ClosePort();
    QVERIFY(m_rig->boxes.empty());
    QVERIFY(!RSForm->WritePort("x"));
    runEventsFor(50);
    QVERIFY(m_device->readAvailable().isEmpty());

    // Opening does nothing either.
    QVERIFY(RSForm->OpenPort(QStringLiteral("COM7")));
    QVERIFY(!RSForm->Comm->IsOpen());
}

void tst_PtySerial::unplugGivesOneErrorAndThePortComesBack()
{
    QVERIFY(openCom7());
    m_device->unplug();
    QTRY_VERIFY_WITH_TIMEOUT(rsLog().contains(QStringLiteral("COM7 Error!")), 3000);
    QVERIFY(!RSForm->Comm->IsOpen());
    // The loop goes quiet: no second error however long it runs.
    runEventsFor(400);
    QCOMPARE(rsLog().count(QStringLiteral("COM7 Error!")), 1);
    QCOMPARE(rsLog().size(), 2);

    // The device comes back as a new pty under the same name; the next
    // write finds the port closed and reopens it.
    TPtyPair again;
    QVERIFY(again.isValid());
    QVERIFY(m_rig->config.linkPort(QStringLiteral("COM7"), again.slavePath()));
    QVERIFY(RSForm->SendData("hello again"));
    QByteArray seen;
    QTRY_COMPARE_WITH_TIMEOUT((seen += again.readAvailable()), QByteArray("hello again"), 3000);
    QCOMPARE(rsLog().mid(2), (QStringList{QStringLiteral("COM7 Tx Error!"), QStringLiteral("Open COM7")}));
    QVERIFY(again.write("answer"));
    QByteArray received;
    QTRY_COMPARE_WITH_TIMEOUT((received += drain(m_prot)), QByteArray("answer"), 3000);
    RSForm->ClosePort();
}

void tst_PtySerial::unplugFoundByAWriteStillLogsOneError()
{
    QVERIFY(openCom7());
    // Pulled, and written to before the event loop had a chance to notice.
    m_device->unplug();
    const QString node = m_device->slavePath();
    QVERIFY(!RSForm->SendData("into the void"));
    QVERIFY(!RSForm->Comm->IsOpen());
    QCOMPARE(rsLog(), (QStringList{QStringLiteral("Open COM7"), QStringLiteral("COM7 Tx Error!"),
                                   QStringLiteral("COM7 Open Error!"),
                                   QStringLiteral("COM7: the device is not connected (") + node
                                       + QStringLiteral(" is missing).")}));
    QTRY_VERIFY_WITH_TIMEOUT(rsLog().contains(QStringLiteral("COM7 Error!")), 3000);
    runEventsFor(300);
    QCOMPARE(rsLog().count(QStringLiteral("COM7 Error!")), 1);
    QCOMPARE(rsLog().size(), 5);
}

void tst_PtySerial::secondOpenOfAnOpenDeviceFails()
{
    QVERIFY(openCom7());
    // Another component, and another name for the same device.
    QVERIFY(m_rig->config.linkPort(QStringLiteral("COM8"), m_device->slavePath()));
    TComm other;
    other.SetDeviceName(QStringLiteral("COM8"));
    QVERIFY_THROWS_EXCEPTION(ECommError, other.Open());
    QVERIFY(!other.IsOpen());
    QVERIFY(RSForm->Comm->IsOpen());
    QCOMPARE(other.LastOpenFailure().kind, TOpenFailure::Kind::Busy);
    QCOMPARE(other.LastOpenFailure().text(),
             QStringLiteral("COM8: the device is open in Morvane already, under another name."));
}

QTEST_MAIN(tst_PtySerial)
#include "tst_pty_serial.moc"
