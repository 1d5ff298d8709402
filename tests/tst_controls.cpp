// The control snapshot on a small widget tree of its own: what is recorded,
// and which later changes count as changes.

#include "settings/TsvControls.h"
#include "settings/TsvControlsList.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

// Root
//   Combo      combo box, items a b c, nothing selected
//   Edit1      "abc"
//   Edit2      empty
//   Label      static text: no value, owns nothing
//   Check      check box, unchecked
//   Button     plain button: no value
//   (unnamed)  edit "hidden": not a control of the snapshot
//   Panel      frame that owns Inner "x" and InnerCheck (checked)
//   Tabs       tab widget with a page Page1 that owns PageEdit "p"
//   Spin       spin box at 5
struct TFixture
{
    // Items are created in the order the snapshot is expected to list them, so moving a line here
    // changes the expected lists and the fixed index 3 used for Panel.
    TFixture()
    {
        root.setObjectName(QStringLiteral("Root"));
        combo = named(new QComboBox(&root), "Combo");
        combo->addItems({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
        // Adding items to an empty combo box selects the first one. The selection has to be
        // cleared afterwards, or the combo would be recorded as 0 instead of -1.
        combo->setCurrentIndex(-1);
        edit1 = named(new QLineEdit(QStringLiteral("abc"), &root), "Edit1");
        edit2 = named(new QLineEdit(&root), "Edit2");
        label = named(new QLabel(QStringLiteral("caption"), &root), "Label");
        check = named(new QCheckBox(QStringLiteral("check"), &root), "Check");
        named(new QPushButton(QStringLiteral("push"), &root), "Button");
        // It gets a parent but no object name, which is what keeps it out of the snapshot.
        unnamed = new QLineEdit(QStringLiteral("hidden"), &root);
        panel = named(new QFrame(&root), "Panel");
        inner = named(new QLineEdit(QStringLiteral("x"), panel), "Inner");
        innerCheck = named(new QCheckBox(panel), "InnerCheck");
        innerCheck->setChecked(true);
        tabs = named(new QTabWidget(&root), "Tabs");
        // The page has no parent until addTab hands it to the tab widget, which then owns it
        // together with PageEdit.
        auto *page = named(new QWidget, "Page1");
        pageEdit = named(new QLineEdit(QStringLiteral("p"), page), "PageEdit");
        tabs->addTab(page, QStringLiteral("one"));
        spin = named(new QSpinBox(&root), "Spin");
        spin->setValue(5);
    }

    // Returns the pointer with its own type, so that a widget can be created, named and stored in
    // one expression.
    template <typename W>
    static W *named(W *widget, const char *name)
    {
        widget->setObjectName(QLatin1String(name));
        return widget;
    }

    // Held by value and owner of all the widgets below: its destructor deletes them, and the plain
    // pointers must not be used or deleted after that.
    QWidget root;
    QComboBox *combo = nullptr;
    QLineEdit *edit1 = nullptr;
    QLineEdit *edit2 = nullptr;
    QLabel *label = nullptr;
    QCheckBox *check = nullptr;
    QLineEdit *unnamed = nullptr;
    QFrame *panel = nullptr;
    QLineEdit *inner = nullptr;
    QCheckBox *innerCheck = nullptr;
    QTabWidget *tabs = nullptr;
    QLineEdit *pageEdit = nullptr;
    QSpinBox *spin = nullptr;
};

// Copies the recorded lines in index order, so a comparison with an expected list checks the order
// as well as the content. Nested snapshots are not included.
QStringList linesOf(const TsvControls &snapshot)
{
    QStringList lines;
    for (int i = 0; i < snapshot.Values.Count(); ++i)
        lines << snapshot.Values.Strings(i);
    return lines;
}

using TMutation = std::function<void(TFixture &)>;

} // namespace

// Lets addColumn and QFETCH carry a mutation in a test row. The macro specialises a Qt template
// and therefore has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(TMutation)

class tst_Controls : public QObject
{
    Q_OBJECT
private slots:
    void recordsNamedControlsWithValuesAndContainers();
    void containerIsComparedThroughItsNestedSnapshot();
    void isUnchanged_data();
    void isUnchanged();
    void comboAndEditInnerWidgetsAreNotControls();
    void destroyedRootIsNeverUnchanged();
    void listLooksUpWholeLinesIgnoringCase();
};

// Checks the exact lines of a fresh snapshot. Ten named or unnamed children sit directly under the
// root, but only six give a line: Edit2 is left out because it is empty, Label and Button because
// they have no value, and the unnamed edit because it has no name.
void tst_Controls::recordsNamedControlsWithValuesAndContainers()
{
    TFixture f;
    const TsvControls snapshot(&f.root);

    // The spin box appears as a container, not with its value 5, because a QSpinBox holds a line
    // edit of its own. The value is therefore watched through the nested snapshot.
    const QStringList expected = {
        QStringLiteral("Combo=-1"),      // no selection
        QStringLiteral("Edit1=abc"),
        QStringLiteral("Check=0"),
        QStringLiteral("Panel=Panel"),   // a container is recorded under its own name
        QStringLiteral("Tabs=Tabs"),
        QStringLiteral("Spin=Spin"),
    };
    QCOMPARE(linesOf(snapshot), expected);
    QVERIFY(snapshot.Root == &f.root);

    // Only containers carry a nested snapshot, rooted at the container itself.
    for (int i = 0; i < snapshot.Values.Count(); ++i) {
        // The equals sign is part of each prefix, so only the control of exactly that name is
        // meant.
        const bool container = snapshot.Values.Strings(i).startsWith(QLatin1String("Panel="))
                               || snapshot.Values.Strings(i).startsWith(QLatin1String("Tabs="))
                               || snapshot.Values.Strings(i).startsWith(QLatin1String("Spin="));
        QCOMPARE(snapshot.Values.Objects(i) != nullptr, container);
    }
    // Index 3 follows from the order above: Combo 0, Edit1 1, Check 2, Panel 3.
    const TsvControls *panel = snapshot.Values.Objects(3);
    QVERIFY(panel->Root == f.panel);
    QCOMPARE(linesOf(*panel), (QStringList{QStringLiteral("Inner=x"), QStringLiteral("InnerCheck=1")}));
}

// A container's line holds only its name, so a change inside it must travel up: the nested
// snapshot reports it and the outer one takes over that result.
void tst_Controls::containerIsComparedThroughItsNestedSnapshot()
{
    TFixture f;
    const TsvControls snapshot(&f.root);
    QVERIFY(snapshot.IsUnchanged());

    // The container's own line is unchanged; only the nested snapshot sees this.
    f.inner->setText(QStringLiteral("y"));
    QVERIFY(linesOf(snapshot).contains(QStringLiteral("Panel=Panel")));
    QVERIFY(!snapshot.Values.Objects(3)->IsUnchanged());
    QVERIFY(!snapshot.IsUnchanged());

    // Restoring the text makes both levels unchanged again: the comparison is by present value,
    // not by a flag that remembers an edit.
    f.inner->setText(QStringLiteral("x"));
    QVERIFY(snapshot.IsUnchanged());
}

// Each row is a mutation and the verdict expected after it. Together the rows fix a one-way
// comparison: a value present now must have been recorded, while a recorded value that has since
// disappeared does not count as a change.
void tst_Controls::isUnchanged_data()
{
    QTest::addColumn<TMutation>("mutate");
    QTest::addColumn<bool>("unchanged");

    QTest::newRow("nothing touched") << TMutation([](TFixture &) {}) << true;
    QTest::newRow("combo selects an item")
        << TMutation([](TFixture &f) { f.combo->setCurrentIndex(1); }) << false;
    QTest::newRow("combo selects and deselects")
        << TMutation([](TFixture &f) { f.combo->setCurrentIndex(1); f.combo->setCurrentIndex(-1); })
        << true;
    QTest::newRow("edit changed")
        << TMutation([](TFixture &f) { f.edit1->setText(QStringLiteral("abd")); }) << false;
    QTest::newRow("edit changed and changed back")
        << TMutation([](TFixture &f) {
               f.edit1->setText(QStringLiteral("abd"));
               f.edit1->setText(QStringLiteral("abc"));
           })
        << true;
    // Lines are matched without regard to case, so "Edit1=AbC" still finds "Edit1=abc".
    QTest::newRow("edit changed in letter case only")
        << TMutation([](TFixture &f) { f.edit1->setText(QStringLiteral("AbC")); }) << true;
    // An empty edit gives no line, as Edit2 shows, so there is nothing left to look up and no
    // change is reported.
    QTest::newRow("edit recorded with text is cleared")
        << TMutation([](TFixture &f) { f.edit1->clear(); }) << true;
    // The opposite direction: Edit2 had no line when recorded, so "Edit2=new" finds no match.
    QTest::newRow("typing into an edit recorded empty")
        << TMutation([](TFixture &f) { QTest::keyClicks(f.edit2, QStringLiteral("new")); }) << false;
    QTest::newRow("check box toggled")
        << TMutation([](TFixture &f) { f.check->toggle(); }) << false;
    QTest::newRow("check box toggled and toggled back")
        << TMutation([](TFixture &f) { f.check->toggle(); f.check->toggle(); }) << true;
    // The nested line "InnerCheck=1" turns into 0 while "Panel=Panel" stays the same.
    QTest::newRow("check box inside a container toggled")
        << TMutation([](TFixture &f) { f.innerCheck->setChecked(false); }) << false;
    // The rule for cleared edits holds inside a container too.
    QTest::newRow("edit inside a container cleared")
        << TMutation([](TFixture &f) { f.inner->clear(); }) << true;
    QTest::newRow("edit on a tab page changed")
        << TMutation([](TFixture &f) { f.pageEdit->setText(QStringLiteral("q")); }) << false;
    // "Spin=Spin" stays as it is; the difference lies in the nested snapshot, where the text goes
    // from 5 to 6.
    QTest::newRow("spin box value changed")
        << TMutation([](TFixture &f) { f.spin->setValue(6); }) << false;
    QTest::newRow("static text changed")
        << TMutation([](TFixture &f) { f.label->setText(QStringLiteral("other")); }) << true;
    QTest::newRow("unnamed edit changed")
        << TMutation([](TFixture &f) { f.unnamed->setText(QStringLiteral("other")); }) << true;
    // The root owns the new edit, so it goes away with the fixture. Its line "Late=v" was never
    // recorded.
    QTest::newRow("named edit added")
        << TMutation([](TFixture &f) { TFixture::named(new QLineEdit(QStringLiteral("v"), &f.root), "Late"); })
        << false;
    // Deleting a child also takes it out of its parent's list, so the root will not delete it
    // again. The pointer is cleared because it would dangle.
    QTest::newRow("named edit removed")
        << TMutation([](TFixture &f) { delete f.edit1; f.edit1 = nullptr; }) << true;
}

// Every row gets a fresh fixture, and the snapshot must be taken before the mutation runs, or it
// would record the changed state.
void tst_Controls::isUnchanged()
{
    QFETCH(TMutation, mutate);
    QFETCH(bool, unchanged);

    TFixture f;
    const TsvControls snapshot(&f.root);
    mutate(f);
    QCOMPARE(snapshot.IsUnchanged(), unchanged);
}

void tst_Controls::comboAndEditInnerWidgetsAreNotControls()
{
    // An editable combo box owns a line edit; even when that edit carries a
    // name, the combo is recorded by its selected index alone.
    QWidget root;
    auto *combo = TFixture::named(new QComboBox(&root), "Combo");
    combo->setEditable(true);
    combo->addItems({QStringLiteral("one"), QStringLiteral("two")});
    // Without this name the inner edit would be skipped for being unnamed, and the test would
    // prove nothing about combo boxes.
    combo->lineEdit()->setObjectName(QStringLiteral("ComboText"));
    auto *edit = TFixture::named(new QLineEdit(QStringLiteral("e"), &root), "Edit");
    // A named child inside a line edit must not turn the edit into a container either.
    TFixture::named(new QPushButton(edit), "EditInnerButton");

    const TsvControls snapshot(&root);
    // The combo stands at 0 because adding items to an empty combo box selects the first.
    QCOMPARE(linesOf(snapshot), (QStringList{QStringLiteral("Combo=0"), QStringLiteral("Edit=e")}));
    QVERIFY(!snapshot.Values.Objects(0));
    QVERIFY(!snapshot.Values.Objects(1));

    combo->setCurrentIndex(1);
    QVERIFY(!snapshot.IsUnchanged());
}

void tst_Controls::destroyedRootIsNeverUnchanged()
{
    // Held by pointer so that the root can be destroyed while the snapshot lives on.
    auto root = std::make_unique<QWidget>();
    TFixture::named(new QLineEdit(QStringLiteral("v"), root.get()), "Edit");
    const TsvControls snapshot(root.get());
    QVERIFY(snapshot.IsUnchanged());

    root.reset();
    // Root reads as null once the widget is gone, so the snapshot can tell and does not touch a
    // dead widget. With nothing left to compare, the verdict must be "changed".
    QVERIFY(!snapshot.Root);
    QVERIFY(!snapshot.IsUnchanged());
}

// Tests the list alone, without a snapshot filling it: lookup compares whole lines, name and value
// together, and an entry may carry a nested snapshot.
void tst_Controls::listLooksUpWholeLinesIgnoringCase()
{
    TsvControlsList list;
    QWidget owner;
    list.Add(QStringLiteral("Edit=abc"));
    // The list takes over the nested snapshot; Objects only lends a pointer to it.
    list.Add(QStringLiteral("Panel=Panel"), std::make_unique<TsvControls>(&owner));
    // Equal to the first line except for case, so it gets index 2, yet a lookup still stops at
    // index 0.
    list.Add(QStringLiteral("edit=ABC"));   // duplicates are kept

    QCOMPARE(list.Count(), 3);
    QCOMPARE(list.IndexOf(QStringLiteral("EDIT=Abc")), 0);      // first match
    QCOMPARE(list.IndexOf(QStringLiteral("panel=panel")), 1);
    QCOMPARE(list.IndexOf(QStringLiteral("Edit=ab")), -1);      // not a prefix match
    QCOMPARE(list.IndexOf(QStringLiteral("Edit=abcd")), -1);
    // An empty text matches no entry, as it would if lookup went by prefix.
    QCOMPARE(list.IndexOf(QString()), -1);
    QVERIFY(!list.Objects(0));
    QVERIFY(list.Objects(1));
    QVERIFY(list.Objects(1)->Root == &owner);

    list.Clear();
    QCOMPARE(list.Count(), 0);
    QCOMPARE(list.IndexOf(QStringLiteral("Edit=abc")), -1);
}

// Widgets need a QApplication, which this macro creates; the guiless variant would not do here.
QTEST_MAIN(tst_Controls)
#include "tst_controls.moc"
