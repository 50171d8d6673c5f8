// The program with its tray icon on a real X server (Xvfb) with trayer as the
// notification area: the icon docks in trayer's panel, docks again when the
// panel is restarted, and its menu, opened with the right mouse button and
// answered with the key of "&Quit" (xdotool), ends the program. Without a tray
// host, or without a display, the program says so and runs on.

#include <daemon/DaemonProcess.h>

#include <common/PeerProcess.h>
#include <common/WaitFor.h>
#include <common/XvfbServer.h>

#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

using testsupport::waitFor;
using testsupport::XvfbServer;

namespace {

const QString SYSTRAY_LINE =
	QStringLiteral("Could not inilized the systray. Make sure that the libgtk-3-0/gtk3 package is installed.");

// Looks at the windows of the X server.
class XWindows
{
public:
	explicit XWindows(const QString& display)
		: _connection(xcb_connect(display.toLatin1().constData(), nullptr))
	{
		if (xcb_connection_has_error(_connection) == 0)
			_root = xcb_setup_roots_iterator(xcb_get_setup(_connection)).data->root;
	}
	~XWindows() { xcb_disconnect(_connection); }

	XWindows(const XWindows&) = delete;
	XWindows& operator=(const XWindows&) = delete;

	bool ok() const { return _root != 0; }

	// The instance and class names of WM_CLASS.
	std::pair<QString, QString> windowClass(xcb_window_t window)
	{
		auto reply = xcb_get_property_reply(_connection,
			xcb_get_property(_connection, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr);
		std::pair<QString, QString> names;
		if (reply != nullptr)
		{
			const char* value = static_cast<const char*>(xcb_get_property_value(reply));
			const int length = xcb_get_property_value_length(reply);
			const QList<QByteArray> parts = QByteArray(value, length).split('\0');
			names.first = QString::fromLatin1(parts.value(0));
			names.second = QString::fromLatin1(parts.value(1));
		}
		std::free(reply);
		return names;
	}

	std::vector<xcb_window_t> children(xcb_window_t window)
	{
		std::vector<xcb_window_t> result;
		auto reply = xcb_query_tree_reply(_connection, xcb_query_tree(_connection, window), nullptr);
		if (reply != nullptr)
		{
			const xcb_window_t* list = xcb_query_tree_children(reply);
			result.assign(list, list + xcb_query_tree_children_length(reply));
		}
		std::free(reply);
		return result;
	}

	bool viewable(xcb_window_t window, bool* overrideRedirect = nullptr)
	{
		auto reply = xcb_get_window_attributes_reply(_connection, xcb_get_window_attributes(_connection, window), nullptr);
		const bool result = reply != nullptr && reply->map_state == XCB_MAP_STATE_VIEWABLE;
		if (overrideRedirect != nullptr)
			*overrideRedirect = reply != nullptr && reply->override_redirect != 0;
		std::free(reply);
		return result;
	}

	// Whether a tray host owns the notification area of the first screen. A
	// panel may be shown before it takes the selection, and a program that
	// starts in between finds no tray.
	bool trayOwned()
	{
		static const char name[] = "_NET_SYSTEM_TRAY_S0";
		auto atom = xcb_intern_atom_reply(_connection, xcb_intern_atom(_connection, 0, std::strlen(name), name), nullptr);
		xcb_window_t owner = XCB_NONE;
		if (atom != nullptr)
		{
			auto reply = xcb_get_selection_owner_reply(_connection, xcb_get_selection_owner(_connection, atom->atom), nullptr);
			if (reply != nullptr)
				owner = reply->owner;
			std::free(reply);
		}
		std::free(atom);
		return owner != XCB_NONE;
	}

	// trayer's panel: a top-level window of class "trayer", instance "panel".
	std::optional<xcb_window_t> panel()
	{
		for (xcb_window_t window : children(_root))
		{
			if (windowClass(window) == std::make_pair(QStringLiteral("panel"), QStringLiteral("trayer")) && viewable(window))
				return window;
		}
		return std::nullopt;
	}

	// The program's icon, docked somewhere inside the panel.
	std::optional<xcb_window_t> iconIn(xcb_window_t panel)
	{
		std::vector<xcb_window_t> pending = children(panel);
		while (!pending.empty())
		{
			const xcb_window_t window = pending.back();
			pending.pop_back();
			if (windowClass(window).second == QLatin1String("Orvexium") && viewable(window))
				return window;
			const std::vector<xcb_window_t> below = children(window);
			pending.insert(pending.end(), below.begin(), below.end());
		}
		return std::nullopt;
	}

	// The window tree below the root, one line per window with its class and
	// whether it is shown: what a failed wait saw.
	std::string describe()
	{
		std::string text;
		std::vector<std::pair<xcb_window_t, int>> pending{ { _root, 0 } };
		while (!pending.empty())
		{
			const auto [window, depth] = pending.back();
			pending.pop_back();
			const auto names = windowClass(window);
			text += std::string(depth * 2, ' ') + QString::number(window, 16).toStdString() + ' '
				+ names.first.toStdString() + '/' + names.second.toStdString() + (viewable(window) ? " shown" : "") + '\n';
			for (xcb_window_t child : children(window))
				pending.emplace_back(child, depth + 1);
		}
		return text;
	}

	// A popup of the program shown on the screen: its menu.
	bool menuShown()
	{
		for (xcb_window_t window : children(_root))
		{
			bool popup = false;
			if (windowClass(window).second == QLatin1String("Orvexium") && viewable(window, &popup) && popup)
				return true;
		}
		return false;
	}

	// The middle of the window in root coordinates.
	QPoint centre(xcb_window_t window)
	{
		QPoint point;
		auto geometry = xcb_get_geometry_reply(_connection, xcb_get_geometry(_connection, window), nullptr);
		auto translated = xcb_translate_coordinates_reply(_connection,
			xcb_translate_coordinates(_connection, window, _root, 0, 0), nullptr);
		if (geometry != nullptr && translated != nullptr)
			point = QPoint(translated->dst_x + geometry->width / 2, translated->dst_y + geometry->height / 2);
		std::free(geometry);
		std::free(translated);
		return point;
	}

private:
	xcb_connection_t* _connection;
	xcb_window_t _root = 0;
};

class Trayer
{
public:
	explicit Trayer(const QString& display)
	{
		QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
		environment.insert(QStringLiteral("DISPLAY"), display);
		_process.setProcessEnvironment(environment);
		_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
		_process.setStandardOutputFile(QProcess::nullDevice());
		_process.start(QStringLiteral("trayer"), { QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
			QStringLiteral("right"), QStringLiteral("--width"), QStringLiteral("10"), QStringLiteral("--height"),
			QStringLiteral("32") });
		_process.waitForStarted(PROCESS_TIMEOUT_MS);
	}
	~Trayer() { stop(); }

	void stop() { _process.endGroup(PROCESS_TIMEOUT_MS); }

	static bool available() { return QFile::exists(QStringLiteral("/usr/bin/trayer")); }

private:
	testsupport::PeerProcess _process;
};

int xdotool(const QString& display, const QStringList& arguments)
{
	testsupport::PeerProcess tool;
	QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
	environment.insert(QStringLiteral("DISPLAY"), display);
	tool.setProcessEnvironment(environment);
	tool.start(QStringLiteral("xdotool"), arguments);
	if (!tool.waitForFinished(PROCESS_TIMEOUT_MS))
		return -1;
	return tool.exitCode();
}

class TrayDesktopTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		if (!XvfbServer::available() || !Trayer::available() || !QFile::exists(QStringLiteral("/usr/bin/xdotool")))
			GTEST_SKIP() << "Xvfb, trayer or xdotool is not installed";
	}

	// The program on this display (none: without one), with data, settings
	// and autostart folder of its own and no session bus: the icon goes to
	// an X tray host.
	std::unique_ptr<DaemonProcess> startProgram(const QString& display)
	{
		QProcessEnvironment environment = DaemonProcess::defaultEnvironment();
		environment.remove(QStringLiteral("DISPLAY"));
		environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
		environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), NO_SESSION_BUS);
		environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
		if (!display.isEmpty())
			environment.insert(QStringLiteral("DISPLAY"), display);
		environment.insert(QStringLiteral("XDG_CONFIG_HOME"), _data.filePath(QStringLiteral("config")));
		return std::make_unique<DaemonProcess>(_program.path(),
			QStringList{ QStringLiteral("--userdata"), _data.filePath(QStringLiteral("ud")), QStringLiteral("--verbose") },
			environment);
	}

	ProgramCopy _program;
	QTemporaryDir _data;
};

} // namespace

TEST_F(TrayDesktopTest, IconDocksAgainAfterPanelRestartAndMenuQuits)
{
	XvfbServer server;
	ASSERT_TRUE(server.isRunning()) << server.error().toStdString();
	XWindows x(server.display());
	ASSERT_TRUE(x.ok());

	auto trayer = std::make_unique<Trayer>(server.display());
	ASSERT_TRUE(waitFor([&]() { return x.panel().has_value() && x.trayOwned(); }, PROCESS_TIMEOUT_MS))
		<< "trayer shows no panel or holds no tray";

	std::unique_ptr<DaemonProcess> program = startProgram(server.display());
	std::optional<xcb_window_t> icon;
	waitFor(
		[&]() {
			const std::optional<xcb_window_t> panel = x.panel();
			icon = panel ? x.iconIn(*panel) : std::nullopt;
			return icon.has_value() || !program->isRunning() || program->out().contains(SYSTRAY_LINE);
		},
		PROCESS_TIMEOUT_MS);
	ASSERT_TRUE(icon.has_value()) << x.describe() << program->out().toStdString();

	// The panel goes and comes back (the server may give it the same window
	// id): the icon docks in the new one.
	trayer->stop();
	ASSERT_TRUE(waitFor([&]() { return !x.panel().has_value(); }, PROCESS_TIMEOUT_MS));
	trayer = std::make_unique<Trayer>(server.display());
	ASSERT_TRUE(waitFor(
		[&]() {
			const std::optional<xcb_window_t> panel = x.panel();
			icon = panel ? x.iconIn(*panel) : std::nullopt;
			return icon.has_value();
		},
		PROCESS_TIMEOUT_MS))
		<< "the icon did not dock in the restarted panel\n" << x.describe() << program->out().toStdString();

	// The panel may still be laying the icon out when it is first seen, and a
	// click at its place of that moment misses it: the right button is
	// clicked on the icon where it is now, again while no menu has come.
	const auto clickShowsMenu = [&]() {
		const std::optional<xcb_window_t> panel = x.panel();
		icon = panel ? x.iconIn(*panel) : std::nullopt;
		if (!icon)
			return false;
		const QPoint centre = x.centre(*icon);
		return xdotool(server.display(),
				   { QStringLiteral("mousemove"), QString::number(centre.x()), QString::number(centre.y()),
					   QStringLiteral("click"), QStringLiteral("3") }) == 0
			&& waitFor([&]() { return x.menuShown(); }, 5000);
	};
	ASSERT_TRUE(waitFor([&]() { return x.menuShown() || clickShowsMenu(); }, PROCESS_TIMEOUT_MS))
		<< "no menu on the right button";
	ASSERT_EQ(xdotool(server.display(), { QStringLiteral("key"), QStringLiteral("q") }), 0);

	ASSERT_TRUE(program->waitForFinished());
	EXPECT_EQ(program->exitStatus(), QProcess::NormalExit);
	EXPECT_EQ(program->exitCode(), 0);
	EXPECT_TRUE(program->out().contains(QStringLiteral("Releasing SysTray")));
	EXPECT_TRUE(program->out().contains(QStringLiteral("The application closed with code 0")));
	EXPECT_FALSE(program->out().contains(SYSTRAY_LINE));
}

TEST_F(TrayDesktopTest, WithoutTrayHostTheProgramRunsOn)
{
	std::unique_ptr<XvfbServer> server;
	for (const bool withDisplay : { true, false })
	{
		SCOPED_TRACE(withDisplay ? "display without tray host" : "no display");
		if (withDisplay)
		{
			server = std::make_unique<XvfbServer>();
			ASSERT_TRUE(server->isRunning()) << server->error().toStdString();
		}

		std::unique_ptr<DaemonProcess> program = startProgram(withDisplay ? server->display() : QString());
		ASSERT_TRUE(program->waitForOutput(SYSTRAY_LINE)) << program->out().toStdString();
		// It goes on: its instance starts after the line, and a termination
		// signal ends it in order.
		ASSERT_TRUE(program->waitForOutput(QStringLiteral("The instance is running"))) << program->out().toStdString();
		program->signal(SIGTERM);
		ASSERT_TRUE(program->waitForFinished());
		EXPECT_EQ(program->exitCode(), 0);
		EXPECT_TRUE(program->out().contains(QStringLiteral("Releasing SysTray")));
		server.reset();
	}
}
