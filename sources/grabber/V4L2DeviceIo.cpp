/*
 * Hands out device I/O objects: create() copies the installed factory under the mutex, calls it
 * outside the lock, and without one uses createSystem().
 */
#include <grabber/V4L2DeviceIo.h>

#include <mutex>

namespace {

std::mutex s_factoryMutex;
V4L2DeviceIo::Factory s_factory;

} // namespace

std::shared_ptr<V4L2DeviceIo> V4L2DeviceIo::create()
{
	Factory factory;
	{
		std::lock_guard<std::mutex> lock(s_factoryMutex);
		factory = s_factory;
	}
	return factory ? factory() : createSystem();
}

void V4L2DeviceIo::setFactory(Factory factory)
{
	std::lock_guard<std::mutex> lock(s_factoryMutex);
	s_factory = std::move(factory);
}
