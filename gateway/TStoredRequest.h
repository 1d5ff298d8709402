#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <memory>

class QFile;

// One client's request, whole, as it waits for the line and as the relay
// writes it: the head in the form the device reads, then the body. It is
// held in memory while it is small; once it would pass the memory bound of
// one request, or the memory of all requests together would pass theirs, it
// moves to a private temporary file in the user's runtime folder (only the
// user may read or write it; where the system allows, as on Linux, it has no
// name at all, so nothing else can open it and it goes even if the program
// is killed; on Windows the system deletes it when the program lets go of it,
// crashed or not; see openPrivateTempFile), which goes when the request
// goes, on every path. The gateway
// fills it while the client sends; the relay, once it owns it, reads it
// piece by piece as the line takes it. It stays readable however long its
// client is gone, so a request that has started on the line is always
// written whole.
//
// What all requests together may take is kept in a budget they share (each
// gives back what it took when it goes), so it outlives whichever owner of a
// request goes last.
class TStoredRequest
{
public:
    struct TBudget
    {
        qint64 RequestMemory = 4 * 1024 * 1024;     // one request in memory at most
        qint64 AllMemory = 32 * 1024 * 1024;        // all requests in memory together
        qint64 AllFiles = qint64(1) << 30;          // all files together; past it, a request fails
        // Where the files go; empty: DefaultFolder(), read when the first
        // file is made.
        QString Folder;

        qint64 MemoryUsed = 0;
        qint64 FileBytes = 0;
        int Files = 0;                              // files that exist now
    };

    explicit TStoredRequest(std::shared_ptr<TBudget> budget);
    ~TStoredRequest();   // gives back what it took; its file goes
    TStoredRequest(const TStoredRequest &) = delete;
    TStoredRequest &operator=(const TStoredRequest &) = delete;

    // Stores the bytes behind those stored so far. False when they could
    // not be stored (no file could be made or written, or the files of all
    // requests would pass their bound): Error() tells why, and the request
    // keeps nothing from then on.
    bool Append(const char *data, qsizetype size);
    bool Append(const QByteArray &bytes) { return Append(bytes.constData(), bytes.size()); }

    // All bytes stored.
    qint64 Size() const { return m_size; }
    // The first bytes, at most `count` and at most StartBytes.
    QByteArray Start(qsizetype count = StartBytes) const { return m_start.left(count); }
    // The next bytes, at most `max`, from where the last read ended. Empty
    // once all were read, and after a read that failed (Error() tells why;
    // Left() is 0 then).
    QByteArray Read(qsizetype max);
    // Bytes not yet read.
    qint64 Left() const { return m_size - m_readAt; }

    bool InFile() const { return m_file != nullptr; }
    // The file's path while the request is in one, else empty. A file made
    // without a name gets one by this (it still goes with the request).
    QString FileName() const;
    const QString &Error() const { return m_error; }
    bool Failed() const { return m_failed; }

    static constexpr qsizetype StartBytes = 64;
    // The user's runtime folder ($XDG_RUNTIME_DIR), which only the user can
    // enter; where the platform has none (Qt gives the home folder there),
    // the user's temporary folder (on Windows %TEMP%, by default in the
    // user's own %LOCALAPPDATA%).
    static QString DefaultFolder();

private:
    bool toFile();
    bool writeToFile(const char *data, qsizetype size);
    void fail(const QString &why);
    void release();

    std::shared_ptr<TBudget> m_budget;
    QByteArray m_memory;
    std::unique_ptr<QFile> m_file;
    QByteArray m_start;
    qint64 m_size = 0;
    qint64 m_readAt = 0;
    bool m_failed = false;
    QString m_error;
};
