/*
 * Draws a sound level as bars on the image edges that grow from the middle outwards. The effect
 * supplies its own image through getImage, while play leaves the painter alone. Each getImage call
 * polls for a sound result, works out one level and one colour from the variant, then draws; false
 * means there is no new picture.
 */
#include <effects/Animation4Music_Bars.h>

#include <algorithm>

bool Animation4Music_Bars::play(Painter& /*painter*/)
{
	return false;
}

bool Animation4Music_Bars::hasOwnImage() const
{
	return true;
}

bool Animation4Music_Bars::getImage(Image<ColorRgb>& image)
{
	const SoundCaptureResult* result = pollResult(colorRequest(_variant));
	if (result == nullptr)
		return false;

	int level = 0;
	if (!isMultiColor(_variant))
	{
		// A negative level means there is nothing to draw; leaving before clear() keeps the image
		// as it was.
		level = result->getLevelInHalves(smoothingStep());
		if (level < 0)
			return false;
	}

	image.clear();

	ColorRgb color = fixedColor(_variant);
	if (isMultiColor(_variant))
	{
		if (!wanderingColor(*result, _variant, color))
			return false;
		SoundCaptureResult::ensureMinimumValue(color, 32);
		level = result->getLevelInThirds(smoothingStep());
	}

	const int width = static_cast<int>(image.width());
	const int height = static_cast<int>(image.height());

	// Side bars: from the middle row up and down by the level.
	{
		const int half = static_cast<int>(image.height() / 2);
		// With a height of 64 and level 128, half is 32 and reach 16, so the bar spans rows 16 to
		// 48. Level 0 gives top == bottom and draws nothing.
		const int reach = std::min(level * half / 255, 255);
		const int top = std::max(half - reach, 0);
		const int bottom = std::min(height - 1, half + reach);
		if (bottom > top)
		{
			const int w = static_cast<int>(width * 0.04);
			image.gradientVBox(0, top, w, bottom, color.red, color.green, color.blue);
			image.gradientVBox(width - w - 1, top, width - 1, bottom, color.red, color.green, color.blue);
		}
	}

	// Top and bottom bars: from the middle column left and right by the level.
	if (_topAndBottom)
	{
		const int half = static_cast<int>(image.width() / 2);
		const int reach = std::min(level * half / 255, 255);
		const int left = std::max(half - reach, 0);
		const int right = std::min(width - 1, half + reach);
		if (right > left)
		{
			const int t = static_cast<int>(height * 0.067);
			image.gradientHBox(left, 0, right, t, color.red, color.green, color.blue);
			image.gradientHBox(left, height - t - 1, right, height - 1, color.red, color.green, color.blue);
		}
	}
	return true;
}
