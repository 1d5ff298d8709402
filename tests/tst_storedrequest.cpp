/*
 * Drives TStoredRequest with small bounds and compares what it reports with the counts in its
 * TBudget. Requests made with the same budget share those counts, so one request's bytes can push
 * another into a file. The usual path is Append for each piece, then Read until Left is 0; reading
 * uses the content up. The table test covers bounds and folders, the other two the choice of
 * folder and a file that shrinks while it is read.
 */
#include "gateway/TStoredRequest.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

// A request as it waits for the line: in memory while small, in a private
// file past the bounds, read back piece by piece exactly as stored; what
// all requests take is counted, and given back on every path, failures
// included.
class tst_StoredRequest : public QObject
{
    Q_OBJECT
private slots:
    void storesAndReadsBack_data();
    void storesAndReadsBack();
    void filesGoToTheRuntimeFolder();
    void failedReadEndsTheRequest();
};

namespace {

// The bytes follow from position and seed alone, so the same call gives the same content again.
// With seed 9 the first is 9 >> 2 = 2 and the second (131 + 9) >> 2 = 35.
QByteArray bytesOf(qsizetype size, int seed)
{
    QByteArray out(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i)
        out[i] = char((i * 131 + seed) >> 2);
    return out;
}

// What the budget's folder path leads to: a usable folder, nothing, or a plain file.
enum TFolder { Fine, Missing, AFile };

} // namespace

void tst_StoredRequest::storesAndReadsBack_data()
{
    QTest::addColumn<QList<int>>("pieces");
    QTest::addColumn<qint64>("otherInMemory");   // held by another request first
    QTest::addColumn<qint64>("allFiles");
    QTest::addColumn<int>("folder");             // TFolder
    QTest::addColumn<bool>("inFile");
    QTest::addColumn<bool>("fails");
    // Throughout: one request 1000 bytes in memory at most, all 10 000.
    QTest::newRow("small: in memory") << QList<int>{100, 200} << qint64(0) << qint64(1 << 20) << int(Fine)
                                      << false << false;
    QTest::newRow("the request's bound exactly") << QList<int>{999, 1} << qint64(0) << qint64(1 << 20)
                                                 << int(Fine) << false << false;
    // 1001 bytes against a bound of 1000. The row above ends at exactly 1000 and stays in memory,
    // so the bound itself is still allowed.
    QTest::newRow("one byte past the request's bound") << QList<int>{1000, 1} << qint64(0) << qint64(1 << 20)
                                                       << int(Fine) << true << false;
    QTest::newRow("past it in one piece, then more") << QList<int>{1500, 3, 7000} << qint64(0) << qint64(1 << 20)
                                                     << int(Fine) << true << false;
    // The request stays far below its own bound, but 9500 + 300 + 300 = 10 100 passes the 10 000
    // for all, so the second piece sends it to a file.
    QTest::newRow("others hold the memory of all") << QList<int>{300, 300} << qint64(9500) << qint64(1 << 20)
                                                   << int(Fine) << true << false;
    QTest::newRow("the files' bound exactly") << QList<int>{1500, 500} << qint64(0) << qint64(2000) << int(Fine)
                                              << true << false;
    // 2001 bytes against 2000. In failing rows the inFile column is not compared, because the test
    // returns before that check.
    QTest::newRow("one byte past the files' bound") << QList<int>{1500, 501} << qint64(0) << qint64(2000)
                                                    << int(Fine) << true << true;
    QTest::newRow("past the files' bound at once") << QList<int>{900, 1500} << qint64(0) << qint64(1000)
                                                   << int(Fine) << true << true;
    // The first 500 bytes need no folder. Only the second piece, which makes 1100, calls for a
    // file and meets the missing folder.
    QTest::newRow("no folder") << QList<int>{500, 600} << qint64(0) << qint64(1 << 20) << int(Missing) << true
                               << true;
    QTest::newRow("a file where the folder should be") << QList<int>{1200} << qint64(0) << qint64(1 << 20)
                                                       << int(AFile) << true << true;
}

void tst_StoredRequest::storesAndReadsBack()
{
    QFETCH(QList<int>, pieces);
    QFETCH(qint64, otherInMemory);
    QFETCH(qint64, allFiles);
    QFETCH(int, folder);
    QFETCH(bool, inFile);
    QFETCH(bool, fails);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The test keeps its own reference, so the counts can still be read after the requests are
    // gone.
    auto budget = std::make_shared<TStoredRequest::TBudget>();
    budget->RequestMemory = 1000;
    budget->AllMemory = 10000;
    budget->AllFiles = allFiles;
    budget->Folder = dir.path();
    if (folder == Missing)
        budget->Folder = dir.path() + QStringLiteral("/missing");
    if (folder == AFile) {
        budget->Folder = dir.path() + QStringLiteral("/file");
        QFile file(budget->Folder);
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    // Leaves out the plain file that the AFile row itself puts into the folder, so the result
    // counts request files only.
    const auto filesInFolder = [&] { return QDir(dir.path()).entryList(QDir::Files).size() - (folder == AFile); };

    // Requests that each stay within their own bound.
    std::vector<std::unique_ptr<TStoredRequest>> others;
    // Steps of 950 stay below the 1000 one request may hold in memory: 9500 bytes make ten
    // requests, and a last step takes just what remains.
    for (qint64 held = 0; held < otherInMemory; held += 950) {
        others.push_back(std::make_unique<TStoredRequest>(budget));
        QVERIFY(others.back()->Append(bytesOf(qMin<qint64>(950, otherInMemory - held), 1)));
        QVERIFY(!others.back()->InFile());
    }
    QCOMPARE(budget->MemoryUsed, otherInMemory);

#ifdef Q_OS_UNIX
    // A umask of 0 strips no permission bits, so the check of the file's mode further down cannot
    // pass merely because of the user's settings.
    const mode_t umask = ::umask(0);   // private whatever the umask
#endif
    QByteArray stored;
    bool ok = true;
    {
        TStoredRequest request(budget);
        for (const int size : pieces) {
            const QByteArray piece = bytesOf(size, int(stored.size()));
            // Append stands first so that it is still called after a failure; once false, the
            // result stays false.
            ok = request.Append(piece) && ok;
            stored += piece;
            // Holds after a failure too: Size is then 0, and only the bytes of the other requests
            // remain counted.
            QCOMPARE(budget->MemoryUsed + budget->FileBytes, otherInMemory + request.Size());
            QCOMPARE(budget->Files, request.InFile() ? 1 : 0);
            QVERIFY(budget->MemoryUsed <= budget->AllMemory);
        }
#ifdef Q_OS_UNIX
        ::umask(umask);
#endif
        QCOMPARE(!ok, fails);
        QCOMPARE(request.Failed(), fails);
        if (fails) {
            // Nothing kept, nothing left behind, and no more taken.
            QVERIFY(!request.Error().isEmpty());
            QVERIFY(!request.InFile());
            QCOMPARE(request.Size(), 0);
            QCOMPARE(request.Read(100), QByteArray());
            QVERIFY(!request.Append("more"));
            QCOMPARE(budget->MemoryUsed, otherInMemory);
            QCOMPARE(budget->FileBytes, 0);
            QCOMPARE(budget->Files, 0);
            QCOMPARE(filesInFolder(), 0);
            return;
        }
        QCOMPARE(request.InFile(), inFile);
        QCOMPARE(request.Size(), stored.size());
        // Looking at the start must not use it up, since the whole content is still read back
        // below.
        QCOMPARE(request.Start(16), stored.left(16));
        if (inFile) {
            const QString name = request.FileName();
            QCOMPARE(QFileInfo(name).absolutePath(), QFileInfo(dir.path()).absoluteFilePath());
            QCOMPARE(filesInFolder(), 1);
            const QFileDevice::Permissions mode = QFile::permissions(name);
            QVERIFY(mode.testFlag(QFileDevice::ReadOwner) && mode.testFlag(QFileDevice::WriteOwner));
#ifdef Q_OS_UNIX
            const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup
                | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
            QCOMPARE(mode & others, QFileDevice::Permissions());
#endif
        } else {
            QCOMPARE(filesInFolder(), 0);
        }
        // Read back in pieces of the line's size and a small one.
        QByteArray read;
        // The first read takes 7 bytes and later ones 2048, so reads do not line up with the
        // stored pieces. The row with 8503 bytes is read as 7, four times 2048, then 304.
        for (qsizetype piece = 7; request.Left() > 0; piece = 2048) {
            const qint64 left = request.Left();
            const QByteArray got = request.Read(piece);
            QCOMPARE(got.size(), qMin<qint64>(piece, left));
            read += got;
        }
        QCOMPARE(read, stored);
        // Reading past the end gives an empty array.
        QCOMPARE(request.Read(2048), QByteArray());
    }
    // Gone: its memory and its file.
    QCOMPARE(budget->MemoryUsed, otherInMemory);
    QCOMPARE(budget->FileBytes, 0);
    QCOMPARE(budget->Files, 0);
    QCOMPARE(filesInFolder(), 0);
}

void tst_StoredRequest::filesGoToTheRuntimeFolder()
{
    // The folder is read when the first file is made, not before.
    QTemporaryDir runtime;
    QVERIFY(runtime.isValid());
    const QByteArray previous = qgetenv("XDG_RUNTIME_DIR");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    auto budget = std::make_shared<TStoredRequest::TBudget>();
    budget->RequestMemory = 10;
    TStoredRequest request(budget);
    QVERIFY(request.Append(bytesOf(10, 3)));
    // 10 bytes just fit the bound of 10, so no file was needed and no folder has been looked up.
    QVERIFY(budget->Folder.isEmpty());
    // Now 100 bytes: the first file is made and the budget's empty folder is filled in from the
    // environment, which can then be put back at once.
    QVERIFY(request.Append(bytesOf(90, 3)));
    qputenv("XDG_RUNTIME_DIR", previous);
    QVERIFY(request.InFile());
    QVERIFY(QFile::exists(request.FileName()));
#ifdef Q_OS_UNIX
    QCOMPARE(QDir(budget->Folder), QDir(runtime.path()));
    QCOMPARE(QFileInfo(request.FileName()).absolutePath(), QFileInfo(runtime.path()).absoluteFilePath());
#endif
}

void tst_StoredRequest::failedReadEndsTheRequest()
{
    // The file shrinks under it (a disk error would do the same): a read
    // fails, says why, and the request ends there instead of giving bytes
    // that are not the request's.
#ifdef Q_OS_WIN
    QSKIP("No other handle may be opened to the file on Windows, so nothing can shrink it from outside");
#endif
    QTemporaryDir dir;
    auto budget = std::make_shared<TStoredRequest::TBudget>();
    budget->RequestMemory = 10;
    budget->Folder = dir.path();
    auto request = std::make_unique<TStoredRequest>(budget);
    const QByteArray stored = bytesOf(200000, 9);
    QVERIFY(request->Append(stored));
    // One read before the file is cut, so that the failure meets a request already partly handed
    // out.
    QByteArray read = request->Read(2048);
    QVERIFY(QFile::resize(request->FileName(), 100000));
    // An empty piece ends the loop at the end of the content as well as on failure; Failed,
    // checked below, tells which it was.
    for (QByteArray piece = request->Read(2048); !piece.isEmpty(); piece = request->Read(2048))
        read += piece;
    // How far reading gets is left open, but what was handed out must be a true beginning of the
    // stored bytes.
    QVERIFY(read.size() < stored.size());
    QCOMPARE(read, stored.left(read.size()));
    QVERIFY(request->Failed());
    QVERIFY(!request->Error().isEmpty());
    QCOMPARE(request->Left(), 0);
    // The failure itself gives the file's share back: the request object still exists here and is
    // destroyed only below.
    QCOMPARE(budget->Files, 0);
    QCOMPARE(budget->FileBytes, 0);
    request.reset();
    QVERIFY(QDir(dir.path()).entryList(QDir::Files).isEmpty());
}

QTEST_GUILESS_MAIN(tst_StoredRequest)
#include "tst_storedrequest.moc"
