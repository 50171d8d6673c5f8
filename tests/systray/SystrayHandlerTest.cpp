// The tray's menu on a recorded icon, over an instance manager with a
// temporary database whose instance 0 sends Art-Net to a receiver on
// loopback: the instance selection, the effect list, colours, effects and
// clearing on the LEDs, the web interface's address and the autostart entry.

#include <endtoend/EndToEndSupport.h>

#include <common/FakeTrayIcon.h>
#include <common/LogSpy.h>
#include <common/QuitSpy.h>
#include <common/StdoutCapture.h>
#include <common/WaitFor.h>

#include <base/OrvexiumInstance.h>
#include <base/OrvexiumManager.h>
#include <systray/AutostartEntry.h>
#include <systray/SystrayHandler.h>

#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QMenu>
#include <QPointer>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <string>
#include <vector>

using namespace e2e;
using testsupport::FakeTray;
using testsupport::LogSpy;

namespace {

// Shared by the layout written for instance 0 and by the receiver, so that a received frame and
// the expected LEDs have the same length.
constexpr int kLeds = 4;
const ColorRgb CYAN{ 0, 255, 255 };

// Compares the whole text, including the & of the shortcut key, and returns the first match. A
// null menu gives null, so lookups through a missing submenu end in null instead of a crash.
QAction* actionNamed(QMenu* menu, const QString& text)
{
	if (menu == nullptr)
		return nullptr;
	for (QAction* action : menu->actions())
	{
		if (action->text() == text)
			return action;
	}
	return nullptr;
}

// Separators become "-", which lets one list check order and grouping together. A missing menu
// gives an empty list.
QStringList texts(QMenu* menu)
{
	QStringList result;
	if (menu == nullptr)
		return result;
	for (QAction* action : menu->actions())
		result << (action->isSeparator() ? QStringLiteral("-") : action->text());
	return result;
}

// A missing file and an empty one both give an empty string; where the difference matters, check
// that the file exists as well.
QString readFile(const QString& path)
{
	QFile file(path);
	return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

void writeFile(const QString& path, const QString& text)
{
	QDir().mkpath(QFileInfo(path).absolutePath());
	QFile file(path);
	ASSERT_TRUE(file.open(QIODevice::WriteOnly));
	file.write(text.toUtf8());
}

class SystrayHandlerTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		writeInstanceSettings(0, artNetDevice(peer.port()), splitLayout(kLeds));
		manager = std::make_shared<OrvexiumManager>(db.path());
		SystrayHandler::Platform platform;
		// Records the address instead of opening a browser and reports success to the handler.
		platform.openUrl = [this](const QUrl& url) {
			opened << url.toString();
			return true;
		};
		// Points into the temporary folder, so toggling the entry leaves the autostart folder of
		// the user running the tests alone.
		platform.autostartFile = autostartFile();
		handler = std::make_unique<SystrayHandler>(manager, 8090, db.path(), platform);
		ASSERT_TRUE(handler->isInitialized());
	}

	// The handler was built on the manager and goes first; the instances are then stopped before
	// the fixture lets go of the manager. A test may already have released the handler, as a reset
	// of an empty pointer does nothing.
	void TearDown() override
	{
		handler.reset();
		manager->stopAllonExit();
		manager.reset();
	}

	QString autostartFile() const { return configDir.filePath(QStringLiteral("autostart/orvexium.desktop")); }

	// Starts instance 0 and waits for the menu built on its report.
	void startInstance()
	{
		ASSERT_TRUE(manager->startInstance(0));
		// A running instance alone is not enough: the tests go on to use its menu entry, which is
		// there only after the handler has rebuilt the menu.
		ASSERT_TRUE(waitFor([this]() { return manager->IsInstanceRunning(0) && instanceItem() != nullptr; }));
	}

	QMenu* menu() const { return tray.menu(); }
	QMenu* submenu(const QString& text) const
	{
		QAction* action = actionNamed(menu(), text);
		return action != nullptr ? action->menu() : nullptr;
	}
	// Null until the menu lists instance 0, which makes it usable as a wait condition.
	QAction* instanceItem() const { return actionNamed(submenu(QStringLiteral("Instances")), "First LED instance"); }

	// Picks an entry and waits until the work it queued has run.
	void pick(QAction* action)
	{
		ASSERT_NE(action, nullptr);
		action->trigger();
		// The handler's queue comes first, so that calls it passes on to the manager are already
		// waiting when the manager's queue is run.
		ASSERT_TRUE(testsupport::runQueuedCalls(handler.get()));
		ASSERT_TRUE(testsupport::runQueuedCalls(manager.get()));
	}

	// Picks an entry whose work rebuilds the menu, and waits for the new menu.
	void pickAndWaitForNewMenu(QAction* action)
	{
		// QPointer turns null when the old menu is destroyed, which marks the rebuild. A menu must
		// exist beforehand: with none, the pointer is null from the start and the wait ends at
		// once.
		QPointer<QMenu> before = menu();
		pick(action);
		ASSERT_TRUE(waitFor([&before]() { return before.isNull(); }));
	}

	// Reads the state in the instance's own thread, and the shared pointer keeps the instance
	// alive meanwhile. The lambda fills the local info by reference, so the call has to be
	// finished before this returns. Without an instance the object is empty.
	QJsonObject instanceInfo()
	{
		QJsonObject info;
		std::shared_ptr<OrvexiumInstance> instance = manager->getOrvexiumInstance(0);
		if (instance != nullptr)
		{
			OrvexiumInstance* target = instance.get();
			inInstanceThread(target, [&]() { target->putJsonInfo(info, true); });
		}
		return info;
	}

	// Takes a fresh snapshot on each call and can therefore be polled. An empty object means that
	// nothing is registered at this priority.
	QJsonObject priorityEntry(int priority)
	{
		for (const QJsonValue& entry : instanceInfo().value("priorities").toArray())
		{
			if (entry.toObject().value("priority").toInt() == priority)
				return entry.toObject();
		}
		return {};
	}

	// The database, receiver, folder and tray stand before manager and handler, so they are
	// destroyed after them.
	TempDatabase db;
	ArtNetPeer peer{ kLeds };
	QTemporaryDir configDir;
	FakeTray tray;
	QStringList opened;
	std::shared_ptr<OrvexiumManager> manager;
	std::unique_ptr<SystrayHandler> handler;
};

} // namespace

TEST_F(SystrayHandlerTest, TopLevelInOrderWithoutInstances)
{
	// No menu before the first instance report.
	EXPECT_EQ(menu(), nullptr);
	EXPECT_FALSE(tray.shown().visible);

	// Called without an argument, this builds the menu even though no instance has started; other
	// tests use it to get a menu without waiting for one.
	handler->selectInstance();
	ASSERT_NE(menu(), nullptr);
	EXPECT_TRUE(tray.shown().visible) << "the tray icon has its picture";
	EXPECT_EQ(texts(menu()), (QStringList{ "&Settings", "-", "Enable autostart", "-", "Instances", "&Color", "&Effects",
								 "&Clear", "-", "&Quit" }));
	for (const char* withIcon : { "&Settings", "Enable autostart", "Instances", "&Color", "&Effects", "&Clear", "&Quit" })
		EXPECT_FALSE(actionNamed(menu(), withIcon)->icon().isNull()) << withIcon;

	EXPECT_EQ(texts(submenu("Instances")), (QStringList{ "All", "-" }));
	EXPECT_TRUE(actionNamed(submenu("Instances"), "All")->isChecked());
	EXPECT_EQ(texts(submenu("&Color")),
		(QStringList{ "white", "red", "green", "blue", "yellow", "magenta", "cyan" }));
	EXPECT_FALSE(actionNamed(submenu("&Color"), "cyan")->icon().isNull());
	// Instance 0 does not run: no effects to list.
	EXPECT_EQ(submenu("&Effects"), nullptr);
}

TEST_F(SystrayHandlerTest, SelectionFollowsPicksAndStoppedInstance)
{
	startInstance();
	EXPECT_TRUE(actionNamed(submenu("Instances"), "All")->isChecked());
	EXPECT_FALSE(instanceItem()->isChecked());

	ASSERT_TRUE(manager->createInstance(QStringLiteral("Second")));
	// Written between creating and starting the instance, so that it starts with the test receiver
	// and layout.
	writeInstanceSettings(1, artNetDevice(peer.port()), splitLayout(kLeds));
	ASSERT_TRUE(manager->startInstance(1));
	ASSERT_TRUE(waitFor([this]() { return actionNamed(submenu("Instances"), "Second") != nullptr; }));
	EXPECT_EQ(texts(submenu("Instances")), (QStringList{ "All", "-", "First LED instance", "Second" }));

	pickAndWaitForNewMenu(actionNamed(submenu("Instances"), "Second"));
	EXPECT_TRUE(actionNamed(submenu("Instances"), "Second")->isChecked());
	EXPECT_FALSE(actionNamed(submenu("Instances"), "All")->isChecked());
	EXPECT_FALSE(instanceItem()->isChecked());

	// The selected instance stops: back to all instances.
	QPointer<QMenu> before = menu();
	ASSERT_TRUE(manager->stopInstance(1));
	// Both conditions are needed: the old menu gone shows the rebuild, and the instance must
	// really be off before the list is checked.
	ASSERT_TRUE(waitFor([&]() { return before.isNull() && !manager->IsInstanceRunning(1); }));
	EXPECT_EQ(texts(submenu("Instances")), (QStringList{ "All", "-", "First LED instance" }));
	EXPECT_TRUE(actionNamed(submenu("Instances"), "All")->isChecked());
}

TEST_F(SystrayHandlerTest, EffectsSortedWithMusicLast)
{
	startInstance();
	const QStringList listed = texts(submenu("&Effects"));

	std::vector<std::string> names;
	for (const QString& text : listed)
		names.push_back(text.toStdString());
	// The list has two parts, split at the first music effect. Each part is sorted by itself, so
	// the whole need not be: a plain name starting with "Z" may stand before "Music: ...". The
	// comparison is by bytes, which puts capitals before small letters.
	const auto firstMusic = std::find_if(names.begin(), names.end(),
		[](const std::string& name) { return name.find("Music:") != std::string::npos; });
	ASSERT_NE(firstMusic, names.end());
	EXPECT_TRUE(std::all_of(firstMusic, names.end(),
		[](const std::string& name) { return name.find("Music:") != std::string::npos; }))
		<< "every music effect after all others";
	EXPECT_TRUE(std::is_sorted(names.begin(), firstMusic));
	EXPECT_TRUE(std::is_sorted(firstMusic, names.end()));
	EXPECT_TRUE(listed.contains("Music: fullscreen pulse (RED)"));

	std::vector<std::string> known;
	for (const EffectDefinition& effect : manager->getEffects())
		known.push_back(effect.name);
	std::sort(known.begin(), known.end());
	// Has to come after the order checks, since sorting destroys the split that firstMusic marks.
	// Comparing sorted lists shows a missing effect as well as a doubled one.
	std::sort(names.begin(), names.end());
	EXPECT_EQ(names, known) << "every effect listed once";
}

TEST_F(SystrayHandlerTest, ColourEffectAndClearOnTheLeds)
{
	startInstance();

	pick(actionNamed(submenu("&Color"), "cyan"));
	// Checked at the receiver, so the colour has gone all the way from the menu to the device
	// output.
	ASSERT_TRUE(peer.waitForFrame([](const Frame& frame) { return allLeds(frame, kLeds, CYAN); }));
	QJsonObject colour = priorityEntry(1);
	EXPECT_EQ(colour.value("componentId").toString(), "COLOR");
	EXPECT_TRUE(colour.value("active").toBool());
	EXPECT_TRUE(colour.value("visible").toBool());
	EXPECT_FALSE(colour.contains("duration_ms")) << "shown without end";

	const QString effect = texts(submenu("&Effects")).first();
	pick(actionNamed(submenu("&Effects"), effect));
	// The effect takes over priority 1 from the colour: the same entry changes its componentId
	// from COLOR to EFFECT.
	ASSERT_TRUE(waitFor([&]() { return priorityEntry(1).value("componentId").toString() == "EFFECT"; }));
	const QJsonArray active = instanceInfo().value("activeEffects").toArray();
	ASSERT_EQ(active.size(), 1);
	EXPECT_EQ(active.at(0).toObject().value("name").toString(), effect);
	EXPECT_EQ(active.at(0).toObject().value("priority").toInt(), 1);

	pick(actionNamed(menu(), "&Clear"));
	// Clearing removes the entry itself and does not merely make it inactive.
	ASSERT_TRUE(waitFor([&]() { return priorityEntry(1).isEmpty(); }));
	EXPECT_TRUE(instanceInfo().value("activeEffects").toArray().isEmpty());
}

TEST_F(SystrayHandlerTest, SettingsOpensTheCurrentWebPort)
{
	handler->selectInstance();
	pick(actionNamed(menu(), "&Settings"));
	EXPECT_EQ(opened, (QStringList{ "http://localhost:8090/" }));

	QPointer<QMenu> before = menu();
	emit manager->SignalSettingsChanged(settings::type::webConfig, QJsonDocument(QJsonObject{ { "port", 8123 } }));
	// Another section's "port" is not the web interface's.
	emit manager->SignalSettingsChanged(settings::type::jsonServer, QJsonDocument(QJsonObject{ { "port", 9999 } }));
	pick(actionNamed(menu(), "&Settings"));
	EXPECT_EQ(opened, (QStringList{ "http://localhost:8090/", "http://localhost:8123/" }));
	// If the menu had been rebuilt, before would be null or differ from the current menu.
	EXPECT_EQ(menu(), before.data()) << "a settings change does not rebuild the menu";
}

TEST_F(SystrayHandlerTest, AutostartEntryToggles)
{
	const QString program = QCoreApplication::applicationFilePath();
	// The exact file the handler must write, with the running test program as the target and its
	// path quoted by the same function the handler's entry is checked against.
	const QString ours = QStringLiteral("[Desktop Entry]\nType=Application\nName=Orvexium\nExec=%1\n")
							 .arg(AutostartEntry::execValue(program));
	const QString other = QStringLiteral("[Desktop Entry]\nType=Application\nName=Orvexium\nExec=\"/opt/other/orvexium\"\n");

	struct Case
	{
		const char* name;
		QString before; // empty: no file
		const char* labelBefore;
		const char* labelAfter;
		QString after; // empty: no file
	};
	// An entry for another path reads as off: the menu offers "Enable autostart", and picking it
	// replaces the foreign path with ours. Only an entry with our own path is offered for removal.
	const Case cases[] = {
		{ "no entry", QString(), "Enable autostart", "Disable autostart", ours },
		{ "our path", ours, "Disable autostart", "Enable autostart", QString() },
		{ "another path", other, "Enable autostart", "Disable autostart", ours },
	};

	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// Clears what the previous case left, such as our entry after the first one. The file has
		// to be in place before selectInstance, because the label is chosen when the menu is
		// built.
		QFile::remove(autostartFile());
		if (!c.before.isEmpty())
			writeFile(autostartFile(), c.before);
		handler->selectInstance();
		ASSERT_NE(actionNamed(menu(), c.labelBefore), nullptr) << texts(menu()).join(",").toStdString();

		pickAndWaitForNewMenu(actionNamed(menu(), c.labelBefore));
		EXPECT_NE(actionNamed(menu(), c.labelAfter), nullptr) << texts(menu()).join(",").toStdString();
		// Needed beside the text comparison, since readFile returns the same for a missing and an
		// empty file.
		EXPECT_EQ(QFile::exists(autostartFile()), !c.after.isEmpty());
		EXPECT_EQ(readFile(autostartFile()), c.after);
	}
}

TEST_F(SystrayHandlerTest, AutostartInUnwritableFolderStaysOff)
{
	// The folder cannot be made: a file stands where it would go.
	writeFile(configDir.filePath(QStringLiteral("autostart")), QStringLiteral("in the way"));
	LogSpy log({ QStringLiteral("SYSTRAY") });

	handler->selectInstance();
	// The menu is rebuilt even when the change fails, and its label still offers to enable.
	pickAndWaitForNewMenu(actionNamed(menu(), "Enable autostart"));
	EXPECT_NE(actionNamed(menu(), "Enable autostart"), nullptr);
	EXPECT_FALSE(QFile::exists(autostartFile()));
	ASSERT_EQ(log.lines(Logger::ERROR).size(), 1);
	EXPECT_TRUE(log.lines(Logger::ERROR).first().startsWith("Could not change the autostart entry"));
}

TEST_F(SystrayHandlerTest, QuitAskedAndIconReleased)
{
	handler->selectInstance();
	testsupport::QuitSpy quit;
	// Triggered directly, not through pick(), which runs queued calls and could let the quit
	// through before the count of 0 is checked.
	actionNamed(menu(), "&Quit")->trigger();
	EXPECT_EQ(quit.count(), 0) << "queued, not done inside the menu";
	testsupport::QuitSpy::runEventLoop();
	EXPECT_EQ(quit.count(), 1);

	EXPECT_TRUE(tray.shown().exists);
	// Takes away icon and menu while the handler itself lives on; the release line is still
	// expected from its destruction below.
	handler->close();
	EXPECT_FALSE(tray.shown().exists);
	EXPECT_EQ(menu(), nullptr);

	StdoutCapture output;
	handler.reset();
	EXPECT_EQ(output.finish(), "Releasing SysTray\n");
	EXPECT_FALSE(tray.shown().exists);
}
