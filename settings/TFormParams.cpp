#include "settings/TFormParams.h"

#include "settings/TsvControls.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

// Placeholder until the Settings dialog is built.
TFormParams::TFormParams(QWidget *parent)
    : QDialog(parent)
    , ComboBox_PortRS(new QComboBox(this))
    , EditTCPPort(new QLineEdit(QStringLiteral("24111"), this))
    , EditTCPSendDelay(new QLineEdit(QStringLiteral("100"), this))
{
    setWindowTitle(QStringLiteral("Settings"));
    Snapshot = std::make_unique<TsvControls>(this);
}

TFormParams::~TFormParams() = default;

void TFormParams::LoadSettings() {}
void TFormParams::SaveSettings() {}
void TFormParams::OnChanged() { Modified = true; }
void TFormParams::BtOKClick() {}
void TFormParams::BtSaveClick() {}
void TFormParams::BtCancelClick() {}
void TFormParams::FormCloseQuery(bool &) {}
void TFormParams::closeEvent(QCloseEvent *event) { event->accept(); }
void TFormParams::reject() { hide(); }
