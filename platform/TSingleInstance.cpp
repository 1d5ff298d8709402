#include "platform/TSingleInstance.h"

#include "platform/TWindowActivation.h"

#include <QDir>
#include <QFileInfo>
#include <QLocalSocket>
#include <QLoggingCategory>
#include <QRegularExpression>

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

Q_LOGGING_CATEGORY(lcInstance, "morvane.platform.instance")

namespace {

// "show\n", or "show <token>\n" when the later start has an activation token.
const QByteArray ShowRequest = "show";
const QByteArray ShowConfirm = "ok\n";
// The holder runs without a display (a service): it has no window to show.
const QByteArray ShowNoDisplay = "no display\n";
// Longer than any request: a peer that sends more without a line end is cut off.
constexpr qsizetype MaxRequestLine = MaxActivationTokenSize + 16;

QString fileNameOf(const QString &lockText)
{
    QString name = lockText;
    name.replace(QRegularExpression(QStringLiteral("[^A-Za-z0-9-]+")), QStringLiteral("_"));
    return name;
}

QString userTag()
{
#ifdef Q_OS_UNIX
    return QString::number(::getuid());
#else
    return QString::fromLocal8Bit(qgetenv("USERNAME"));
#endif
}

} // namespace

TSingleInstance::TSingleInstance(const QString &lockText, QObject *parent)
    : QObject(parent)
    , m_lockText(lockText)
    , m_lock(runtimeFolder() + QLatin1Char('/') + fileNameOf(lockText) + QStringLiteral(".lock"))
{
    // A live holder keeps its lock however long it runs; only a lock whose
    // process is gone counts as stale.
    m_lock.setStaleLockTime(0);
    connect(&m_server, &QLocalServer::newConnection, this, &TSingleInstance::onNewConnection);
}

TSingleInstance::~TSingleInstance()
{
    release();
}

QString TSingleInstance::runtimeFolder()
{
    const QString runtime = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
    if (!runtime.isEmpty() && QDir::isAbsolutePath(runtime) && QDir(runtime).exists())
        return runtime;
    const QString config = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME"));
    if (!config.isEmpty() && QDir::isAbsolutePath(config))
        return config;
    return QDir::homePath() + QStringLiteral("/.config");
}

QString TSingleInstance::lockFilePath() const
{
    return m_lock.fileName();
}

QString TSingleInstance::serverName() const
{
    const QString name = fileNameOf(m_lockText) + QLatin1Char('-') + userTag();
    const QString path = QFileInfo(m_lock.fileName()).absolutePath() + QLatin1Char('/') + name
                         + QStringLiteral(".sock");
    // A socket address holds about 100 bytes; past that, fall back to the
    // plain name, which the system keeps in its temporary folder.
    return path.toLocal8Bit().size() < 100 ? path : name;
}

bool TSingleInstance::acquire()
{
    QDir().mkpath(QFileInfo(m_lock.fileName()).absolutePath());
    if (!m_lock.tryLock(0)) {
        if (m_lock.error() == QLockFile::LockFailedError)
            return false;
        qCWarning(lcInstance, "cannot use the lock file %s (error %d); running anyway",
                  qPrintable(m_lock.fileName()), int(m_lock.error()));
    }
    m_holder = true;
    // We hold the lock, so a socket file still there belongs to a dead holder.
    QLocalServer::removeServer(serverName());
    if (!m_server.listen(serverName()))
        qCWarning(lcInstance, "cannot listen for show requests on %s: %s",
                  qPrintable(serverName()), qPrintable(m_server.errorString()));
    return true;
}

void TSingleInstance::release()
{
    if (!m_holder)
        return;
    m_server.close();
    m_lock.unlock();
    m_holder = false;
}

TSingleInstance::ShowAnswer TSingleInstance::requestShow(const QByteArray &activationToken,
                                                         int timeoutMs) const
{
    QLocalSocket socket;
    socket.connectToServer(serverName());
    if (!socket.waitForConnected(timeoutMs))
        return ShowAnswer::None;
    QByteArray request = ShowRequest;
    if (IsValidActivationToken(activationToken))
        request += ' ' + activationToken;
    socket.write(request + '\n');
    if (!socket.waitForBytesWritten(timeoutMs))
        return ShowAnswer::None;
    QByteArray answer;
    while (!answer.contains('\n') && socket.waitForReadyRead(timeoutMs))
        answer += socket.readAll();
    if (answer == ShowConfirm)
        return ShowAnswer::Shown;
    if (answer == ShowNoDisplay)
        return ShowAnswer::NoDisplay;
    return ShowAnswer::None;
}

void TSingleInstance::onNewConnection()
{
    while (QLocalSocket *socket = m_server.nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > MaxRequestLine)
                    socket->disconnectFromServer();
                return;
            }
            QByteArray line = socket->readLine(MaxRequestLine + 1);
            if (line.endsWith('\n'))
                line.chop(1);
            const QByteArray token = line.mid(ShowRequest.size() + 1);
            const bool plain = line == ShowRequest;
            const bool withToken = line.startsWith(ShowRequest + ' ') && IsValidActivationToken(token);
            if ((plain || withToken) && m_canShow) {
                socket->write(ShowConfirm);
                socket->flush();
                emit showRequested(withToken ? token : QByteArray());
            } else if (plain || withToken) {
                socket->write(ShowNoDisplay);
                socket->flush();
                emit showRequestedWithoutDisplay();
            }
            socket->disconnectFromServer();
        });
    }
}
