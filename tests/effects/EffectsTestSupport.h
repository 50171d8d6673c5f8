#pragma once

// Helpers of the effect tests: animations made through the registry and
// driven in the order the effect runtime uses (init with the base period 10,
// then one tick after another), and a prepared sound analysis record for the
// music animations.

#include <base/SoundCaptureResult.h>
#include <effects/AnimationBase.h>
#include <effects/AnimationBaseMusic.h>
#include <effects/EffectFactory.h>
#include <effects/Painter.h>
#include <utils/ColorUtils.h>

#include <gtest/gtest.h>

#include <QMutex>

#include <memory>
#include <string>
#include <vector>

namespace effects_test {

// A new animation of the registered effect, or null for an unknown name.
inline std::unique_ptr<AnimationBase> makeEffect(const std::string& name)
{
	for (const EffectDefinition& definition : EffectFactory::getAvailableEffects())
		if (definition.name == name)
			return definition.factory();
	return nullptr;
}

inline ColorRgb hsv(int hue, int saturation, int value)
{
	ColorRgb color;
	ColorUtils::hsv2rgb(static_cast<uint16_t>(hue), static_cast<uint8_t>(saturation), static_cast<uint8_t>(value),
		color.red, color.green, color.blue);
	return color;
}

// An animation on its canvas and LED list, ticked like the runtime does.
struct Driver
{
	explicit Driver(std::unique_ptr<AnimationBase> made, int ledCount = 0, int width = 12, int height = 10)
		: animation(std::move(made))
		, painter(width, height)
		, leds(static_cast<size_t>(ledCount), ColorRgb::BLACK)
	{
		animation->init(painter, 10);
	}

	explicit Driver(const std::string& name, int ledCount = 0, int width = 12, int height = 10)
		: Driver(makeEffect(name), ledCount, width, height)
	{
	}

	// One tick; true when the animation supplied LED colours.
	bool tick()
	{
		animation->play(painter);
		return animation->hasLedData(leds);
	}

	// The runtime's reaction to a new LED count: the list is resized, new entries black.
	void setLedCount(int count) { leds.resize(static_cast<size_t>(count), ColorRgb::BLACK); }

	std::unique_ptr<AnimationBase> animation;
	Painter painter;
	std::vector<ColorRgb> leds;
};

// Every pixel of a picture equals `color`.
inline bool allPixels(const Image<ColorRgb>& image, ColorRgb color)
{
	for (unsigned y = 0; y < image.height(); ++y)
		for (unsigned x = 0; x < image.width(); ++x)
			if (image(x, y) != color)
				return false;
	return true;
}

// A process-wide analysis record stand-in: a record, its lock and the
// smoothing setting, polled through the real poll.
struct SoundSource
{
	SoundCaptureResult result;
	QMutex lock;
	bool smoothing = true;

	void connect(AnimationBaseMusic& animation)
	{
		animation.setPollFunction([this](AnimationBaseMusic* polling, uint32_t& lastIndex, bool* newMulti,
									  bool* newSlow, bool* newFast, int* smoothingStep) {
			return SoundCaptureResult::pollResult(result, lock, smoothing, polling, lastIndex, newMulti, newSlow,
				newFast, smoothingStep);
		});
	}

	// A valid result at a steady level with the given wandering colours.
	void prepare(int level, ColorRgb multi = {}, ColorRgb fast = {}, ColorRgb slow = {})
	{
		result.validData = true;
		result.level = level;
		result.previousLevel = level;
		result.targetColors.multiColor = multi;
		result.targetColors.fastColor = fast;
		result.targetColors.slowColor = slow;
		result.currentColors = result.targetColors;
		++result.resultIndex;
	}
};

} // namespace effects_test
