#pragma once

// Power events the test fires itself, with the answers of the subscriptions
// chosen by the test and a record of what the handler asked for.

#include <suspend-handler/PowerEvents.h>

struct FakePowerEventsState
{
	bool sleepWatchable = true;
	bool lockWatchable = true;
	bool displayWatchable = true;
	bool remote = false;
	int displayWatches = 0;
	int displayStops = 0;
	int sleepsAllowed = 0;
};

class FakePowerEvents : public PowerEvents
{
public:
	explicit FakePowerEvents(FakePowerEventsState& state)
		: _state(state)
	{
	}

	bool watchSleep() override { return _state.sleepWatchable; }
	bool watchLock() override { return _state.lockWatchable; }
	bool watchDisplay() override
	{
		++_state.displayWatches;
		return _state.displayWatchable;
	}
	void stopDisplay() override { ++_state.displayStops; }
	bool isRemoteSession() const override { return _state.remote; }
	void allowSleep() override { ++_state.sleepsAllowed; }

private:
	FakePowerEventsState& _state;
};
