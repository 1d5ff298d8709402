/*
 * Tests the desktop entry that starts the program with the session, from the escaping of single
 * values up to the check box in the Action menu. The first tests call TAutostart directly and
 * compare text or paths. The others create a TTestRig, use the main window through the global
 * FrmMainRSServ, and compare three things: the check box, the file at entryPath() and the message
 * boxes the rig collected. Opening the menu is what brings the check box in line with the file, so
 * tests that change the file call openActionMenu() before they look.
 */
#include "TTestRig.h"

#include "app/TFrmMainRSServ.h"
#include "platform/TAutostart.h"

#include <QMenu>
#include <QProcess>
#include <QStandardPaths>

// Starting with the desktop session: the autostart entry behind the Action
// menu's check box, on a temporary configuration folder.
class tst_Autostart : public QObject
{
    Q_OBJECT
private slots:
    void execArgument_data();
    void execArgument();
    void tryExecNamesTheProgram_data();
    void tryExecNamesTheProgram();
    void entryFollowsConfigHome();
    void checkBoxWritesAndRemovesTheEntry();
    void checkBoxShowsTheEntryAsTheDesktopLeftIt_data();
    void checkBoxShowsTheEntryAsTheDesktopLeftIt();
    void entryThatCannotBeWrittenIsReported();

private:
    static QString entryPath();
    static void openActionMenu();
};

// Works out the expected path apart from TAutostart. The variable is read at every call, so this
// is meaningful only while a test's temporary configuration folder is set. The entry is named
// after the running test program: a binary called tst_autostart gives
// autostart/tst_autostart.desktop.
QString tst_Autostart::entryPath()
{
    return QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME")) + QStringLiteral("/autostart/")
           + QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName()
           + QStringLiteral(".desktop");
}

// Emits the signal without showing the menu, which is enough to run the code that reads the entry
// again. It needs a live main window, so a TTestRig must exist.
void tst_Autostart::openActionMenu()
{
    emit FrmMainRSServ->Action1->menu()->aboutToShow();
}

void tst_Autostart::execArgument_data()
{
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QString>("expected");   // as it stands in the file
    QTest::newRow("plain") << QStringLiteral("/usr/bin/morvane") << QStringLiteral("/usr/bin/morvane");
    QTest::newRow("option") << QStringLiteral("--hidden") << QStringLiteral("--hidden");
    QTest::newRow("blank") << QStringLiteral("/opt/my tools/morvane")
                           << QStringLiteral("\"/opt/my tools/morvane\"");
    // A single percent sign starts a field code in an Exec line, so it is doubled. It needs no
    // quotes.
    QTest::newRow("percent") << QStringLiteral("/opt/100%/morvane") << QStringLiteral("/opt/100%%/morvane");
    // Two layers of escaping: inside quotes the dollar sign gets a backslash, and the file format
    // then doubles that backslash. The file holds "/opt/\\$x/morvane", quotes included.
    QTest::newRow("dollar") << QStringLiteral("/opt/$x/morvane") << QStringLiteral("\"/opt/\\\\$x/morvane\"");
    QTest::newRow("quote") << QStringLiteral("/opt/a\"b") << QStringLiteral("\"/opt/a\\\\\"b\"");
    // One backslash becomes two by the quoting and four by the file format; the eight in the
    // source are those four.
    QTest::newRow("backslash") << QStringLiteral("/opt/a\\b") << QStringLiteral("\"/opt/a\\\\\\\\b\"");
    // Without the quotes an empty argument would vanish from the command line.
    QTest::newRow("empty") << QString() << QStringLiteral("\"\"");
}

void tst_Autostart::execArgument()
{
    QFETCH(QString, argument);
    QFETCH(QString, expected);
    QCOMPARE(TAutostart::execArgument(argument), expected);
}

void tst_Autostart::tryExecNamesTheProgram_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QByteArray>("line");   // as it stands in the file
    QTest::newRow("on the path") << QStringLiteral("morvane") << QByteArray("TryExec=morvane\n");
    // TryExec holds one plain string, not a command line, so a blank needs no quotes and a
    // backslash is doubled once, not twice as in Exec.
    QTest::newRow("full path, blank") << QStringLiteral("/opt/my tools/morvane")
                                      << QByteArray("TryExec=/opt/my tools/morvane\n");
    QTest::newRow("backslash") << QStringLiteral("/opt/a\\b") << QByteArray("TryExec=/opt/a\\\\b\n");
}

void tst_Autostart::tryExecNamesTheProgram()
{
    QFETCH(QString, program);
    QFETCH(QByteArray, line);
    const QByteArray text = TAutostart::entryText(program, {QStringLiteral("--hidden")});
    // The newline in front ties the match to the start of a line, so the key cannot be the tail of
    // a longer one.
    QVERIFY2(text.contains('\n' + line), text.constData());
    QCOMPARE(text.count("TryExec="), qsizetype(1));
}

void tst_Autostart::entryFollowsConfigHome()
{
    TTempConfigHome home;
    // Made once and asked for its path under two environments below: the path has to follow the
    // variables at the time of the call, not those at construction.
    const TAutostart autostart(QStringLiteral("morvane"));
    QCOMPARE(autostart.entryPath(), home.path() + QStringLiteral("/autostart/morvane.desktop"));
    QVERIFY(!autostart.isEnabled());
    QVERIFY(autostart.disable());   // nothing to remove is no failure

    // Without XDG_CONFIG_HOME: below the home folder.
    const QByteArray previousHome = qgetenv("HOME");
    qunsetenv("XDG_CONFIG_HOME");
    qputenv("HOME", home.path().toLocal8Bit());
    const QString path = autostart.entryPath();
    // Both variables are set back before the comparison, which leaves the function when it fails
    // and would let the later tests run with the changed home folder.
    qputenv("HOME", previousHome);
    qputenv("XDG_CONFIG_HOME", home.path().toLocal8Bit());
    QCOMPARE(path, home.path() + QStringLiteral("/.config/autostart/morvane.desktop"));
}

void tst_Autostart::checkBoxWritesAndRemovesTheEntry()
{
    TTestRig rig;
    TFrmMainRSServ *w = FrmMainRSServ;
    QVERIFY(w->AutoStart1->isCheckable());
    QVERIFY(!w->AutoStart1->isChecked());
    QVERIFY(!QFile::exists(entryPath()));

    // trigger() acts like a click: it flips the check mark and then runs the handler.
    w->AutoStart1->trigger();   // on
    QVERIFY(w->AutoStart1->isChecked());
    QFile entry(entryPath());
    QVERIFY(entry.open(QIODevice::ReadOnly));
    const QByteArray text = entry.readAll();
    entry.close();
    // Not on the search path: the entry names the program by its full path.
    const QByteArray exec = "Exec=" + QCoreApplication::applicationFilePath().toUtf8() + " --hidden\n";
    // The TryExec line contains "Exec=" and the path too, but ends without --hidden, so it cannot
    // satisfy this check. The path is compared as it is, which holds while the build folder has no
    // blank or other character that execArgument() would change.
    QVERIFY2(text.contains(exec), text.constData());
    // Skipped by the session once the program is gone.
    QVERIFY2(text.contains("\nTryExec=" + QCoreApplication::applicationFilePath().toUtf8() + '\n'),
             text.constData());
    QVERIFY(text.startsWith("[Desktop Entry]\nType=Application\nName=Morvane\n"));
    QVERIFY(rig.boxes.empty());

    // The desktop's own checker accepts it, where it is installed.
    const QString validator = QStandardPaths::findExecutable(QStringLiteral("desktop-file-validate"));
    if (!validator.isEmpty()) {
        QProcess check;
        check.start(validator, {entryPath()});
        QVERIFY(check.waitForFinished(30000));
        QVERIFY2(check.exitCode() == 0, check.readAll().constData());
        QCOMPARE(check.readAll(), QByteArray());
    }

    // Seen again by the next program, and removed by the next click.
    openActionMenu();
    QVERIFY(w->AutoStart1->isChecked());
    w->AutoStart1->trigger();   // off
    QVERIFY(!w->AutoStart1->isChecked());
    QVERIFY(!QFile::exists(entryPath()));
    // Neither switching on nor switching off may have raised a message.
    QVERIFY(rig.boxes.empty());
}

void tst_Autostart::checkBoxShowsTheEntryAsTheDesktopLeftIt_data()
{
    QTest::addColumn<QByteArray>("entry");   // empty: no file
    QTest::addColumn<bool>("checked");
    QTest::newRow("no entry") << QByteArray() << false;
    QTest::newRow("entry") << QByteArray("[Desktop Entry]\nType=Application\nExec=morvane --hidden\n") << true;
    QTest::newRow("hidden by the desktop")
        << QByteArray("[Desktop Entry]\nType=Application\nExec=morvane --hidden\nHidden=true\n") << false;
    // This key switches an entry off without Hidden, so both keys have to be looked at.
    QTest::newRow("switched off by GNOME")
        << QByteArray("[Desktop Entry]\nExec=morvane\nX-GNOME-Autostart-enabled=false\n") << false;
    // Hidden counts only in the [Desktop Entry] group; a plain search of the whole file for
    // Hidden=true would get this row wrong.
    QTest::newRow("Hidden in another group")
        << QByteArray("[Desktop Entry]\nExec=morvane\n[Desktop Action x]\nHidden=true\n") << true;
}

void tst_Autostart::checkBoxShowsTheEntryAsTheDesktopLeftIt()
{
    QFETCH(QByteArray, entry);
    QFETCH(bool, checked);
    TTestRig rig;
    TFrmMainRSServ *w = FrmMainRSServ;
    // The opposite state first, so the menu really has to look.
    w->AutoStart1->setChecked(!checked);
    if (!entry.isEmpty()) {
        // The temporary configuration folder has no autostart folder yet, and opening a file does
        // not create one.
        QVERIFY(QDir().mkpath(QFileInfo(entryPath()).absolutePath()));
        // Local to this block, so the bytes are flushed and the file is closed before the menu
        // reads it.
        QFile file(entryPath());
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(entry);
    }
    openActionMenu();
    QCOMPARE(w->AutoStart1->isChecked(), checked);

    // A click on an entry switched off by the desktop writes ours over it.
    if (!checked && !entry.isEmpty()) {
        // Reached by the two rows with an entry that is switched off. The click goes from
        // unchecked to checked, so it must write.
        w->AutoStart1->trigger();
        QVERIFY(w->AutoStart1->isChecked());
        QFile file(entryPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The old content has to be replaced, not added to: a leftover Hidden=true would keep the
        // program from starting while the box is checked.
        QVERIFY(!file.readAll().contains("Hidden=true"));
    }
}

void tst_Autostart::entryThatCannotBeWrittenIsReported()
{
    TTestRig rig;
    TFrmMainRSServ *w = FrmMainRSServ;
    // A file where the autostart folder should be (root ignores permissions).
    QFile blocker(rig.config.path() + QStringLiteral("/autostart"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    // The click sets the check mark before the handler tries to write, so after the failure the
    // handler has to take it back.
    w->AutoStart1->trigger();
    QCOMPARE(rig.boxes.size(), size_t(1));
    QVERIFY2(rig.boxes.front().text.contains(QStringLiteral("autostart")),
             qPrintable(rig.boxes.front().text));
    QVERIFY(!w->AutoStart1->isChecked());   // shows what is really there
    // The failed attempt must not have removed or replaced the file in its way.
    QVERIFY(QFileInfo(blocker.fileName()).isFile());
}

QTEST_MAIN(tst_Autostart)
#include "tst_autostart.moc"
