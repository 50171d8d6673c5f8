/*
 * Renders a sound-driven frame of a single colour, with one class doing the drawing for eight
 * effects. The subclasses add no state and override nothing; each only hands its variant to the
 * shared constructor, so a change to the drawing methods reaches all of them.
 */
#pragma once

// "Music: fullscreen pulse (...)": the whole picture in one colour, a fixed
// colour at the sound level or one of the wandering colours.

#include <effects/AnimationBaseMusic.h>

class Animation4Music_Pulse : public AnimationBaseMusic
{
public:
	explicit Animation4Music_Pulse(MusicVariant variant) : _variant(variant) {}

	bool play(Painter& painter) override;
	// Being const, this cannot call the base's non-const pollResult, so polling has to happen in
	// play or getImage.
	bool hasOwnImage() const override;
	bool getImage(Image<ColorRgb>& image) override;

private:
	// Fixed for the object's life, so switching colour means making another animation.
	const MusicVariant _variant;
};

class Animation4Music_PulseBlue : public Animation4Music_Pulse
{
public:
	Animation4Music_PulseBlue() : Animation4Music_Pulse(MusicVariant::Blue) {}
};

class Animation4Music_PulseGreen : public Animation4Music_Pulse
{
public:
	Animation4Music_PulseGreen() : Animation4Music_Pulse(MusicVariant::Green) {}
};

class Animation4Music_PulseMulti : public Animation4Music_Pulse
{
public:
	Animation4Music_PulseMulti() : Animation4Music_Pulse(MusicVariant::Multi) {}
};

class Animation4Music_PulseMultiFast : public Animation4Music_Pulse
{
public:
	Animation4Music_PulseMultiFast() : Animation4Music_Pulse(MusicVariant::MultiFast) {}
};

class Animation4Music_PulseMultiSlow : public Animation4Music_Pulse
{
public:
	Animation4Music_PulseMultiSlow() : Animation4Music_Pulse(MusicVariant::MultiSlow) {}
};

class Animation4Music_PulseRed : public Animation4Music_Pulse
{
public:
	Animation4Music_PulseRed() : Animation4Music_Pulse(MusicVariant::Red) {}
};

class Animation4Music_PulseWhite : public Animation4Music_Pulse
{
public:
	Animation4Music_PulseWhite() : Animation4Music_Pulse(MusicVariant::White) {}
};

// A further colour needs its own MusicVariant value, handled by the base's variant helpers,
// besides a subclass like this.
class Animation4Music_PulseYellow : public Animation4Music_Pulse
{
public:
	Animation4Music_PulseYellow() : Animation4Music_Pulse(MusicVariant::Yellow) {}
};
