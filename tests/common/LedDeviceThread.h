#pragma once

// An LED driver on a thread of its own, started and released the way the
// LED device wrapper does it ("stop" queued, the deletion scheduled, the
// thread's loop ended, "stop" again when the thread finishes), but every
// wait of the test has an end: a driver whose thread hangs fails the test
// instead of holding it. As an instance's driver, it also meets the
// program's end as the wrapper's drivers do: its thread's waits end when the
// end begins, and it switches off at once.

#include <led-drivers/LedDevice.h>
#include <utils/JobStop.h>

#include <common/WaitFor.h>

#include <QDeadlineTimer>
#include <QMetaObject>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace testsupport {

class LedDeviceThread
{
public:
	enum class End
	{
		// The thread's waits are not cut at the program's end.
		Unbound,
		// As an instance's driver.
		AsInstances
	};

	// Takes the driver, moves it to a new "LedDeviceThread" and starts it there.
	explicit LedDeviceThread(LedDevice* device, End end = End::Unbound)
		: _device(device)
		, _thread(end == End::AsInstances ? new EndBoundThread() : new QThread())
	{
		if (end == End::AsInstances)
			LedDevice::switchOffAtEnd(_device);
		_thread->setObjectName("LedDeviceThread");
		_device->moveToThread(_thread);
		// in the thread's loop, as the wrapper starts it
		QObject::connect(_thread, &QThread::started, _device, &LedDevice::start, Qt::QueuedConnection);
		QObject::connect(_thread, &QThread::finished, _device, &LedDevice::stop);
		_thread->start();
	}

	~LedDeviceThread() { release(kWaitMs); }

	LedDeviceThread(const LedDeviceThread&) = delete;
	LedDeviceThread& operator=(const LedDeviceThread&) = delete;

	// Runs `work` on the driver in its thread and gives its result, or
	// nothing when the thread did not get to it within the time.
	template <class Result>
	std::optional<Result> ask(std::function<Result(LedDevice&)> work, int timeoutMs = kWaitMs)
	{
		struct Answer
		{
			std::atomic<bool> given{ false };
			Result value{};
		};
		auto answer = std::make_shared<Answer>();
		LedDevice* device = _device;
		QMetaObject::invokeMethod(
			device,
			[device, answer, work]() {
				answer->value = work(*device);
				answer->given.store(true);
			},
			Qt::QueuedConnection);
		if (!waitFor([&answer]() { return answer->given.load(); }, timeoutMs))
			return std::nullopt;
		return answer->value;
	}

	std::optional<int> ledClock(int timeoutMs = kWaitMs)
	{
		return ask<int>([](LedDevice& device) { return device.hasLedClock(); }, timeoutMs);
	}

	bool enabled(int timeoutMs = kWaitMs)
	{
		return ask<bool>([](LedDevice& device) { return device.componentState(); }, timeoutMs).value_or(false);
	}

	// Hands a frame to the driver's thread, as the instance does.
	void send(const std::vector<ColorRgb>& frame)
	{
		LedDevice* device = _device;
		QMetaObject::invokeMethod(device, [device, frame]() { device->updateLeds(frame); }, Qt::QueuedConnection);
	}

	// Waits until the frames sent before have been written: the driver queues
	// the write of a frame for itself, behind what was queued with the frame.
	bool written()
	{
		return ask<bool>([](LedDevice&) { return true; }).has_value()
			&& ask<bool>([](LedDevice&) { return true; }).has_value();
	}

	// Stops and deletes the driver in its thread and ends the thread: false
	// when the thread has not ended within the time (it is then left
	// running, with the driver, rather than destroyed under it).
	bool release(int timeoutMs)
	{
		if (_thread == nullptr)
			return true;
		QMetaObject::invokeMethod(_device, "stop", Qt::QueuedConnection);
		_device->deleteLater();
		_thread->quit();
		if (!_thread->wait(QDeadlineTimer(timeoutMs)))
		{
			_thread = nullptr;
			return false;
		}
		delete _thread;
		_thread = nullptr;
		return true;
	}

private:
	class EndBoundThread : public QThread
	{
	protected:
		void run() override
		{
			const JobStop::Scope scope(LedDevice::endBegun());
			exec();
		}
	};

	LedDevice* _device;
	QThread* _thread;
};

} // namespace testsupport
