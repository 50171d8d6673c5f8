#pragma once

// Shared pieces of the grabber tests: a grabber that records what the base
// asks of it and stands in for a capture device, the two wrappers around it,
// and a recorder of what reaches the signal hub.

#include <gtest/gtest.h>

#include <common/LogSpy.h>
#include <common/WaitFor.h>

#include <grabber/Grabber.h>
#include <grabber/GrabberWrapper.h>
#include <grabber/SystemWrapper.h>
#include <utils/GlobalSignals.h>
#include <utils/Image.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QThread>

#include <atomic>
#include <functional>
#include <vector>

namespace grabbertest {

using testsupport::LogSpy;
using testsupport::waitFor;

inline const QString GRABBER_LOG = QStringLiteral("TEST_GRABBER");
inline const QString VIDEO_WRAPPER_LOG = QStringLiteral("VIDEO_WRAPPER_TEST");
inline const QString SYSTEM_WRAPPER_LOG = QStringLiteral("SYSTEM_WRAPPER_TEST");

// A capture source without a device. init() and start() open it in the mode
// set with setMode(); every call of the four operations is recorded.
class TestGrabber : public Grabber
{
public:
	explicit TestGrabber(const QString& configurationPath = QStringLiteral("/nonexistent/orvexium"))
		: Grabber(configurationPath, GRABBER_LOG.toLower())
	{
	}

	QStringList calls;
	// What start() achieves: a device that cannot be opened stays closed.
	bool startSucceeds = true;
	int modeSets = 0;
	std::atomic<int> decodingPauses{ 0 };
	std::atomic<int> decodingResumes{ 0 };
	// The first LUT byte when decoding was paused and when it was resumed.
	int lutByteAtPause = -1;
	int lutByteAtResume = -1;

	int count(const QString& call) const { return static_cast<int>(calls.count(call)); }

	void setMode(int width, int height, int fps, VideoPixelFormat format, const QString& device)
	{
		_actualWidth = width;
		_actualHeight = height;
		_actualFPS = fps;
		_actualVideoFormat = format;
		_actualDeviceName = device;
	}

	// Opens the device at once, as if the grabber had been started earlier.
	void open()
	{
		_initialized = true;
	}

	bool init() override
	{
		calls << QStringLiteral("init");
		_initialized = true;
		return true;
	}

	void uninit() override
	{
		calls << QStringLiteral("uninit");
		_initialized = false;
	}

	bool start() override
	{
		calls << QStringLiteral("start");
		_initialized = startSucceeds;
		return startSucceeds;
	}

	void stop() override
	{
		calls << QStringLiteral("stop");
		_initialized = false;
	}

	void setHdrToneMappingEnabled(int mode) override
	{
		++modeSets;
		_hdrToneMappingEnabled = mode;
	}

	void newWorkerFrameHandler(unsigned workerIndex, Image<ColorRgb> image, quint64 sourceCount, qint64 frameBegin) override
	{
		handleNewFrame(workerIndex, image, sourceCount, frameBegin);
	}

	void newWorkerFrameErrorHandler(unsigned, QString, quint64) override {}

	// What the tests read and set of the base.
	using Grabber::_actualWidth;
	using Grabber::_actualHeight;
	using Grabber::_blocked;
	using Grabber::_brightness;
	using Grabber::_contrast;
	using Grabber::_cropBottom;
	using Grabber::_cropLeft;
	using Grabber::_cropRight;
	using Grabber::_cropTop;
	using Grabber::_deviceName;
	using Grabber::_deviceProperties;
	using Grabber::_enc;
	using Grabber::_fps;
	using Grabber::_frameStatCount;
	using Grabber::_frameStatDirect;
	using Grabber::_hardware;
	using Grabber::_height;
	using Grabber::_hue;
	using Grabber::_input;
	using Grabber::_initialized;
	using Grabber::_qframe;
	using Grabber::_reorderDisplays;
	using Grabber::_restartNeeded;
	using Grabber::_saturation;
	using Grabber::_semaphore;
	using Grabber::_signalAutoDetectionEnabled;
	using Grabber::_signalDetectionEnabled;
	using Grabber::_targetMonitorNits;
	using Grabber::_width;

protected:
	void pauseDecoding() override
	{
		lutByteAtPause = (_lut.data() != nullptr) ? _lut.data()[0] : -1;
		++decodingPauses;
	}

	void resumeDecoding() override
	{
		lutByteAtResume = (_lut.data() != nullptr) ? _lut.data()[0] : -1;
		++decodingResumes;
	}
};

// The video wrapper around a TestGrabber, as the USB capture wrapper builds it.
class TestVideoWrapper : public GrabberWrapper
{
public:
	explicit TestVideoWrapper(const QString& configurationPath = QStringLiteral("/nonexistent/orvexium"))
		: GrabberWrapper(VIDEO_WRAPPER_LOG)
		, grabber(new TestGrabber(configurationPath))
	{
		attachGrabber(grabber);
	}
	~TestVideoWrapper() override { destroyedIn = QThread::currentThread(); }

	using GrabberWrapper::setDelays;

	TestGrabber* grabber;
	static inline std::atomic<QThread*> destroyedIn{ nullptr };
};

// The desktop wrapper with the grabber it holds.
class TestSystemWrapper : public SystemWrapper
{
public:
	TestSystemWrapper()
		: SystemWrapper(SYSTEM_WRAPPER_LOG, &member)
	{
	}

	TestGrabber member;
	TestGrabber* grabber = &member;
};

// Records the frames and requests that reach the hub, in order.
class HubRecorder
{
public:
	struct Frame
	{
		QString signal;
		QString name;
		Image<ColorRgb> image;
	};

	HubRecorder()
	{
		GlobalSignals* hub = GlobalSignals::getInstance();
		_connections.push_back(QObject::connect(hub, &GlobalSignals::SignalNewVideoImage, hub,
			[this](const QString& name, const Image<ColorRgb>& image) { frames.push_back({ QStringLiteral("video"), name, image }); },
			Qt::DirectConnection));
		_connections.push_back(QObject::connect(hub, &GlobalSignals::SignalNewSystemImage, hub,
			[this](const QString& name, const Image<ColorRgb>& image) { frames.push_back({ QStringLiteral("system"), name, image }); },
			Qt::DirectConnection));
		_connections.push_back(QObject::connect(hub, &GlobalSignals::SignalLutRequest, hub,
			[this]() { frames.push_back({ QStringLiteral("lutRequest"), QString(), Image<ColorRgb>() }); }, Qt::DirectConnection));
		_connections.push_back(QObject::connect(hub, &GlobalSignals::SignalRequestComponent, hub,
			[this](orvexium::Components component, int index, bool listen) {
				requests.push_back({ component, index, listen });
			},
			Qt::DirectConnection));
		_connections.push_back(QObject::connect(hub, &GlobalSignals::SignalPerformanceStateChanged, hub,
			[this](bool enabled, orvexium::PerformanceReportType type, int id, const QString& name) {
				EXPECT_EQ(type, orvexium::VIDEO_GRABBER);
				EXPECT_EQ(id, -1);
				EXPECT_TRUE(name.isEmpty());
				performance.push_back(enabled);
			},
			Qt::DirectConnection));
	}
	~HubRecorder()
	{
		for (const QMetaObject::Connection& connection : _connections)
			QObject::disconnect(connection);
	}

	struct Request
	{
		orvexium::Components component;
		int index;
		bool listen;
		bool operator==(const Request& other) const
		{
			return component == other.component && index == other.index && listen == other.listen;
		}
	};

	std::vector<Frame> frames;
	std::vector<Request> requests;
	std::vector<bool> performance;

private:
	std::vector<QMetaObject::Connection> _connections;
};

// A picture of one colour.
inline Image<ColorRgb> filledImage(int width, int height, ColorRgb color)
{
	Image<ColorRgb> image(width, height);
	image.fillBox(0, 0, width - 1, height - 1, color.red, color.green, color.blue);
	return image;
}

} // namespace grabbertest
