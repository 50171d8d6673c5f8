/*
 * Lists V4L2 capture devices with their modes and streams frames from one of them through
 * memory-mapped buffers. The order of use is open(), the format and other settings,
 * startStreaming(), then startCapture(). The capture thread takes a filled buffer, hands it to the
 * frame handler, queues it again and then calls the returned handler. Setup calls return false on
 * failure and keep the reason in _error; whatever they had acquired stays until close() releases
 * it.
 */
#include <grabber/V4L2Capture.h>

#include <utils/Logger.h>

#include <QtGlobal>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// Non-blocking, so that taking a buffer when none is ready returns EAGAIN instead of holding the
// capture thread where the stop event cannot reach it.
constexpr int OPEN_FLAGS = O_RDWR | O_NONBLOCK | O_CLOEXEC;
// A driver that answers every index would keep the enumeration going for ever.
constexpr uint32_t MAX_FORMATS = 64;
constexpr uint32_t MAX_SIZES = 256;
constexpr uint32_t MAX_INTERVALS = 64;
// The capture thread looks at its stop event at least this often.
constexpr int POLL_TIMEOUT_MS = 1000;

struct FormatRow
{
	uint32_t fourcc;
	VideoPixelFormat format;
};

// Different codes can share one decoder format, such as MJPEG and JPEG. The format alone cannot be
// turned back into a code, so each mode keeps its fourcc as well.
const FormatRow FORMATS[] = {
	{ V4L2_PIX_FMT_YUYV, yuyv },
	{ V4L2_PIX_FMT_NV12, nv12 },
	{ V4L2_PIX_FMT_YUV420, i420 },
	{ V4L2_PIX_FMT_P010, p010 },
	{ V4L2_PIX_FMT_MJPEG, mjpeg },
	{ V4L2_PIX_FMT_JPEG, mjpeg },
	{ V4L2_PIX_FMT_BGR24, rgb24 },
	{ V4L2_PIX_FMT_XBGR32, xrgb },
	{ V4L2_PIX_FMT_BGR32, xrgb },
};

struct ControlRow
{
	V4L2Capture::Control control;
	uint32_t id;
};

const ControlRow CONTROLS[] = {
	{ V4L2Capture::Control::Brightness, V4L2_CID_BRIGHTNESS },
	{ V4L2Capture::Control::Contrast, V4L2_CID_CONTRAST },
	{ V4L2Capture::Control::Saturation, V4L2_CID_SATURATION },
	{ V4L2Capture::Control::Hue, V4L2_CID_HUE },
};

// Returns a reference into the device, so enumerate() can fill in the entry through it. Hue leaves
// the switch and is returned at the end, which gives every path a result.
DeviceControl& controlOf(CaptureDevice& device, V4L2Capture::Control control)
{
	switch (control)
	{
		case V4L2Capture::Control::Brightness:
			return device.brightness;
		case V4L2Capture::Control::Contrast:
			return device.contrast;
		case V4L2Capture::Control::Saturation:
			return device.saturation;
		case V4L2Capture::Control::Hue:
			break;
	}
	return device.hue;
}

uint32_t controlId(V4L2Capture::Control control)
{
	for (const ControlRow& row : CONTROLS)
		if (row.control == control)
			return row.id;
	return 0;
}

QString systemReason(int error)
{
	return qt_error_string(error);
}

// For VIDIOC_DQBUF the index is an answer from the driver, so its default of 0 has no meaning
// there; type and memory must be set for every call.
v4l2_buffer mappedBuffer(uint32_t index = 0)
{
	v4l2_buffer buffer{};
	buffer.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	buffer.memory = V4L2_MEMORY_MMAP;
	buffer.index = index;
	return buffer;
}

} // namespace

V4L2Capture::V4L2Capture(Logger* log, std::shared_ptr<V4L2DeviceIo> io)
	: _log(log)
	, _io(std::move(io))
{
}

V4L2Capture::~V4L2Capture()
{
	close();
}

VideoPixelFormat V4L2Capture::identifyFormat(uint32_t fourcc, QString& text)
{
	for (const FormatRow& row : FORMATS)
	{
		if (row.fourcc == fourcc)
		{
			text = fourccText(fourcc);
			return row.format;
		}
	}
	text = fourccText(fourcc) + QStringLiteral(" <unsupported>");
	// An unknown code gives NO_CHANGE, yet enumerate() still lists its modes, so users of the list
	// must check the pixel format.
	return NO_CHANGE;
}

QString V4L2Capture::fourccText(uint32_t fourcc)
{
	QString text;
	for (int shift = 0; shift < 32; shift += 8)
	{
		// The lowest byte is the first character: 0x56595559 reads as YUYV. The mask drops the top
		// bit of each byte, which in the last one is the V4L2 big-endian flag.
		const char c = static_cast<char>((fourcc >> shift) & 0x7F);
		text += (c >= 0x20 && c < 0x7F) ? QLatin1Char(c) : QLatin1Char('?');
	}
	return text;
}

bool V4L2Capture::fail(const char* call)
{
	// Reads errno, so it must be called before anything else can change it.
	return fail(call, systemReason(errno));
}

bool V4L2Capture::fail(const char* call, const QString& reason)
{
	_error = QStringLiteral("%1: %2").arg(QLatin1String(call), reason);
	return false;
}

void V4L2Capture::reportOnce(int level, const QString& node, const QString& text)
{
	// The reason is part of the key: a repeated enumeration stays quiet about a node until its
	// message changes.
	const QString key = node + QLatin1Char('\n') + text;
	if (_reported.contains(key))
		return;
	_reported.insert(key);
	if (level == Logger::WARNING)
		Warning(_log, "V4L2: %s %s", QSTRING_CSTR(node), QSTRING_CSTR(text));
	else
		Info(_log, "V4L2: %s %s", QSTRING_CSTR(node), QSTRING_CSTR(text));
}

// ---------------------------------------------------------------------------
// Enumeration

namespace {

// The common picture sizes, largest first: the 16:9 ladder and the 4:3 one.
// A device that reports a range of sizes offers those that lie on it.
const V4L2Capture::FrameSize COMMON_SIZES[] = {
	{ 3840, 2160 },
	{ 2560, 1440 },
	{ 1920, 1080 },
	{ 1600, 1200 },
	{ 1600, 900 },
	{ 1280, 960 },
	{ 1280, 720 },
	{ 1024, 768 },
	{ 960, 540 },
	{ 800, 600 },
	{ 640, 480 },
	{ 640, 360 },
	{ 320, 240 },
};

// The common frame rates, fastest first, offered within a range of intervals.
const uint32_t COMMON_RATES[] = { 60, 50, 30, 25 };

// Whether `value` lies in [minimum, maximum] on the steps from the minimum
// (a step of 0 counts as 1).
bool onSteps(uint32_t value, uint32_t minimum, uint32_t maximum, uint32_t step)
{
	// This test also keeps the unsigned subtraction below from wrapping. With minimum 120 and step
	// 16, a height of 1080 fits (960 is 60 steps), but 900 does not (780 leaves 12).
	if (value < minimum || value > maximum)
		return false;
	return step <= 1 || (value - minimum) % step == 0;
}

// Whether 1/rate seconds lies within [minimum, maximum] (fractions of seconds).
bool rateWithin(uint32_t rate, const v4l2_fract& minimum, const v4l2_fract& maximum)
{
	// For a range of 1/60 to 1/5 second, rate 30 passes: 30 <= 60 and 5 <= 30. With a minimum of
	// 1/30, rate 50 fails because 50 > 30. The products are taken in 64 bits, as two 32-bit
	// factors could overflow.
	if (minimum.denominator == 0 || maximum.denominator == 0)
		return false;
	// minimum <= 1 / rate <= maximum, without division.
	return uint64_t(minimum.numerator) * rate <= minimum.denominator
		&& uint64_t(maximum.denominator) <= uint64_t(maximum.numerator) * rate;
}

} // namespace

std::vector<V4L2Capture::FrameSize> V4L2Capture::frameSizes(int fd, uint32_t fourcc)
{
	std::vector<FrameSize> sizes;
	for (uint32_t index = 0; index < MAX_SIZES; ++index)
	{
		v4l2_frmsizeenum size{};
		size.index = index;
		size.pixel_format = fourcc;
		// The driver signals the end of its list by an error, so a failure here is no fault and
		// the sizes found so far are kept.
		if (_io->ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) < 0)
			break;
		if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE)
		{
			sizes.push_back({ size.discrete.width, size.discrete.height });
			continue;
		}

		// A range is the only answer of the format, at index 0.
		if (index == 0 && (size.type == V4L2_FRMSIZE_TYPE_STEPWISE || size.type == V4L2_FRMSIZE_TYPE_CONTINUOUS))
		{
			const v4l2_frmsize_stepwise& range = size.stepwise;
			const bool continuous = size.type == V4L2_FRMSIZE_TYPE_CONTINUOUS;
			for (const FrameSize& common : COMMON_SIZES)
			{
				// Width and height must both fit. A continuous range counts as steps of 1, so its
				// step fields are not consulted.
				if (onSteps(common.width, range.min_width, range.max_width, continuous ? 1 : range.step_width)
					&& onSteps(common.height, range.min_height, range.max_height, continuous ? 1 : range.step_height))
					sizes.push_back(common);
			}
		}
		break;
	}
	return sizes;
}

std::vector<V4L2Capture::FrameInterval> V4L2Capture::frameIntervals(int fd, uint32_t fourcc, const FrameSize& frameSize)
{
	std::vector<FrameInterval> intervals;
	for (uint32_t index = 0; index < MAX_INTERVALS; ++index)
	{
		v4l2_frmivalenum interval{};
		interval.index = index;
		interval.pixel_format = fourcc;
		interval.width = frameSize.width;
		interval.height = frameSize.height;
		if (_io->ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &interval) < 0)
			break;
		if (interval.type == V4L2_FRMIVAL_TYPE_DISCRETE)
		{
			intervals.push_back({ interval.discrete.numerator, interval.discrete.denominator });
			continue;
		}

		// A range is the only answer of the size, at index 0. The driver takes
		// the interval nearest to the one set, so the steps are not checked.
		if (index == 0
			&& (interval.type == V4L2_FRMIVAL_TYPE_STEPWISE || interval.type == V4L2_FRMIVAL_TYPE_CONTINUOUS))
		{
			// A range that covers none of these rates, such as 10 to 15 frames per second, yields
			// no interval, and enumerate() then lists no mode for that size.
			for (const uint32_t rate : COMMON_RATES)
			{
				if (rateWithin(rate, interval.stepwise.min, interval.stepwise.max))
					intervals.push_back({ 1, rate });
			}
		}
		break;
	}
	return intervals;
}

QList<V4L2Capture::Node> V4L2Capture::enumerate()
{
	QList<Node> nodes;
	for (const QString& path : _io->deviceNodes())
	{
		const int fd = _io->open(path, OPEN_FLAGS);
		if (fd < 0)
		{
			reportOnce(Logger::WARNING, path, QStringLiteral("could not be opened (%1)").arg(systemReason(errno)));
			continue;
		}

		v4l2_capability capability{};
		if (_io->ioctl(fd, VIDIOC_QUERYCAP, &capability) < 0)
		{
			reportOnce(Logger::INFO, path, QStringLiteral("is no video device, skipped (VIDIOC_QUERYCAP: %1)").arg(systemReason(errno)));
			_io->close(fd);
			continue;
		}

		// One device can have several nodes. The general field describes the whole device, while
		// device_caps, where present, describes the node that was opened.
		const uint32_t caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) ? capability.device_caps : capability.capabilities;
		if ((caps & V4L2_CAP_VIDEO_CAPTURE) == 0 || (caps & V4L2_CAP_STREAMING) == 0)
		{
			reportOnce(Logger::INFO, path,
				QStringLiteral("offers no single-planar video capture with streaming (device caps 0x%1), skipped")
					.arg(caps, 8, 16, QLatin1Char('0')));
			_io->close(fd);
			continue;
		}

		Node node;
		const char* card = reinterpret_cast<const char*>(capability.card);
		// The length is bounded because a name that fills the whole array need not end in a null
		// byte.
		node.name = QString::fromUtf8(card, static_cast<qsizetype>(strnlen(card, sizeof(capability.card))));
		if (node.name.isEmpty())
			node.name = path;
		node.path = path;
		node.usbId = _io->usbId(path);
		node.device.symbolicLink = path;

		for (const ControlRow& row : CONTROLS)
		{
			v4l2_queryctrl query{};
			query.id = row.id;
			// A control the driver lacks or has disabled leaves its entry as the new node had it.
			if (_io->ioctl(fd, VIDIOC_QUERYCTRL, &query) == 0 && (query.flags & V4L2_CTRL_FLAG_DISABLED) == 0)
				controlOf(node.device, row.control) = DeviceControl{ true, query.minimum, query.maximum, query.default_value };
		}

		for (uint32_t formatIndex = 0; formatIndex < MAX_FORMATS; ++formatIndex)
		{
			v4l2_fmtdesc format{};
			format.index = formatIndex;
			format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
			if (_io->ioctl(fd, VIDIOC_ENUM_FMT, &format) < 0)
				break;
			QString text;
			const VideoPixelFormat pixelFormat = identifyFormat(format.pixelformat, text);

			for (const FrameSize& size : frameSizes(fd, format.pixelformat))
			{
				for (const FrameInterval& interval : frameIntervals(fd, format.pixelformat, size))
				{
					// numerator / denominator seconds per frame; a frame rate
					// without a denominator is no mode.
					const uint32_t seconds = interval.numerator;
					const uint32_t parts = interval.denominator;
					if (seconds == 0 || size.width > uint32_t(INT32_MAX) || size.height > uint32_t(INT32_MAX)
						|| parts > uint32_t(INT32_MAX) || seconds > uint32_t(INT32_MAX))
						continue;

					CaptureMode mode;
					mode.width = static_cast<int>(size.width);
					mode.height = static_cast<int>(size.height);
					// The interval is turned over into a rate: 1001/30000 second becomes
					// 30000/1001, and fps is cut down to 29. The exact pair therefore has to be
					// used to tell 29.97 from 29.
					mode.numerator = static_cast<int>(parts);
					mode.denominator = static_cast<int>(seconds);
					mode.fps = static_cast<int>(parts / seconds);
					mode.pixelFormat = pixelFormat;
					mode.fourcc = format.pixelformat;
					node.device.modes.append(mode);
				}
			}
		}

		_io->close(fd);
		nodes.append(node);
	}
	return nodes;
}

// ---------------------------------------------------------------------------
// Opening

bool V4L2Capture::open(const QString& node)
{
	// Ends any capture still running on the previous node, so that its descriptor and buffers are
	// not lost when _fd is overwritten.
	close();
	_error.clear();

	_fd = _io->open(node, OPEN_FLAGS);
	if (_fd < 0)
		return fail("open");

	// The node may have been replaced by another device since the enumeration.
	v4l2_capability capability{};
	if (_io->ioctl(_fd, VIDIOC_QUERYCAP, &capability) < 0)
	{
		// The reason is recorded before closing, since the calls in close() may change errno.
		fail("VIDIOC_QUERYCAP");
		close();
		return false;
	}
	const uint32_t caps = (capability.capabilities & V4L2_CAP_DEVICE_CAPS) ? capability.device_caps : capability.capabilities;
	if ((caps & V4L2_CAP_VIDEO_CAPTURE) == 0 || (caps & V4L2_CAP_STREAMING) == 0)
	{
		fail("VIDIOC_QUERYCAP", QStringLiteral("no video capture with streaming"));
		close();
		return false;
	}
	return true;
}

bool V4L2Capture::isOpen() const
{
	return _fd >= 0;
}

bool V4L2Capture::setControl(Control control, int value)
{
	v4l2_control setting{};
	setting.id = controlId(control);
	setting.value = value;
	if (_io->ioctl(_fd, VIDIOC_S_CTRL, &setting) < 0)
		return fail("VIDIOC_S_CTRL");
	return true;
}

bool V4L2Capture::setFormat(uint32_t fourcc, int width, int height, int minLineLength, int& lineLength)
{
	// Checked before the casts below, which would turn a negative size into a huge unsigned one.
	if (width <= 0 || height <= 0)
		return fail("VIDIOC_S_FMT", QStringLiteral("invalid size %1x%2").arg(width).arg(height));

	v4l2_format format{};
	format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	format.fmt.pix.width = static_cast<uint32_t>(width);
	format.fmt.pix.height = static_cast<uint32_t>(height);
	format.fmt.pix.pixelformat = fourcc;
	format.fmt.pix.field = V4L2_FIELD_NONE;
	if (_io->ioctl(_fd, VIDIOC_S_FMT, &format) < 0)
		return fail("VIDIOC_S_FMT");

	// The driver answers with what it will deliver: anything but the mode
	// asked for would be decoded wrongly.
	const v4l2_pix_format& answer = format.fmt.pix;
	// Progressive frames were requested; a driver that leaves the field order open is accepted
	// too.
	if (answer.field != V4L2_FIELD_NONE && answer.field != V4L2_FIELD_ANY)
		return fail("VIDIOC_S_FMT", QStringLiteral("the device delivers interlaced frames (field %1)").arg(answer.field));
	if (answer.pixelformat != fourcc || answer.width != uint32_t(width) || answer.height != uint32_t(height))
		return fail("VIDIOC_S_FMT", QStringLiteral("the device answered %1x%2 %3").arg(answer.width).arg(answer.height).arg(fourccText(answer.pixelformat)));
	// Padding is allowed: if 3840 bytes are needed and the driver answers 4096, lineLength becomes
	// 4096 and decoding must step by that. Compressed formats usually report 0, which passes only
	// with a minimum of 0 or less. The first test keeps the cast to int from going negative.
	if (answer.bytesperline > uint32_t(INT32_MAX) || int(answer.bytesperline) < minLineLength)
		return fail("VIDIOC_S_FMT", QStringLiteral("line length %1 below %2 bytes").arg(answer.bytesperline).arg(minLineLength));

	lineLength = static_cast<int>(answer.bytesperline);
	return true;
}

// The pair is in seconds per frame, the reverse of CaptureMode: 30 frames per second is 1/30.
bool V4L2Capture::setFrameInterval(int numerator, int denominator)
{
	v4l2_streamparm parameters{};
	parameters.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	// The current parameters are read first so that the fields not changed here go back as they
	// were.
	if (_io->ioctl(_fd, VIDIOC_G_PARM, &parameters) < 0)
		return fail("VIDIOC_G_PARM");
	// A device without an adjustable interval runs at its own rate, which counts as success.
	if ((parameters.parm.capture.capability & V4L2_CAP_TIMEPERFRAME) == 0)
		return true;

	parameters.parm.capture.timeperframe.numerator = static_cast<uint32_t>(numerator);
	parameters.parm.capture.timeperframe.denominator = static_cast<uint32_t>(denominator);
	if (_io->ioctl(_fd, VIDIOC_S_PARM, &parameters) < 0)
		return fail("VIDIOC_S_PARM");
	return true;
}

bool V4L2Capture::startStreaming(size_t minimumBytes)
{
	uint32_t count = BUFFER_COUNT;
	if (!requestBuffers(count))
		return fail("VIDIOC_REQBUFS");
	// The driver may grant another number than requested, so the loop below uses its answer.
	if (count < 1 || count > 32)
		return fail("VIDIOC_REQBUFS", QStringLiteral("the device gave %1 buffers").arg(count));

	for (uint32_t index = 0; index < count; ++index)
	{
		v4l2_buffer buffer = mappedBuffer(index);
		if (_io->ioctl(_fd, VIDIOC_QUERYBUF, &buffer) < 0)
			return fail("VIDIOC_QUERYBUF");
		// Each buffer must hold a whole frame, because every one of them will be filled in turn.
		if (buffer.length < minimumBytes || buffer.length > MAX_BUFFER_BYTES)
			return fail("VIDIOC_QUERYBUF", QStringLiteral("buffer of %1 bytes for frames of %2 bytes").arg(buffer.length).arg(minimumBytes));

		void* data = _io->mmap(buffer.length, PROT_READ | PROT_WRITE, MAP_SHARED, _fd, static_cast<off_t>(buffer.m.offset));
		if (data == MAP_FAILED)
			return fail("mmap");
		// Stored before queuing, so that close() also unmaps this buffer if the next call fails.
		// The position in the vector equals the driver's index, which captureLoop() uses for its
		// lookup.
		_buffers.push_back(Buffer{ data, buffer.length });

		if (_io->ioctl(_fd, VIDIOC_QBUF, &buffer) < 0)
			return fail("VIDIOC_QBUF");
	}

	int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	if (_io->ioctl(_fd, VIDIOC_STREAMON, &type) < 0)
		return fail("VIDIOC_STREAMON");
	_streaming = true;
	return true;
}

// The count goes both ways: the wish on entry, the driver's grant on return. It is left unchanged
// on failure, and a wish of 0 frees the buffers.
bool V4L2Capture::requestBuffers(uint32_t& count)
{
	v4l2_requestbuffers request{};
	request.count = count;
	request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
	request.memory = V4L2_MEMORY_MMAP;
	if (_io->ioctl(_fd, VIDIOC_REQBUFS, &request) < 0)
		return false;
	count = request.count;
	return true;
}

// ---------------------------------------------------------------------------
// Capture

bool V4L2Capture::startCapture(FrameHandler frame, ReturnedHandler returned)
{
	if (!_streaming)
		return fail("capture", QStringLiteral("the device does not stream"));
	// With a thread already present the new handlers are ignored and the first ones stay in use.
	if (_thread.joinable())
		return true;

	_stopEvent = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
	if (_stopEvent < 0)
		return fail("eventfd");

	// Both handlers are set before the thread exists, as it reads them without a lock. They run in
	// the capture thread.
	_frameHandler = std::move(frame);
	_returnedHandler = std::move(returned);
	_thread = std::thread([this]() { captureLoop(); });
	return true;
}

bool V4L2Capture::isCapturing() const
{
	// Stays true after the loop has ended on an error, until close() joins the thread.
	return _thread.joinable();
}

void V4L2Capture::captureFailed(const char* call, int error)
{
	// Printed before the log line, so whoever sees the line finds the print done.
	std::printf("Source Reader error: 0x%X\n", static_cast<unsigned>(error));
	std::fflush(stdout);
	Error(_log, "V4L2: %s failed: %s (errno %d); capture stops", call, QSTRING_CSTR(systemReason(error)), error);
}

void V4L2Capture::captureLoop()
{
	for (;;)
	{
		pollfd fds[2] = { { _fd, POLLIN, 0 }, { _stopEvent, POLLIN, 0 } };
		const int ready = _io->poll(fds, 2, POLL_TIMEOUT_MS);
		if (ready < 0)
		{
			if (errno == EINTR)
				continue;
			captureFailed("poll", errno);
			return;
		}
		// The stop event is looked at before the frames, so a steady stream of them cannot delay
		// close().
		if (fds[1].revents != 0)
			return;
		// A timeout, or a wake-up without an event on the device, just starts another round.
		if (ready == 0 || fds[0].revents == 0)
			continue;

		v4l2_buffer buffer = mappedBuffer();
		if (_io->ioctl(_fd, VIDIOC_DQBUF, &buffer) < 0)
		{
			// With O_NONBLOCK, EAGAIN only means that no frame is ready, so the loop goes on
			// unless poll() also flagged the device. errno is saved first for the report.
			const int error = errno;
			// A device that reports an error without a frame would wake the
			// loop at once for ever.
			const bool deviceError = (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
			if ((error == EAGAIN || error == EINTR) && !deviceError)
				continue;
			captureFailed("VIDIOC_DQBUF", error);
			return;
		}
		// The index comes from the driver and is checked before it selects a mapping.
		if (buffer.index >= _buffers.size())
		{
			captureFailed("VIDIOC_DQBUF", EINVAL);
			return;
		}

		const Buffer& mapped = _buffers[buffer.index];
		// The used size is capped at the mapped length, so the handler is never given more bytes
		// than it can read.
		const size_t size = std::min<size_t>(buffer.bytesused, mapped.length);
		// A damaged or empty frame is reported without data, but its buffer is queued again like
		// any other; otherwise the driver would run out of buffers.
		if (size == 0 || (buffer.flags & V4L2_BUF_FLAG_ERROR) != 0)
			_frameHandler(nullptr, 0, QStringLiteral("Warning: receive empty sample"));
		else
			_frameHandler(static_cast<const uint8_t*>(mapped.data), size, QString());

		// From here the driver may overwrite the memory, so the frame handler must have finished
		// with the data when it returns.
		if (_io->ioctl(_fd, VIDIOC_QBUF, &buffer) < 0)
		{
			captureFailed("VIDIOC_QBUF", errno);
			return;
		}
		// Called after the buffer is back, so long work here does not take a buffer from the
		// driver. It also follows a frame that was reported as empty.
		_returnedHandler();
	}
}

// The order matters: the thread is joined before the buffers it reads are unmapped and the
// descriptors it polls are closed. Must not be called from a handler, as the capture thread would
// then join itself.
void V4L2Capture::close()
{
	if (_thread.joinable())
	{
		const uint64_t one = 1;
		// Nothing reads the event back, so it stays signalled and the loop finds it even if it is
		// busy with a frame at this moment.
		[[maybe_unused]] const ssize_t written = ::write(_stopEvent, &one, sizeof(one));
		_thread.join();
	}
	if (_stopEvent >= 0)
	{
		::close(_stopEvent);
		_stopEvent = -1;
	}

	if (_fd < 0)
		return;

	if (_streaming)
	{
		int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
		_io->ioctl(_fd, VIDIOC_STREAMOFF, &type);
		_streaming = false;
	}
	// Unmapped before the buffers are given back, since a driver may refuse to free buffers that
	// are still mapped.
	for (const Buffer& buffer : _buffers)
		_io->munmap(buffer.data, buffer.length);
	if (!_buffers.empty())
	{
		// Gives the buffers back to the driver.
		uint32_t none = 0;
		requestBuffers(none);
		_buffers.clear();
	}
	_io->close(_fd);
	// Marks the device as closed, which makes a second close(), such as the destructor's, return
	// early.
	_fd = -1;
}
