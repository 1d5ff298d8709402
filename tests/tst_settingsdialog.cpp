// The Settings dialog inside the whole program (temporary settings folder,
// message boxes answered by the test): loading and saving through the serial
// and gateway modules, change tracking, the close question and the restart
// request to the main window.

#include "TTestRig.h"

#include "app/SvMessages.h"
#include "app/TFrmMainRSServ.h"
#include "gateway/TTCPForm.h"
#include "platform/TServerSocket.h"
#include "settings/TFormParams.h"
#include "settings/TsvControls.h"
#include "settings/UtilsRegistry.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <functional>
#include <unistd.h>

namespace {

// The doubled backslash is C++ escaping: the key is one section and one value name with a single
// backslash between them. Tests read and write these keys directly, so a check of the store
// doesn't depend on what the dialog shows.
const QString kPort = QStringLiteral("TCP\\Port");
const QString kDelay = QStringLiteral("TCP\\Delay");
// Holds the number in the port's name, while the combo box works with an index from 0: a stored 7
// means COM7 and index 6.
const QString kCom = QStringLiteral("RS\\COM");
// Absent until settings are saved for the first time, so a read with default -1 tells "never
// saved" from a stored value.
const QString kSaved = QStringLiteral("Config\\Saved");

// Counts WM_SV_RESTART on its way to the main window and keeps it from
// running there: the test looks at the request, not at the port reopening.
class TRestartSpy final : public QObject
{
public:
    // The target is dereferenced here, so it must exist. From now on the spy sees its events
    // before the target does.
    explicit TRestartSpy(QObject *target) : m_target(target) { target->installEventFilter(this); }
    ~TRestartSpy() override
    {
        // The QPointer turns null if the target has gone first; the filter is removed only from an
        // object that still exists.
        if (m_target)
            m_target->removeEventFilter(this);
    }
    // Delivers what has been posted so far, then gives the count.
    int count()
    {
        // Posted events normally wait for the event loop, which most tests here don't run, so they
        // are delivered by hand. The count is a running total and isn't reset: a second call with
        // nothing new posted gives the same number.
        QCoreApplication::sendPostedEvents(m_target);
        return m_count;
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Returning true ends the delivery, so the window's own handler doesn't see the restart.
        // Other events pass through untouched, which keeps the main window working as usual during
        // the test.
        if (watched == m_target && int(event->type()) == WM_SV_RESTART) {
            ++m_count;
            return true;
        }
        return false;
    }

private:
    QPointer<QObject> m_target;
    int m_count = 0;
};

// Gives the raw content of the settings file. A file that can't be opened gives the same empty
// result as an empty one, so a caller comparing two results must first make sure that one isn't
// empty.
QByteArray storeBytes()
{
    QFile file(RegistryFilePath());
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The program with stored settings COM7, port 24555, delay 150, loaded into
// the dialog, which is shown as from the main window's "Settings" menu.
struct TDialogFixture
{
    // The order matters: the values must be in the store before LoadSettings reads them, and the
    // copy of the file is taken last so that it includes whatever the setup itself wrote.
    TDialogFixture()
    {
        RegWriteInt(kCom, 7);
        RegWriteInt(kPort, 24555);
        RegWriteInt(kDelay, 150);
        FormParams->LoadSettings();
        FrmMainRSServ->N1Click();
        // Created after loading and showing, so that a test counts the requests delivered from
        // here on.
        spy = std::make_unique<TRestartSpy>(FrmMainRSServ);
        storedBytes = storeBytes();
    }

    // A failed QCOMPARE returns from this helper and not from the test that called it: the test is
    // marked as failed but goes on with its next line.
    void expectStoredValuesShown() const
    {
        // COM7 sits at index 6, because the list starts with COM1 at index 0.
        QCOMPARE(FormParams->ComboBox_PortRS->currentIndex(), 6);
        QCOMPARE(FormParams->EditTCPPort->text(), QStringLiteral("24555"));
        QCOMPARE(FormParams->EditTCPSendDelay->text(), QStringLiteral("150"));
    }

    // Nothing written since the fixture was set up.
    void expectNothingWritten() const
    {
        QVERIFY(!storedBytes.isEmpty());   // the comparison below means something
        // Comparing the whole file also catches a write to a key that isn't read below.
        QCOMPARE(storeBytes(), storedBytes);
        QCOMPARE(RegReadInt(kCom, -1), 7);
        QCOMPARE(RegReadInt(kPort, -1), 24555);
        QCOMPARE(RegReadInt(kDelay, -1), 150);
        // The fixture doesn't store this key, so the default -1 must come back; a 1 would mean
        // that a save had run.
        QCOMPARE(RegReadInt(kSaved, -1), -1);
    }

    // Must stay the first member: it is built before the constructor body uses the forms, and
    // destroyed last, after the spy has taken its filter off the main window.
    TTestRig rig;
    std::unique_ptr<TRestartSpy> spy;
    QByteArray storedBytes;
};

using TEdit = std::function<void()>;

} // namespace

// QTest keeps column values in QVariant, which needs these declarations. They specialise a Qt
// template and so have to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(TEdit)
Q_DECLARE_METATYPE(TModalResult)

class tst_SettingsDialog : public QObject
{
    Q_OBJECT
private slots:
    // QTest runs the private slots as tests, in this order. A slot with the suffix _data isn't a
    // test: it fills the table for the slot of the same name, which then runs once per row.
    void controlsCaptionsAndLayout();
    void loadShowsStoredValuesAndClearsModified();
    void changesSetModified_data();
    void changesSetModified();
    void closeWithoutRealChangeAsksNothing_data();
    void closeWithoutRealChangeAsksNothing();
    void emptiedPortClosesSilentlyAndSaveKeepsPreviousPort();
    void closeWithRealChange_data();
    void closeWithRealChange();
    void okAndSavePostRestart_data();
    void okAndSavePostRestart();
    void cancelAndEscapeRestoreAndNeverPost_data();
    void cancelAndEscapeRestoreAndNeverPost();
    void enterPressesNoButton();
    void saveWhileEditsUnsavedStoresThem();
    void configSavedGoesFromZeroToOne();
    void invalidNumbersKeepPreviousValues();
    void listenChoiceIsLoadedAndSaved_data();
    void listenChoiceIsLoadedAndSaved();
    void autoPinIsLoadedAndSaved_data();
    void autoPinIsLoadedAndSaved();
    void portBoxShowsItsLongestItemWhole();
    void storeThatCannotBeWrittenIsShownAndKeepsTheChanges_data();
    void storeThatCannotBeWrittenIsShownAndKeepsTheChanges();
    void cancelWithAStoreThatCannotBeReadStillLeaves();
};

// Uses the bare rig instead of TDialogFixture, because the checks of 24111, 100 and the ticked box
// need a store without the fixture's values.
void tst_SettingsDialog::controlsCaptionsAndLayout()
{
    TTestRig rig;
    TFormParams *d = FormParams;
    QCOMPARE(d->windowTitle(), QStringLiteral("Settings"));
    QVERIFY(!(d->windowFlags() & Qt::WindowMinimizeButtonHint));
    QVERIFY(!(d->windowFlags() & Qt::WindowMaximizeButtonHint));
    QVERIFY(d->windowFlags() & Qt::WindowCloseButtonHint);
    // Not modal, so the main window can still be used while the settings are open.
    QVERIFY(!d->isModal());

    // The caption is compared for labels, check boxes and push buttons. The edits and combo boxes
    // have an empty one here, which isn't looked at.
    struct Expected { const char *name; QWidget *widget; QString caption; };
    const Expected controls[] = {
        {"StaticText1", d->StaticText1, QStringLiteral("COM Port")},
        {"ComboBox_PortRS", d->ComboBox_PortRS, QString()},
        {"CheckBoxAutoPin", d->CheckBoxAutoPin, QStringLiteral("Remember the adapter found by Connect")},
        {"StaticText2", d->StaticText2, QStringLiteral("Port")},
        {"EditTCPPort", d->EditTCPPort, QString()},
        {"StaticText3", d->StaticText3, QStringLiteral("Send Delay")},
        {"EditTCPSendDelay", d->EditTCPSendDelay, QString()},
        {"StaticText5", d->StaticText5, QStringLiteral("Answers end")},
        {"ComboBoxFast", d->ComboBoxFast, QString()},
        {"StaticText4", d->StaticText4, QStringLiteral("Listen on")},
        {"ComboBoxListen", d->ComboBoxListen, QString()},
        {"BtOK", d->BtOK, QStringLiteral("OK")},
        {"BtSave", d->BtSave, QStringLiteral("Save")},
        {"BtCancel", d->BtCancel, QStringLiteral("Cancel")},
    };
    for (const Expected &c : controls) {
        // Checked first, since a null widget would also match a findChild that found nothing.
        QVERIFY2(c.widget, c.name);
        // A walk over the dialog's children finds every control by its name.
        QCOMPARE(d->findChild<QWidget *>(QLatin1String(c.name)), c.widget);
        if (auto *label = qobject_cast<QLabel *>(c.widget))
            QCOMPARE(label->text(), c.caption);
        if (auto *check = qobject_cast<QCheckBox *>(c.widget))
            QCOMPARE(check->text(), c.caption);
        if (auto *button = qobject_cast<QPushButton *>(c.widget)) {
            QCOMPARE(button->text(), c.caption);
            QVERIFY(!button->icon().isNull());
            // Push buttons in a QDialog are autoDefault unless told otherwise, and Enter in a
            // field would then press one. Both flags have to be off; enterPressesNoButton checks
            // the effect.
            QVERIFY2(!button->isDefault() && !button->autoDefault(), c.name);
        }
    }

    // One row per setting, caption beside its field, in the order of the
    // design; the fields at least as wide as the design's 97 pixels.
    QFormLayout *form = d->FieldsLayout;
    QVERIFY(form);
    // The pairs are caption and field. The check box carries its own text, so its row has no
    // label.
    const std::pair<QWidget *, QWidget *> rows[] = {{d->StaticText1, d->ComboBox_PortRS},
                                                    {nullptr, d->CheckBoxAutoPin},
                                                    {d->StaticText2, d->EditTCPPort},
                                                    {d->StaticText3, d->EditTCPSendDelay},
                                                    {d->StaticText5, d->ComboBoxFast},
                                                    {d->StaticText4, d->ComboBoxListen}};
    QCOMPARE(form->rowCount(), int(std::size(rows)));
    for (int row = 0; row < form->rowCount(); ++row) {
        // itemAt gives null for a row without a label, and this is turned into a null widget to
        // match the table. The field is used without such a test, as each row must have one.
        QLayoutItem *label = form->itemAt(row, QFormLayout::LabelRole);
        QCOMPARE(label ? label->widget() : nullptr, rows[row].first);
        QCOMPARE(form->itemAt(row, QFormLayout::FieldRole)->widget(), rows[row].second);
        // The buddy link ties a caption to its field, for its shortcut key and for screen readers.
        if (rows[row].first)
            QCOMPARE(static_cast<QLabel *>(rows[row].first)->buddy(), rows[row].second);
    }
    for (QWidget *field : {static_cast<QWidget *>(d->ComboBox_PortRS), static_cast<QWidget *>(d->EditTCPPort),
                           static_cast<QWidget *>(d->EditTCPSendDelay)})
        QVERIFY(field->minimumWidth() >= 97);
    // The buttons in a button box, in the platform's order, below the fields;
    // a fixed frame as large as the content.
    auto *box = d->findChild<QDialogButtonBox *>();
    QVERIFY(box);
    QCOMPARE(box->buttonRole(d->BtOK), QDialogButtonBox::AcceptRole);
    QCOMPARE(box->buttonRole(d->BtSave), QDialogButtonBox::ApplyRole);
    QCOMPARE(box->buttonRole(d->BtCancel), QDialogButtonBox::RejectRole);
    d->show();
    // The geometry checks need the layout to have run, so they wait until the window is really on
    // the screen.
    QVERIFY(QTest::qWaitForWindowExposed(d));
    QVERIFY(box->geometry().top() >= d->ComboBoxListen->geometry().bottom());
    // Equal minimum and maximum sizes are what makes the frame fixed.
    QCOMPARE(d->minimumSize(), d->maximumSize());
    QCOMPARE(d->size(), d->sizeHint());
    // QDialogButtonBox makes its first accept button the default when it is shown and the dialog
    // has none, so the check before show() isn't enough.
    for (QPushButton *button : {d->BtOK, d->BtSave, d->BtCancel})
        QVERIFY(!button->isDefault());   // also once shown
    d->hide();
    QVERIFY(!d->ComboBox_PortRS->isEditable());
    QCOMPARE(d->ComboBoxListen->count(), 2);
    QCOMPARE(d->ComboBoxListen->itemText(0), QStringLiteral("Every interface"));
    QCOMPARE(d->ComboBoxListen->itemText(1), QStringLiteral("This computer only"));
    QVERIFY(!d->ComboBoxListen->isEditable());
    QCOMPARE(d->ComboBoxFast->count(), 3);
    QCOMPARE(d->ComboBoxFast->itemText(0), QStringLiteral("After the send delay"));
    QCOMPARE(d->ComboBoxFast->itemText(1), QStringLiteral("By their framing"));
    QCOMPARE(d->ComboBoxFast->itemText(2), QStringLiteral("Automatically"));
    QVERIFY(!d->ComboBoxFast->isEditable());
    // The gateway's defaults, written when it was created.
    QCOMPARE(d->EditTCPPort->text(), QStringLiteral("24111"));
    QCOMPARE(d->EditTCPSendDelay->text(), QStringLiteral("100"));

    // With nothing stored for it, the option is on.
    QVERIFY(d->CheckBoxAutoPin->isChecked());
    const QWidget *order[] = {d->ComboBox_PortRS, d->CheckBoxAutoPin, d->EditTCPPort, d->EditTCPSendDelay,
                              d->ComboBoxFast, d->ComboBoxListen, d->BtOK, d->BtSave, d->BtCancel};
    // Nine controls give eight neighbouring pairs; what follows the Cancel button isn't checked.
    for (size_t i = 0; i + 1 < std::size(order); ++i) {
        const QWidget *next = order[i]->nextInFocusChain();
        // The focus chain also contains widgets that Tab passes over, such as labels and
        // containers, so these are skipped before comparing.
        while (next->focusPolicy() == Qt::NoFocus)
            next = next->nextInFocusChain();
        QCOMPARE(next, order[i + 1]);
    }

    // Shown from the menu, hidden when left, never destroyed. With the main
    // window hidden (in the tray) leaving the dialog must not end the program.
    QPointer<TFormParams> guard(d);
    // The precondition for the check below: with the main window visible, closing the dialog
    // wouldn't be closing the last window and the test would prove nothing.
    QVERIFY(!FrmMainRSServ->isVisible());
    QSignalSpy lastWindowClosed(qApp, &QGuiApplication::lastWindowClosed);
    FrmMainRSServ->N1Click();
    QVERIFY(d->isVisible());
    // The application only notices a last window closing while its loop runs.
    QTimer::singleShot(0, d, [d] {
        // Runs from a timer because it has to happen inside exec(); an exit() called before the
        // loop starts has no effect. The exit is queued behind whatever close() posts, so the loop
        // handles that first.
        d->close();
        QMetaObject::invokeMethod(qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    });
    QCoreApplication::exec();
    // Would be null if closing had deleted the dialog, also by a deferred delete, since the loop
    // has run in between.
    QVERIFY(guard);
    QVERIFY(!d->isVisible());
    QCOMPARE(lastWindowClosed.count(), 0);
    FrmMainRSServ->N1Click();
    QVERIFY(d->isVisible());
}

void tst_SettingsDialog::loadShowsStoredValuesAndClearsModified()
{
    TTestRig rig;
    TFormParams *d = FormParams;
    // One entry for each port from COM1 to COM255, so a stored number n belongs to index n - 1.
    QCOMPARE(d->ComboBox_PortRS->count(), 255);
    RegWriteInt(kCom, 12);
    RegWriteInt(kPort, 8080);
    RegWriteInt(kDelay, 250);
    // Set by hand so that the check after loading proves that LoadSettings clears the flag, and
    // doesn't just find it still false.
    d->Modified = true;

    d->LoadSettings();
    QCOMPARE(d->ComboBox_PortRS->currentText(), QStringLiteral("COM12"));
    QCOMPARE(d->EditTCPPort->text(), QStringLiteral("8080"));
    QCOMPARE(d->EditTCPSendDelay->text(), QStringLiteral("250"));
    QVERIFY(!d->Modified);
    // Nothing has been saved through the dialog yet, only written straight into the store.
    QCOMPARE(d->ConfigSaved, 0);

    // The snapshot holds what was loaded.
    QStringList lines;
    // One line per input control as name=value, in the order of the form. Combo boxes are kept by
    // index, so COM12 becomes 11, and the ticked check box as 1. The last two lines are defaults,
    // as the test stores nothing for them.
    for (int i = 0; i < d->Snapshot->Values.Count(); ++i)
        lines << d->Snapshot->Values.Strings(i);
    QCOMPARE(lines, (QStringList{QStringLiteral("ComboBox_PortRS=11"), QStringLiteral("CheckBoxAutoPin=1"),
                                 QStringLiteral("EditTCPPort=8080"),
                                 QStringLiteral("EditTCPSendDelay=250"), QStringLiteral("ComboBoxFast=2"),
                                 QStringLiteral("ComboBoxListen=0")}));
}

void tst_SettingsDialog::changesSetModified_data()
{
    // The lambdas are stored now but run after the row's fixture is built, so they look up
    // FormParams at that time. They must not capture a control here.
    QTest::addColumn<TEdit>("edit");
    QTest::newRow("program sets the port text")
        << TEdit([] { FormParams->EditTCPPort->setText(QStringLiteral("1")); });
    QTest::newRow("user types into the delay")
        << TEdit([] { QTest::keyClicks(FormParams->EditTCPSendDelay, QStringLiteral("5")); });
    QTest::newRow("program selects another port")
        << TEdit([] { FormParams->ComboBox_PortRS->setCurrentIndex(0); });
    // The fixture selects index 6, so Down has an entry to move to; on the last entry it would
    // change nothing and the flag would stay off.
    QTest::newRow("user steps the port selection")
        << TEdit([] { QTest::keyClick(FormParams->ComboBox_PortRS, Qt::Key_Down); });
    QTest::newRow("user keeps the gateway to this computer")
        << TEdit([] { QTest::keyClick(FormParams->ComboBoxListen, Qt::Key_Down); });
}

// Changes made by code and by the user both have to raise the flag. It is checked to be off first,
// because loading sets the same controls.
void tst_SettingsDialog::changesSetModified()
{
    QFETCH(TEdit, edit);
    TDialogFixture f;
    QVERIFY(!FormParams->Modified);
    edit();
    QVERIFY(FormParams->Modified);
}

// Each row ends with the values the dialog was loaded with, though some pass through others on the
// way.
void tst_SettingsDialog::closeWithoutRealChangeAsksNothing_data()
{
    QTest::addColumn<TEdit>("edit");
    QTest::newRow("nothing changed") << TEdit([] {});
    // Goes from 24555 to 1 and back to 24555. Each step raises Modified, so the flag alone can't
    // decide the question: the values have to be compared as well.
    QTest::newRow("port changed and changed back") << TEdit([] {
        FormParams->EditTCPPort->setText(QStringLiteral("1"));
        FormParams->EditTCPPort->setText(QStringLiteral("24555"));
    });
    QTest::newRow("port selection changed and changed back") << TEdit([] {
        FormParams->ComboBox_PortRS->setCurrentIndex(2);
        FormParams->ComboBox_PortRS->setCurrentIndex(6);
    });
    QTest::newRow("delay typed over with the same value") << TEdit([] {
        // Selecting the text makes the first key replace it: the field goes through 1 and 15
        // before it is 150 again. Without the selection the digits would be added to the old ones.
        FormParams->EditTCPSendDelay->selectAll();
        QTest::keyClicks(FormParams->EditTCPSendDelay, QStringLiteral("150"));
    });
}

void tst_SettingsDialog::closeWithoutRealChangeAsksNothing()
{
    QFETCH(TEdit, edit);
    TDialogFixture f;
    edit();
    FormParams->close();   // the close box
    QVERIFY(f.rig.boxes.empty());
    QVERIFY(!FormParams->isVisible());
    // The close clears the flag even in the rows where the edits had raised it.
    QVERIFY(!FormParams->Modified);
    f.expectStoredValuesShown();
    f.expectNothingWritten();
    QCOMPARE(f.spy->count(), 0);
}

// An empty port field counts as no real change when closing, although the flag is up, and as no
// usable number when saving.
void tst_SettingsDialog::emptiedPortClosesSilentlyAndSaveKeepsPreviousPort()
{
    TDialogFixture f;
    FormParams->EditTCPPort->clear();
    QVERIFY(FormParams->Modified);
    FormParams->close();
    QVERIFY(f.rig.boxes.empty());
    QVERIFY(!FormParams->isVisible());
    QCOMPARE(FormParams->EditTCPPort->text(), QString());   // hidden with the empty field
    f.expectNothingWritten();

    FrmMainRSServ->N1Click();
    // Calls the button's handler directly. The port stays 24555 in the store and the field shows
    // that number.
    FormParams->BtSaveClick();
    QCOMPARE(RegReadInt(kPort, -1), 24555);
    QCOMPARE(FormParams->EditTCPPort->text(), QStringLiteral("24555"));
    QVERIFY(!FormParams->Modified);
    // The first look at the counter in this test, so a total of 1 also proves that the silent
    // close posted nothing.
    QCOMPARE(f.spy->count(), 1);
}

void tst_SettingsDialog::closeWithRealChange_data()
{
    // The port goes from 24555 to 24600 in each row. The columns give the answer, whether the
    // dialog stays, the port then shown and stored, and the number of restart requests.
    QTest::addColumn<TModalResult>("answer");
    QTest::addColumn<bool>("staysOpen");
    QTest::addColumn<QString>("portShown");
    QTest::addColumn<int>("portStored");
    QTest::addColumn<int>("restarts");

    QTest::newRow("Yes saves") << TModalResult::Yes << false << QStringLiteral("24600") << 24600 << 1;
    QTest::newRow("No discards") << TModalResult::No << false << QStringLiteral("24555") << 24555 << 0;
    QTest::newRow("Cancel keeps editing")
        << TModalResult::Cancel << true << QStringLiteral("24600") << 24555 << 0;
    // A box dismissed without a choice has to count as Cancel, so that the edits are neither saved
    // nor lost.
    QTest::newRow("box closed without a button")
        << TModalResult::None << true << QStringLiteral("24600") << 24555 << 0;
}

void tst_SettingsDialog::closeWithRealChange()
{
    QFETCH(TModalResult, answer);
    QFETCH(bool, staysOpen);
    QFETCH(QString, portShown);
    QFETCH(int, portStored);
    QFETCH(int, restarts);

    TDialogFixture f;
    FormParams->EditTCPPort->setText(QStringLiteral("24600"));
    // A second changed control shows that the answer applies to the whole dialog and not just to
    // the port field.
    FormParams->ComboBox_PortRS->setCurrentIndex(2);   // COM3
    // Has to be set before close(), which opens the question and returns only when it has been
    // answered.
    f.rig.answers = {answer};
    // QWidget::close() gives false when the close was refused, so the result must be the opposite
    // of staysOpen.
    const bool closed = FormParams->close();

    QCOMPARE(f.rig.boxes.size(), size_t(1));
    const TMsgDlgRequest &box = f.rig.boxes.front();
    QCOMPARE(box.text, QStringLiteral("Do you want to save changes?"));
    QCOMPARE(box.type, TMsgDlgType::Confirmation);
    QVERIFY((box.buttons == std::vector<TMsgDlgBtn>{TMsgDlgBtn::Yes, TMsgDlgBtn::No, TMsgDlgBtn::Cancel}));

    QCOMPARE(closed, !staysOpen);
    QCOMPARE(FormParams->isVisible(), staysOpen);
    // The flag stays up only with the dialog still open; after Yes or No there is nothing left to
    // save.
    QCOMPARE(FormParams->Modified, staysOpen);
    QCOMPARE(FormParams->EditTCPPort->text(), portShown);
    QCOMPARE(RegReadInt(kPort, -1), portStored);
    QCOMPARE(f.spy->count(), restarts);
    if (answer == TModalResult::Yes) {
        QCOMPARE(RegReadInt(kCom, -1), 3);
        QCOMPARE(RegReadInt(kSaved, -1), 1);
        QCOMPARE(FormParams->ConfigSaved, 1);
    } else {
        f.expectNothingWritten();
        // No brings back index 6, the stored COM7; the other two answers leave index 2, the COM3
        // chosen above.
        QCOMPARE(FormParams->ComboBox_PortRS->currentIndex(), answer == TModalResult::No ? 6 : 2);
    }
}

void tst_SettingsDialog::okAndSavePostRestart_data()
{
    // All four combinations of button and change, since both buttons must ask for a restart even
    // if no value differs.
    QTest::addColumn<bool>("ok");
    QTest::addColumn<bool>("change");
    QTest::newRow("OK with a change") << true << true;
    QTest::newRow("OK without a change") << true << false;
    QTest::newRow("Save with a change") << false << true;
    QTest::newRow("Save without a change") << false << false;
}

void tst_SettingsDialog::okAndSavePostRestart()
{
    QFETCH(bool, ok);
    QFETCH(bool, change);

    TDialogFixture f;
    if (change)
        FormParams->EditTCPSendDelay->setText(QStringLiteral("300"));
    QTest::mouseClick(ok ? FormParams->BtOK : FormParams->BtSave, Qt::LeftButton);

    // The click only posts the request; count() delivers it to the spy.
    QCOMPARE(f.spy->count(), 1);
    QCOMPARE(FormParams->isVisible(), !ok);   // OK leaves, Save stays
    QVERIFY(!FormParams->Modified);
    // Without a change the save writes the loaded 150 again.
    QCOMPARE(RegReadInt(kDelay, -1), change ? 300 : 150);
    QCOMPARE(RegReadInt(kPort, -1), 24555);
    // Any save marks the configuration as saved, also one that changed nothing.
    QCOMPARE(RegReadInt(kSaved, -1), 1);
    QVERIFY(f.rig.boxes.empty());

    // The restart reaches the main window once, after the click returned.
    QCOMPARE(f.spy->count(), 1);
}

void tst_SettingsDialog::cancelAndEscapeRestoreAndNeverPost_data()
{
    QTest::addColumn<bool>("escape");
    QTest::newRow("Cancel button") << false;
    QTest::newRow("Escape key") << true;
}

// Leaving by Cancel or Escape differs from the close box: real changes are dropped without a
// question, as with the answer No in closeWithRealChange.
void tst_SettingsDialog::cancelAndEscapeRestoreAndNeverPost()
{
    QFETCH(bool, escape);

    TDialogFixture f;
    FormParams->EditTCPPort->setText(QStringLiteral("1234"));
    FormParams->ComboBox_PortRS->setCurrentIndex(0);
    // Sent to an edit field, not to the dialog: the edit doesn't use Escape, so the key travels up
    // to the dialog as it does for a user who is typing.
    if (escape)
        QTest::keyClick(FormParams->EditTCPSendDelay, Qt::Key_Escape);
    else
        QTest::mouseClick(FormParams->BtCancel, Qt::LeftButton);

    QVERIFY(f.rig.boxes.empty());   // leaves without asking
    QVERIFY(!FormParams->isVisible());
    QVERIFY(!FormParams->Modified);
    f.expectStoredValuesShown();
    f.expectNothingWritten();
    QCOMPARE(f.spy->count(), 0);
}

void tst_SettingsDialog::enterPressesNoButton()
{
    TDialogFixture f;
    FormParams->EditTCPPort->setText(QStringLiteral("24600"));
    FormParams->EditTCPPort->setFocus();
    // Qt has two key codes, Return on the main block and Enter on the number pad, and both are
    // tried. QTest sends the key to the named widget, so the second field needs no focus.
    QTest::keyClick(FormParams->EditTCPPort, Qt::Key_Return);
    QTest::keyClick(FormParams->EditTCPSendDelay, Qt::Key_Enter);

    QVERIFY(FormParams->isVisible());
    // The edit is still there and still unsaved: Enter has neither stored nor dropped it.
    QVERIFY(FormParams->Modified);
    QCOMPARE(FormParams->EditTCPPort->text(), QStringLiteral("24600"));
    QVERIFY(f.rig.boxes.empty());
    QCOMPARE(f.spy->count(), 0);
    f.expectNothingWritten();
}

void tst_SettingsDialog::saveWhileEditsUnsavedStoresThem()
{
    // What the port scan does after it picked a port, with the dialog open.
    TDialogFixture f;
    FormParams->EditTCPPort->setText(QStringLiteral("24999"));
    FormParams->EditTCPSendDelay->setText(QStringLiteral("75"));
    FormParams->ComboBox_PortRS->setCurrentIndex(3);

    // Called directly and not through a button, so no click handler is involved that could post a
    // restart.
    FormParams->SaveSettings();
    QVERIFY(!FormParams->Modified);
    QCOMPARE(RegReadInt(kPort, -1), 24999);
    QCOMPARE(RegReadInt(kDelay, -1), 75);
    // Index 3 is stored as COM4.
    QCOMPARE(RegReadInt(kCom, -1), 4);
    QCOMPARE(f.spy->count(), 0);   // saving alone restarts nothing

    // The new snapshot holds the saved values: closing asks nothing.
    FormParams->close();
    QVERIFY(f.rig.boxes.empty());
    QVERIFY(!FormParams->isVisible());
    QCOMPARE(FormParams->EditTCPPort->text(), QStringLiteral("24999"));
}

// The flag starts at 0 with no stored value, becomes 1 with the first save and is read back by a
// later load.
void tst_SettingsDialog::configSavedGoesFromZeroToOne()
{
    TTestRig rig;
    FormParams->LoadSettings();
    QCOMPARE(FormParams->ConfigSaved, 0);
    QCOMPARE(RegReadInt(kSaved, -1), -1);   // reading wrote nothing

    FormParams->SaveSettings();
    QCOMPARE(FormParams->ConfigSaved, 1);
    QCOMPARE(RegReadInt(kSaved, -1), 1);
    // Read as text as well, to pin the form in the file: exactly the one character 1.
    QCOMPARE(RegReadStr(kSaved, QByteArray()), QByteArray("1"));

    // Cleared in memory so that the 1 seen after loading can only come from the store.
    FormParams->ConfigSaved = 0;
    FormParams->LoadSettings();   // as at the next start
    QCOMPARE(FormParams->ConfigSaved, 1);
}

// A number counts only if the whole text is one: 80x isn't taken as 80. The save still goes
// through with the previous values, puts them back into the fields and asks for its one restart.
void tst_SettingsDialog::invalidNumbersKeepPreviousValues()
{
    TDialogFixture f;
    FormParams->EditTCPPort->setText(QStringLiteral("80x"));
    FormParams->EditTCPSendDelay->setText(QStringLiteral("soon"));
    FormParams->BtSaveClick();
    QCOMPARE(RegReadInt(kPort, -1), 24555);
    QCOMPARE(RegReadInt(kDelay, -1), 150);
    f.expectStoredValuesShown();
    QVERIFY(!FormParams->Modified);
    QCOMPARE(f.spy->count(), 1);
}

void tst_SettingsDialog::listenChoiceIsLoadedAndSaved_data()
{
    QTest::addColumn<QByteArray>("stored");   // "-" for no value
    QTest::addColumn<int>("shown");
    QTest::addColumn<int>("chosen");
    QTest::addColumn<QByteArray>("saved");
    // Saving writes the choice out in full, so a store without the value holds "all" afterwards.
    QTest::newRow("absent: every interface") << QByteArray("-") << 0 << 0 << QByteArray("all");
    QTest::newRow("all") << QByteArray("all") << 0 << 1 << QByteArray("local");
    QTest::newRow("local") << QByteArray("local") << 1 << 1 << QByteArray("local");
    // Case and surrounding blanks don't matter when reading; what is saved has the plain spelling.
    QTest::newRow("local, other case and blanks") << QByteArray(" Local ") << 1 << 0 << QByteArray("all");
    // An unknown word is shown as index 0, and saving replaces it by "all".
    QTest::newRow("anything else: every interface") << QByteArray("loopback") << 0 << 0 << QByteArray("all");
}

void tst_SettingsDialog::listenChoiceIsLoadedAndSaved()
{
    QFETCH(QByteArray, stored);
    QFETCH(int, shown);
    QFETCH(int, chosen);
    QFETCH(QByteArray, saved);
    TTestRig rig;
    const QString key = QStringLiteral("TCP\\Listen");
    if (stored != "-")
        RegWriteStr(key, stored);
    // Loading passes the choice on to the gateway module too, which is why TCPForm is checked
    // beside the combo box.
    FormParams->LoadSettings();
    QCOMPARE(FormParams->ComboBoxListen->currentIndex(), shown);
    QCOMPARE(TCPForm->ListenLocal, shown == 1);
    QVERIFY(!FormParams->Modified);

    FormParams->ComboBoxListen->setCurrentIndex(chosen);
    // Selecting the index already shown is no change and must leave the flag down, for example in
    // the row "local", where both are 1.
    QCOMPARE(FormParams->Modified, chosen != shown);
    FormParams->SaveSettings();
    QCOMPARE(RegReadStr(key, "-"), saved);
    QCOMPARE(TCPForm->ListenLocal, chosen == 1);
    QCOMPARE(FormParams->ComboBoxListen->currentIndex(), chosen);
    // Saving restarts nothing by itself: the listener takes the choice at
    // its next restart.
    QCOMPARE(TCPForm->ServerSocket->LoopbackOnly(), false);
}

// Only a readable 0 among these rows turns the option off; a missing value and a text that isn't a
// number leave it on.
void tst_SettingsDialog::autoPinIsLoadedAndSaved_data()
{
    QTest::addColumn<QByteArray>("stored");   // "-" for no value
    QTest::addColumn<bool>("shown");
    QTest::newRow("absent: on") << QByteArray("-") << true;
    QTest::newRow("on") << QByteArray("1") << true;
    QTest::newRow("off") << QByteArray("0") << false;
    QTest::newRow("not a number: on") << QByteArray("no") << true;
}

void tst_SettingsDialog::autoPinIsLoadedAndSaved()
{
    QFETCH(QByteArray, stored);
    QFETCH(bool, shown);
    TTestRig rig;
    const QString key = QStringLiteral("RS\\AutoPin");
    if (stored != "-")
        RegWriteStr(key, stored);
    FormParams->LoadSettings();
    QCOMPARE(FormParams->CheckBoxAutoPin->isChecked(), shown);
    QVERIFY(!FormParams->Modified);

    // The click turns the option round, so the stored value must be the opposite of what was
    // shown: on becomes 0, off becomes 1.
    FormParams->CheckBoxAutoPin->click();
    QVERIFY(FormParams->Modified);
    FormParams->SaveSettings();
    QCOMPARE(RegReadStr(key, "-"), shown ? QByteArray("0") : QByteArray("1"));
    QVERIFY(!FormParams->Modified);
    // Clicked back and closed by the frame: a change, and the question.
    FormParams->CheckBoxAutoPin->click();
    // The close query is called directly, as the dialog isn't shown here. The answer No must be
    // waiting before the call.
    bool canClose = true;
    rig.answers.push_back(TModalResult::No);
    FormParams->FormCloseQuery(canClose);
    QCOMPARE(rig.boxes.size(), size_t(1));
    // No goes back to the last saved state, not the first loaded one. With "1" stored: on, clicked
    // off and saved as 0, clicked on again, and No gives off, which is !shown.
    QCOMPARE(FormParams->CheckBoxAutoPin->isChecked(), !shown);
}

void tst_SettingsDialog::portBoxShowsItsLongestItemWhole()
{
    TTestRig rig;
    TFormParams *d = FormParams;
    const QString item = QStringLiteral("COM33 \u2013 ttyUSB0, CP2102 USB to UART Bridge Controller");
    // Index 32 is the entry for COM33, here with a long description in place of the plain name.
    d->ComboBox_PortRS->setItemText(32, item);
    d->ComboBox_PortRS->setCurrentIndex(32);
    // Has to come after the new text, because the width is to be fitted to the items as they are
    // now.
    d->FitPortBox();

    // Room for the whole text beside the box's frame and arrow.
    QStyleOptionComboBox option;
    // Takes size, font and state from the real box, so that the style computes the text area for
    // this box and not for a general one.
    option.initFrom(d->ComboBox_PortRS);
    option.currentText = item;
    const QRect text = d->ComboBox_PortRS->style()->subControlRect(QStyle::CC_ComboBox, &option,
                                                                     QStyle::SC_ComboBoxEditField,
                                                                     d->ComboBox_PortRS);
    // The box's own width would say too little: the frame and the arrow take part of it, so the
    // text is compared with the area left for it.
    QVERIFY2(text.width() >= d->ComboBox_PortRS->fontMetrics().horizontalAdvance(item),
             qPrintable(QString::number(text.width())));
    // Nothing overlaps it, and the dialog holds it all (places in the
    // dialog's coordinates: the buttons sit in their box).
    const auto place = [d](const QWidget *w) { return QRect(w->mapTo(d, QPoint(0, 0)), w->size()); };
    const QRect box = place(d->ComboBox_PortRS);
    for (QWidget *button : {static_cast<QWidget *>(d->BtOK), static_cast<QWidget *>(d->BtSave),
                            static_cast<QWidget *>(d->BtCancel)}) {
        // The wider box must push the buttons away and make the dialog grow, not run underneath
        // them or over its edge.
        QVERIFY(!place(button).intersects(box));
        QVERIFY(!place(button).intersects(place(d->CheckBoxAutoPin)));
        QVERIFY(d->rect().contains(place(button)));
    }
    QVERIFY(d->rect().contains(box));
}

namespace {

enum class TBlock { Permission, FolderIsAFile, FileIsAFolder };

// Makes the settings store refuse writes. False when this way cannot work
// here (root ignores permissions).
bool blockStore(TBlock how, const QString &scratch)
{
    // Taken before the switch, because one of the ways changes the environment variable that the
    // settings path is meant to follow.
    const QString file = RegistryFilePath();
    switch (how) {
    case TBlock::Permission:
        if (::geteuid() == 0)
            return false;
        // Takes the write permission from the folder, not from the file: nothing can be created,
        // renamed or removed in it, while what is there can still be read.
        return QFile::setPermissions(QFileInfo(file).absolutePath(),
                                     QFile::ReadOwner | QFile::ExeOwner);
    case TBlock::FolderIsAFile: {
        const QString blocker = scratch + QStringLiteral("/blocker");
        QFile f(blocker);
        // Opening for writing creates the empty file, and the destructor closes it. As the
        // configuration folder's path now names a file, no folder can be made below it.
        if (!f.open(QIODevice::WriteOnly))
            return false;
        qputenv("XDG_CONFIG_HOME", blocker.toLocal8Bit());   // the rig puts it back
        return true;
    }
    case TBlock::FileIsAFolder:
        // A folder under the file's own name can't be opened as a file, neither for writing nor
        // for reading. The stored values are lost with the removed file.
        return QFile::remove(file) && QDir().mkpath(file);
    }
    return false;
}

// Needs the same way that was given to blockStore, since each leaves something different behind.
void unblockStore(TBlock how, const QString &config)
{
    // Put back before the path is asked for, so that the lines below work on the real settings
    // folder.
    qputenv("XDG_CONFIG_HOME", config.toLocal8Bit());
    const QString file = RegistryFilePath();
    if (how == TBlock::Permission)
        QFile::setPermissions(QFileInfo(file).absolutePath(),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The folder has to go before a file of that name can be created. The store then starts empty
    // and gets its values from the next save.
    if (how == TBlock::FileIsAFolder)
        QDir(file).removeRecursively();
}

void expectStoreErrorBox(const TMsgDlgRequest &box)
{
    QCOMPARE(box.caption, QStringLiteral("Morvane"));
    QCOMPARE(box.type, TMsgDlgType::Error);
    // Only the start and the end of the message are fixed here; the part between may differ with
    // the way the store was blocked.
    QVERIFY2(box.text.startsWith(QStringLiteral("Cannot store the value")), qPrintable(box.text));
    QVERIFY(box.text.endsWith(QLatin1Char('.')));
}

} // namespace

Q_DECLARE_METATYPE(TBlock)

void tst_SettingsDialog::storeThatCannotBeWrittenIsShownAndKeepsTheChanges_data()
{
    QTest::addColumn<TBlock>("block");
    QTest::addColumn<QString>("action");
    const std::pair<const char *, TBlock> blocks[] = {
        {"folder without write permission", TBlock::Permission},
        {"file in the folder's place", TBlock::FolderIsAFile},
        {"folder in the file's place", TBlock::FileIsAFolder},
    };
    // Three ways times three actions give nine rows, with names such as "file in the folder's
    // place, Save".
    for (const auto &[name, block] : blocks)
        for (const char *action : {"OK", "Save", "close, Yes"})
            QTest::addRow("%s, %s", name, action) << block << QString::fromLatin1(action);
}

void tst_SettingsDialog::storeThatCannotBeWrittenIsShownAndKeepsTheChanges()
{
    QFETCH(TBlock, block);
    QFETCH(QString, action);
    TDialogFixture f;
    FormParams->EditTCPSendDelay->setText(QStringLiteral("300"));
    // Lives until the end of the test, because the blocking file lies in it while the saves are
    // tried.
    QTemporaryDir scratch;
    // Comes after the fixture, which has to write its values first. As root the permission rows
    // are skipped, not failed.
    if (!blockStore(block, scratch.path()))
        QSKIP("Permissions do not hold back root");

    if (action == QLatin1String("OK")) {
        QTest::mouseClick(FormParams->BtOK, Qt::LeftButton);
    } else if (action == QLatin1String("Save")) {
        QTest::mouseClick(FormParams->BtSave, Qt::LeftButton);
    } else {
        // One answer, for the question about saving. The error box that follows needs no
        // particular one.
        f.rig.answers = {TModalResult::Yes};
        FormParams->close();
    }

    // The store's error in the program's box, and nothing else happens:
    // no restart, the dialog open with the change, still to be saved.
    QCOMPARE(f.rig.boxes.size(), size_t(action.startsWith(QLatin1String("close")) ? 2 : 1));
    // When closing, the question comes first and the error second; with the buttons the error is
    // the only box. The last box is the error in both cases.
    expectStoreErrorBox(f.rig.boxes.back());
    QCOMPARE(f.spy->count(), 0);
    QVERIFY(FormParams->isVisible());
    // The flag may fall only after a write that worked; otherwise the next close would drop the
    // 300 without asking.
    QVERIFY(FormParams->Modified);
    QCOMPARE(FormParams->EditTCPSendDelay->text(), QStringLiteral("300"));

    // Once the store takes writes again, saving works.
    unblockStore(block, f.rig.config.path());
    // No new edit in between: the kept change alone must be enough for the save to store 300.
    QTest::mouseClick(FormParams->BtSave, Qt::LeftButton);
    // The failed attempt added nothing to the running total, so this one request belongs to the
    // second save.
    QCOMPARE(f.spy->count(), 1);
    QCOMPARE(RegReadInt(kDelay, -1), 300);
    QVERIFY(!FormParams->Modified);
}

// Cancel goes back to the store for the old values, so a store that can't be read gets in its way.
// The error is shown once, and the dialog must still close, or the user couldn't leave it.
void tst_SettingsDialog::cancelWithAStoreThatCannotBeReadStillLeaves()
{
    TDialogFixture f;
    FormParams->EditTCPSendDelay->setText(QStringLiteral("300"));
    // The scratch path may be empty, as this way of blocking doesn't use it.
    QVERIFY(blockStore(TBlock::FileIsAFolder, QString()));
    QTest::mouseClick(FormParams->BtCancel, Qt::LeftButton);
    QCOMPARE(f.rig.boxes.size(), size_t(1));
    QCOMPARE(f.rig.boxes.front().caption, QStringLiteral("Morvane"));
    QVERIFY2(f.rig.boxes.front().text.startsWith(QStringLiteral("Cannot read the value")),
             qPrintable(f.rig.boxes.front().text));
    QVERIFY(!FormParams->isVisible());
    QCOMPARE(f.spy->count(), 0);
}

QTEST_MAIN(tst_SettingsDialog)
#include "tst_settingsdialog.moc"
