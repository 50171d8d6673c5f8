#pragma once

// The pace that a request body or a WebSocket message being read has to keep:
// within each window at least a floor of bytes a second, or the rest of it
// when less is missing. One that stops or trickles below holds its
// reservation and its connection for at most one window more.

#include <QtGlobal>

#include <algorithm>

class ReadPace
{
public:
	// Begins a window of `windowMs` in which `missing` bytes are still to
	// come (negative: not known, the floor alone counts).
	void startWindow(qint64 windowMs, qint64 floorPerSecond, qint64 missing)
	{
		const qint64 floor = floorPerSecond * windowMs / 1000;
		_needed = missing < 0 ? floor : std::min(floor, missing);
		_received = 0;
	}

	void add(qint64 bytes) { _received += bytes; }

	// True when the window, ending now, brought what it had to.
	bool kept() const { return _received >= _needed; }

private:
	qint64 _needed = 0;
	qint64 _received = 0;
};
