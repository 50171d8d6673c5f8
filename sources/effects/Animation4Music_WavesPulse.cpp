/*
 * Makes colours travel along the image edges from the middle of each side to the corners. Each
 * accepted sound result pushes one colour into a short fixed-length history, oldest first, and
 * getImage then paints the edges in strips whose colours historyColor blends from that history.
 * The picture moves only when a new colour arrives.
 */
#include <effects/Animation4Music_WavesPulse.h>

#include <algorithm>

namespace {

constexpr int HISTORY = 5;

} // namespace

Animation4Music_WavesPulse::Animation4Music_WavesPulse(MusicVariant variant)
	: _variant(variant)
	, _history(HISTORY, ColorRgb::BLACK)
{
}

bool Animation4Music_WavesPulse::play(Painter& /*painter*/)
{
	return false;
}

bool Animation4Music_WavesPulse::hasOwnImage() const
{
	return true;
}

// Stretches the history over bands + 1 strips: index 0 gives the oldest entry and index == bands
// the newest. With five entries, bands 7 and index 3, k is 12, so position is 1 and newer 71: 29%
// of entry 1 and 71% of entry 2.
ColorRgb Animation4Music_WavesPulse::historyColor(int index, int bands) const
{
	const int n = static_cast<int>(_history.size());
	const int k = (n - 1) * index;
	int position = k / bands;
	int newer, older;
	if (position > n - 2)
	{
		// Steps back one pair so that position + 1 stays inside the history; the full weight then
		// goes to the newest entry.
		position = n - 2;
		newer = 100;
		older = 0;
	}
	else
	{
		newer = std::min((k % bands) * 100 / bands, 100);
		older = 100 - newer;
	}

	const ColorRgb& a = _history[position];
	const ColorRgb& b = _history[position + 1];
	auto mix = [&](uint8_t x, uint8_t y) { return static_cast<uint8_t>(std::min((x * older + y * newer) / 100, 255)); };
	return { mix(a.red, b.red), mix(a.green, b.green), mix(a.blue, b.blue) };
}

bool Animation4Music_WavesPulse::getImage(Image<ColorRgb>& image)
{
	const SoundCaptureResult* result = pollResult(colorRequest(_variant));
	if (result == nullptr)
		return false;

	image.clear();

	ColorRgb color;
	if (!wanderingColor(*result, _variant, color))
		return false;

	// Dropping one entry for each one added keeps the length at HISTORY; historyColor needs at
	// least two.
	_history.erase(_history.begin());
	_history.push_back(color);

	const unsigned width = image.width();
	const unsigned height = image.height();
	const int w = static_cast<int>(width * 0.04);
	const int t = static_cast<int>(height * 0.067);
	const int right = static_cast<int>(width) - 1;
	const int bottom = static_cast<int>(height) - 1;

	// Side bands, from the corners (i = 0) to the middle row (i = 7).
	const int rows = static_cast<int>(height / 15);
	for (int i = 0; i <= 7; ++i)
	{
		const ColorRgb c = historyColor(i, 7);
		const int y = static_cast<int>(height * i / 15);
		const int mirrored = static_cast<int>(height * (15 - i) / 15);
		image.gradientVBox(0, y, w, y + rows, c.red, c.green, c.blue);
		image.gradientVBox(right - w, y, right, y + rows, c.red, c.green, c.blue);
		// The middle strip is its own mirror: at height 60 both would cover rows 28 to 32.
		if (i != 7)
		{
			image.gradientVBox(0, mirrored, w, mirrored - rows, c.red, c.green, c.blue);
			image.gradientVBox(right - w, mirrored, right, mirrored - rows, c.red, c.green, c.blue);
		}
	}

	// Top and bottom bands, from the corners (a = 0) to the middle column (a = 13).
	const int columns = static_cast<int>(width / 27);
	for (int a = 0; a <= 13; ++a)
	{
		const ColorRgb c = historyColor(a, 13);
		const int x = static_cast<int>(width * a / 27);
		const int mirrored = static_cast<int>(width * (27 - a) / 27);
		image.gradientHBox(x, 0, x + 1 + columns, t, c.red, c.green, c.blue);
		image.gradientHBox(x, bottom - t, x + 1 + columns, bottom, c.red, c.green, c.blue);
		if (a != 13)
		{
			image.gradientHBox(mirrored, 0, mirrored - columns, t, c.red, c.green, c.blue);
			image.gradientHBox(mirrored, bottom - t, mirrored - columns, bottom, c.red, c.green, c.blue);
		}
	}
	return true;
}
