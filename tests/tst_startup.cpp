/*
 * Checks the life of the program's modules: they exist once TTestRig has set the program up, are
 * created in a fixed order, go in the reverse order, and read settings from a base named after the
 * executable. The modules are reached through global pointers, and the end of the rig's block
 * tears them down. Each test writes the TCP port setting before it calls InitApplication.
 */
#include "TTestRig.h"

#include "about/TFormAbout.h"
#include "app/SvMessages.h"
#include "app/TFrmMainRSServ.h"
#include "gateway/TTCPForm.h"
#include "platform/TMessageQueue.h"
#include "relay/TDistForm.h"
#include "serial/TRSForm.h"
#include "settings/TFormParams.h"
#include "settings/UtilsRegistry.h"

#include <QLineEdit>

class tst_Startup : public QObject
{
    Q_OBJECT
private slots:
    void modulesExistAfterStartAndAreGoneAfterTeardown();
    void modulesAreCreatedInOrderAndDestroyedInReverse();
    void registryBaseFollowsTheExecutableName();
};

namespace {

// Sees objects come into being: the first event an object receives (a
// child added, its creation announced) reaches it while it is being
// constructed, so the order of first events is the order of creation.
class TCreationRecorder final : public QObject
{
public:
    bool eventFilter(QObject *watched, QEvent *) override
    {
        if (!created.contains(watched))
            created.append(watched);
        // False lets the event go on to its object; the recorder must not change the start it
        // watches.
        return false;
    }
    // Some of these objects may be gone when the list is read, so the pointers are compared but
    // never followed.
    QList<QObject *> created;
};

} // namespace

void tst_Startup::modulesExistAfterStartAndAreGoneAfterTeardown()
{
    {
        TTestRig rig;
        RegWriteInt(QStringLiteral("TCP\\Port"), 0);
        rig.InitApplication();
        QVERIFY(FrmMainRSServ);
        QVERIFY(FormParams);
        QVERIFY(DistForm);
        QVERIFY(TCPForm);
        QVERIFY(RSForm);
        QVERIFY(FormAbout);
        QCOMPARE(MainForm(), static_cast<QObject *>(FrmMainRSServ));
    }
    // The globals must be null after teardown, not left pointing at destroyed modules.
    QVERIFY(!FrmMainRSServ);
    QVERIFY(!RSForm);
    QVERIFY(!MainForm());
}

void tst_Startup::modulesAreCreatedInOrderAndDestroyedInReverse()
{
    TCreationRecorder recorder;
    // A filter on the application object sees the events of other objects too, and must be in
    // place before the rig creates the modules.
    qApp->installEventFilter(&recorder);
    QStringList destroyed;
    QList<QObject *> modules;
    {
        TTestRig rig;
        qApp->removeEventFilter(&recorder);
        modules = {FrmMainRSServ, FormParams, DistForm, TCPForm, RSForm, FormAbout};
        QList<QObject *> order;
        // Other objects were recorded as well; keeping just the six modules leaves their relative
        // order intact.
        for (QObject *o : recorder.created)
            if (modules.contains(o))
                order.append(o);
        QCOMPARE(order, modules);

        const QStringList names{QStringLiteral("main window"), QStringLiteral("Settings"),
                                QStringLiteral("Information"), QStringLiteral("TCP"),
                                QStringLiteral("RS"), QStringLiteral("About")};
        // Both lists run in parallel, so index i names the right module. The name is copied into
        // the lambda because the list is gone before the rig destroys the modules.
        for (int i = 0; i < modules.size(); ++i)
            connect(modules[i], &QObject::destroyed, this, [&destroyed, name = names[i]] {
                destroyed.append(name);
            });
        RegWriteInt(QStringLiteral("TCP\\Port"), 0);
        rig.InitApplication();
    }
    QCOMPARE(destroyed, (QStringList{QStringLiteral("About"), QStringLiteral("RS"),
                                     QStringLiteral("TCP"), QStringLiteral("Information"),
                                     QStringLiteral("Settings"), QStringLiteral("main window")}));
}

void tst_Startup::registryBaseFollowsTheExecutableName()
{
    TTestRig rig;
    // The main window, created first, sets the base before any module reads.
    QCOMPARE(RegistryRoot, QStringLiteral("SOFTWARE"));
    QCOMPARE(RegistryBase, QStringLiteral("Nuvreth\\tst_startup"));
#ifdef Q_OS_WIN
    QCOMPARE(RegistryFilePath(), QStringLiteral("HKEY_CURRENT_USER\\SOFTWARE\\Nuvreth\\tst_startup"));
#else
    QCOMPARE(RegistryFilePath(), rig.config.path() + QStringLiteral("/Nuvreth/tst_startup.conf"));
#endif
    RegWriteInt(QStringLiteral("TCP\\Port"), 0);
    rig.InitApplication();
    // The value written above comes back in the settings form, so both use the same base.
    QCOMPARE(FormParams->EditTCPPort->text(), QStringLiteral("0"));
}

QTEST_MAIN(tst_Startup)
#include "tst_startup.moc"
