#pragma once

// The base of every built-in effect's animation. An animation is made per
// effect run by its definition's factory and used only on the effect's
// thread: init once, then one tick per timer period. Each tick it either
// draws into the painter (sent on as a picture), fills the LED colours itself
// (hasLedData answers true) or, for sound-driven animations, renders a picture
// of its own (hasOwnImage / getImage).
//
// The animation picks its own timer period (the latch time; the runtime never
// ticks slower than every 100 ms) and ends its effect by setting the stop
// flag, which is never cleared again.

#include <utils/ColorRgb.h>
#include <utils/Image.h>

#include <vector>

class Painter;

class AnimationBase
{
public:
	AnimationBase() = default;
	virtual ~AnimationBase() = default;

	AnimationBase(const AnimationBase&) = delete;
	AnimationBase& operator=(const AnimationBase&) = delete;

	// Draws the next frame into the painter; the runtime ignores the answer.
	virtual bool play(Painter& painter) = 0;
	// Prepares the animation; basePeriod_ms is the runtime's base period (10).
	virtual void init(Painter& painter, int basePeriod_ms) = 0;
	// Fills the LED colours in place and answers true, or answers false to
	// have the painter's picture sent. The list keeps its content between ticks.
	virtual bool hasLedData(std::vector<ColorRgb>& ledColors);
	virtual bool isSoundEffect() const;
	virtual bool hasOwnImage() const;
	// Renders into the given picture; true when it holds a frame to send.
	virtual bool getImage(Image<ColorRgb>& image);

	int getLatchTime() const { return _latchTime_ms; }
	void setLatchTime(int latchTime_ms) { _latchTime_ms = latchTime_ms; }
	bool isStop() const { return _stop; }
	void setStop(bool stop) { _stop = stop; }

private:
	int _latchTime_ms = 100;
	bool _stop = false;
};
