#pragma once

// "Music: equalizer test (turn on video preview)": one bar per band, as high
// as the band's peak level, in the band's colour.

#include <effects/AnimationBaseMusic.h>

class Animation4Music_TestEq : public AnimationBaseMusic
{
public:
	bool play(Painter& painter) override;
	bool hasOwnImage() const override;
	bool getImage(Image<ColorRgb>& image) override;
};
