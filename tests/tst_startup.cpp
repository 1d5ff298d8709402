#include "TTestRig.h"

#include "app/SvMessages.h"
#include "app/TFrmMainRSServ.h"
#include "platform/TMessageQueue.h"

class tst_Startup : public QObject
{
    Q_OBJECT
private slots:
    void modulesExistAfterStartAndAreGoneAfterTeardown();
};

void tst_Startup::modulesExistAfterStartAndAreGoneAfterTeardown()
{
    {
        TTestRig rig;
        rig.InitApplication();
        QVERIFY(FrmMainRSServ);
        QVERIFY(FormParams);
        QVERIFY(DistForm);
        QVERIFY(TCPForm);
        QVERIFY(RSForm);
        QVERIFY(FormAbout);
        QCOMPARE(MainForm(), static_cast<QObject *>(FrmMainRSServ));
    }
    QVERIFY(!FrmMainRSServ);
    QVERIFY(!RSForm);
    QVERIFY(!MainForm());
}

QTEST_MAIN(tst_Startup)
#include "tst_startup.moc"
