#include <suspend-handler/DpmsDisplayWatch.h>

#include <utils/Logger.h>

#include <QMetaObject>

#include <xcb/dpms.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

namespace {

Logger* suspendLog()
{
	return Logger::getInstance(QStringLiteral("SUSPEND"));
}

// DPMS on an XCB connection of the reader's own.
class XcbDpmsReader : public DpmsReader
{
public:
	explicit XcbDpmsReader(QByteArray display)
		: _display(std::move(display))
	{
	}

	~XcbDpmsReader() override { close(); }

	Opened open() override
	{
		close();
		_connection = xcb_connect(_display.isEmpty() ? nullptr : _display.constData(), nullptr);
		if (xcb_connection_has_error(_connection) != 0)
		{
			close();
			return Opened::Unreachable;
		}

		const xcb_query_extension_reply_t* extension = xcb_get_extension_data(_connection, &xcb_dpms_id);
		xcb_dpms_capable_reply_t* capable = (extension != nullptr && extension->present)
			? xcb_dpms_capable_reply(_connection, xcb_dpms_capable(_connection), nullptr)
			: nullptr;
		const bool usable = capable != nullptr && capable->capable != 0;
		std::free(capable);
		if (usable)
			return Opened::Yes;
		// A server that went away while it was asked is tried again.
		const bool broken = xcb_connection_has_error(_connection) != 0;
		close();
		return broken ? Opened::Unreachable : Opened::NoDpms;
	}

	Status read(Reading& reading) override
	{
		xcb_dpms_info_reply_t* info = xcb_dpms_info_reply(_connection, xcb_dpms_info(_connection), nullptr);
		if (info == nullptr)
			return xcb_connection_has_error(_connection) != 0 ? Status::Lost : Status::Skipped;
		reading.enabled = info->state != 0;
		reading.powerLevel = info->power_level;
		std::free(info);
		return Status::Read;
	}

private:
	void close()
	{
		if (_connection != nullptr)
			xcb_disconnect(_connection);
		_connection = nullptr;
	}

	QByteArray _display;
	xcb_connection_t* _connection = nullptr;
};

} // namespace

// What the watch and its reader thread share. The thread posts to the
// watch only under the lock and only until the watch has asked it to stop,
// so nothing is posted to a watch that is gone; calls posted before are
// dropped with the watch.
struct DpmsDisplayWatch::Shared
{
	std::mutex mutex;
	std::condition_variable changed;
	bool stop = false;
	bool finished = false;
	int retryMs = kRetryMs;
	DpmsDisplayWatch* watch = nullptr;
	std::unique_ptr<DpmsReader> reader;
	std::thread thread;

	void post(const std::function<void(DpmsDisplayWatch*)>& call)
	{
		std::lock_guard<std::mutex> lock(mutex);
		if (stop)
			return;
		DpmsDisplayWatch* target = watch;
		QMetaObject::invokeMethod(target, [target, call]() { call(target); }, Qt::QueuedConnection);
	}

	// Waits; true when asked to stop.
	bool pause(int ms)
	{
		std::unique_lock<std::mutex> lock(mutex);
		return changed.wait_for(lock, std::chrono::milliseconds(ms), [this]() { return stop; });
	}

	void unavailable(Unavailable reason)
	{
		post([reason](DpmsDisplayWatch* w) { w->handleUnavailable(reason); });
	}

	// Reads every second until the display goes away (false) or the watch
	// asks to stop (true).
	bool follow()
	{
		do
		{
			DpmsReader::Reading reading;
			const DpmsReader::Status status = reader->read(reading);
			if (status == DpmsReader::Status::Lost)
			{
				unavailable(Unavailable::Lost);
				return false;
			}
			if (status == DpmsReader::Status::Read)
				post([reading](DpmsDisplayWatch* w) { w->handleReading(reading); });
		} while (!pause(kPollMs));
		return true;
	}

	void run()
	{
		for (;;)
		{
			const DpmsReader::Opened opened = reader->open();
			if (opened == DpmsReader::Opened::NoDpms)
			{
				unavailable(Unavailable::NoDpms);
				break;
			}
			if (opened == DpmsReader::Opened::Yes)
			{
				post([](DpmsDisplayWatch* w) { w->handleAvailable(); });
				if (follow())
					break;
			}
			else
			{
				unavailable(Unavailable::Unreachable);
			}
			if (pause(retryMs))
				break;
		}

		// The connection is closed in this thread, which alone used it.
		reader.reset();
		std::lock_guard<std::mutex> lock(mutex);
		finished = true;
		changed.notify_all();
	}
};

DpmsDisplayWatch::DpmsDisplayWatch(QByteArray display)
	: _display(display.isEmpty() ? qgetenv("DISPLAY") : std::move(display))
{
	if (!_display.isEmpty())
		_reader = std::make_unique<XcbDpmsReader>(_display);
}

DpmsDisplayWatch::DpmsDisplayWatch(std::unique_ptr<DpmsReader> reader)
	: _reader(std::move(reader))
{
}

DpmsDisplayWatch::~DpmsDisplayWatch()
{
	if (_shared == nullptr)
		return;

	std::unique_lock<std::mutex> lock(_shared->mutex);
	_shared->stop = true;
	_shared->changed.notify_all();
	const bool finished = _shared->changed.wait_for(lock, std::chrono::milliseconds(kStopWaitMs),
		[this]() { return _shared->finished; });
	lock.unlock();
	// A reader caught in a call to a stalled server ends when the call does;
	// what it holds goes with the last reference to the shared state.
	if (finished)
		_shared->thread.join();
	else
		_shared->thread.detach();
}

PowerEvents::DisplayState DpmsDisplayWatch::stateOf(bool dpmsEnabled, uint16_t powerLevel)
{
	if (!dpmsEnabled)
		return PowerEvents::DisplayState::On;
	switch (powerLevel)
	{
	case XCB_DPMS_DPMS_MODE_ON: return PowerEvents::DisplayState::On;
	case XCB_DPMS_DPMS_MODE_STANDBY: return PowerEvents::DisplayState::Dimmed;
	default: return PowerEvents::DisplayState::Off;
	}
}

bool DpmsDisplayWatch::start(int retryMs)
{
	if (_reader == nullptr || _shared != nullptr)
		return false;

	_state.reset();
	_outage = false;
	_shared = std::make_shared<Shared>();
	_shared->retryMs = std::max(1, retryMs);
	_shared->watch = this;
	_shared->reader = std::move(_reader);
	_shared->thread = std::thread([shared = _shared]() { shared->run(); });
	return true;
}

void DpmsDisplayWatch::handleReading(DpmsReader::Reading reading)
{
	const PowerEvents::DisplayState state = stateOf(reading.enabled, reading.powerLevel);
	// The first reading is where the display stands, not a change.
	const bool changed = _state.has_value() && *_state != state;
	_state = state;
	if (changed)
		emit SignalStateChanged(state);
}

void DpmsDisplayWatch::handleUnavailable(Unavailable reason)
{
	const char* display = _display.isEmpty() ? "" : _display.constData();
	switch (reason)
	{
	case Unavailable::NoDpms:
		Info(suspendLog(), "The X display '%s' reports no power state (no DPMS): it is not followed", display);
		break;
	case Unavailable::Lost:
	case Unavailable::Unreachable:
		// said once per outage, however often the display is tried
		if (_outage)
			return;
		_outage = true;
		if (reason == Unavailable::Lost)
			Warning(suspendLog(), "The X display went away: its power state is followed again once it answers");
		else
			Info(suspendLog(), "The X display '%s' does not answer: its power state is followed once it does", display);
		break;
	}
	emit SignalUnavailable(reason);
}

void DpmsDisplayWatch::handleAvailable()
{
	if (_outage)
		Info(suspendLog(), "The X display '%s' answers: its power state is followed",
			_display.isEmpty() ? "" : _display.constData());
	_outage = false;
	emit SignalAvailable();
}
