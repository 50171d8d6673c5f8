#pragma once

// The X display's power state (DPMS), read every second on a connection of
// its own by a thread of its own: the round trips to the X server never hold
// up the main thread, so a stalled server stalls only the reader. Changes of
// the state reach the watch's thread as SignalStateChanged. A display that
// cannot be reached yet (a daemon started before the desktop session) or
// that went away is tried again every few seconds, as the desktop capture
// does, and followed once it answers: SignalUnavailable says so once per
// outage, SignalAvailable when it answers. A display without DPMS (Xvfb has
// none) gives no state and is not tried again.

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

	enum class Opened
	{
		Yes,
		// No server answers (yet): worth another try later.
		Unreachable,
		// The server answers but has no DPMS.
		NoDpms
	};

	virtual ~DpmsReader() = default;

	// Connects (again, after a failure or a loss) and checks that the display does DPMS.
	virtual Opened open() = 0;
	virtual Status read(Reading& reading) = 0;
};

class DpmsDisplayWatch : public QObject
{
	Q_OBJECT

public:
	static constexpr int kPollMs = 1000;
	// Between two tries to reach a display that does not answer.
	static constexpr int kRetryMs = 5000;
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
	// DPMS, shows later. `retryMs`: the time between two tries to reach it.
	bool start(int retryMs = kRetryMs);

	// The state of a DPMS power level (0 on, 1 standby, 2 suspend, 3 off);
	// a display whose DPMS is disabled stays on.
	static PowerEvents::DisplayState stateOf(bool dpmsEnabled, uint16_t powerLevel);

	enum class Unavailable
	{
		Unreachable,
		Lost,
		NoDpms
	};
	Q_ENUM(Unavailable)

signals:
	void SignalStateChanged(PowerEvents::DisplayState state);
	// The display gives no state from now on; for Unreachable and Lost until it answers.
	void SignalUnavailable(DpmsDisplayWatch::Unavailable reason);
	// The display answers and does DPMS: its state is followed.
	void SignalAvailable();

private:
	struct Shared;

	void handleReading(DpmsReader::Reading reading);
	void handleUnavailable(Unavailable reason);
	void handleAvailable();

	QByteArray _display;
	std::unique_ptr<DpmsReader> _reader;
	std::shared_ptr<Shared> _shared;
	// Kept over an outage: the first reading after it is a change when it differs.
	std::optional<PowerEvents::DisplayState> _state;
	// An outage has been reported and the display has not answered since.
	bool _outage = false;
};
