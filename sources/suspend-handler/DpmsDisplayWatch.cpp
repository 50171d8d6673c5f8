#include <suspend-handler/DpmsDisplayWatch.h>

#include <utils/Logger.h>

#include <xcb/dpms.h>
#include <xcb/xcb.h>

#include <cstdlib>

DpmsDisplayWatch::DpmsDisplayWatch(QByteArray display)
	: _display(std::move(display))
{
	_timer.setInterval(kPollMs);
	connect(&_timer, &QTimer::timeout, this, &DpmsDisplayWatch::poll);
}

DpmsDisplayWatch::~DpmsDisplayWatch()
{
	disconnectDisplay();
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

bool DpmsDisplayWatch::start()
{
	disconnectDisplay();
	_connection = xcb_connect(_display.isEmpty() ? nullptr : _display.constData(), nullptr);
	if (xcb_connection_has_error(_connection) != 0)
	{
		disconnectDisplay();
		return false;
	}

	const xcb_query_extension_reply_t* extension = xcb_get_extension_data(_connection, &xcb_dpms_id);
	xcb_dpms_capable_reply_t* capable = (extension != nullptr && extension->present)
		? xcb_dpms_capable_reply(_connection, xcb_dpms_capable(_connection), nullptr)
		: nullptr;
	const bool usable = capable != nullptr && capable->capable != 0;
	std::free(capable);
	if (!usable)
	{
		disconnectDisplay();
		return false;
	}

	_state.reset();
	poll();
	_timer.start();
	return _connection != nullptr;
}

void DpmsDisplayWatch::poll()
{
	if (_connection == nullptr)
		return;

	xcb_dpms_info_reply_t* info = xcb_dpms_info_reply(_connection, xcb_dpms_info(_connection), nullptr);
	if (info == nullptr)
	{
		if (xcb_connection_has_error(_connection) != 0)
		{
			Warning(Logger::getInstance(QStringLiteral("SUSPEND")),
				"The X display went away: its power state is no longer followed");
			disconnectDisplay();
		}
		return;
	}
	const PowerEvents::DisplayState state = stateOf(info->state != 0, info->power_level);
	std::free(info);

	// The first reading is where the display stands, not a change.
	const bool changed = _state.has_value() && *_state != state;
	_state = state;
	if (changed)
		emit SignalStateChanged(state);
}

void DpmsDisplayWatch::disconnectDisplay()
{
	_timer.stop();
	if (_connection != nullptr)
	{
		xcb_disconnect(_connection);
		_connection = nullptr;
	}
}
