/*
 * Tests the version reader and the About box that shows a version. ReadVersionInfo() is given
 * paths: the built program, a patched copy of it, and small files that writeFile() puts in a
 * temporary folder. DescribeFileType() is driven by a table of type and subtype numbers. The form
 * tests build a TFormAbout, show it and check geometry, the Escape key and a click on the live
 * widgets. The shell opener is global state that one test replaces and puts back, so that clicking
 * the address records it instead of opening it.
 */
#include "TTestRig.h"

#include "about/TFormAbout.h"
#include "about/VersionInfo.h"

#include <QLabel>
#include <QPushButton>
#include <QTemporaryFile>

// The About box and the version reader.
class tst_About : public QObject
{
    Q_OBJECT
private slots:
    void shownVersionIsTheOneEmbeddedInTheExecutable();
    void readerReadsTheFileNotTheProgram();
    void fileWithoutRecordGivesAnEmptyVersion();
    void translationNamesTheStringBlock();
    // Qt Test calls the slot with the _data suffix first, then runs describeFileType() once for
    // every row it added.
    void describeFileType_data();
    void describeFileType();
    void layoutCentresTheTextsAndEscapePressesOk();
    void clickOnTheAddressOpensIt();

private:
    static QString writeFile(QTemporaryDir &dir, const QByteArray &bytes);
};

// The file name is fixed, so a second call with the same folder replaces the first file. The local
// QFile is flushed and closed on return, before the caller hands the path to the reader. When the
// open fails the path is returned all the same.
QString tst_About::writeFile(QTemporaryDir &dir, const QByteArray &bytes)
{
    const QString path = dir.filePath(QStringLiteral("sample.bin"));
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write(bytes);
    return path;
}

void tst_About::shownVersionIsTheOneEmbeddedInTheExecutable()
{
    const TFileVersionInfo program = ReadVersionInfo(QStringLiteral(MORVANE_EXE));
    QCOMPARE(program.FileVersion, QStringLiteral(MORVANE_VERSION));
    QCOMPARE(program.ProductVersion, QStringLiteral(MORVANE_VERSION));
    QCOMPARE(program.ProductName, QStringLiteral("Morvane"));
    QCOMPARE(program.FileTypeText, QStringLiteral("Application"));
    QVERIFY(!program.TypeName.isEmpty());
    QVERIFY(!program.IsPreRelease && !program.IsPatched);

    TFormAbout about;
    QCOMPARE(about.TextVer->text(), QStringLiteral("Version: " MORVANE_VERSION));
}

void tst_About::readerReadsTheFileNotTheProgram()
{
    // A copy of the program whose record says another version.
    QFile exe(QStringLiteral(MORVANE_EXE));
    QVERIFY(exe.open(QIODevice::ReadOnly));
    QByteArray bytes = exe.readAll();
    // The backslash before the key and the newline after the value make the pattern match one
    // whole entry, not a longer version that begins the same way.
    const QByteArray from = "\\FileVersion=" MORVANE_VERSION "\n";
    QByteArray to = "\\FileVersion=9.8.7";
    // Pads the new entry to the old one's length, so the bytes after it keep their offsets. With a
    // six-character version, from has 13 + 6 + 1 = 20 bytes and to has 18; one 'x' and the newline
    // fill it up, giving 9.8.7x.
    to += QByteArray(from.size() - to.size() - 1, 'x') + '\n';
    // Checked before the replacement, because replace() changes every occurrence it finds.
    QCOMPARE(bytes.count(from), qsizetype(1));
    bytes.replace(from, to);
    QTemporaryDir dir;
    const TFileVersionInfo copy = ReadVersionInfo(writeFile(dir, bytes));
    // Cuts the value out of the entry: 13 characters of key and equals sign in front, and the
    // newline behind, 14 in all.
    QCOMPARE(copy.FileVersion, QString::fromLatin1(to.mid(13, to.size() - 14)));
    // The company name was not patched, so it shows that the rest of the record is still read.
    QCOMPARE(copy.CompanyName, QStringLiteral("Nuvreth"));
}

void tst_About::fileWithoutRecordGivesAnEmptyVersion()
{
    QTemporaryDir dir;
    // A marker without a valid record after it does not count either.
    const TFileVersionInfo info = ReadVersionInfo(
        writeFile(dir, "plain text\n" + VersionRecordMarker() + "garbage\n"));
    QVERIFY(info.FileVersion.isEmpty());
    QVERIFY(info.CompanyName.isEmpty());
    QVERIFY(info.FileTypeText.isEmpty());
    QVERIFY(!info.IsDebug);
    // The type name does not depend on the version record: it is filled for a file without one,
    // and stays empty below, where the file itself does not exist.
    QVERIFY(!info.TypeName.isEmpty());
    QVERIFY(info.TypeName.size() <= 80);

    const TFileVersionInfo missing = ReadVersionInfo(dir.filePath(QStringLiteral("nothing")));
    QVERIFY(missing.TypeName.isEmpty());
    QVERIFY(missing.FileVersion.isEmpty());
}

void tst_About::translationNamesTheStringBlock()
{
    // The Translation value picks the block 040904E4, though the block 04090000 stands before it
    // with another version. The last entry, with an empty key, holds four hexadecimal numbers:
    // flag mask, flags, type and subtype.
    const QByteArray record = "junk\0junk" + VersionRecordMarker()
                              + "\n\\VarFileInfo\\Translation=040904E4\n"
                                "\\StringFileInfo\\04090000\\FileVersion=wrong\n"
                                "\\StringFileInfo\\040904E4\\FileVersion=2.5.1\n"
                                "\\StringFileInfo\\040904E4\\LegalCopyRight=(c) X\n"
                                "\\StringFileInfo\\040904E4\\LegalCopyright=other spelling\n"
                                "\\=0000002B 0000002A 00000003 00000006\n"
                              + QByteArray("\0tail", 5);
    QTemporaryDir dir;
    const TFileVersionInfo info = ReadVersionInfo(writeFile(dir, record));
    QCOMPARE(info.FileVersion, QStringLiteral("2.5.1"));
    // Both spellings of the key are in the chosen block; the first one in the record wins.
    QCOMPARE(info.LegalCopyright, QStringLiteral("(c) X"));
    // Type 3 with subtype 6, from the last two numbers of the record.
    QCOMPARE(info.FileTypeText, QStringLiteral("Network Driver"));
    // Flags: set in both mask (2B) and flags (2A): pre-release 2, private 8, special 32.
    QVERIFY(info.IsPreRelease);
    QVERIFY(info.IsPrivateBuild);
    QVERIFY(info.IsSpecialBuild);
    // Bit 1 is in the mask (2B = 32 + 8 + 2 + 1) but not in the flags (2A = 32 + 8 + 2), so it
    // counts as not set. Bits 4 and 16, checked next, are in neither.
    QVERIFY(!info.IsDebug);
    QVERIFY(!info.IsPatched);
    QVERIFY(!info.IsInfoInferred);
}

void tst_About::describeFileType_data()
{
    QTest::addColumn<quint32>("type");
    QTest::addColumn<quint32>("subtype");
    QTest::addColumn<QString>("text");
    QTest::newRow("unknown") << 0u << 0u << QStringLiteral("Unknown");
    // A subtype other than zero must not change the text of an application.
    QTest::newRow("application") << 1u << 5u << QStringLiteral("Application");
    QTest::newRow("dll") << 2u << 0u << QStringLiteral("DLL");
    const char *const drivers[] = {"Unknown Driver", "Printer Driver", "Keyboard Driver",
                                   "Language Driver", "Display Driver", "Mouse Driver",
                                   "Network Driver", "System Driver", "InstallableDriver",
                                   "Sound Driver", "Communications Driver"};
    for (quint32 i = 0; i < 11; ++i)
        QTest::addRow("driver %u", i) << 3u << i << QString::fromLatin1(drivers[i]);
    // One past the last known driver: the text is empty, not "Unknown Driver", which belongs to
    // subtype 0 alone.
    QTest::newRow("driver 11") << 3u << 11u << QString();
    const char *const fonts[] = {"Unknown Font", "Raster Font", "Vector Font", "Truetype Font"};
    for (quint32 i = 0; i < 4; ++i)
        QTest::addRow("font %u", i) << 4u << i << QString::fromLatin1(fonts[i]);
    QTest::newRow("font 4") << 4u << 4u << QString();
    // For type 5 the subtype is a number of its own, written as eight upper-case hexadecimal
    // digits with leading zeros. The next row uses all 32 bits, which a signed conversion would
    // get wrong.
    QTest::newRow("vxd") << 5u << 0x1abcu << QStringLiteral("Virtual Defice Identifier = 00001ABC");
    QTest::newRow("vxd max") << 5u << 0xffffffffu << QStringLiteral("Virtual Defice Identifier = FFFFFFFF");
    QTest::newRow("6") << 6u << 0u << QString();
    QTest::newRow("static lib") << 7u << 0u << QStringLiteral("Static-link Library");
    QTest::newRow("8") << 8u << 0u << QString();
}

void tst_About::describeFileType()
{
    QFETCH(quint32, type);
    QFETCH(quint32, subtype);
    QFETCH(QString, text);
    TFixedFileInfo info;
    info.FileType = type;
    info.FileSubtype = subtype;
    QCOMPARE(DescribeFileType(info), text);
}

void tst_About::layoutCentresTheTextsAndEscapePressesOk()
{
    TFormAbout about;
    QCOMPARE(about.windowTitle(), QStringLiteral("About"));
    about.show();
    QVERIFY(QTest::qWaitForWindowExposed(&about));
    // The design's width at least, a fixed frame.
    QVERIFY(about.width() >= 272);
    // Equal limits keep the user from resizing the box, so the growth tested further down needs
    // the form to raise them itself.
    QCOMPARE(about.minimumSize(), about.maximumSize());
    // The four texts one below the other, each whole and centred; OK below
    // them, centred too.
    int below = 0;
    for (QLabel *label : {about.TextName, about.TextVer, about.TextCopy, about.LabelURL}) {
        QVERIFY(label->y() >= below + (below > 0 ? 15 : 0));   // the design's gaps
        below = label->geometry().bottom();
        QVERIFY(label->width() >= label->sizeHint().width());
        // One pixel of tolerance, because the centre of a QRect is rounded to whole pixels.
        QVERIFY(qAbs(label->geometry().center().x() - about.rect().center().x()) <= 1);
    }
    QCOMPARE(about.TextName->y(), 24);
    // OK right below the web address: no gap opens between them, and the
    // box ends below OK.
    QCOMPARE(about.Button1->y() - 1 - below, TFormAbout::ButtonGap);
    QCOMPARE(about.height() - 1 - about.Button1->geometry().bottom(), 20);
    QVERIFY(about.Button1->width() >= 75 && about.Button1->height() >= 25);
    QVERIFY(qAbs(about.Button1->geometry().center().x() - about.rect().center().x()) <= 1);

    // A caption wider than the design widens the box; still whole, centred.
    about.TextCopy->setText(QString(60, QLatin1Char('W')));
    about.CenterHorizontally(about.TextCopy);
    // Retried while events are processed, since the new size need not be in place as soon as the
    // call returns.
    QTRY_VERIFY(about.width() > 272);
    QVERIFY(about.TextCopy->width() >= about.TextCopy->sizeHint().width());
    QVERIFY(about.TextCopy->x() >= 0 && about.TextCopy->geometry().right() < about.width());

    QSignalSpy pressed(about.Button1, &QPushButton::clicked);
    // The key goes to the form, not to the button; the spy shows that it arrives as one click of
    // OK, which also closes the box.
    QTest::keyClick(&about, Qt::Key_Escape);
    QCOMPARE(pressed.size(), 1);
    QVERIFY(!about.isVisible());
}

void tst_About::clickOnTheAddressOpensIt()
{
    QStringList opened;
    TShellOpener previous = SetShellOpener([&](const QString &url) { opened.append(url); });
    TFormAbout about;
    about.show();
    QVERIFY(QTest::qWaitForWindowExposed(&about));
    QTest::mouseClick(about.LabelURL, Qt::LeftButton);
    // Put back before the comparisons: a failing QCOMPARE leaves the function at once, and the
    // lambda refers to the local list.
    SetShellOpener(std::move(previous));
    // Comparing whole lists also checks that one click opens the address once only.
    QCOMPARE(opened, QStringList{ShellUrlForm(about.LabelURL->text())});
    QVERIFY(opened.first().startsWith(QStringLiteral("https://")));
}

QTEST_MAIN(tst_About)
#include "tst_about.moc"
