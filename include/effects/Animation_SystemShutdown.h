#pragma once

// "System Shutdown": on a 12 × 10 canvas the picture blinks red three times,
// fills with red row by row from the bottom up, shows orange for two frames
// and then ends its effect.

#include <effects/AnimationBase.h>

class Animation_SystemShutdown : public AnimationBase
{
public:
	bool play(Painter& painter) override;
	void init(Painter& painter, int basePeriod_ms) override;

private:
	static constexpr int WIDTH = 12;
	static constexpr int HEIGHT = 10;

	double _speed = 0.6;
	ColorRgb _color{ 255, 0, 0 };
	ColorRgb _colorFinal{ 255, 174, 11 };
	bool _blinkPhase = true;
	bool _finalFillPending = true;
	int _blinkCounter = 0;
	int _rowCounter = 11;
};
