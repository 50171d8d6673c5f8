#pragma once

// A stand-in for the kernel's video device nodes behind the capture layer's
// device calls (V4L2DeviceIo): no V4L2 driver exists on this machine. Nodes
// are described by tables (capabilities, card name, USB id, formats with
// their sizes and frame intervals, listed or as ranges, picture controls, the
// answer to the format request); ioctl answers from them. Frames come from the test:
// pushFrame fills a buffer the capture layer queued, as a driver's DMA would,
// and wakes its poll. Everything the layer asked for is recorded.
//
// Installed for the grabbers made while an Installation object lives.

#include <grabber/V4L2DeviceIo.h>

#include <QString>
#include <QStringList>

#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

namespace testsupport {

class FakeV4L2Device : public V4L2DeviceIo, public std::enable_shared_from_this<FakeV4L2Device>
{
public:
	struct Interval
	{
		// Seconds per frame: numerator / denominator.
		uint32_t numerator = 1;
		uint32_t denominator = 30;
	};

	struct Size
	{
		uint32_t width = 0;
		uint32_t height = 0;
		std::vector<Interval> intervals;
	};

	struct Format
	{
		uint32_t fourcc = 0;
		std::vector<Size> sizes;
	};

	// A range of intervals (V4L2_FRMIVAL_TYPE_STEPWISE or _CONTINUOUS).
	struct IntervalRange
	{
		uint32_t type = V4L2_FRMIVAL_TYPE_CONTINUOUS;
		Interval minimum;
		Interval maximum;
		Interval step{ 1, 1 };
	};

	// A range of sizes (V4L2_FRMSIZE_TYPE_STEPWISE or _CONTINUOUS) that a
	// format reports instead of its list; every size on it has the listed
	// intervals, or the range of intervals when there is one.
	struct SizeRange
	{
		uint32_t type = V4L2_FRMSIZE_TYPE_STEPWISE;
		v4l2_frmsize_stepwise sizes{};
		std::vector<Interval> intervals;
		std::optional<IntervalRange> intervalRange;
	};

	struct Control
	{
		uint32_t id = 0;
		int32_t minimum = 0;
		int32_t maximum = 255;
		int32_t defaultValue = 128;
		int setErrno = 0;
	};

	struct Node
	{
		QString path;
		// Copied into the 32 bytes of the card field, without a terminator when it fills them.
		std::string card;
		uint32_t deviceCaps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
		QString usbId;
		int openErrno = 0;
		// Answers of the next opens, one each (0: success), before openErrno applies.
		std::deque<int> openErrnos;
		std::vector<Format> formats;
		// By four-character code: the formats that report a range of sizes.
		std::map<uint32_t, SizeRange> sizeRanges;
		std::vector<Control> controls;
		// The answer to VIDIOC_S_FMT.
		int setFormatErrno = 0;
		uint32_t answerField = V4L2_FIELD_NONE;
		// Bytes per line beyond the shortest line of the format.
		uint32_t linePadding = 0;
		// Answered as given when set, whatever the format needs.
		int64_t bytesPerLine = -1;
		bool timePerFrame = true;
		// What VIDIOC_REQBUFS gives at most.
		uint32_t bufferCount = 4;
	};

	// Keeps the device in place of the system's for the grabbers made meanwhile.
	class Installation
	{
	public:
		explicit Installation(const std::shared_ptr<FakeV4L2Device>& device)
		{
			V4L2DeviceIo::setFactory([device]() -> std::shared_ptr<V4L2DeviceIo> { return device; });
		}
		~Installation() { V4L2DeviceIo::setFactory({}); }
		Installation(const Installation&) = delete;
		Installation& operator=(const Installation&) = delete;
	};

	FakeV4L2Device() { _ready = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
	~FakeV4L2Device() override { ::close(_ready); }

	// A capture node with one format, size and rate.
	static Node camera(const QString& path, const std::string& card, uint32_t fourcc, uint32_t width, uint32_t height,
		uint32_t fps = 30)
	{
		Node node;
		node.path = path;
		node.card = card;
		node.formats = { Format{ fourcc, { Size{ width, height, { Interval{ 1, fps } } } } } };
		return node;
	}

	void addNode(const Node& node)
	{
		std::lock_guard<std::mutex> lock(_mutex);
		_nodes.push_back(node);
	}

	void setNodes(const std::vector<Node>& nodes)
	{
		std::lock_guard<std::mutex> lock(_mutex);
		_nodes = nodes;
	}

	// ------------------------------------------------------------ frames

	// Fills the oldest buffer the driver holds with `bytes` (bytesused: its
	// size, or `bytesUsed` when that is not negative) and wakes the capture
	// thread. False when no buffer is queued: the frame is lost.
	bool pushFrame(const std::vector<uint8_t>& bytes, uint32_t flags = 0, int64_t bytesUsed = -1)
	{
		return push(bytes, flags, bytesUsed, false);
	}

	// A camera that always has the next frame ready: every queued buffer is
	// filled with `bytes` at once, and so is each buffer the capture layer
	// gives back, within its VIDIOC_QBUF call (no thread of the test in
	// between). The frame stays unchanged at its address until
	// stopEndlessFrames, so a buffer that was filled from it before is not
	// copied again: for measurements, where the copy would be the fake's
	// cost, not the program's.
	void startEndlessFrames(const std::vector<uint8_t>& bytes)
	{
		std::lock_guard<std::mutex> lock(_mutex);
		_endless = &bytes;
		Open* open = streamingOpen();
		while (open != nullptr && !open->queued.empty())
			fillLocked(*open, bytes, 0, -1, true);
	}

	void stopEndlessFrames()
	{
		std::lock_guard<std::mutex> lock(_mutex);
		_endless = nullptr;
	}

	// A buffer that carries no frame.
	bool pushEmpty() { return pushFrame({}, 0, 0); }

	// The device goes away: DQBUF fails with ENODEV until replug.
	void unplug()
	{
		std::lock_guard<std::mutex> lock(_mutex);
		_unplugged = true;
		updateReadiness();
	}

	void replug()
	{
		std::lock_guard<std::mutex> lock(_mutex);
		_unplugged = false;
		updateReadiness();
	}

	// ------------------------------------------------------ what was done

	int openFds() const
	{
		std::lock_guard<std::mutex> lock(_mutex);
		return static_cast<int>(_opens.size());
	}
	int mappedBuffers() const
	{
		std::lock_guard<std::mutex> lock(_mutex);
		return static_cast<int>(_mapped.size());
	}
	bool streaming() const
	{
		std::lock_guard<std::mutex> lock(_mutex);
		return const_cast<FakeV4L2Device*>(this)->streamingOpen() != nullptr;
	}
	// Buffers the capture layer gave back so far.
	uint64_t requeued() const
	{
		std::lock_guard<std::mutex> lock(_mutex);
		return _requeued;
	}
	uint64_t dequeued() const
	{
		std::lock_guard<std::mutex> lock(_mutex);
		return _dequeued;
	}
	std::thread::id captureThread() const
	{
		std::lock_guard<std::mutex> lock(_mutex);
		return _dequeueThread;
	}
	int enumerations() const
	{
		std::lock_guard<std::mutex> lock(_mutex);
		return _enumerations;
	}
	// The last value set per control id.
	std::map<uint32_t, int32_t> controlValues() const
	{
		std::lock_guard<std::mutex> lock(_mutex);
		return _controlValues;
	}
	v4l2_pix_format lastFormat() const
	{
		std::lock_guard<std::mutex> lock(_mutex);
		return _lastFormat;
	}
	// The frame interval set last; 0/0 when none was set.
	v4l2_fract lastInterval() const
	{
		std::lock_guard<std::mutex> lock(_mutex);
		return _lastInterval;
	}
	// Calls of `request` so far.
	int calls(unsigned long request) const
	{
		std::lock_guard<std::mutex> lock(_mutex);
		auto found = _calls.find(request);
		return found == _calls.end() ? 0 : found->second;
	}

	// Called in the capture thread whenever it gives a buffer back, with the
	// calls of poll so far (and the device's lock held: it must not call the
	// device).
	void setOnRequeue(std::function<void(uint64_t polls)> hook)
	{
		std::lock_guard<std::mutex> lock(_mutex);
		_onRequeue = std::move(hook);
	}

	// Called in the capture thread for each buffer it takes, with the frame
	// that filled it (the address given to pushFrame; the device's lock is
	// held: it must not call the device).
	void setOnDequeue(std::function<void(const uint8_t* frame)> hook)
	{
		std::lock_guard<std::mutex> lock(_mutex);
		_onDequeue = std::move(hook);
	}

	// Calls of poll so far: the capture thread waits there between frames.
	uint64_t polls() const
	{
		std::lock_guard<std::mutex> lock(_mutex);
		return _polls;
	}

	bool waitForPolls(uint64_t count, int timeoutMs = 20000)
	{
		std::unique_lock<std::mutex> lock(_mutex);
		return _changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&]() { return _polls >= count; });
	}

	// Waits (without running any event loop) until the capture layer gave
	// back `count` buffers in total.
	bool waitForRequeued(uint64_t count, int timeoutMs = 20000)
	{
		std::unique_lock<std::mutex> lock(_mutex);
		return _changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&]() { return _requeued >= count; });
	}

	// Waits until a node streams with a buffer queued, ready for a frame.
	bool waitForQueuedBuffer(int timeoutMs = 20000)
	{
		std::unique_lock<std::mutex> lock(_mutex);
		return _changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&]() {
			Open* open = streamingOpen();
			return open != nullptr && !open->queued.empty();
		});
	}

	// ------------------------------------------------------ V4L2DeviceIo

	QStringList deviceNodes() override
	{
		std::lock_guard<std::mutex> lock(_mutex);
		++_enumerations;
		QStringList paths;
		for (const Node& node : _nodes)
			paths << node.path;
		return paths;
	}

	QString usbId(const QString& path) override
	{
		std::lock_guard<std::mutex> lock(_mutex);
		const Node* node = nodeAt(path);
		return node != nullptr ? node->usbId : QString();
	}

	int open(const QString& path, int /*flags*/) override
	{
		std::lock_guard<std::mutex> lock(_mutex);
		Node* node = nodeAt(path);
		if (node == nullptr)
			return fail(ENOENT);
		if (!node->openErrnos.empty())
		{
			const int error = node->openErrnos.front();
			node->openErrnos.pop_front();
			if (error != 0)
				return fail(error);
		}
		else if (node->openErrno != 0)
		{
			return fail(node->openErrno);
		}
		const int fd = _nextFd++;
		_opens[fd].node = path;
		return fd;
	}

	int close(int fd) override
	{
		std::lock_guard<std::mutex> lock(_mutex);
		auto found = _opens.find(fd);
		if (found == _opens.end())
			return fail(EBADF);
		for (const BufferState& buffer : found->second.buffers)
			if (_mapped.count(buffer.bytes.data()) != 0)
				return fail(EBUSY); // the layer must unmap first
		_opens.erase(found);
		updateReadiness();
		return 0;
	}

	void* mmap(size_t length, int /*protection*/, int /*flags*/, int fd, off_t offset) override
	{
		std::lock_guard<std::mutex> lock(_mutex);
		auto found = _opens.find(fd);
		const size_t index = static_cast<size_t>(offset) >> OFFSET_SHIFT;
		if (found == _opens.end() || index >= found->second.buffers.size()
			|| found->second.buffers[index].bytes.size() != length)
		{
			errno = EINVAL;
			return MAP_FAILED;
		}
		uint8_t* data = found->second.buffers[index].bytes.data();
		_mapped.insert(data);
		return data;
	}

	int munmap(void* address, size_t /*length*/) override
	{
		std::lock_guard<std::mutex> lock(_mutex);
		if (_mapped.erase(static_cast<const uint8_t*>(address)) == 0)
			return fail(EINVAL);
		return 0;
	}

	int poll(pollfd* fds, nfds_t count, int timeoutMs) override
	{
		// The fake nodes are ready when a filled buffer waits: their entries
		// watch the readiness event instead.
		std::vector<pollfd> real(fds, fds + count);
		std::vector<bool> fake(count, false);
		{
			std::lock_guard<std::mutex> lock(_mutex);
			++_polls;
			_changed.notify_all();
			for (nfds_t i = 0; i < count; ++i)
			{
				if (_opens.count(fds[i].fd) != 0)
				{
					fake[i] = true;
					real[i].fd = _ready;
					real[i].events = POLLIN;
				}
			}
		}
		const int result = ::poll(real.data(), count, timeoutMs);
		if (result < 0)
			return result;
		std::lock_guard<std::mutex> lock(_mutex);
		for (nfds_t i = 0; i < count; ++i)
		{
			fds[i].revents = real[i].revents;
			if (fake[i] && real[i].revents != 0)
				fds[i].revents = POLLIN | (_unplugged ? POLLERR : 0);
		}
		return result;
	}

	int ioctl(int fd, unsigned long request, void* argument) override
	{
		std::lock_guard<std::mutex> lock(_mutex);
		++_calls[request];
		auto found = _opens.find(fd);
		if (found == _opens.end())
			return fail(EBADF);
		Open& open = found->second;
		Node* node = nodeAt(open.node);
		if (node == nullptr)
			return fail(ENODEV);

		switch (request)
		{
			case VIDIOC_QUERYCAP:
			{
				auto* cap = static_cast<v4l2_capability*>(argument);
				*cap = v4l2_capability{};
				std::memcpy(cap->card, node->card.data(), std::min(node->card.size(), sizeof(cap->card)));
				std::memcpy(cap->driver, "fake", 4);
				cap->capabilities = node->deviceCaps | V4L2_CAP_DEVICE_CAPS;
				cap->device_caps = node->deviceCaps;
				return 0;
			}
			case VIDIOC_QUERYCTRL:
			{
				auto* query = static_cast<v4l2_queryctrl*>(argument);
				const Control* control = controlOf(*node, query->id);
				if (control == nullptr)
					return fail(EINVAL);
				query->type = V4L2_CTRL_TYPE_INTEGER;
				query->minimum = control->minimum;
				query->maximum = control->maximum;
				query->default_value = control->defaultValue;
				query->step = 1;
				query->flags = 0;
				return 0;
			}
			case VIDIOC_S_CTRL:
			{
				auto* setting = static_cast<v4l2_control*>(argument);
				const Control* control = controlOf(*node, setting->id);
				if (control == nullptr)
					return fail(EINVAL);
				if (control->setErrno != 0)
					return fail(control->setErrno);
				_controlValues[setting->id] = setting->value;
				return 0;
			}
			case VIDIOC_ENUM_FMT:
			{
				auto* format = static_cast<v4l2_fmtdesc*>(argument);
				if (format->index >= node->formats.size())
					return fail(EINVAL);
				format->pixelformat = node->formats[format->index].fourcc;
				return 0;
			}
			case VIDIOC_ENUM_FRAMESIZES:
			{
				auto* size = static_cast<v4l2_frmsizeenum*>(argument);
				const Format* format = formatOf(*node, size->pixel_format);
				const auto range = node->sizeRanges.find(size->pixel_format);
				if (format != nullptr && range != node->sizeRanges.end())
				{
					if (size->index != 0)
						return fail(EINVAL);
					size->type = range->second.type;
					size->stepwise = range->second.sizes;
					return 0;
				}
				if (format == nullptr || size->index >= format->sizes.size())
					return fail(EINVAL);
				size->type = V4L2_FRMSIZE_TYPE_DISCRETE;
				size->discrete.width = format->sizes[size->index].width;
				size->discrete.height = format->sizes[size->index].height;
				return 0;
			}
			case VIDIOC_ENUM_FRAMEINTERVALS:
			{
				auto* interval = static_cast<v4l2_frmivalenum*>(argument);
				const Format* format = formatOf(*node, interval->pixel_format);
				if (format == nullptr)
					return fail(EINVAL);
				const std::vector<Interval>* listed = nullptr;
				for (const Size& size : format->sizes)
					if (size.width == interval->width && size.height == interval->height)
						listed = &size.intervals;
				const auto sizeRange = node->sizeRanges.find(interval->pixel_format);
				if (sizeRange != node->sizeRanges.end() && inRange(sizeRange->second.sizes, interval->width, interval->height))
				{
					listed = &sizeRange->second.intervals;
					if (sizeRange->second.intervalRange.has_value())
					{
						if (interval->index != 0)
							return fail(EINVAL);
						const IntervalRange& range = *sizeRange->second.intervalRange;
						interval->type = range.type;
						interval->stepwise.min = { range.minimum.numerator, range.minimum.denominator };
						interval->stepwise.max = { range.maximum.numerator, range.maximum.denominator };
						interval->stepwise.step = { range.step.numerator, range.step.denominator };
						return 0;
					}
				}
				if (listed == nullptr || interval->index >= listed->size())
					return fail(EINVAL);
				interval->type = V4L2_FRMIVAL_TYPE_DISCRETE;
				interval->discrete.numerator = (*listed)[interval->index].numerator;
				interval->discrete.denominator = (*listed)[interval->index].denominator;
				return 0;
			}
			case VIDIOC_S_FMT:
			{
				if (node->setFormatErrno != 0)
					return fail(node->setFormatErrno);
				v4l2_pix_format& pix = static_cast<v4l2_format*>(argument)->fmt.pix;
				pix.field = node->answerField;
				const uint32_t natural = naturalLine(pix.pixelformat, pix.width);
				pix.bytesperline = node->bytesPerLine >= 0 ? static_cast<uint32_t>(node->bytesPerLine)
															: (natural == 0 ? 0 : natural + node->linePadding);
				pix.sizeimage = imageSize(pix.pixelformat, pix.width, pix.height, pix.bytesperline);
				_lastFormat = pix;
				open.imageSize = pix.sizeimage;
				return 0;
			}
			case VIDIOC_G_PARM:
			{
				auto* parameters = static_cast<v4l2_streamparm*>(argument);
				parameters->parm.capture.capability = node->timePerFrame ? V4L2_CAP_TIMEPERFRAME : 0;
				parameters->parm.capture.timeperframe = _lastInterval;
				return 0;
			}
			case VIDIOC_S_PARM:
			{
				if (!node->timePerFrame)
					return fail(EINVAL);
				_lastInterval = static_cast<v4l2_streamparm*>(argument)->parm.capture.timeperframe;
				return 0;
			}
			case VIDIOC_REQBUFS:
			{
				auto* request = static_cast<v4l2_requestbuffers*>(argument);
				if (open.streaming)
					return fail(EBUSY);
				for (const BufferState& buffer : open.buffers)
					if (_mapped.count(buffer.bytes.data()) != 0)
						return fail(EBUSY);
				open.buffers.clear();
				open.queued.clear();
				open.done.clear();
				request->count = std::min(request->count, node->bufferCount);
				for (uint32_t i = 0; i < request->count; ++i)
					open.buffers.push_back(BufferState{ std::vector<uint8_t>(std::max<uint32_t>(open.imageSize, 1)) });
				return 0;
			}
			case VIDIOC_QUERYBUF:
			{
				auto* buffer = static_cast<v4l2_buffer*>(argument);
				if (buffer->index >= open.buffers.size())
					return fail(EINVAL);
				buffer->length = static_cast<uint32_t>(open.buffers[buffer->index].bytes.size());
				buffer->m.offset = buffer->index << OFFSET_SHIFT;
				return 0;
			}
			case VIDIOC_QBUF:
			{
				auto* buffer = static_cast<v4l2_buffer*>(argument);
				if (buffer->index >= open.buffers.size())
					return fail(EINVAL);
				open.queued.push_back(buffer->index);
				if (open.streaming)
				{
					++_requeued;
					if (_onRequeue)
						_onRequeue(_polls);
					if (_endless != nullptr)
						fillLocked(open, *_endless, 0, -1, true);
				}
				_changed.notify_all();
				return 0;
			}
			case VIDIOC_DQBUF:
			{
				if (_unplugged)
					return fail(ENODEV);
				if (open.done.empty())
					return fail(EAGAIN);
				auto* buffer = static_cast<v4l2_buffer*>(argument);
				buffer->index = open.done.front();
				open.done.pop_front();
				buffer->bytesused = open.buffers[buffer->index].bytesUsed;
				buffer->flags = open.buffers[buffer->index].flags;
				++_dequeued;
				_dequeueThread = std::this_thread::get_id();
				if (_onDequeue)
					_onDequeue(open.buffers[buffer->index].lastSource);
				updateReadiness();
				return 0;
			}
			case VIDIOC_STREAMON:
				open.streaming = true;
				_changed.notify_all();
				return 0;
			case VIDIOC_STREAMOFF:
				open.streaming = false;
				open.queued.clear();
				open.done.clear();
				updateReadiness();
				return 0;
			default:
				return fail(ENOTTY);
		}
	}

	// Whether a size lies on a range of sizes (a step of 0 counts as 1).
	static bool inRange(const v4l2_frmsize_stepwise& range, uint32_t width, uint32_t height)
	{
		const auto on = [](uint32_t value, uint32_t minimum, uint32_t maximum, uint32_t step) {
			return value >= minimum && value <= maximum && (step <= 1 || (value - minimum) % step == 0);
		};
		return on(width, range.min_width, range.max_width, range.step_width)
			&& on(height, range.min_height, range.max_height, range.step_height);
	}

	// Bytes per line of a format with no padding (0: compressed).
	static uint32_t naturalLine(uint32_t fourcc, uint32_t width)
	{
		switch (fourcc)
		{
			case V4L2_PIX_FMT_YUYV:
			case V4L2_PIX_FMT_UYVY:
			case V4L2_PIX_FMT_P010:
				return width * 2;
			case V4L2_PIX_FMT_NV12:
			case V4L2_PIX_FMT_YUV420:
				return width;
			case V4L2_PIX_FMT_BGR24:
				return width * 3;
			case V4L2_PIX_FMT_XBGR32:
			case V4L2_PIX_FMT_BGR32:
				return width * 4;
			default:
				return 0;
		}
	}

	static uint32_t imageSize(uint32_t fourcc, uint32_t width, uint32_t height, uint32_t bytesPerLine)
	{
		switch (fourcc)
		{
			case V4L2_PIX_FMT_NV12:
			case V4L2_PIX_FMT_YUV420:
			case V4L2_PIX_FMT_P010:
				return bytesPerLine * height * 3 / 2;
			case V4L2_PIX_FMT_MJPEG:
			case V4L2_PIX_FMT_JPEG:
				return width * height * 2;
			default:
				return bytesPerLine * height;
		}
	}

private:
	static constexpr int OFFSET_SHIFT = 24;

	struct BufferState
	{
		std::vector<uint8_t> bytes;
		uint32_t bytesUsed = 0;
		uint32_t flags = 0;
		// The frame copied in last, so that the same frame is not copied twice.
		const uint8_t* lastSource = nullptr;
		size_t lastSize = 0;
	};

	struct Open
	{
		QString node;
		uint32_t imageSize = 0;
		bool streaming = false;
		std::vector<BufferState> buffers;
		std::deque<uint32_t> queued;
		std::deque<uint32_t> done;
	};

	bool push(const std::vector<uint8_t>& bytes, uint32_t flags, int64_t bytesUsed, bool reuse)
	{
		std::lock_guard<std::mutex> lock(_mutex);
		Open* open = streamingOpen();
		if (open == nullptr || open->queued.empty())
			return false;
		fillLocked(*open, bytes, flags, bytesUsed, reuse);
		return true;
	}

	// Fills the oldest queued buffer (there is one) and marks it done.
	void fillLocked(Open& open, const std::vector<uint8_t>& bytes, uint32_t flags, int64_t bytesUsed, bool reuse)
	{
		const uint32_t index = open.queued.front();
		open.queued.pop_front();
		BufferState& buffer = open.buffers[index];
		const size_t copied = std::min(bytes.size(), buffer.bytes.size());
		if (copied > 0 && !(reuse && buffer.lastSource == bytes.data() && buffer.lastSize == bytes.size()))
			std::memcpy(buffer.bytes.data(), bytes.data(), copied);
		buffer.lastSource = bytes.data();
		buffer.lastSize = bytes.size();
		buffer.bytesUsed = bytesUsed >= 0 ? static_cast<uint32_t>(bytesUsed) : static_cast<uint32_t>(bytes.size());
		buffer.flags = flags;
		open.done.push_back(index);
		updateReadiness();
	}

	int fail(int error)
	{
		errno = error;
		return -1;
	}

	Node* nodeAt(const QString& path)
	{
		for (Node& node : _nodes)
			if (node.path == path)
				return &node;
		return nullptr;
	}

	static const Control* controlOf(const Node& node, uint32_t id)
	{
		for (const Control& control : node.controls)
			if (control.id == id)
				return &control;
		return nullptr;
	}

	static const Format* formatOf(const Node& node, uint32_t fourcc)
	{
		for (const Format& format : node.formats)
			if (format.fourcc == fourcc)
				return &format;
		return nullptr;
	}

	Open* streamingOpen()
	{
		for (auto& [fd, open] : _opens)
			if (open.streaming)
				return &open;
		return nullptr;
	}

	// The readiness event is set while a filled buffer waits or the device is gone.
	void updateReadiness()
	{
		Open* open = streamingOpen();
		const bool ready = _unplugged || (open != nullptr && !open->done.empty());
		if (ready && !_signalled)
		{
			const uint64_t one = 1;
			[[maybe_unused]] const ssize_t written = ::write(_ready, &one, sizeof(one));
		}
		else if (!ready && _signalled)
		{
			uint64_t value = 0;
			[[maybe_unused]] const ssize_t got = ::read(_ready, &value, sizeof(value));
		}
		_signalled = ready;
		_changed.notify_all();
	}

	mutable std::mutex _mutex;
	std::condition_variable _changed;
	std::vector<Node> _nodes;
	std::map<int, Open> _opens;
	std::set<const uint8_t*> _mapped;
	int _nextFd = 1000;
	int _ready = -1;
	bool _signalled = false;
	bool _unplugged = false;

	// The frame every buffer is filled with at once; null: frames come from pushFrame.
	const std::vector<uint8_t>* _endless = nullptr;
	std::function<void(uint64_t)> _onRequeue;
	std::function<void(const uint8_t*)> _onDequeue;
	uint64_t _polls = 0;
	uint64_t _requeued = 0;
	uint64_t _dequeued = 0;
	std::thread::id _dequeueThread;
	int _enumerations = 0;
	std::map<uint32_t, int32_t> _controlValues;
	std::map<unsigned long, int> _calls;
	v4l2_pix_format _lastFormat{};
	v4l2_fract _lastInterval{};
};

} // namespace testsupport
