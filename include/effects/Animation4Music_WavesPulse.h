#pragma once

// "Music: pulse waves for LED strip (...)": colour bands that flow outwards
// from the middle of each edge. The newest colour sits in the middle, older
// ones (a history of five) towards the corners, mirrored on both sides.

#include <effects/AnimationBaseMusic.h>

#include <vector>

class Animation4Music_WavesPulse : public AnimationBaseMusic
{
public:
	Animation4Music_WavesPulse() : Animation4Music_WavesPulse(MusicVariant::Multi) {}

	bool play(Painter& painter) override;
	bool hasOwnImage() const override;
	bool getImage(Image<ColorRgb>& image) override;

protected:
	explicit Animation4Music_WavesPulse(MusicVariant variant);

private:
	// The colour `index` of `bands` bands from the corner (0) to the middle.
	ColorRgb historyColor(int index, int bands) const;

	const MusicVariant _variant;
	// Oldest first.
	std::vector<ColorRgb> _history;
};

class Animation4Music_WavesPulseFast : public Animation4Music_WavesPulse
{
public:
	Animation4Music_WavesPulseFast() : Animation4Music_WavesPulse(MusicVariant::MultiFast) {}
};

class Animation4Music_WavesPulseSlow : public Animation4Music_WavesPulse
{
public:
	Animation4Music_WavesPulseSlow() : Animation4Music_WavesPulse(MusicVariant::MultiSlow) {}
};
