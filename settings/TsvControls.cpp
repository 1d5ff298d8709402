/*
 * Flattens a widget tree into "Name=Value" lines at construction, and later rebuilds such lines
 * from the live widgets to look for differences. Both passes go through OwnedControls and LineOf,
 * so they skip widgets and format values by the same rules. A container's children go into a
 * nested snapshot, and the comparison recurses through it.
 */
#include "settings/TsvControls.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QWidget>

TsvControls::TsvControls(QObject *root)
    : Root(root)
{
    for (QWidget *control : OwnedControls(root)) {
        bool ownsControls = false;
        const QString line = LineOf(control, ownsControls);
        if (line.isNull())
            continue;
        // The recursion ends at controls without named child widgets, which get a null nested
        // snapshot.
        Values.Add(line, ownsControls ? std::make_unique<TsvControls>(control) : nullptr);
    }
}

TsvControls::~TsvControls() = default;

bool TsvControls::IsUnchanged() const
{
    if (!Root)
        return false;   // the recorded controls are gone: nothing confirms them
    for (QWidget *control : OwnedControls(Root)) {
        bool ownsControls = false;
        const QString line = LineOf(control, ownsControls);
        if (line.isNull())
            continue;
        // The whole line is the key: with "EditTCPPort=24111" recorded, a live "EditTCPPort=502"
        // is not found, which means changed.
        const int index = Values.IndexOf(line);
        if (index < 0)
            return false;
        if (const TsvControls *nested = Values.Objects(index); nested && !nested->IsUnchanged())
            return false;
    }
    return true;
}

QString TsvControls::ControlValue(const QWidget *control)
{
    if (const auto *combo = qobject_cast<const QComboBox *>(control))
        return QString::number(combo->currentIndex());
    if (const auto *edit = qobject_cast<const QLineEdit *>(control))
        return edit->text();
    // Must come before the general button test: a half-checked box also reports isChecked() as
    // true and would read "1" there.
    if (const auto *check = qobject_cast<const QCheckBox *>(control); check && check->isTristate())
        switch (check->checkState()) {
        case Qt::Unchecked: return QStringLiteral("0");
        case Qt::Checked: return QStringLiteral("1");
        case Qt::PartiallyChecked: return QStringLiteral("2");
        }
    if (const auto *button = qobject_cast<const QAbstractButton *>(control); button && button->isCheckable())
        return button->isChecked() ? QStringLiteral("1") : QStringLiteral("0");
    return QString();
}

QList<QWidget *> TsvControls::OwnedControls(const QObject *owner)
{
    QList<QWidget *> controls;
    if (!owner || qobject_cast<const QComboBox *>(owner) || qobject_cast<const QLineEdit *>(owner))
        return controls;
    for (QObject *child : owner->children()) {
        auto *widget = qobject_cast<QWidget *>(child);
        if (widget && !widget->objectName().isEmpty())
            controls.append(widget);
    }
    return controls;
}

QString TsvControls::LineOf(QWidget *control, bool &ownsControls)
{
    ownsControls = !OwnedControls(control).isEmpty();
    QString value = ControlValue(control);
    // An edit with empty text ends here and is skipped, while a container named "Panel" yields
    // "Panel=Panel".
    if (value.isEmpty()) {
        if (!ownsControls)
            return QString();
        value = control->objectName();
    }
    return control->objectName() + QLatin1Char('=') + value;
}
