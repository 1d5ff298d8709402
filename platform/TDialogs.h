#pragma once

#include <QString>

#include <functional>
#include <initializer_list>
#include <vector>

// Modal message boxes. A test (or a headless run) replaces the box by a
// handler that answers at once, so no real modal loop is ever waited on.
enum class TMsgDlgType { Warning, Error, Information, Confirmation };
enum class TMsgDlgBtn { Yes, No, OK, Cancel };
enum class TModalResult { None, OK, Cancel, Yes, No };

struct TMsgDlgRequest
{
    QString caption;   // window title
    QString text;
    TMsgDlgType type = TMsgDlgType::Information;
    std::vector<TMsgDlgBtn> buttons;
};

using TMsgDlgHandler = std::function<TModalResult(const TMsgDlgRequest &)>;

// Shows the box and returns the button chosen; TModalResult::None when the
// box was closed without a button. The caption defaults to the usual title
// of the box's type ("Confirm" for a question, "Error" for an error, ...).
TModalResult MessageDlg(const QString &text, TMsgDlgType type,
                        std::initializer_list<TMsgDlgBtn> buttons,
                        const QString &caption = QString());

// Replaces the real box; an empty handler restores it. Returns the previous one.
TMsgDlgHandler SetMessageDlgHandler(TMsgDlgHandler handler);
