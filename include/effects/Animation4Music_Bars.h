/*
 * Supplies sixteen music effects from one drawing class. The base class takes a variant and a flag
 * for the top and bottom bars, and overrides the drawing and image methods once for all of them.
 * Each subclass adds only a default constructor that fixes those two arguments, so an effect can
 * be created without knowing either. A change to the base class therefore reaches every quatro and
 * stereo effect.
 */
#pragma once

// "Music: quatro for LED strip (...)" and "Music: stereo for LED strip (...)":
// bars that grow from the middle of the picture's edges with the sound level.
// Stereo draws the two side bars, quatro also the top and bottom ones.

#include <effects/AnimationBaseMusic.h>

class Animation4Music_Bars : public AnimationBaseMusic
{
public:
	// Neither argument has a default, so each subclass must state both its variant and its bar
	// layout.
	Animation4Music_Bars(MusicVariant variant, bool topAndBottom)
		: _variant(variant)
		, _topAndBottom(topAndBottom)
	{
	}

	bool play(Painter& painter) override;
	bool hasOwnImage() const override;
	bool getImage(Image<ColorRgb>& image) override;

private:
	// Const, like the flag below: an object keeps its look for life and cannot be assigned to, so
	// another variant needs another object.
	const MusicVariant _variant;
	// True gives four bars, false only the two at the sides.
	const bool _topAndBottom;
};

class Animation4Music_QuatroBlue : public Animation4Music_Bars
{
public:
	Animation4Music_QuatroBlue() : Animation4Music_Bars(MusicVariant::Blue, true) {}
};

class Animation4Music_QuatroGreen : public Animation4Music_Bars
{
public:
	Animation4Music_QuatroGreen() : Animation4Music_Bars(MusicVariant::Green, true) {}
};

class Animation4Music_QuatroMulti : public Animation4Music_Bars
{
public:
	Animation4Music_QuatroMulti() : Animation4Music_Bars(MusicVariant::Multi, true) {}
};

// Multi, MultiFast and MultiSlow are separate variant values, not one value with an extra setting,
// so each needs its own class.
class Animation4Music_QuatroMultiFast : public Animation4Music_Bars
{
public:
	Animation4Music_QuatroMultiFast() : Animation4Music_Bars(MusicVariant::MultiFast, true) {}
};

class Animation4Music_QuatroMultiSlow : public Animation4Music_Bars
{
public:
	Animation4Music_QuatroMultiSlow() : Animation4Music_Bars(MusicVariant::MultiSlow, true) {}
};

class Animation4Music_QuatroRed : public Animation4Music_Bars
{
public:
	Animation4Music_QuatroRed() : Animation4Music_Bars(MusicVariant::Red, true) {}
};

class Animation4Music_QuatroWhite : public Animation4Music_Bars
{
public:
	Animation4Music_QuatroWhite() : Animation4Music_Bars(MusicVariant::White, true) {}
};

class Animation4Music_QuatroYellow : public Animation4Music_Bars
{
public:
	Animation4Music_QuatroYellow() : Animation4Music_Bars(MusicVariant::Yellow, true) {}
};

// From here on the flag is false: this class differs from Animation4Music_QuatroBlue only in that
// argument, and the same holds for the other seven pairs.
class Animation4Music_StereoBlue : public Animation4Music_Bars
{
public:
	Animation4Music_StereoBlue() : Animation4Music_Bars(MusicVariant::Blue, false) {}
};

class Animation4Music_StereoGreen : public Animation4Music_Bars
{
public:
	Animation4Music_StereoGreen() : Animation4Music_Bars(MusicVariant::Green, false) {}
};

class Animation4Music_StereoMulti : public Animation4Music_Bars
{
public:
	Animation4Music_StereoMulti() : Animation4Music_Bars(MusicVariant::Multi, false) {}
};

class Animation4Music_StereoMultiFast : public Animation4Music_Bars
{
public:
	Animation4Music_StereoMultiFast() : Animation4Music_Bars(MusicVariant::MultiFast, false) {}
};

class Animation4Music_StereoMultiSlow : public Animation4Music_Bars
{
public:
	Animation4Music_StereoMultiSlow() : Animation4Music_Bars(MusicVariant::MultiSlow, false) {}
};

class Animation4Music_StereoRed : public Animation4Music_Bars
{
public:
	Animation4Music_StereoRed() : Animation4Music_Bars(MusicVariant::Red, false) {}
};

class Animation4Music_StereoWhite : public Animation4Music_Bars
{
public:
	Animation4Music_StereoWhite() : Animation4Music_Bars(MusicVariant::White, false) {}
};

class Animation4Music_StereoYellow : public Animation4Music_Bars
{
public:
	Animation4Music_StereoYellow() : Animation4Music_Bars(MusicVariant::Yellow, false) {}
};
