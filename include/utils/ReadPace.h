#pragma once

// The pace that a request being read has to keep (a request body, a
// WebSocket frame or message, a JSON line, an image frame): within a window
// at least a floor of bytes a second, or the rest of it when less is
// missing. A window ends as soon as it has what it needs, and the next one
// begins then: a request whose bytes stop (or trickle below the floor)
// holds its reservation and its connection for at most one window after
// the last one that was kept, however much came before.

#include <QtGlobal>

#include <algorithm>

class ReadPace
{
public:
	// Begins the first window of `windowMs` in which `missing` bytes are
	// still to come (negative: not known, the floor alone counts).
	void start(qint64 windowMs, qint64 floorPerSecond, qint64 missing)
	{
		_windowMs = windowMs;
		_floor = floorPerSecond * windowMs / 1000;
		_missing = missing;
		_received = 0;
	}

	// Bytes arrived. True when they brought what the window needs: the next
	// window begins now, and the caller counts its time from now.
	bool add(qint64 bytes)
	{
		_received += bytes;
		if (_missing >= 0)
			_missing = std::max<qint64>(0, _missing - bytes);
		if (!kept())
			return false;
		_received = 0;
		return true;
	}

	// True when the window, ending now, brought what it had to.
	bool kept() const { return _received >= needed(); }

	qint64 windowMs() const { return _windowMs; }

private:
	// (a request whose known rest has come, and goes on, has the floor alone)
	qint64 needed() const { return _missing > 0 ? std::min(_floor, _missing) : _floor; }

	qint64 _windowMs = 0;
	qint64 _floor = 0;
	qint64 _missing = -1;
	qint64 _received = 0;
};
