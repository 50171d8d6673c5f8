#pragma once

// The base of the sound-driven animations. Each tick such an animation polls
// the sound analysis through the poll function the effect runtime installs
// and, when something new is there, renders a picture of its own (the
// runtime hands it a fresh 80 × 45 image). It ticks every 17 ms.
//
// The variants of the music families: a fixed colour whose brightness
// follows the level, or one of the three wandering colours of the analysis.

#include <base/SoundCaptureResult.h>
#include <effects/AnimationBase.h>

#include <cstdint>
#include <functional>
#include <utility>

enum class MusicVariant
{
	Blue,
	Green,
	Red,
	White,
	Yellow,
	Multi,
	MultiFast,
	MultiSlow
};

class AnimationBaseMusic : public AnimationBase
{
public:
	// (animation, last seen result index, new multi / slow / fast colour
	// flags (each may be null), remaining in-between steps) -> the result, or
	// null when there is nothing new.
	using PollFunction = std::function<const SoundCaptureResult*(AnimationBaseMusic*, uint32_t&, bool*, bool*,
		bool*, int*)>;

	void init(Painter& painter, int basePeriod_ms) override;
	bool isSoundEffect() const override;

	void setPollFunction(PollFunction poll) { _poll = std::move(poll); }

	// Kept for the poll: the animation's colour state and its copy of the last result.
	MusicColorState& musicColorState() { return _colors; }
	SoundCaptureResult& resultSnapshot() { return _snapshot; }

protected:
	enum class ColorRequest
	{
		None,
		Multi,
		Slow,
		Fast
	};

	// Polls asking for one colour; null when the poll function is missing,
	// nothing new came or the requested colour did not change.
	const SoundCaptureResult* pollResult(ColorRequest request);
	int smoothingStep() const { return _smoothingStep; }

	static bool isMultiColor(MusicVariant variant);
	// The colour whose change a variant waits for.
	static ColorRequest colorRequest(MusicVariant variant);
	// A one-colour variant's colour at full brightness, or at the level.
	static ColorRgb fixedColor(MusicVariant variant);
	static ColorRgb levelColor(MusicVariant variant, int level);
	// A multi-colour variant's colour; false without valid data.
	static bool wanderingColor(const SoundCaptureResult& result, MusicVariant variant, ColorRgb& color);

private:
	PollFunction _poll;
	MusicColorState _colors;
	SoundCaptureResult _snapshot;
	uint32_t _lastIndex = 0;
	int _smoothingStep = 0;
};
