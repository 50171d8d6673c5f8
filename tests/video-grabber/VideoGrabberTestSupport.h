#pragma once

// Shared pieces of the USB video grabber tests: the grabber over the fake
// device with a chosen number of workers, a recorder of what reaches the hub
// (from any thread), captured frames of every format, and the test LUT.

#include <gtest/gtest.h>

#include <common/FakeV4L2Device.h>
#include <common/LogSpy.h>
#include <common/LutFile.h>
#include <common/WaitFor.h>

#include <grabber/MFGrabber.h>
#include <utils/GlobalSignals.h>
#include <utils/Image.h>
#include <utils/Logger.h>
#include <utils/PerformanceReport.h>

#include <QTemporaryDir>

#include <turbojpeg.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace videotest {

using testsupport::FakeV4L2Device;
using testsupport::LogSpy;
using testsupport::lutTableColor;
using testsupport::waitFor;

// The grabber's logger for the configured device "auto".
inline const QString GRABBER_LOG = QStringLiteral("MEDIA_FOUNDATION:AUTO");

class TestMFGrabber : public MFGrabber
{
public:
	TestMFGrabber(const QString& configurationPath, int workers)
		: MFGrabber(QStringLiteral("auto"), configurationPath, workers)
	{
	}

	// Worker results and errors the grabber took (and released the worker for).
	std::atomic<int> results{ 0 };
	std::atomic<int> errors{ 0 };

	void newWorkerFrameHandler(unsigned workerIndex, Image<ColorRgb> image, quint64 sourceCount, qint64 frameBegin) override
	{
		MFGrabber::newWorkerFrameHandler(workerIndex, image, sourceCount, frameBegin);
		++results;
	}

	void newWorkerFrameErrorHandler(unsigned workerIndex, QString error, quint64 sourceCount) override
	{
		MFGrabber::newWorkerFrameErrorHandler(workerIndex, error, sourceCount);
		++errors;
	}

	using Grabber::_actualDeviceName;
	using Grabber::_actualHeight;
	using Grabber::_actualVideoFormat;
	using Grabber::_actualWidth;
	using Grabber::_deviceName;
	using Grabber::_deviceProperties;
	using Grabber::_frameByteSize;
	using Grabber::_frameStatCount;
	using Grabber::_frameStatDirect;
	using Grabber::_lineLength;
	using Grabber::_lutBufferInit;
	using MFGrabber::_workerManager;
};

// What reaches the hub: video frames (with the thread that sent them),
// LUT requests and performance reports. Waits run no event loop, so a test
// can keep the grabber's results queued while it looks.
class HubRecorder
{
public:
	struct Frame
	{
		QString name;
		Image<ColorRgb> image;
		std::thread::id thread;
	};

	HubRecorder()
	{
		GlobalSignals* hub = GlobalSignals::getInstance();
		_connections.push_back(QObject::connect(hub, &GlobalSignals::SignalNewVideoImage, hub,
			[this](const QString& name, const Image<ColorRgb>& image) {
				std::lock_guard<std::mutex> lock(_mutex);
				_frames.push_back({ name, image, std::this_thread::get_id() });
				_changed.notify_all();
			},
			Qt::DirectConnection));
		_connections.push_back(QObject::connect(hub, &GlobalSignals::SignalLutRequest, hub,
			[this]() {
				std::lock_guard<std::mutex> lock(_mutex);
				++_lutRequests;
				_changed.notify_all();
			},
			Qt::DirectConnection));
		_connections.push_back(QObject::connect(hub, &GlobalSignals::SignalPerformanceNewReport, hub,
			[this](const PerformanceReport& report) {
				std::lock_guard<std::mutex> lock(_mutex);
				_reports.push_back(report);
			},
			Qt::DirectConnection));
	}

	~HubRecorder()
	{
		for (const QMetaObject::Connection& connection : _connections)
			QObject::disconnect(connection);
	}

	std::vector<Frame> frames() const
	{
		std::lock_guard<std::mutex> lock(_mutex);
		return _frames;
	}
	size_t frameCount() const
	{
		std::lock_guard<std::mutex> lock(_mutex);
		return _frames.size();
	}
	int lutRequests() const
	{
		std::lock_guard<std::mutex> lock(_mutex);
		return _lutRequests;
	}
	std::vector<PerformanceReport> reports() const
	{
		std::lock_guard<std::mutex> lock(_mutex);
		return _reports;
	}

	// Waits for `count` frames in total without running any event loop.
	bool waitForFrames(size_t count, int timeoutMs = testsupport::kWaitMs) const
	{
		std::unique_lock<std::mutex> lock(_mutex);
		return _changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&]() { return _frames.size() >= count; });
	}

private:
	mutable std::mutex _mutex;
	mutable std::condition_variable _changed;
	std::vector<Frame> _frames;
	int _lutRequests = 0;
	std::vector<PerformanceReport> _reports;
	std::vector<QMetaObject::Connection> _connections;
};

// ------------------------------------------------------------------ frames

inline std::vector<uint8_t> yuyvFrame(int width, int height, uint8_t y, uint8_t u, uint8_t v, int lineLength = 0)
{
	const int line = lineLength > 0 ? lineLength : width * 2;
	std::vector<uint8_t> frame(size_t(line) * height, 0);
	for (int row = 0; row < height; ++row)
		for (int x = 0; x < width; x += 2)
		{
			uint8_t* p = &frame[size_t(row) * line + size_t(x) * 2];
			p[0] = y;
			p[1] = u;
			p[2] = y;
			p[3] = v;
		}
	return frame;
}

// NV12 with `lineLength` bytes per line in both planes; the luma of the top
// half is `yTop`, of the bottom half `yBottom`.
inline std::vector<uint8_t> nv12Frame(int width, int height, int lineLength, uint8_t yTop, uint8_t yBottom, uint8_t u, uint8_t v)
{
	std::vector<uint8_t> frame(size_t(lineLength) * height * 3 / 2, 0);
	for (int row = 0; row < height; ++row)
		std::memset(&frame[size_t(row) * lineLength], row < height / 2 ? yTop : yBottom, size_t(width));
	for (int row = 0; row < height / 2; ++row)
		for (int x = 0; x < width; x += 2)
		{
			frame[size_t(height + row) * lineLength + x] = u;
			frame[size_t(height + row) * lineLength + x + 1] = v;
		}
	return frame;
}

// Packed BGR (3 or 4 bytes per pixel) with rows top-down, as V4L2 delivers
// them, row r of the colour rowColor(r).
inline std::vector<uint8_t> bgrFrame(int width, int height, int bytesPerPixel, const std::function<ColorRgb(int)>& rowColor)
{
	std::vector<uint8_t> frame(size_t(width) * height * bytesPerPixel, 0xFF);
	for (int row = 0; row < height; ++row)
	{
		const ColorRgb c = rowColor(row);
		for (int x = 0; x < width; ++x)
		{
			uint8_t* p = &frame[(size_t(row) * width + x) * bytesPerPixel];
			p[0] = c.blue;
			p[1] = c.green;
			p[2] = c.red;
		}
	}
	return frame;
}

// A JPEG of one colour with the given chroma subsampling (TJSAMP_*).
inline std::vector<uint8_t> jpegFrame(int width, int height, ColorRgb color, int subsampling)
{
	std::vector<uint8_t> rgb(size_t(width) * height * 3);
	for (size_t i = 0; i < rgb.size(); i += 3)
	{
		rgb[i] = color.red;
		rgb[i + 1] = color.green;
		rgb[i + 2] = color.blue;
	}
	tjhandle handle = tjInitCompress();
	unsigned char* jpeg = nullptr;
	unsigned long size = 0;
	tjCompress2(handle, rgb.data(), width, 0, height, TJPF_RGB, &jpeg, &size, subsampling, 95, 0);
	std::vector<uint8_t> frame(jpeg, jpeg + size);
	tjFree(jpeg);
	tjDestroy(handle);
	return frame;
}

inline bool sameColor(const ColorRgb& a, const ColorRgb& b, int tolerance = 0)
{
	return std::abs(int(a.red) - int(b.red)) <= tolerance && std::abs(int(a.green) - int(b.green)) <= tolerance
		&& std::abs(int(a.blue) - int(b.blue)) <= tolerance;
}

inline std::string describe(const ColorRgb& c)
{
	return std::to_string(c.red) + "," + std::to_string(c.green) + "," + std::to_string(c.blue);
}

// ----------------------------------------------------------------- fixture

// A fake device installed for the test, a user data directory holding the
// test LUT (written once per program) and one without.
class VideoGrabberTest : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		GlobalSignals::registerMetaTypes();
		ASSERT_FALSE(lutDirectory().isEmpty()) << "could not write the test LUT";
	}

	void SetUp() override
	{
		_device = std::make_shared<FakeV4L2Device>();
		_installation = std::make_unique<FakeV4L2Device::Installation>(_device);
	}

	void TearDown() override
	{
		_grabber.reset();
		_installation.reset();
		EXPECT_EQ(_device->openFds(), 0) << "a device node was left open";
		EXPECT_EQ(_device->mappedBuffers(), 0) << "a buffer was left mapped";
	}

	// Written once per program, removed when it ends.
	static QString lutDirectory()
	{
		static QTemporaryDir directory;
		static const bool written = testsupport::writeLutFile(directory.path());
		return written ? directory.path() : QString();
	}
	QString emptyDirectory() const { return _emptyDir.path(); }

	// A grabber over the fake device, configured like the settings do, in
	// this thread.
	TestMFGrabber& makeGrabber(int workers, const QString& configurationPath = lutDirectory())
	{
		_grabber = std::make_unique<TestMFGrabber>(configurationPath, workers);
		_grabber->setDeviceVideoStandard(QStringLiteral("auto"));
		return *_grabber;
	}

	// Feeds one frame and waits until the capture thread gave its buffer
	// back: the frame was taken or dropped by then (decoding may follow).
	bool feed(const std::vector<uint8_t>& frame)
	{
		const uint64_t before = _device->requeued();
		if (!_device->waitForQueuedBuffer() || !_device->pushFrame(frame))
			return false;
		return _device->waitForRequeued(before + 1);
	}

	// Feeds one frame and waits until the grabber has taken the worker's
	// result (this thread runs its events meanwhile).
	bool feedDecoded(const std::vector<uint8_t>& frame)
	{
		const int before = _grabber->results + _grabber->errors;
		return feed(frame) && waitFor([&]() { return _grabber->results + _grabber->errors > before; });
	}

	std::shared_ptr<FakeV4L2Device> _device;
	std::unique_ptr<FakeV4L2Device::Installation> _installation;
	std::unique_ptr<TestMFGrabber> _grabber;
	QTemporaryDir _emptyDir;
};

} // namespace videotest
