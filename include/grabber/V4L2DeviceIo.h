#pragma once

// The system calls the USB capture layer makes on a video device node, and
// nothing else: the layer (V4L2Capture) holds all the logic on top of them.
// The real object passes each call straight to the kernel; tests put a device
// of their own in its place through the factory.
//
// The calls keep the kernel's conventions: -1 (or MAP_FAILED) with errno set
// on failure.

#include <QString>
#include <QStringList>

#include <cstddef>
#include <functional>
#include <memory>

#include <poll.h>
#include <sys/types.h>

class V4L2DeviceIo
{
public:
	virtual ~V4L2DeviceIo() = default;

	// The device nodes to look at ("/dev/video0", ...), in ascending number.
	virtual QStringList deviceNodes() = 0;
	// "vvvv:pppp" (lower-case hex) of the USB device behind a node; empty
	// when the node is not a USB device.
	virtual QString usbId(const QString& node) = 0;

	virtual int open(const QString& node, int flags) = 0;
	virtual int close(int fd) = 0;
	virtual int ioctl(int fd, unsigned long request, void* argument) = 0;
	virtual void* mmap(size_t length, int protection, int flags, int fd, off_t offset) = 0;
	virtual int munmap(void* address, size_t length) = 0;
	virtual int poll(pollfd* fds, nfds_t count, int timeoutMs) = 0;

	using Factory = std::function<std::shared_ptr<V4L2DeviceIo>()>;

	// What the factory makes (the system's device calls unless replaced).
	static std::shared_ptr<V4L2DeviceIo> create();
	// Replaces the factory for objects made from now on; an empty one puts
	// the system's back.
	static void setFactory(Factory factory);
	// The system's device calls.
	static std::shared_ptr<V4L2DeviceIo> createSystem();
};
