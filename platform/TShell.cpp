/*
 * Normalises an address and hands it to the installed opener or, when none is set, to the desktop.
 */
#include "platform/TShell.h"

#include <QDesktopServices>
#include <QUrl>

namespace {
TShellOpener &openerRef()
{
    static TShellOpener opener;
    return opener;
}
} // namespace

QString ShellUrlForm(const QString &target)
{
    QString url = target;
    url.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QUrl parsed(url);
    if (parsed.isValid() && !parsed.scheme().isEmpty() && parsed.path().isEmpty())
        url += QLatin1Char('/');
    return url;
}

void ShellOpen(const QString &target)
{
    const QString url = ShellUrlForm(target);
    if (openerRef()) {
        openerRef()(url);
        return;
    }
    QDesktopServices::openUrl(QUrl(url));
}

TShellOpener SetShellOpener(TShellOpener opener)
{
    TShellOpener previous = std::move(openerRef());
    openerRef() = std::move(opener);
    return previous;
}
