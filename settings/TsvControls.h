#pragma once

#include <QObject>

// A snapshot of a form's input control values (placeholder until the
// Settings dialog is built).
class TsvControls
{
public:
    explicit TsvControls(QObject *root) : Root(root) {}
    bool IsUnchanged() const { return true; }

    QObject *Root = nullptr;
};
