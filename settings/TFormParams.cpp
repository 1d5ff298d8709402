#include "settings/TFormParams.h"

#include "app/AppGlobals.h"
#include "app/SvMessages.h"
#include "gateway/TTCPForm.h"
#include "platform/TDialogs.h"
#include "platform/TMessageQueue.h"
#include "platform/TPortDirectory.h"
#include "relay/TDistForm.h"
#include "serial/TRSForm.h"
#include "settings/SettingsGuard.h"
#include "settings/TsvControls.h"
#include "settings/UtilsRegistry.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

namespace {

const QString kConfigSaved = QStringLiteral("Config\\Saved");
// The designed width of the three fields.
constexpr int FieldWidth = 97;

enum class TGlyph { OK, Save, Cancel };

// The button pictures, drawn at the requested pixel size on a 16-unit grid.
QPixmap drawGlyph(TGlyph glyph, int size)
{
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.scale(size / 16.0, size / 16.0);
    switch (glyph) {
    case TGlyph::OK: {
        QPainterPath tick;
        tick.moveTo(2.5, 8.5);
        tick.lineTo(6.5, 12.5);
        tick.lineTo(13.5, 3.5);
        p.setPen(QPen(QColor(0, 128, 0), 2.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPath(tick);
        break;
    }
    case TGlyph::Save: {
        // A diskette: dark blue body, white label, grey shutter.
        p.setPen(QPen(QColor(0, 0, 96), 1.0));
        p.setBrush(QColor(40, 70, 160));
        p.drawRoundedRect(QRectF(1.5, 1.5, 13, 13), 1.2, 1.2);
        p.setPen(Qt::NoPen);
        p.setBrush(Qt::white);
        p.drawRect(QRectF(4, 2, 8, 5.5));
        p.setBrush(QColor(190, 190, 190));
        p.drawRect(QRectF(4.5, 10, 7, 4.5));
        p.setBrush(QColor(40, 70, 160));
        p.drawRect(QRectF(9, 10.8, 1.6, 3));
        break;
    }
    case TGlyph::Cancel:
        p.setPen(QPen(QColor(200, 0, 0), 2.6, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(3.5, 3.5), QPointF(12.5, 12.5));
        p.drawLine(QPointF(12.5, 3.5), QPointF(3.5, 12.5));
        break;
    }
    return pixmap;
}

QIcon glyphIcon(TGlyph glyph)
{
    QIcon icon;
    for (int size : {16, 24, 32, 48})
        icon.addPixmap(drawGlyph(glyph, size));
    return icon;
}

QLabel *makeLabel(QWidget *parent, const char *name, const QString &caption)
{
    auto *label = new QLabel(caption, parent);
    label->setObjectName(QLatin1String(name));
    return label;
}

QLineEdit *makeEdit(QWidget *parent, const char *name, const QString &text)
{
    auto *edit = new QLineEdit(text, parent);
    edit->setObjectName(QLatin1String(name));
    return edit;
}

QPushButton *makeButton(QWidget *parent, const char *name, const QString &caption, TGlyph glyph)
{
    auto *button = new QPushButton(glyphIcon(glyph), caption, parent);
    button->setObjectName(QLatin1String(name));
    button->setIconSize(QSize(16, 16));
    button->setAutoDefault(false);   // Enter presses no button
    button->setDefault(false);
    return button;
}

} // namespace

TFormParams::TFormParams(QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint
                          | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint
                          | Qt::MSWindowsFixedSizeDialogHint)
{
    setObjectName(QStringLiteral("FormParams"));
    setWindowTitle(QStringLiteral("Settings"));
    setModal(false);
    // Leaving the dialog only hides it; it must never end the program, even
    // when the main window sits hidden in the tray.
    setAttribute(Qt::WA_QuitOnClose, false);

    StaticText1 = makeLabel(this, "StaticText1", QStringLiteral("COM Port"));
    ComboBox_PortRS = new QComboBox(this);
    ComboBox_PortRS->setObjectName(QStringLiteral("ComboBox_PortRS"));
    ComboBox_PortRS->setEditable(false);   // selection only
    ComboBox_PortRS->setStatusTip(QStringLiteral("Порт"));   // a hint that is never shown
    // As wide as its longest item, so that the closed box shows the whole
    // text (FitPortBox).
    ComboBox_PortRS->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    CheckBoxAutoPin = new QCheckBox(QStringLiteral("Remember the adapter found by Connect"), this);
    CheckBoxAutoPin->setObjectName(QStringLiteral("CheckBoxAutoPin"));
    CheckBoxAutoPin->setChecked(true);
    StaticText2 = makeLabel(this, "StaticText2", QStringLiteral("Port"));
    EditTCPPort = makeEdit(this, "EditTCPPort", QStringLiteral("24111"));
    StaticText3 = makeLabel(this, "StaticText3", QStringLiteral("Send Delay"));
    EditTCPSendDelay = makeEdit(this, "EditTCPSendDelay", QStringLiteral("100"));
    StaticText5 = makeLabel(this, "StaticText5", QStringLiteral("Answers end"));
    ComboBoxFast = new QComboBox(this);
    ComboBoxFast->setObjectName(QStringLiteral("ComboBoxFast"));
    // In the order of the values of "Relay\Fast".
    ComboBoxFast->addItems({QStringLiteral("After the send delay"), QStringLiteral("By their framing"),
                            QStringLiteral("Automatically")});
    StaticText4 = makeLabel(this, "StaticText4", QStringLiteral("Listen on"));
    ComboBoxListen = new QComboBox(this);
    ComboBoxListen->setObjectName(QStringLiteral("ComboBoxListen"));
    ComboBoxListen->addItems({QStringLiteral("Every interface"), QStringLiteral("This computer only")});
    BtOK = makeButton(this, "BtOK", QStringLiteral("OK"), TGlyph::OK);
    BtSave = makeButton(this, "BtSave", QStringLiteral("Save"), TGlyph::Save);
    BtCancel = makeButton(this, "BtCancel", QStringLiteral("Cancel"), TGlyph::Cancel);

    // Captions beside their fields, the fields at least as wide as the design
    // (97 pixels at 96 dpi) and as wide as their content needs; each
    // setting is one row, so a further one slots in where it belongs.
    FieldsLayout = new QFormLayout;
    FieldsLayout->setObjectName(QStringLiteral("FieldsLayout"));
    FieldsLayout->setLabelAlignment(Qt::AlignRight | Qt::AlignVCenter);
    FieldsLayout->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    FieldsLayout->addRow(StaticText1, ComboBox_PortRS);
    FieldsLayout->addRow(nullptr, CheckBoxAutoPin);
    FieldsLayout->addRow(StaticText2, EditTCPPort);
    FieldsLayout->addRow(StaticText3, EditTCPSendDelay);
    FieldsLayout->addRow(StaticText5, ComboBoxFast);
    FieldsLayout->addRow(StaticText4, ComboBoxListen);
    // Where the system names the ports itself there is nothing for Connect
    // to remember: the check box would do nothing.
    FieldsLayout->setRowVisible(CheckBoxAutoPin, TPortDirectory::pinsAdapters());
    for (QWidget *field : {static_cast<QWidget *>(ComboBox_PortRS), static_cast<QWidget *>(EditTCPPort),
                           static_cast<QWidget *>(EditTCPSendDelay)})
        field->setMinimumWidth(FieldWidth);

    // OK, Save and Cancel in the order of the platform's dialogs (Save is
    // the button that applies and stays open).
    // The box only arranges the buttons: unnamed, it is no control of its own
    // (the snapshot of the dialog's controls passes over it to the buttons).
    auto *buttons = new QDialogButtonBox(this);
    buttons->addButton(BtOK, QDialogButtonBox::AcceptRole);
    buttons->addButton(BtSave, QDialogButtonBox::ApplyRole);
    buttons->addButton(BtCancel, QDialogButtonBox::RejectRole);

    auto *layout = new QVBoxLayout(this);
    layout->addLayout(FieldsLayout);
    layout->addSpacing(8);
    layout->addWidget(buttons);
    // A fixed dialog frame, as large as its content needs.
    layout->setSizeConstraint(QLayout::SetFixedSize);

    StaticText1->setBuddy(ComboBox_PortRS);
    StaticText2->setBuddy(EditTCPPort);
    StaticText3->setBuddy(EditTCPSendDelay);
    StaticText4->setBuddy(ComboBoxListen);
    StaticText5->setBuddy(ComboBoxFast);
    setTabOrder(ComboBox_PortRS, CheckBoxAutoPin);
    setTabOrder(CheckBoxAutoPin, EditTCPPort);
    setTabOrder(EditTCPPort, EditTCPSendDelay);
    setTabOrder(EditTCPSendDelay, ComboBoxFast);
    setTabOrder(ComboBoxFast, ComboBoxListen);
    setTabOrder(ComboBoxListen, BtOK);
    setTabOrder(BtOK, BtSave);
    setTabOrder(BtSave, BtCancel);

    // textChanged, not textEdited: a program step that rewrites an edit is a
    // change as well.
    connect(ComboBox_PortRS, &QComboBox::currentIndexChanged, this, &TFormParams::OnChanged);
    connect(CheckBoxAutoPin, &QCheckBox::toggled, this, &TFormParams::OnChanged);
    connect(EditTCPPort, &QLineEdit::textChanged, this, &TFormParams::OnChanged);
    connect(EditTCPSendDelay, &QLineEdit::textChanged, this, &TFormParams::OnChanged);
    connect(ComboBoxFast, &QComboBox::currentIndexChanged, this, &TFormParams::OnChanged);
    connect(ComboBoxListen, &QComboBox::currentIndexChanged, this, &TFormParams::OnChanged);
    connect(BtOK, &QPushButton::clicked, this, &TFormParams::BtOKClick);
    connect(BtSave, &QPushButton::clicked, this, &TFormParams::BtSaveClick);
    connect(BtCancel, &QPushButton::clicked, this, &TFormParams::BtCancelClick);

    FitPortBox();

    // FormCreate
    Snapshot = std::make_unique<TsvControls>(this);
    ConfigSaved = 0;
    Modified = false;
}

TFormParams::~TFormParams() = default;   // FormDestroy: the snapshot goes with it

void TFormParams::LoadSettings()
{
    if (RSForm)
        RSForm->LoadSettings();
    if (TCPForm)
        TCPForm->LoadSettings();
    if (DistForm)
        DistForm->LoadSettings();
    ConfigSaved = RegReadInt(kConfigSaved, 0);
    Snapshot.reset();
    Snapshot = std::make_unique<TsvControls>(this);
    Modified = false;
}

void TFormParams::SaveSettings()
{
    if (RSForm)
        RSForm->SaveSettings();
    if (TCPForm)
        TCPForm->SaveSettings();
    if (DistForm)
        DistForm->SaveSettings();
    ConfigSaved = 1;
    RegWriteInt(kConfigSaved, 1);
    Snapshot.reset();
    Snapshot = std::make_unique<TsvControls>(this);
    Modified = false;
}

void TFormParams::OnChanged()
{
    Modified = true;
}

void TFormParams::BtOKClick()
{
    if (saveAndRestart())
        hide();
}

void TFormParams::BtSaveClick()
{
    saveAndRestart();
}

bool TFormParams::saveAndRestart()
{
    if (!GuardSettingsStore([this] { SaveSettings(); }))
        return false;
    PostMessageToMain(WM_SV_RESTART, 0, 0);
    return true;
}

void TFormParams::BtCancelClick()
{
    GuardSettingsStore([this] { LoadSettings(); });
    hide();
}

void TFormParams::FormCloseQuery(bool &canClose)
{
    if (Modified && Snapshot && Snapshot->IsUnchanged())
        Modified = false;   // changed and changed back
    if (!Modified)
        return;
    switch (MessageDlg(QStringLiteral("Do you want to save changes?"), TMsgDlgType::Confirmation,
                       {TMsgDlgBtn::Yes, TMsgDlgBtn::No, TMsgDlgBtn::Cancel})) {
    case TModalResult::Yes:
        canClose = saveAndRestart();   // unsaved changes are not thrown away
        break;
    case TModalResult::No:
        GuardSettingsStore([this] { LoadSettings(); });
        canClose = true;
        break;
    default:
        canClose = false;
        break;
    }
}

void TFormParams::FitPortBox()
{
    // The box sizes itself to its longest item; the form, the buttons and
    // the dialog's edge follow it at once, not only at the next event.
    ComboBox_PortRS->updateGeometry();
    if (QLayout *dialogLayout = layout())
        dialogLayout->activate();
}

void TFormParams::closeEvent(QCloseEvent *event)
{
    // QDialog would turn the close into reject(), that is into Cancel; the
    // frame asks first instead.
    if (!isVisible()) {
        event->accept();
        return;
    }
    bool canClose = true;
    FormCloseQuery(canClose);
    if (canClose)
        event->accept();
    else
        event->ignore();
}

void TFormParams::showEvent(QShowEvent *event)
{
    // The button box makes OK the default button as it is shown; this dialog
    // has none, so Enter in a field presses nothing.
    for (QPushButton *button : {BtOK, BtSave, BtCancel})
        button->setDefault(false);
    if (!event->spontaneous()) {
        // The port list shows what is plugged in now.
        if (RSForm)
            RSForm->RefreshPortItems();
        FitPortBox();
        // Opened centred on the main window (on the screen without one).
        const QWidget *main = qobject_cast<const QWidget *>(MainForm());
        QRect area;
        if (main && main->isVisible())
            area = main->frameGeometry();
        else if (const QScreen *s = screen())
            area = s->availableGeometry();
        if (area.isValid())
            move(area.center() - rect().center());
    }
    QDialog::showEvent(event);
}

void TFormParams::reject()
{
    BtCancelClick();
}
