#pragma once

// A real X server for the desktop-capture tests and benchmarks: Xvfb on a
// display no other test holds, and a small XCB client that draws on its root
// window and sets its RandR monitors. Without -noreset the server would reset
// when its last client leaves and lose the picture and the monitors.
// Free of GoogleTest, so that the benchmarks can use it too.
//
// Servers of tests that run in network namespaces of their own do not see
// each other's sockets (abstract sockets belong to a network namespace), and
// Xvfb takes no lock file with -displayfd: two of them would pick the same
// display and share its files, the keymap the server compiles at start among
// them (/var/lib/xkb/server-N.xkm: one server deletes it while the other is
// about to read it, and that one fails). So each server holds a lock on its
// display number (flock on a file under /tmp, shared by every namespace and
// released by the kernel when its process goes, however it goes) for as long
// as the object lives, a restart on the same display included.

#include <utils/ColorRgb.h>
#include <utils/Image.h>

#include <common/NumberLock.h>
#include <common/PeerProcess.h>

#include <QByteArray>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QRect>
#include <QString>
#include <QStringList>

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

namespace testsupport {

class XvfbServer
{
public:
	static constexpr int kStartTimeoutMs = 20000;

	// Starts the server; `extraArguments` e.g. {"-extension", "MIT-SHM"}.
	// `firstDisplay` -1: the first display from kSharedDisplays on that no
	// other server holds; else the first such display from there on (see
	// privateDisplays()).
	explicit XvfbServer(int width = 1280, int height = 720, int depth = 24, QStringList extraArguments = {},
		int firstDisplay = -1)
		: _screen(QStringLiteral("%1x%2x%3").arg(width).arg(height).arg(depth))
		, _extra(std::move(extraArguments))
	{
		const int first = firstDisplay < 0 ? kSharedDisplays : firstDisplay;
		int failedStarts = 0;
		for (int display = first; display < first + kDisplaysTried && !isRunning(); ++display)
		{
			if (!holdDisplay(display))
				continue;
			_display = display;
			if (start())
				break;
			_display = -1;
			releaseDisplay();
			// A server that ended at start is tried again on the next
			// display: a server that is not a test's may hold this one in
			// this network namespace. One that did not answer in time is not.
			if (!_endedAtStart || ++failedStarts == kStartsTried)
				break;
		}
		if (!isRunning() && _error.isEmpty())
			_error = QStringLiteral("no free display from %1 on").arg(first);
	}

	// Where servers asked for no display of their own look for one: far from
	// the displays of a desktop, below those of privateDisplays().
	static constexpr int kSharedDisplays = 100;
	static constexpr int kDisplaysTried = 50;
	static constexpr int kStartsTried = 3;

	// Displays far above the shared ones, different per process: a test that
	// waits for a server on a display it named beforehand does not find
	// another test's server there.
	static int privateDisplays() { return 200 + int(::getpid() % 400) * 5; }

	~XvfbServer()
	{
		stop();
		releaseDisplay();
	}

	XvfbServer(const XvfbServer&) = delete;
	XvfbServer& operator=(const XvfbServer&) = delete;

	static bool available() { return QFile::exists(QStringLiteral("/usr/bin/Xvfb")); }

	bool isRunning() const { return _process.state() == QProcess::Running && _display >= 0; }
	// ":N", empty before the server came up.
	QString display() const { return _display >= 0 ? QStringLiteral(":%1").arg(_display) : QString(); }
	QString error() const { return _error; }

	// Starts the server on its display (the second time, the display it had);
	// true once it accepts clients.
	bool start()
	{
		if (_process.state() != QProcess::NotRunning)
			return true;
		if (_display < 0)
			return false;

		// The watchdog of the peers is started before the pipe exists: it
		// would keep the writing end open, and an end of the server before
		// it wrote would not be seen.
		peerprocess_detail::Watchdog::instance();
		int fds[2];
		if (::pipe(fds) != 0)
		{
			_error = QStringLiteral("no pipe");
			return false;
		}
		// The reading end stays here; the writing end is the server's.
		::fcntl(fds[0], F_SETFD, FD_CLOEXEC);

		QStringList arguments;
		arguments << display() << QStringLiteral("-displayfd") << QString::number(fds[1]) << QStringLiteral("-noreset")
				  << QStringLiteral("-nolisten") << QStringLiteral("tcp") << QStringLiteral("-screen") << QStringLiteral("0")
				  << _screen << _extra;
		_process.setProgram(QStringLiteral("/usr/bin/Xvfb"));
		_process.setArguments(arguments);
		_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
		_process.start();
		const bool started = _process.waitForStarted(kStartTimeoutMs);
		::close(fds[1]);

		QByteArray number;
		QDeadlineTimer deadline(kStartTimeoutMs);
		while (started && !number.contains('\n') && !deadline.hasExpired())
		{
			pollfd readable{ fds[0], POLLIN, 0 };
			if (::poll(&readable, 1, 100) <= 0)
				continue;
			char buffer[16];
			const ssize_t got = ::read(fds[0], buffer, sizeof(buffer));
			if (got <= 0)
				break;
			number.append(buffer, static_cast<int>(got));
		}
		::close(fds[0]);

		bool isNumber = false;
		const int display = number.trimmed().toInt(&isNumber);
		if (!started || !isNumber || display != _display)
		{
			_endedAtStart = started && !number.contains('\n') && !deadline.hasExpired();
			_error = QStringLiteral("Xvfb did not come up on %1").arg(this->display());
			stop();
			return false;
		}
		_error.clear();
		return true;
	}

	// Ends the server as a crash would look to its clients: the connection goes.
	void stop() { _process.endGroup(kStartTimeoutMs); }

private:
	// Takes the lock on `display` unless another server holds it; an earlier
	// lock of this object goes. (Where no lock can be made, every display is free.)
	bool holdDisplay(int display)
	{
		releaseDisplay();
		const int lock = lockNumber("/tmp/orvexium-xvfb-displays", display);
		if (lock == kNumberTaken)
			return false;
		_lock = lock;
		return true;
	}

	void releaseDisplay()
	{
		if (_lock >= 0)
			::close(_lock);
		_lock = -1;
	}

	QString _screen;
	QStringList _extra;
	PeerProcess _process;
	int _display = -1;
	int _lock = -1;
	bool _endedAtStart = false;
	QString _error;
};

// A client of the server that draws on the root window and sets monitors.
class XDrawing
{
public:
	explicit XDrawing(const QString& display)
	{
		_connection = xcb_connect(display.toLatin1().constData(), nullptr);
		if (xcb_connection_has_error(_connection) != 0)
			return;
		_screen = xcb_setup_roots_iterator(xcb_get_setup(_connection)).data;
		_gc = xcb_generate_id(_connection);
		xcb_create_gc(_connection, _gc, _screen->root, 0, nullptr);
		std::free(xcb_randr_query_version_reply(_connection, xcb_randr_query_version(_connection, 1, 5), nullptr));
	}

	~XDrawing() { xcb_disconnect(_connection); }

	XDrawing(const XDrawing&) = delete;
	XDrawing& operator=(const XDrawing&) = delete;

	bool ok() const { return _screen != nullptr && xcb_connection_has_error(_connection) == 0; }

	static uint32_t pixel(ColorRgb color) { return (uint32_t(color.red) << 16) | (uint32_t(color.green) << 8) | color.blue; }

	void fill(const QRect& rect, ColorRgb color)
	{
		const uint32_t foreground = pixel(color);
		xcb_change_gc(_connection, _gc, XCB_GC_FOREGROUND, &foreground);
		const xcb_rectangle_t box{ int16_t(rect.x()), int16_t(rect.y()), uint16_t(rect.width()), uint16_t(rect.height()) };
		xcb_poly_fill_rectangle(_connection, _screen->root, _gc, 1, &box);
		sync();
	}

	// The picture at (x, y) of the root window, in requests the server accepts.
	void putImage(int x, int y, const Image<ColorRgb>& image)
	{
		const int width = int(image.width());
		const size_t maximum = size_t(xcb_get_maximum_request_length(_connection)) * 4 - 64;
		const int rowsPerRequest = std::max<int>(1, int(maximum / (size_t(width) * 4)));
		std::vector<uint8_t> bgrx;
		for (int top = 0; top < int(image.height()); top += rowsPerRequest)
		{
			const int rows = std::min(rowsPerRequest, int(image.height()) - top);
			bgrx.assign(size_t(width) * rows * 4, 0);
			for (int r = 0; r < rows; ++r)
				for (int c = 0; c < width; ++c)
				{
					const ColorRgb& p = image(unsigned(c), unsigned(top + r));
					uint8_t* out = &bgrx[(size_t(r) * width + c) * 4];
					out[0] = p.blue;
					out[1] = p.green;
					out[2] = p.red;
				}
			xcb_put_image(_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, _screen->root, _gc, uint16_t(width), uint16_t(rows),
				int16_t(x), int16_t(y + top), 0, _screen->root_depth, uint32_t(bgrx.size()), bgrx.data());
		}
		sync();
	}

	// A RandR monitor; `takesOutput` gives it the screen's output, which
	// removes the server's own monitor for that output. Sent as built here:
	// libxcb's SetMonitor miscounts a request with outputs.
	void setMonitor(const QString& name, const QRect& rect, bool takesOutput = false)
	{
		struct
		{
			xcb_randr_monitor_info_t info;
			xcb_randr_output_t output;
		} monitor{};
		monitor.info.name = atom(name);
		monitor.info.x = int16_t(rect.x());
		monitor.info.y = int16_t(rect.y());
		monitor.info.width = uint16_t(rect.width());
		monitor.info.height = uint16_t(rect.height());
		monitor.info.width_in_millimeters = uint32_t(rect.width() / 4);
		monitor.info.height_in_millimeters = uint32_t(rect.height() / 4);
		if (takesOutput)
		{
			auto resources = xcb_randr_get_screen_resources_current_reply(_connection,
				xcb_randr_get_screen_resources_current(_connection, _screen->root), nullptr);
			if (resources != nullptr && xcb_randr_get_screen_resources_current_outputs_length(resources) > 0)
			{
				monitor.info.nOutput = 1;
				monitor.output = xcb_randr_get_screen_resources_current_outputs(resources)[0];
			}
			std::free(resources);
		}

		struct
		{
			uint8_t major;
			uint8_t minor;
			uint16_t length;
			xcb_window_t window;
		} header{ 0, XCB_RANDR_SET_MONITOR, 0, _screen->root };
		iovec parts[4];
		parts[2].iov_base = &header;
		parts[2].iov_len = sizeof(header);
		parts[3].iov_base = &monitor;
		parts[3].iov_len = sizeof(monitor.info) + monitor.info.nOutput * sizeof(xcb_randr_output_t);
		xcb_protocol_request_t request{ 2, &xcb_randr_id, XCB_RANDR_SET_MONITOR, 1 };
		xcb_send_request(_connection, 0, parts + 2, &request);
		sync();
	}

	void deleteMonitor(const QString& name)
	{
		xcb_randr_delete_monitor(_connection, _screen->root, atom(name));
		sync();
	}

	// Returns once the server has carried out every request sent before.
	void sync() { std::free(xcb_get_input_focus_reply(_connection, xcb_get_input_focus(_connection), nullptr)); }

private:
	xcb_atom_t atom(const QString& name)
	{
		const QByteArray text = name.toUtf8();
		auto reply = xcb_intern_atom_reply(_connection, xcb_intern_atom(_connection, 0, uint16_t(text.size()), text.constData()), nullptr);
		const xcb_atom_t value = reply != nullptr ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
		std::free(reply);
		return value;
	}

	xcb_connection_t* _connection = nullptr;
	xcb_screen_t* _screen = nullptr;
	xcb_gcontext_t _gc = 0;
};

} // namespace testsupport
