#include "platform/TPrivateFile.h"

#include "platform/TWinError.h"

#include <QDir>
#include <QRandomGenerator>

#include <fcntl.h>
#include <io.h>
#include <vector>

#include <windows.h>

namespace {

constexpr int NameAttempts = 100;

// The access list that admits this process's user alone, and no entries
// inherited from the folder (the folder may be one that others can read,
// a TEMP set by hand). make() fails when the user cannot be told.
struct TOwnerOnly
{
    std::vector<unsigned char> user;   // TOKEN_USER
    std::vector<unsigned char> acl;
    SECURITY_DESCRIPTOR descriptor {};
    SECURITY_ATTRIBUTES attributes {};

    bool make()
    {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
            return false;
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        user.resize(size);
        const bool known = size > 0 && GetTokenInformation(token, TokenUser, user.data(), size, &size);
        CloseHandle(token);
        if (!known)
            return false;
        const PSID sid = reinterpret_cast<TOKEN_USER *>(user.data())->User.Sid;
        acl.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid));
        auto *list = reinterpret_cast<ACL *>(acl.data());
        if (!InitializeAcl(list, DWORD(acl.size()), ACL_REVISION)
            || !AddAccessAllowedAce(list, ACL_REVISION, FILE_ALL_ACCESS, sid)
            || !InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION)
            || !SetSecurityDescriptorDacl(&descriptor, TRUE, list, FALSE)
            || !SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED))
            return false;
        attributes.nLength = sizeof attributes;
        attributes.lpSecurityDescriptor = &descriptor;
        attributes.bInheritHandle = FALSE;
        return true;
    }
};

// The file's name shown by fileName(): the handle came from the system,
// not from a name Qt opened.
class TNamedHandleFile final : public QFile
{
public:
    explicit TNamedHandleFile(const QString &name)
        : m_name(name)
    {
    }
    QString fileName() const override { return m_name; }

private:
    QString m_name;
};

QString randomPart()
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    QString part;
    for (int i = 0; i < 6; ++i)
        part += QLatin1Char(letters[QRandomGenerator::global()->bounded(int(sizeof letters - 1))]);
    return part;
}

} // namespace

std::unique_ptr<QFile> openPrivateTempFile(const QString &folder, const QString &prefix, QString *error)
{
    const auto failed = [error](const QString &why) {
        if (error)
            *error = why;
        return nullptr;
    };
    TOwnerOnly ownerOnly;
    if (!ownerOnly.make())
        return failed(QStringLiteral("this user's access list cannot be made: ") + WinErrorText(GetLastError()));
    // Deleted by the system when the handle closes, however the program
    // ends; shared with no one meanwhile; kept in memory where it fits.
    const DWORD flags = FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE;
    for (int attempt = 0; attempt < NameAttempts; ++attempt) {
        const QString name = QDir::cleanPath(folder + QLatin1Char('/') + prefix + randomPart());
        const QString native = QDir::toNativeSeparators(name);
        const HANDLE handle = CreateFileW(reinterpret_cast<const wchar_t *>(native.utf16()),
                                          GENERIC_READ | GENERIC_WRITE, 0, &ownerOnly.attributes, CREATE_NEW,
                                          flags, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD code = GetLastError();
            if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS)
                continue;
            return failed(WinErrorText(code));
        }
        // Closing the descriptor closes the handle, and so deletes the file.
        const int fd = _open_osfhandle(intptr_t(handle), _O_BINARY);
        if (fd < 0) {
            CloseHandle(handle);
            return failed(QStringLiteral("no descriptor for the file"));
        }
        auto file = std::make_unique<TNamedHandleFile>(name);
        if (!file->open(fd, QIODevice::ReadWrite, QFileDevice::AutoCloseHandle)) {
            _close(fd);
            return failed(file->errorString());
        }
        return file;
    }
    return failed(QStringLiteral("every name tried was taken"));
}
