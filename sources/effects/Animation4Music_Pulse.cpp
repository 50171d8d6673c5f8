/*
 * Fills the whole image with one colour per sound result. Fixed variants scale the brightness of
 * their colour by the level, while multicolour variants take a colour from the sound summary as it
 * is. A false return leaves the image untouched.
 */
#include <effects/Animation4Music_Pulse.h>

bool Animation4Music_Pulse::play(Painter& /*painter*/)
{
	return false;
}

bool Animation4Music_Pulse::hasOwnImage() const
{
	return true;
}

bool Animation4Music_Pulse::getImage(Image<ColorRgb>& image)
{
	const SoundCaptureResult* result = pollResult(colorRequest(_variant));
	if (result == nullptr)
		return false;

	ColorRgb color;
	if (isMultiColor(_variant))
	{
		if (!wanderingColor(*result, _variant, color))
			return false;
	}
	else
	{
		const int level = result->getLevelInHalves(smoothingStep());
		if (level < 0)
			return false;
		color = levelColor(_variant, level);
	}

	// Every pixel is written, so the picture needs no clearing.
	image.fillBox(0, 0, static_cast<int>(image.width()) - 1, static_cast<int>(image.height()) - 1, color.red,
		color.green, color.blue);
	return true;
}
