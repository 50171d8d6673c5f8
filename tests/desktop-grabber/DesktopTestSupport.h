#pragma once

// Shared pieces of the desktop grabber tests: a fake display layer that the
// tests script, the grabber with a wrapper that applies settings documents
// to it, and a recorder of its frames.

#include <gtest/gtest.h>

#include <common/LogSpy.h>
#include <common/WaitFor.h>
#include <common/XvfbServer.h>

#include <grabber/DxGrabber.h>
#include <grabber/ScreenCaptureBackend.h>
#include <grabber/SystemWrapper.h>
#include <utils/GlobalSignals.h>
#include <utils/Image.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QTimer>

#include <deque>
#include <memory>
#include <vector>

namespace desktoptest {

using testsupport::LogSpy;
using testsupport::waitFor;
using testsupport::XDrawing;
using testsupport::XvfbServer;

// The grabbers here are made with this device text: their logger's name.
inline const QString DEVICE = QStringLiteral("test");
inline const QString GRABBER_LOG = QStringLiteral("DX11_SYSTEM:TEST");
inline const QString SCREEN = QStringLiteral("|X11 screen 0");

// A display layer the test scripts: monitors, whether the display can be
// reached, and what each read gives. A read that gives a frame fills it with
// the colour of its monitor (by the monitor's left edge).
class FakeScreenCapture : public ScreenCaptureBackend
{
public:
	struct State
	{
		// A display is named (DISPLAY is set).
		bool named = true;
		bool reachable = true;
		QList<Monitor> monitors;
		QMap<int, ColorRgb> colors;
		// What the next reads give; a new frame once the script is empty.
		std::deque<CaptureResult> script;
		int errorCode = 8;
		// Reads that gave a frame.
		int frames = 0;
	};

	explicit FakeScreenCapture(std::shared_ptr<State> state)
		: _state(std::move(state))
	{
	}

	void setLogger(Logger*) override {}
	bool hasDisplay() const override { return _state->named; }
	bool connect() override { return _connected = _state->reachable; }
	void disconnect() override
	{
		_areas.clear();
		_connected = false;
	}
	bool isConnected() const override { return _connected; }
	QString screenName() const override { return QStringLiteral("X11 screen 0"); }
	bool checkPixelFormat(QString&) override { return true; }
	bool monitors(QList<Monitor>& monitors) override
	{
		monitors = _state->monitors;
		return _connected;
	}
	bool canScale() override { return true; }

	int openArea(const QRect& area, int outputWidth, int outputHeight, QString&) override
	{
		_areas.push_back({ area, outputWidth, outputHeight, {} });
		return int(_areas.size()) - 1;
	}
	void closeArea(int) override {}

	CaptureResult capture(int handle, Frame& frame, int& errorCode) override
	{
		if (!_state->script.empty())
		{
			const CaptureResult result = _state->script.front();
			_state->script.pop_front();
			if (result != CaptureResult::NewFrame)
			{
				errorCode = _state->errorCode;
				return result;
			}
		}
		Area& area = _areas.at(size_t(handle));
		const ColorRgb color = _state->colors.value(area.rect.x());
		area.pixels.assign(size_t(area.width) * area.height * 4, 0);
		for (size_t i = 0; i < area.pixels.size(); i += 4)
		{
			area.pixels[i] = color.blue;
			area.pixels[i + 1] = color.green;
			area.pixels[i + 2] = color.red;
		}
		frame = { area.pixels.data(), area.width, area.height, area.width * 4 };
		++_state->frames;
		return CaptureResult::NewFrame;
	}

private:
	struct Area
	{
		QRect rect;
		int width;
		int height;
		std::vector<uint8_t> pixels;
	};

	std::shared_ptr<State> _state;
	bool _connected = false;
	std::vector<Area> _areas;
};

// The systemGrabber settings of a test.
struct Settings
{
	QString device = QStringLiteral("auto");
	int maxWidth = 512;
	int fps = 10;
	bool hardware = false;
	int reorder = 0;
	bool toneMapping = false;

	QJsonDocument document() const
	{
		QJsonObject section = QJsonDocument::fromJson(R"({
			"monitor_nits": 200, "cropLeft": 0, "cropRight": 0, "cropTop": 0, "cropBottom": 0, "signalDetection": false,
			"redSignalThreshold": 5, "greenSignalThreshold": 5, "blueSignalThreshold": 5, "noSignalCounterThreshold": 200,
			"sDVOffsetMin": 0.25, "sDHOffsetMin": 0.25, "sDVOffsetMax": 0.75, "sDHOffsetMax": 0.75
		})").object();
		section[QStringLiteral("device")] = device;
		section[QStringLiteral("videoMode")] = maxWidth;
		section[QStringLiteral("fps")] = fps;
		section[QStringLiteral("hardware")] = hardware;
		section[QStringLiteral("reorder_displays")] = reorder;
		section[QStringLiteral("hdrToneMapping")] = toneMapping;
		return QJsonDocument(section);
	}
};

// A desktop grabber, the wrapper that applies its settings, and its frames.
class DesktopCapture
{
public:
	// Through the X server that DISPLAY names, or through `backend`.
	explicit DesktopCapture(std::unique_ptr<ScreenCaptureBackend> backend = nullptr)
		: grabber(backend ? std::make_unique<DxGrabber>(DEVICE, QStringLiteral("/nonexistent/orvexium"), std::move(backend))
						  : std::make_unique<DxGrabber>(DEVICE, QStringLiteral("/nonexistent/orvexium")))
		, wrapper(QStringLiteral("DX11_SYSTEM:TEST"), grabber.get())
	{
		QObject::connect(grabber.get(), &Grabber::SignalNewCapturedFrame, grabber.get(),
			[this](const Image<ColorRgb>& image) { frames.push_back(image); });
	}

	void configure(const Settings& settings) { wrapper.handleSettingsUpdate(settings::systemGrabber, settings.document()); }

	// Waits for `count` frames more than there are now; the last of them.
	bool waitForNewFrames(size_t count = 1)
	{
		const size_t target = frames.size() + count;
		return waitFor([&]() { return frames.size() >= target; });
	}

	// Waits for a frame from now on that satisfies `condition`.
	bool waitForFrame(const std::function<bool(const Image<ColorRgb>&)>& condition)
	{
		size_t seen = frames.size();
		return waitFor([&]() {
			for (; seen < frames.size(); ++seen)
				if (condition(frames[seen]))
					return true;
			return false;
		});
	}

	QTimer* timer(const char* name) { return grabber->findChild<QTimer*>(QLatin1String(name)); }

	std::unique_ptr<DxGrabber> grabber;
	SystemWrapper wrapper;
	std::vector<Image<ColorRgb>> frames;
};

// An X server whose display the grabbers of the test use.
class XServerTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		if (!XvfbServer::available())
			GTEST_SKIP() << "Xvfb is not installed";
		ASSERT_TRUE(server.isRunning()) << server.error().toStdString();
		qputenv("DISPLAY", server.display().toLatin1());
		qunsetenv("WAYLAND_DISPLAY");
		drawing = std::make_unique<XDrawing>(server.display());
		ASSERT_TRUE(drawing->ok());
	}

	// Restarted on its display by a test.
	XvfbServer server{ 1280, 720, 24, {}, XvfbServer::privateDisplays() };
	std::unique_ptr<XDrawing> drawing;
};

inline bool sameColor(const ColorRgb& a, const ColorRgb& b, int tolerance = 0)
{
	return std::abs(int(a.red) - int(b.red)) <= tolerance && std::abs(int(a.green) - int(b.green)) <= tolerance
		&& std::abs(int(a.blue) - int(b.blue)) <= tolerance;
}

inline bool isColor(const Image<ColorRgb>& image, const QRect& rect, ColorRgb color)
{
	for (int y = rect.top(); y <= rect.bottom(); ++y)
		for (int x = rect.left(); x <= rect.right(); ++x)
			if (!sameColor(image(unsigned(x), unsigned(y)), color))
				return false;
	return true;
}

inline const ColorRgb RED(255, 0, 0);
inline const ColorRgb GREEN(0, 255, 0);
inline const ColorRgb BLUE(0, 0, 255);
inline const ColorRgb WHITE(255, 255, 255);

} // namespace desktoptest
