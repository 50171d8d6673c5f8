#pragma once

// The X display's power state (DPMS), read every second on a connection of
// its own by a thread of its own: the round trips to the X server never hold
// up the main thread, so a stalled server stalls only the reader. Changes of
// the state reach the watch's thread as SignalStateChanged. A display that
// cannot be reached or has no DPMS (Xvfb has none) gives no state:
// SignalUnavailable says so once, as it does when the display goes away.

#include <suspend-handler/PowerEvents.h>

#include <QByteArray>
#include <QObject>

#include <cstdint>
#include <memory>
#include <optional>

// The blocking calls to the display, made only in the watch's reader thread.
class DpmsReader
{
public:
	struct Reading
	{
		bool enabled = false;
		uint16_t powerLevel = 0;
	};

	enum class Status
	{
		Read,
		// No answer this time; the next reading may work.
		Skipped,
		// The display went away.
		Lost
	};

	virtual ~DpmsReader() = default;

	// Connects and checks that the display does DPMS.
	virtual bool open() = 0;
	virtual Status read(Reading& reading) = 0;
};

class DpmsDisplayWatch : public QObject
{
	Q_OBJECT

public:
	static constexpr int kPollMs = 1000;
	// How long the destructor waits for a reader caught in a call to X; a
	// reader that does not come back by then is left to end by itself.
	static constexpr int kStopWaitMs = 1000;

	// `display`: an X display name; DISPLAY when empty.
	explicit DpmsDisplayWatch(QByteArray display = {});
	// Reads through `reader`.
	explicit DpmsDisplayWatch(std::unique_ptr<DpmsReader> reader);
	~DpmsDisplayWatch() override;

	// Starts the reader thread; false when no display is named at all (or
	// it has been started before). Whether the display answers, and does
	// DPMS, shows later.
	bool start();

	// The state of a DPMS power level (0 on, 1 standby, 2 suspend, 3 off);
	// a display whose DPMS is disabled stays on.
	static PowerEvents::DisplayState stateOf(bool dpmsEnabled, uint16_t powerLevel);

signals:
	void SignalStateChanged(PowerEvents::DisplayState state);
	void SignalUnavailable();

private:
	struct Shared;

	void handleReading(DpmsReader::Reading reading);
	void handleUnavailable(bool lost);

	QByteArray _display;
	std::unique_ptr<DpmsReader> _reader;
	std::shared_ptr<Shared> _shared;
	std::optional<PowerEvents::DisplayState> _state;
};
