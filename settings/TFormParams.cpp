#include "settings/TFormParams.h"

#include "app/AppGlobals.h"
#include "app/SvMessages.h"
#include "gateway/TTCPForm.h"
#include "platform/TDialogs.h"
#include "platform/TMessageQueue.h"
#include "relay/TDistForm.h"
#include "serial/TRSForm.h"
#include "settings/SettingsGuard.h"
#include "settings/TsvControls.h"
#include "settings/UtilsRegistry.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>

namespace {

const QString kConfigSaved = QStringLiteral("Config\\Saved");
// The port box's designed width, and how far the rows below it move down to
// make room for its check box.
constexpr int PortBoxWidth = 97;
constexpr int RowShift = 24;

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

// Sizes are those of a 96 dpi screen; Qt scales them on denser screens.
QLabel *makeLabel(QWidget *parent, const char *name, const QString &caption, const QRect &rect)
{
    auto *label = new QLabel(caption, parent);
    label->setObjectName(QLatin1String(name));
    label->setGeometry(rect);
    return label;
}

QLineEdit *makeEdit(QWidget *parent, const char *name, const QString &text, const QRect &rect)
{
    auto *edit = new QLineEdit(text, parent);
    edit->setObjectName(QLatin1String(name));
    edit->setGeometry(rect);
    return edit;
}

QPushButton *makeButton(QWidget *parent, const char *name, const QString &caption,
                        TGlyph glyph, const QRect &rect)
{
    auto *button = new QPushButton(glyphIcon(glyph), caption, parent);
    button->setObjectName(QLatin1String(name));
    button->setGeometry(rect);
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
    QFont f = font();
    f.setPointSize(8);
    setFont(f);
    // Room for two check boxes and the listen choice below the three
    // fields; FitPortBox sets the width.
    setFixedSize(292, RowShift + 177);
    setModal(false);
    // Leaving the dialog only hides it; it must never end the program, even
    // when the main window sits hidden in the tray.
    setAttribute(Qt::WA_QuitOnClose, false);

    StaticText1 = makeLabel(this, "StaticText1", QStringLiteral("COM Port"), QRect(8, 12, 50, 17));
    ComboBox_PortRS = new QComboBox(this);
    ComboBox_PortRS->setObjectName(QStringLiteral("ComboBox_PortRS"));
    ComboBox_PortRS->setEditable(false);   // selection only
    ComboBox_PortRS->setGeometry(80, 10, PortBoxWidth, 21);
    ComboBox_PortRS->setStatusTip(QStringLiteral("Порт"));   // a hint that is never shown
    // Its width follows the longest item (FitPortBox).
    ComboBox_PortRS->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    CheckBoxAutoPin = new QCheckBox(QStringLiteral("Remember the adapter found by Connect"), this);
    CheckBoxAutoPin->setObjectName(QStringLiteral("CheckBoxAutoPin"));
    CheckBoxAutoPin->setChecked(true);
    CheckBoxAutoPin->setGeometry(80, 35, CheckBoxAutoPin->sizeHint().width(), 17);
    // The rows below the port make room for its check box.
    StaticText2 = makeLabel(this, "StaticText2", QStringLiteral("Port"), QRect(35, RowShift + 50, 23, 17));
    EditTCPPort = makeEdit(this, "EditTCPPort", QStringLiteral("24111"), QRect(80, RowShift + 48, 97, 21));
    StaticText3 = makeLabel(this, "StaticText3", QStringLiteral("Send Delay"), QRect(8, RowShift + 90, 59, 17));
    EditTCPSendDelay = makeEdit(this, "EditTCPSendDelay", QStringLiteral("100"),
                                QRect(80, RowShift + 88, 97, 21));
    CheckBoxFast = new QCheckBox(QStringLiteral("Fast answers"), this);
    CheckBoxFast->setObjectName(QStringLiteral("CheckBoxFast"));
    CheckBoxFast->setGeometry(80, RowShift + 120, 120, 17);
    StaticText4 = makeLabel(this, "StaticText4", QStringLiteral("Listen on"), QRect(8, RowShift + 150, 59, 17));
    ComboBoxListen = new QComboBox(this);
    ComboBoxListen->setObjectName(QStringLiteral("ComboBoxListen"));
    ComboBoxListen->addItems({QStringLiteral("Every interface"), QStringLiteral("This computer only")});
    ComboBoxListen->setGeometry(80, RowShift + 148, 150, 21);
    BtOK = makeButton(this, "BtOK", QStringLiteral("OK"), TGlyph::OK, QRect(209, 8, 75, 25));
    BtSave = makeButton(this, "BtSave", QStringLiteral("Save"), TGlyph::Save, QRect(208, RowShift + 48, 75, 25));
    BtCancel = makeButton(this, "BtCancel", QStringLiteral("Cancel"), TGlyph::Cancel,
                          QRect(209, RowShift + 88, 75, 25));

    StaticText1->setBuddy(ComboBox_PortRS);
    StaticText2->setBuddy(EditTCPPort);
    StaticText3->setBuddy(EditTCPSendDelay);
    StaticText4->setBuddy(ComboBoxListen);
    setTabOrder(ComboBox_PortRS, CheckBoxAutoPin);
    setTabOrder(CheckBoxAutoPin, EditTCPPort);
    setTabOrder(EditTCPPort, EditTCPSendDelay);
    setTabOrder(EditTCPSendDelay, CheckBoxFast);
    setTabOrder(CheckBoxFast, ComboBoxListen);
    setTabOrder(ComboBoxListen, BtOK);
    setTabOrder(BtOK, BtSave);
    setTabOrder(BtSave, BtCancel);

    // textChanged, not textEdited: a program step that rewrites an edit is a
    // change as well.
    connect(ComboBox_PortRS, &QComboBox::currentIndexChanged, this, &TFormParams::OnChanged);
    connect(CheckBoxAutoPin, &QCheckBox::toggled, this, &TFormParams::OnChanged);
    connect(EditTCPPort, &QLineEdit::textChanged, this, &TFormParams::OnChanged);
    connect(EditTCPSendDelay, &QLineEdit::textChanged, this, &TFormParams::OnChanged);
    connect(CheckBoxFast, &QCheckBox::toggled, this, &TFormParams::OnChanged);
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
    const int portWidth = qMax(PortBoxWidth, ComboBox_PortRS->sizeHint().width());
    ComboBox_PortRS->resize(portWidth, ComboBox_PortRS->height());
    CheckBoxAutoPin->resize(CheckBoxAutoPin->sizeHint().width(), CheckBoxAutoPin->height());
    // The buttons keep their distance from the widest control of the port
    // rows: 32 pixels, as from the designed box.
    const int column = qMax(portWidth, CheckBoxAutoPin->width());
    const int buttons = ComboBox_PortRS->x() + column + 32;
    BtOK->move(buttons, BtOK->y());
    BtSave->move(buttons - 1, BtSave->y());
    BtCancel->move(buttons, BtCancel->y());
    setFixedSize(buttons + BtOK->width() + 8, height());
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
