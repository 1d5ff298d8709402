/*
 * Asks the user something or shows a notice, and turns the answer into a TModalResult. MessageDlg
 * packs its arguments into one request and gives it to the first taker of three: an installed
 * handler, the headless answer on Qt's offscreen and minimal platforms, or a real QMessageBox. The
 * handler lives in one slot for the whole process, which SetMessageDlgHandler swaps.
 */
#include "platform/TDialogs.h"

#include <QGuiApplication>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPushButton>

Q_LOGGING_CATEGORY(lcDialogs, "morvane.platform.dialogs")

namespace {

TMsgDlgHandler &handlerRef()
{
    // Built on first use, so a handler can be set even while other files' statics are being
    // constructed.
    static TMsgDlgHandler handler;
    return handler;
}

QString defaultCaption(TMsgDlgType type)
{
    switch (type) {
    case TMsgDlgType::Warning: return QStringLiteral("Warning");
    case TMsgDlgType::Error: return QStringLiteral("Error");
    case TMsgDlgType::Information: return QStringLiteral("Information");
    case TMsgDlgType::Confirmation: return QStringLiteral("Confirm");
    }
    return QString();
}

QMessageBox::Icon iconOf(TMsgDlgType type)
{
    switch (type) {
    case TMsgDlgType::Warning: return QMessageBox::Warning;
    case TMsgDlgType::Error: return QMessageBox::Critical;
    case TMsgDlgType::Information: return QMessageBox::Information;
    case TMsgDlgType::Confirmation: return QMessageBox::Question;
    }
    return QMessageBox::NoIcon;
}

TModalResult resultOf(TMsgDlgBtn button)
{
    switch (button) {
    case TMsgDlgBtn::Yes: return TModalResult::Yes;
    case TMsgDlgBtn::No: return TModalResult::No;
    case TMsgDlgBtn::OK: return TModalResult::OK;
    case TMsgDlgBtn::Cancel: return TModalResult::Cancel;
    }
    return TModalResult::None;
}

// Without a screen nobody can answer a box: say what it would have shown and
// take its first button, so a headless gateway never stalls on a dialog.
TModalResult answerHeadless(const TMsgDlgRequest &request)
{
    qCWarning(lcDialogs, "%s: %s", qPrintable(request.caption), qPrintable(request.text));
    // The order of the caller's list decides here: {Yes, No} is answered with Yes, {No, Yes} with
    // No.
    return request.buttons.empty() ? TModalResult::None : resultOf(request.buttons.front());
}

TModalResult showRealBox(const TMsgDlgRequest &request)
{
    QMessageBox box(iconOf(request.type), request.caption, request.text);
    // The box tells only which button object was clicked, so each pointer is kept with its
    // meaning. The box owns the buttons.
    std::vector<std::pair<QAbstractButton *, TMsgDlgBtn>> made;
    for (TMsgDlgBtn b : request.buttons) {
        QAbstractButton *button = nullptr;
        switch (b) {
        case TMsgDlgBtn::Yes: button = box.addButton(QStringLiteral("&Yes"), QMessageBox::YesRole); break;
        case TMsgDlgBtn::No: button = box.addButton(QStringLiteral("&No"), QMessageBox::NoRole); break;
        case TMsgDlgBtn::OK: button = box.addButton(QStringLiteral("OK"), QMessageBox::AcceptRole); break;
        case TMsgDlgBtn::Cancel: button = box.addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole); break;
        }
        made.emplace_back(button, b);
    }
    box.exec();
    for (const auto &[button, kind] : made)
        if (box.clickedButton() == button)
            return resultOf(kind);
    // With an empty list Qt adds an OK button of its own; it is not in made, so clicking it ends
    // here.
    return TModalResult::None;
}

} // namespace

TModalResult MessageDlg(const QString &text, TMsgDlgType type,
                        std::initializer_list<TMsgDlgBtn> buttons, const QString &caption)
{
    TMsgDlgRequest request;
    request.caption = caption.isEmpty() ? defaultCaption(type) : caption;
    request.text = text;
    request.type = type;
    request.buttons.assign(buttons.begin(), buttons.end());
    // Asked before the platform is looked at, so a handler also answers on a headless run.
    if (handlerRef())
        return handlerRef()(request);
    if (QGuiApplication::platformName() == QLatin1String("offscreen")
        || QGuiApplication::platformName() == QLatin1String("minimal"))
        return answerHeadless(request);
    return showRealBox(request);
}

TMsgDlgHandler SetMessageDlgHandler(TMsgDlgHandler handler)
{
    // A moved-from std::function has no specified content, so the slot is assigned anew right
    // after. Passing the returned handler back restores it.
    TMsgDlgHandler previous = std::move(handlerRef());
    handlerRef() = std::move(handler);
    return previous;
}
