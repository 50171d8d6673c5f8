#pragma once

// USB capture on Video4Linux2: what the video grabber needs of a capture
// device, over the narrow device-call interface V4L2DeviceIo.
//
// - Enumeration: every node whose device capabilities include single-planar
//   video capture and streaming (a camera's metadata node and multi-planar
//   nodes are skipped), with its modes and its four picture controls. Sizes
//   and intervals the driver lists one by one are taken as listed; a range
//   of sizes (stepwise or continuous, as HDMI bridges and loopback devices
//   report them) offers the common 16:9 and 4:3 sizes that lie on it,
//   largest first, and a range of intervals the rates 60, 50, 30 and 25
//   within it. A skipped or unopenable node is logged once per reason.
// - Opening: non-blocking, the format with progressive frames, the frame
//   interval where the driver takes one, memory-mapped buffers, streaming.
// - Capture: a thread that waits for filled buffers (and a stop event), hands
//   each one to the frame handler, gives it back to the driver and then tells
//   the handler so; it ends on the first device failure.
//
// Every operation reports failure as false with an error text naming the
// device call and the system's reason.

#include <grabber/CaptureDevice.h>
#include <grabber/V4L2DeviceIo.h>
#include <utils/VideoPixelFormat.h>

#include <QList>
#include <QSet>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

class Logger;

class V4L2Capture
{
public:
	// One video capture node.
	struct Node
	{
		// The driver's card name (at most 32 bytes).
		QString name;
		QString path;
		// "vvvv:pppp" of the USB device; empty when the node is not USB.
		QString usbId;
		// Symbolic link (the path), modes in the order the driver lists them
		// (every format, supported or not), controls.
		CaptureDevice device;
	};

	struct FrameSize
	{
		uint32_t width = 0;
		uint32_t height = 0;
	};

	// Seconds per frame: numerator / denominator.
	struct FrameInterval
	{
		uint32_t numerator = 0;
		uint32_t denominator = 0;
	};

	enum class Control
	{
		Brightness,
		Contrast,
		Saturation,
		Hue
	};

	// Called in the capture thread for each dequeued buffer: its bytes, which
	// are valid during the call only, or null and 0 with the reason for a
	// buffer that holds no frame.
	using FrameHandler = std::function<void(const uint8_t* data, size_t size, const QString& text)>;
	// Called in the capture thread after the buffer went back to the driver.
	using ReturnedHandler = std::function<void()>;

	// Buffers asked of the driver; it may give fewer.
	static constexpr int BUFFER_COUNT = 4;
	// The largest frame buffer taken from a driver.
	static constexpr size_t MAX_BUFFER_BYTES = size_t(8192) * 8192 * 4;

	explicit V4L2Capture(Logger* log, std::shared_ptr<V4L2DeviceIo> io = V4L2DeviceIo::create());
	// Closes the device.
	~V4L2Capture();

	V4L2Capture(const V4L2Capture&) = delete;
	V4L2Capture& operator=(const V4L2Capture&) = delete;

	// The pixel format of a four-character code with its display text: the
	// code itself for a supported format, "<code> <unsupported>" (and
	// NO_CHANGE) for any other.
	static VideoPixelFormat identifyFormat(uint32_t fourcc, QString& text);
	// The four characters of a code (unprintable ones as '?').
	static QString fourccText(uint32_t fourcc);

	QList<Node> enumerate();

	bool open(const QString& node);
	bool isOpen() const;
	bool setControl(Control control, int value);
	// Progressive frames of that code and size; lineLength receives the
	// driver's bytes per line, refused below minLineLength (0: not checked).
	bool setFormat(uint32_t fourcc, int width, int height, int minLineLength, int& lineLength);
	// numerator / denominator seconds per frame, for a driver that takes it.
	bool setFrameInterval(int numerator, int denominator);
	// Memory-mapped buffers of at least minimumBytes each, queued, streaming on.
	bool startStreaming(size_t minimumBytes);
	// Starts the capture thread; the handlers run in it.
	bool startCapture(FrameHandler frame, ReturnedHandler returned);
	bool isCapturing() const;
	// Ends the capture thread, stops streaming, unmaps the buffers and closes
	// the node. Nothing to do when closed.
	void close();

	QString errorText() const { return _error; }

private:
	struct Buffer
	{
		void* data = nullptr;
		size_t length = 0;
	};

	// The sizes of a format and the intervals of a size, as the class
	// comment describes.
	std::vector<FrameSize> frameSizes(int fd, uint32_t fourcc);
	std::vector<FrameInterval> frameIntervals(int fd, uint32_t fourcc, const FrameSize& frameSize);
	// Asks the driver for `count` memory-mapped buffers (0 frees them);
	// count receives what it gave.
	bool requestBuffers(uint32_t& count);
	bool fail(const char* call);
	bool fail(const char* call, const QString& reason);
	// Logs a skipped node once per node and reason.
	void reportOnce(int level, const QString& node, const QString& text);
	void captureLoop();
	// The device failed in the capture thread: logged and printed, the loop ends.
	void captureFailed(const char* call, int error);

	Logger* _log;
	std::shared_ptr<V4L2DeviceIo> _io;
	QSet<QString> _reported;
	QString _error;

	int _fd = -1;
	bool _streaming = false;
	std::vector<Buffer> _buffers;

	int _stopEvent = -1;
	std::thread _thread;
	FrameHandler _frameHandler;
	ReturnedHandler _returnedHandler;
};
