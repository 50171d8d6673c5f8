#pragma once

// The video grabber as the instances reach it: a GrabberHelper handed out in
// answer to GlobalSignals::SignalGetVideoGrabber (as the daemon does), holding
// a GrabberWrapper whose revive only counts. The video input controls find it
// there and invoke "revive" on it queued, exactly as they do with the real one.

#include <grabber/GrabberHelper.h>
#include <grabber/GrabberWrapper.h>
#include <utils/GlobalSignals.h>

#include <common/WaitFor.h>

#include <gtest/gtest.h>

#include <QMetaObject>

#include <atomic>
#include <memory>

namespace testsupport {

class CountingGrabberWrapper : public GrabberWrapper
{
public:
	void revive() override { ++_revivals; }

	int revivals() const { return _revivals.load(); }

private:
	std::atomic<int> _revivals{ 0 };
};

class FakeVideoGrabber
{
public:
	FakeVideoGrabber()
		: _helper(std::make_shared<GrabberHelper>())
		, _wrapper(new CountingGrabberWrapper())
	{
		_helper->setGrabber(_wrapper); // the helper owns it
		GlobalSignals* hub = GlobalSignals::getInstance();
		_getter = QObject::connect(
			hub, &GlobalSignals::SignalGetVideoGrabber, hub,
			[helper = _helper](std::shared_ptr<GrabberHelper>& answer) { answer = helper; }, Qt::DirectConnection);
	}

	~FakeVideoGrabber() { QObject::disconnect(_getter); }

	FakeVideoGrabber(const FakeVideoGrabber&) = delete;
	FakeVideoGrabber& operator=(const FakeVideoGrabber&) = delete;

	// Revivals delivered so far.
	int revivals() const { return _wrapper->revivals(); }

	// Revivals once every request queued for the wrapper before this call has
	// arrived: asked after an event that follows the requests, the count is
	// final for them.
	int revivalsDelivered() const
	{
		EXPECT_TRUE(runQueuedCalls(_wrapper)) << "the wrapper's thread does not run its queued calls";
		return _wrapper->revivals();
	}

	GrabberWrapper* wrapper() const { return _wrapper; }

private:
	std::shared_ptr<GrabberHelper> _helper;
	CountingGrabberWrapper* _wrapper;
	QMetaObject::Connection _getter;
};

} // namespace testsupport
