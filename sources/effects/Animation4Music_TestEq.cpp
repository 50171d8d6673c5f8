/*
 * Shows the peak level of each sound band as a vertical bar in that band's own colour, rising from
 * the bottom row. It polls with ColorRequest::None, so it draws without waiting for a colour
 * change.
 */
#include <effects/Animation4Music_TestEq.h>

bool Animation4Music_TestEq::play(Painter& /*painter*/)
{
	return false;
}

bool Animation4Music_TestEq::hasOwnImage() const
{
	return true;
}

bool Animation4Music_TestEq::getImage(Image<ColorRgb>& image)
{
	const SoundCaptureResult* result = pollResult(ColorRequest::None);
	if (result == nullptr)
		return false;

	uint8_t peaks[SoundCaptureResult::BANDS];
	result->copyPeakLevels(peaks, SoundCaptureResult::BANDS);

	image.clear();

	const unsigned width = image.width();
	const int lastRow = static_cast<int>(image.height()) - 1;
	const int barWidth = static_cast<int>(width / 8);
	for (int band = 0; band < SoundCaptureResult::BANDS; ++band)
	{
		// Each bar is one column wider than the step, so the next band
		// overwrites the shared column.
		const ColorRgb color = result->getBandColor(static_cast<uint8_t>(band));
		const int x = static_cast<int>(width * band / 8);
		// Peak 255 reaches row 0 and peak 0 stays on lastRow; with lastRow 63, peak 128 gives 127
		// * 63 / 255 = row 31.
		image.fillBox(x, lastRow, x + barWidth, (255 - peaks[band]) * lastRow / 255, color.red, color.green,
			color.blue);
	}
	return true;
}
