/*
 * Collects a request's bytes and hands them out again in order, counting them in the shared budget
 * as memory or as file bytes. Append() fills memory until a bound would be passed; toFile() then
 * moves what is held to a file, and later pieces go through writeToFile(). The move keeps every
 * offset, so reads and appends may alternate. Reading frees nothing: the charge stays until
 * release(), which the destructor and fail() call. The counters have no lock, so requests that
 * share a budget belong on one thread.
 */
#include "gateway/TStoredRequest.h"

#include "platform/TPrivateFile.h"

#include <QDir>
#include <QStandardPaths>

TStoredRequest::TStoredRequest(std::shared_ptr<TBudget> budget)
    : m_budget(std::move(budget))
{
}

TStoredRequest::~TStoredRequest()
{
    release();
}

QString TStoredRequest::DefaultFolder()
{
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (!runtime.isEmpty() && QDir(runtime) != QDir::home() && QDir(runtime).exists())
        return runtime;
    return QDir::tempPath();
}

QString TStoredRequest::FileName() const
{
    return m_file ? m_file->fileName() : QString();
}

// For a request in a file the charge equals m_size, so this must run before fail() zeroes it. A
// second call changes nothing.
void TStoredRequest::release()
{
    m_budget->MemoryUsed -= m_memory.size();
    m_memory = QByteArray();
    if (m_file) {
        m_budget->FileBytes -= m_size;
        --m_budget->Files;
        m_file.reset();   // removes it
    }
}

void TStoredRequest::fail(const QString &why)
{
    release();
    m_failed = true;
    m_error = why;
    m_size = 0;
    m_readAt = 0;
}

bool TStoredRequest::Append(const char *data, qsizetype size)
{
    if (m_failed)
        return false;
    if (size <= 0)
        return true;
    if (m_start.size() < StartBytes)
        m_start.append(data, qMin(size, StartBytes - m_start.size()));
    if (!m_file) {
        // Reaching a bound exactly still fits. With the default 4 MiB and 3 MiB held, a 2 MiB
        // piece first sends the 3 to the file, then follows them.
        const bool fits = m_memory.size() + size <= m_budget->RequestMemory
                          && m_budget->MemoryUsed + size <= m_budget->AllMemory;
        if (fits) {
            m_memory.append(data, size);
            m_budget->MemoryUsed += size;
            m_size += size;
            return true;
        }
        if (!toFile())
            return false;
    }
    return writeToFile(data, size);
}

bool TStoredRequest::toFile()
{
    if (m_budget->FileBytes + m_memory.size() > m_budget->AllFiles) {
        fail(QStringLiteral("the requests waiting in files take %1 bytes, the most there may be")
                 .arg(m_budget->FileBytes));
        return false;
    }
    if (m_budget->Folder.isEmpty())
        m_budget->Folder = DefaultFolder();
    // Private: a request may carry passwords.
    QString why;
    m_file = openPrivateTempFile(m_budget->Folder, QStringLiteral("morvane-request-"), &why);
    if (!m_file) {
        fail(QStringLiteral("no file could be made in %1: %2").arg(m_budget->Folder, why));
        return false;
    }
    ++m_budget->Files;
    // What was in memory is the file's start; it counts there from now on.
    const QByteArray held = std::move(m_memory);
    // Surely empty now, so that release(), if the write below fails, does not take these bytes off
    // MemoryUsed twice.
    m_memory = QByteArray();
    m_budget->MemoryUsed -= held.size();
    m_budget->FileBytes += held.size();
    if (m_file->write(held) != held.size() || !m_file->flush()) {
        fail(QStringLiteral("a file in %1 could not be written: %2").arg(m_budget->Folder, m_file->errorString()));
        return false;
    }
    return true;
}

bool TStoredRequest::writeToFile(const char *data, qsizetype size)
{
    if (m_budget->FileBytes + size > m_budget->AllFiles) {
        fail(QStringLiteral("the requests waiting in files would take more than %1 bytes")
                 .arg(m_budget->AllFiles));
        return false;
    }
    // Both are raised before the write, so a failed one gives back exactly what was charged.
    m_budget->FileBytes += size;
    m_size += size;
    // Read() moves the position of this same file, hence the seek to its end. Without flush() a
    // full disk might show only on a later call.
    if (!m_file->seek(m_file->size()) || m_file->write(data, size) != size || !m_file->flush()) {
        fail(QStringLiteral("a file in %1 could not be written: %2").arg(m_budget->Folder, m_file->errorString()));
        return false;
    }
    return true;
}

QByteArray TStoredRequest::Read(qsizetype max)
{
    const qsizetype count = qsizetype(qMin<qint64>(max, Left()));
    if (count <= 0 || m_failed)
        return QByteArray();
    if (!m_file) {
        const QByteArray piece = m_memory.mid(qsizetype(m_readAt), count);
        m_readAt += count;
        return piece;
    }
    QByteArray piece;
    if (m_file->seek(m_readAt))
        piece = m_file->read(count);
    // Left() counted these bytes as stored, so a short read is a failure, not the end.
    if (piece.size() != count) {
        fail(QStringLiteral("a file in %1 could not be read: %2").arg(m_budget->Folder, m_file->errorString()));
        return QByteArray();
    }
    m_readAt += count;
    return piece;
}
