// The tray functions on the offscreen platform with a recorded icon: menu
// trees turned into Qt menus (separators, the end of a level, check marks,
// greyed entries, pictures, submenus), the callbacks of picked entries, the
// replacement of the menu on refresh and the icon's life.

#include <common/FakeTrayIcon.h>

#include <systray/Systray.h>

#include <gtest/gtest.h>

#include <QAction>
#include <QBuffer>
#include <QImage>
#include <QMenu>
#include <QPointer>
#include <QStringList>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

using testsupport::FakeTray;

namespace {

// Appends items to one level of a tree.
class Level
{
public:
	// The item is allocated on the heap and only its ownership moves, so the returned pointer
	// stays good after later calls and after take(), for as long as the tree lives.
	SystrayMenu* add(const char* text)
	{
		auto item = std::make_unique<SystrayMenu>();
		item->text = text;
		SystrayMenu* added = item.get();
		*_slot = std::move(item);
		// The next item goes into the successor field of this one, so appending never walks the
		// chain, however long the level is.
		_slot = &added->next;
		return added;
	}

	// Meant as the last call on a level: it hands over the whole chain, while _slot still points
	// into the items given away.
	std::unique_ptr<SystrayMenu> take() { return std::move(_first); }

private:
	std::unique_ptr<SystrayMenu> _first;
	// While the level is empty this points into the object itself, so a Level has to stay where it
	// is; the case builders get it by reference for that.
	std::unique_ptr<SystrayMenu>* _slot = &_first;
};

// Copies the bytes and replaces any earlier picture, so a temporary array may be passed.
void setIcon(SystrayMenu* item, const QByteArray& bytes)
{
	item->icon.resize(static_cast<size_t>(bytes.size()));
	std::memcpy(item->icon.data(), bytes.constData(), static_cast<size_t>(bytes.size()));
}

QByteArray pngOf(Qt::GlobalColor color)
{
	QImage image(16, 16, QImage::Format_RGB32);
	// A new QImage of a given size has undefined pixels until it is filled.
	image.fill(color);
	QByteArray bytes;
	QBuffer buffer(&bytes);
	buffer.open(QIODevice::WriteOnly);
	image.save(&buffer, "PNG");
	return bytes;
}

// One entry per action: the text, "-" for a separator, then [x] when
// checked, (off) when greyed, (icon) with a picture and {...} for a submenu.
QString describe(const QMenu* menu)
{
	// Entries keep the order of the menu's actions, and a submenu is described by the same
	// function, so braces nest as deep as the menus do.
	QStringList entries;
	for (const QAction* action : menu->actions())
	{
		if (action->isSeparator())
		{
			entries << QStringLiteral("-");
			continue;
		}
		QString entry = action->text();
		if (action->isChecked())
			entry += QStringLiteral("[x]");
		if (!action->isEnabled())
			entry += QStringLiteral("(off)");
		// A picture that could not be decoded has to leave a null icon to go unmarked here.
		if (!action->icon().isNull())
			entry += QStringLiteral("(icon)");
		// A submenu without entries still shows, as {}, and so differs from an entry that has
		// none.
		if (action->menu() != nullptr)
			entry += QStringLiteral("{") + describe(action->menu()) + QStringLiteral("}");
		entries << entry;
	}
	return entries.join(QLatin1Char('|'));
}

// Searches this level only and returns the first match; an entry of a submenu has to be looked up
// in that submenu.
QAction* actionNamed(QMenu* menu, const QString& text)
{
	for (QAction* action : menu->actions())
	{
		if (action->text() == text)
			return action;
	}
	return nullptr;
}

struct MenuCase
{
	const char* name;
	// A function rather than a finished tree: a tree is owned through unique_ptr and cannot be
	// copied, while test parameters are.
	std::function<void(Level&)> build;
	const char* expected;
};

class MenuShapes : public ::testing::TestWithParam<MenuCase>
{
};

} // namespace

TEST_P(MenuShapes, TreeBecomesMenu)
{
	Level level;
	GetParam().build(level);
	// Declared before the menu so that it is destroyed after it, since the menu points into the
	// tree.
	std::unique_ptr<SystrayMenu> first = level.take();
	std::unique_ptr<QMenu> menu(trayBuildMenu(first.get()));
	EXPECT_EQ(describe(menu.get()), QString::fromUtf8(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(Systray, MenuShapes,
	::testing::Values(
		MenuCase{ "Plain", [](Level& l) { l.add("One"); l.add("Two"); }, "One|Two" },
		MenuCase{ "Separators", [](Level& l) { l.add("A"); l.add("-"); l.add("B"); l.add("-"); }, "A|-|B|-" },
		MenuCase{ "EmptyFirstTextIsEmptyMenu", [](Level& l) { l.add(""); l.add("Hidden"); }, "" },
		MenuCase{ "NoItemsIsEmptyMenu", [](Level&) {}, "" },
		MenuCase{ "EmptyTextEndsTheLevel", [](Level& l) { l.add("Shown"); l.add(""); l.add("Hidden"); }, "Shown" },
		MenuCase{ "MarkedAndDisabled",
			[](Level& l) {
				l.add("Marked")->marked = true;
				l.add("Disabled")->disabled = true;
				SystrayMenu* both = l.add("Both");
				both->marked = true;
				both->disabled = true;
			},
			"Marked[x]|Disabled(off)|Both[x](off)" },
		MenuCase{ "PicturesAndBrokenPng",
			[](Level& l) {
				setIcon(l.add("Picture"), pngOf(Qt::red));
				// A PNG starts with an 8-byte signature and a 25-byte header chunk, 33 bytes in
				// all, so 40 bytes look like a PNG but hold no image data.
				setIcon(l.add("Broken"), pngOf(Qt::red).left(40));
				setIcon(l.add("NotPng"), QByteArray("<svg/>"));
			},
			"Picture(icon)|Broken|NotPng" },
		MenuCase{ "Submenus",
			[](Level& l) {
				SystrayMenu* outer = l.add("Outer");
				Level inner;
				inner.add("Inner 1");
				SystrayMenu* deeper = inner.add("Deeper");
				Level deepest;
				deepest.add("Leaf")->marked = true;
				deeper->submenu = deepest.take();
				inner.add("-");
				// Ends the inner level only: "Cut off" is lost, while "After" still follows in the
				// outer one.
				inner.add("");
				inner.add("Cut off");
				outer->submenu = inner.take();
				l.add("After");
			},
			"Outer{Inner 1|Deeper{Leaf[x]}|-}|After" },
		MenuCase{ "Utf8Labels", [](Level& l) { l.add("Wohnzimmer \xc3\xbc" "ber TV"); }, "Wohnzimmer \xc3\xbc" "ber TV" }),
	[](const ::testing::TestParamInfo<MenuCase>& info) { return std::string(info.param.name); });

TEST(Systray, TriggerRunsTheItemsCallbackOnly)
{
	// Holds the items themselves, so the test checks that a callback receives the very item it was
	// set on.
	std::vector<SystrayMenu*> calls;
	const auto record = [&calls](SystrayMenu* item) { calls.push_back(item); };

	Level level;
	SystrayMenu* first = level.add("First");
	first->callback = record;
	level.add("-")->callback = record;
	level.add("Without callback");
	SystrayMenu* parent = level.add("Parent");
	Level children;
	SystrayMenu* child = children.add("Child");
	child->callback = record;
	parent->submenu = children.take();
	std::unique_ptr<SystrayMenu> tree = level.take();

	std::unique_ptr<QMenu> menu(trayBuildMenu(tree.get()));
	const QList<QAction*> actions = menu->actions();
	// First, the separator, the entry without callback and Parent; Child belongs to the submenu
	// and is not counted.
	ASSERT_EQ(actions.size(), 4);
	// Triggering Parent must not reach Child, which is triggered separately below; otherwise it
	// would be recorded twice.
	for (QAction* action : actions)
		action->trigger();
	ASSERT_NE(actionNamed(menu.get(), "Parent"), nullptr);
	QMenu* submenu = actionNamed(menu.get(), "Parent")->menu();
	ASSERT_NE(submenu, nullptr);
	actionNamed(submenu, "Child")->trigger();

	// The separator's callback never runs; the item without one does nothing.
	EXPECT_EQ(calls, (std::vector<SystrayMenu*>{ first, child }));
}

TEST(Systray, RefreshReplacesMenuBeforeTheOldTreeGoes)
{
	FakeTray tray;
	std::vector<std::string> picked;

	auto makeTree = [&picked](const char* label) {
		auto root = std::make_unique<SystrayMenu>();
		root->tooltip = label;
		// Without a picture the icon would not become visible, which the test expects right after
		// the start.
		setIcon(root.get(), pngOf(Qt::blue));
		Level level;
		level.add(label)->callback = [&picked](SystrayMenu* item) { picked.push_back(item->text); };
		root->submenu = level.take();
		return root;
	};

	std::unique_ptr<SystrayMenu> oldTree = makeTree("old");
	ASSERT_TRUE(trayStart(oldTree.get()));
	EXPECT_TRUE(tray.shown().visible);
	EXPECT_EQ(tray.shown().toolTip, "old");
	// A QPointer turns null when its object is deleted, which shows whether the refresh really
	// deleted the old menu.
	QPointer<QMenu> oldMenu = tray.menu();
	ASSERT_FALSE(oldMenu.isNull());

	std::unique_ptr<SystrayMenu> newTree = makeTree("new");
	trayRefresh(newTree.get());
	// The old menu points into the old tree: it is gone before the tree may go.
	EXPECT_TRUE(oldMenu.isNull());
	// From here on, anything still using the old tree would touch freed memory, so the checks
	// below also exercise the switch to the new one.
	oldTree.reset();

	ASSERT_NE(tray.menu(), nullptr);
	EXPECT_EQ(describe(tray.menu()), "new");
	EXPECT_EQ(tray.shown().toolTip, "new");
	tray.menu()->actions().first()->trigger();
	EXPECT_EQ(picked, (std::vector<std::string>{ "new" }));
}

TEST(Systray, TipIsCutAtWholeCharactersWithin127Bytes)
{
	FakeTray tray;
	auto root = std::make_unique<SystrayMenu>();
	setIcon(root.get(), pngOf(Qt::blue));
	// 126 ASCII bytes, then a two-byte character that does not fit.
	root->tooltip = std::string(126, 'a') + "\xc3\xa4" + "tail";
	ASSERT_TRUE(trayStart(root.get()));
	// The character would end at byte 128. A plain cut at 127 would leave half of it behind, so
	// the tip ends at 126.
	EXPECT_EQ(tray.shown().toolTip, QString(126, QLatin1Char('a')));

	// Here the limit falls between characters: exactly 127 bytes stay and only the "c" goes.
	root->tooltip = std::string(127, 'b') + "c";
	trayRefresh(root.get());
	EXPECT_EQ(tray.shown().toolTip, QString(127, QLatin1Char('b')));
}

TEST(Systray, IconLifeAndShutdownTwice)
{
	{
		// In a block of its own, so this fake is gone before the next one is set up.
		FakeTray noArea(false);
		EXPECT_FALSE(trayStart());
		EXPECT_EQ(trayGetWindow(), nullptr);
	}

	FakeTray tray;
	ASSERT_TRUE(trayStart());
	EXPECT_NE(trayGetWindow(), nullptr);
	// Registered without a picture: nothing visible until the first refresh.
	EXPECT_FALSE(tray.shown().visible);
	EXPECT_FALSE(trayStart()) << "one icon per process";
	EXPECT_EQ(trayPumpMessages(), 0);

	auto root = std::make_unique<SystrayMenu>();
	Level level;
	level.add("Entry");
	root->submenu = level.take();
	// The root has no picture, yet its menu is built all the same.
	trayRefresh(root.get());
	QPointer<QMenu> menu = tray.menu();
	ASSERT_FALSE(menu.isNull());

	trayShutdown();
	EXPECT_EQ(trayGetWindow(), nullptr);
	EXPECT_FALSE(tray.shown().exists);
	EXPECT_TRUE(menu.isNull());
	// A repeated shutdown and a refresh without an icon must do nothing, in particular not bring
	// the window back.
	trayShutdown();
	trayRefresh(root.get());
	EXPECT_EQ(trayGetWindow(), nullptr);

	EXPECT_TRUE(trayStart()) << "a new icon after shutdown";
}

TEST(Systray, LongLevelIsReleasedWithoutDeepRecursion)
{
	// A level as long as this would overflow the stack if each item's
	// release released its successor from within.
	Level level;
	for (int i = 0; i < 500000; ++i)
		level.add("x");
	std::unique_ptr<SystrayMenu> tree = level.take();
	// Released explicitly, so that the whole chain goes here, before the test reports success.
	tree.reset();
	SUCCEED();
}
