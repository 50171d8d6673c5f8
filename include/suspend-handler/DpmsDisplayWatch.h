#pragma once

// The X display's power state (DPMS), read every second on a connection of
// its own. Without an X server, or without DPMS (Xvfb has none), there is no
// state to follow.

#include <suspend-handler/PowerEvents.h>

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <cstdint>
#include <optional>

struct xcb_connection_t;

class DpmsDisplayWatch : public QObject
{
	Q_OBJECT

public:
	static constexpr int kPollMs = 1000;

	// `display`: an X display name; DISPLAY when empty.
	explicit DpmsDisplayWatch(QByteArray display = {});
	~DpmsDisplayWatch() override;

	// Connects and starts polling; false without a display that does DPMS.
	bool start();

	// The state of a DPMS power level (0 on, 1 standby, 2 suspend, 3 off);
	// a display whose DPMS is disabled stays on.
	static PowerEvents::DisplayState stateOf(bool dpmsEnabled, uint16_t powerLevel);

signals:
	void SignalStateChanged(PowerEvents::DisplayState state);

private:
	void poll();
	void disconnectDisplay();

	QByteArray _display;
	xcb_connection_t* _connection = nullptr;
	QTimer _timer;
	std::optional<PowerEvents::DisplayState> _state;
};
