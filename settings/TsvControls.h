#pragma once

#include "settings/TsvControlsList.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

class QWidget;

// A snapshot of the input control values that a widget tree holds at one
// moment, able to tell later whether the controls still hold them. Works on
// any root: its controls are the root's direct child widgets that carry an
// object name, in child order; a container among them is recorded through a
// nested snapshot of its own children.
//
// Value of a control: a combo box its selected index ("-1" for none), a
// single-line edit its text, a check box or other checkable button "0"/"1"
// (a tri-state check box half checked "2"), anything else nothing. A control
// with no value is recorded only when it owns controls; its own name is then
// its value.
class TsvControls
{
public:
    explicit TsvControls(QObject *root);   // records the current values
    ~TsvControls();
    TsvControls(const TsvControls &) = delete;
    TsvControls &operator=(const TsvControls &) = delete;

    // True when every control that would be recorded now is found in the
    // snapshot with the same value (letter case ignored), nested snapshots
    // included. One way only: recorded lines that have no counterpart now are
    // not looked at, so a control whose value became empty never counts as
    // changed. False when the root has been destroyed since.
    bool IsUnchanged() const;

    // The value text of a control by the rules above.
    static QString ControlValue(const QWidget *control);
    // The child widgets of the control that a snapshot looks at: QWidgets
    // with an object name, in child order; none for combo boxes and edits,
    // whose inner widgets are not controls of the form. Qt's own named
    // helpers (the page stack of a tab widget, the viewport of a scroll area)
    // count as containers, so the controls inside them are compared too.
    static QList<QWidget *> OwnedControls(const QObject *owner);

    TsvControlsList Values;
    QPointer<QObject> Root;   // not owned

private:
    // The name and value line of a child, or a null string when it is skipped.
    static QString LineOf(QWidget *control, bool &ownsControls);
};
