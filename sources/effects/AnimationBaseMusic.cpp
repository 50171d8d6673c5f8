/*
 * Gives the music effects their shared access to sound results and their colours. An effect polls
 * through pollResult, naming the moving colour it waits for, and then takes either a fixed colour
 * scaled by level or one of the moving colours in the summary.
 */
#include <effects/AnimationBaseMusic.h>

#include <algorithm>

void AnimationBaseMusic::init(Painter& /*painter*/, int /*basePeriod_ms*/)
{
	setLatchTime(17);
}

bool AnimationBaseMusic::isSoundEffect() const
{
	return true;
}

const SoundCaptureResult* AnimationBaseMusic::pollResult(ColorRequest request)
{
	if (!_poll)
		return nullptr;

	bool changed = false;
	// At most one of the three pointers is set, so changed reports only the colour that was asked
	// for.
	bool* newMulti = request == ColorRequest::Multi ? &changed : nullptr;
	bool* newSlow = request == ColorRequest::Slow ? &changed : nullptr;
	bool* newFast = request == ColorRequest::Fast ? &changed : nullptr;
	const SoundCaptureResult* result = _poll(this, _lastIndex, newMulti, newSlow, newFast, &_smoothingStep);
	// A result whose requested colour has not changed is dropped, which makes the caller skip this
	// frame.
	if (result == nullptr || (request != ColorRequest::None && !changed))
		return nullptr;
	return result;
}

bool AnimationBaseMusic::isMultiColor(MusicVariant variant)
{
	return variant == MusicVariant::Multi || variant == MusicVariant::MultiFast || variant == MusicVariant::MultiSlow;
}

AnimationBaseMusic::ColorRequest AnimationBaseMusic::colorRequest(MusicVariant variant)
{
	switch (variant)
	{
	case MusicVariant::Multi:
		return ColorRequest::Multi;
	case MusicVariant::MultiSlow:
		return ColorRequest::Slow;
	// MultiFast and the fixed colours share the fast request, so a fixed variant using this
	// mapping is also redrawn only when the fast colour changes.
	default:
		return ColorRequest::Fast;
	}
}

ColorRgb AnimationBaseMusic::fixedColor(MusicVariant variant)
{
	return levelColor(variant, 255);
}

ColorRgb AnimationBaseMusic::levelColor(MusicVariant variant, int level)
{
	const uint8_t l = static_cast<uint8_t>(std::clamp(level, 0, 255));
	switch (variant)
	{
	case MusicVariant::Blue:
		return { 0, 0, l };
	case MusicVariant::Green:
		return { 0, l, 0 };
	case MusicVariant::Red:
		return { l, 0, 0 };
	case MusicVariant::White:
		return { l, l, l };
	case MusicVariant::Yellow:
		return { l, l, 0 };
	// Multicolour variants have no fixed colour; they get theirs from wanderingColor.
	default:
		return ColorRgb::BLACK;
	}
}

bool AnimationBaseMusic::wanderingColor(const SoundCaptureResult& result, MusicVariant variant, ColorRgb& color)
{
	int level = 0;
	int maxPeakLevel = 0;
	ColorRgb multi, fast, slow;
	if (!result.getSummary(level, maxPeakLevel, multi, &fast, &slow))
		return false;
	color = variant == MusicVariant::MultiFast ? fast : (variant == MusicVariant::MultiSlow ? slow : multi);
	return true;
}
