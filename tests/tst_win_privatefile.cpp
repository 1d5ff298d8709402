// A request's temporary file on Windows: only this user may open it, no
// other handle may be opened to it while it is in use, and the system
// deletes it when its handle closes, also when the program is killed.

#include "platform/TPrivateFile.h"

#include <QDir>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>
#include <io.h>
#include <vector>

#include <aclapi.h>
#include <windows.h>

namespace {

const char *const MakeAndDieVariable = "MORVANE_PRIVATE_FILE_MAKE_AND_DIE";
const QString Prefix = QStringLiteral("morvane-request-");

QStringList filesIn(const QString &folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
}

// The child's part of killedProgramLeavesNothing: makes a file in the
// folder, writes to it, says so and is killed before anything is closed.
int makeAndDie(const QString &folder)
{
    QString why;
    std::unique_ptr<QFile> file = openPrivateTempFile(folder, Prefix, &why);
    if (!file || file->write(QByteArray(100000, 'x')) != 100000 || !file->flush()) {
        std::printf("failed: %s\n", qPrintable(why));
        return 2;
    }
    std::printf("made %d\n", int(filesIn(folder).size()));
    std::fflush(stdout);
    TerminateProcess(GetCurrentProcess(), 9);
    return 3;
}

} // namespace

class tst_WinPrivateFile : public QObject
{
    Q_OBJECT
private slots:
    void madeReadAndGone();
    void onlyThisUserIsAdmitted();
    void killedProgramLeavesNothing();
    void noFolder();
};

void tst_WinPrivateFile::madeReadAndGone()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString why;
    std::unique_ptr<QFile> file = openPrivateTempFile(dir.path(), Prefix, &why);
    QVERIFY2(file, qPrintable(why));
    QVERIFY(file->isOpen());
    const QFileInfo info(file->fileName());
    QCOMPARE(info.absolutePath(), QFileInfo(dir.path()).absoluteFilePath());
    QVERIFY(info.fileName().startsWith(Prefix));
    QCOMPARE(filesIn(dir.path()), QStringList{info.fileName()});

    // Bytes, not text: line ends and a Ctrl+Z come back as written.
    const QByteArray bytes = QByteArray("a\r\nb\nc\x1a" "d", 8) + QByteArray(70000, '\n');
    QCOMPARE(file->write(bytes), bytes.size());
    QVERIFY(file->flush());
    QCOMPARE(file->size(), bytes.size());
    QVERIFY(file->seek(1));
    QCOMPARE(file->read(6), bytes.mid(1, 6));
    QVERIFY(file->seek(file->size()));
    QCOMPARE(file->write("end", 3), 3);
    QVERIFY(file->seek(0));
    QCOMPARE(file->readAll(), bytes + "end");

    // No other handle: not for reading, not for writing, not even one that
    // shares everything.
    QFile other(file->fileName());
    QVERIFY(!other.open(QIODevice::ReadOnly));
    const std::wstring native = QDir::toNativeSeparators(file->fileName()).toStdWString();
    const HANDLE sharing = CreateFileW(native.c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
    const DWORD refusal = GetLastError();
    QCOMPARE(sharing, INVALID_HANDLE_VALUE);
    QCOMPARE(refusal, DWORD(ERROR_SHARING_VIOLATION));

    // A second file gets a name of its own.
    std::unique_ptr<QFile> second = openPrivateTempFile(dir.path(), Prefix, &why);
    QVERIFY2(second, qPrintable(why));
    QVERIFY(second->fileName() != file->fileName());
    QCOMPARE(filesIn(dir.path()).size(), 2);

    file.reset();
    second.reset();
    QCOMPARE(filesIn(dir.path()), QStringList());
}

void tst_WinPrivateFile::onlyThisUserIsAdmitted()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString why;
    std::unique_ptr<QFile> file = openPrivateTempFile(dir.path(), Prefix, &why);
    QVERIFY2(file, qPrintable(why));

    const HANDLE handle = HANDLE(_get_osfhandle(file->handle()));
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    QCOMPARE(GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                             &owner, nullptr, &dacl, nullptr, &descriptor),
             DWORD(ERROR_SUCCESS));
    const auto freeDescriptor = qScopeGuard([descriptor] { LocalFree(descriptor); });

    HANDLE token = nullptr;
    QVERIFY(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> user(size);
    QVERIFY(GetTokenInformation(token, TokenUser, user.data(), size, &size));
    CloseHandle(token);
    const PSID self = reinterpret_cast<TOKEN_USER *>(user.data())->User.Sid;

    // Entries that allow this user, and else only the system itself (which
    // Wine, mapping the access list to the file's mode, names in every
    // list); none for anyone else, none taken over from the folder.
    QVERIFY(dacl);
    QVERIFY(dacl->AceCount >= 1);
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    PSID system = nullptr;
    QVERIFY(AllocateAndInitializeSid(&ntAuthority, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0, &system));
    const auto freeSystem = qScopeGuard([system] { FreeSid(system); });
    bool userAdmitted = false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void *entry = nullptr;
        QVERIFY(GetAce(dacl, i, &entry));
        const auto *allowed = static_cast<const ACCESS_ALLOWED_ACE *>(entry);
        QCOMPARE(int(allowed->Header.AceType), ACCESS_ALLOWED_ACE_TYPE);
        QCOMPARE(int(allowed->Header.AceFlags & INHERITED_ACE), 0);
        const PSID who = PSID(&allowed->SidStart);
        QVERIFY2(EqualSid(who, self) || EqualSid(who, system), qPrintable(QStringLiteral("entry %1").arg(i)));
        if (EqualSid(who, self))
            userAdmitted = (allowed->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS;
    }
    QVERIFY(userAdmitted);
}

void tst_WinPrivateFile::killedProgramLeavesNothing()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(MakeAndDieVariable), dir.path());
    child.setProcessEnvironment(environment);
    child.start(QCoreApplication::applicationFilePath(), {});
    QVERIFY(child.waitForFinished(60000));
    // The file was there while the program ran, and its end took it.
    QCOMPARE(child.readAllStandardOutput().trimmed(), QByteArray("made 1"));
    QCOMPARE(child.exitCode(), 9);
    QCOMPARE(filesIn(dir.path()), QStringList());
}

void tst_WinPrivateFile::noFolder()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile plain(dir.filePath(QStringLiteral("file")));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    for (const QString &folder : {dir.filePath(QStringLiteral("missing")), plain.fileName()}) {
        QString why;
        QVERIFY(!openPrivateTempFile(folder, Prefix, &why));
        QVERIFY2(!why.isEmpty(), qPrintable(folder));
    }
    QCOMPARE(filesIn(dir.path()), QStringList{QStringLiteral("file")});
}

int main(int argc, char **argv)
{
    const QString folder = qEnvironmentVariable(MakeAndDieVariable);
    if (!folder.isEmpty())
        return makeAndDie(folder);
    QCoreApplication app(argc, argv);
    tst_WinPrivateFile test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_win_privatefile.moc"
