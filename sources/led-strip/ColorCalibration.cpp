/*
 * Corrects one LED colour in place, using eight corner calibrations and one colour-space
 * calibration. The colour space's mode selects the classic or the cube path; both apply gamma
 * before mixing the corners and raise the backlight last. updateConfig changes the settings from a
 * partial JSON object, and putJson writes the current ones under the same keys. The flag
 * _anyCornerEnabled caches the corners' state and must be refreshed after a corner changes.
 */
#include <led-strip/ColorCalibration.h>

#include <QJsonArray>

#include <algorithm>

// The default targets are the corners of the RGB cube, so a config without corner entries bends no
// colour towards another. The flag can be computed only after the corners have read their config.
ColorCalibration::ColorCalibration(quint8 instance, const QJsonObject& colorConfig)
	: _id(colorConfig["id"].toString("default"))
	, _red(instance, "red", colorConfig, 255, 0, 0)
	, _green(instance, "green", colorConfig, 0, 255, 0)
	, _blue(instance, "blue", colorConfig, 0, 0, 255)
	, _cyan(instance, "cyan", colorConfig, 0, 255, 255)
	, _magenta(instance, "magenta", colorConfig, 255, 0, 255)
	, _yellow(instance, "yellow", colorConfig, 255, 255, 0)
	, _white(instance, "white", colorConfig, 255, 255, 255)
	, _black(instance, "black", colorConfig, 0, 0, 0)
	, _colorSpace(instance, colorConfig)
{
	updateCornerState();
}

void ColorCalibration::updateCornerState()
{
	// Cached because applyCube needs the answer for each colour, and asking eight corners every
	// time would be wasteful.
	_anyCornerEnabled = _black.isEnabled() || _white.isEnabled() || _red.isEnabled() || _green.isEnabled() || _blue.isEnabled() ||
		   _cyan.isEnabled() || _magenta.isEnabled() || _yellow.isEnabled();
}

void ColorCalibration::applyCalibration(ColorRgb* color) const
{
	if (_colorSpace.isClassicMode())
		applyClassic(*color);
	else
		applyCube(*color);
}

void ColorCalibration::applyCube(ColorRgb& color) const
{
	uint8_t brightnessRgb = 0;
	uint8_t brightnessCmy = 0;
	uint8_t brightnessW = 0;
	_colorSpace.getBrightnessComponents(brightnessRgb, brightnessCmy, brightnessW);
	_colorSpace.applyGamma(color.red, color.green, color.blue);

	// With default corners, scaling the three channels by one factor is enough, and the
	// eight-corner mix can be skipped.
	if (!_anyCornerEnabled && !_colorSpace.isBrightnessActive())
	{
		if (brightnessRgb != 255)
		{
			// Adding 127 before the division rounds to the nearest value: 200 at brightness 128
			// gives 25727 / 255 = 100.
			color.red = static_cast<uint8_t>((color.red * brightnessRgb + 127) / 255);
			color.green = static_cast<uint8_t>((color.green * brightnessRgb + 127) / 255);
			color.blue = static_cast<uint8_t>((color.blue * brightnessRgb + 127) / 255);
		}
	}
	else
	{
		// Each corner's weight is a product of r, g, b or their complements, and the eight weights
		// sum to 255 * 255 * 255. For (255, 128, 0) red gets 255 * 127 * 255, yellow gets 255 *
		// 128 * 255 and the other six get 0. The 64-bit type leaves room for multiplying such
		// weights further.
		const uint64_t r = color.red;
		const uint64_t g = color.green;
		const uint64_t b = color.blue;
		const uint64_t ir = 255 - r;
		const uint64_t ig = 255 - g;
		const uint64_t ib = 255 - b;

		uint64_t outR = 0;
		uint64_t outG = 0;
		uint64_t outB = 0;
		// Black is passed 255 instead of a brightness factor, so the brightness setting does not
		// dim a custom black target.
		_black.addWeighted(ir * ig * ib, 255, outR, outG, outB);
		_red.addWeighted(r * ig * ib, brightnessRgb, outR, outG, outB);
		_green.addWeighted(ir * g * ib, brightnessRgb, outR, outG, outB);
		_blue.addWeighted(ir * ig * b, brightnessRgb, outR, outG, outB);
		_cyan.addWeighted(ir * g * b, brightnessCmy, outR, outG, outB);
		_magenta.addWeighted(r * ig * b, brightnessCmy, outR, outG, outB);
		_yellow.addWeighted(r * g * ib, brightnessCmy, outR, outG, outB);
		_white.addWeighted(r * g * b, brightnessW, outR, outG, outB);

		// 32512 is half of the divisor, which rounds to nearest. The limit comes before the cast,
		// so a sum above 255 saturates instead of wrapping.
		color.red = static_cast<uint8_t>(std::min<uint64_t>(255, (outR + 32512) / 65025));
		color.green = static_cast<uint8_t>(std::min<uint64_t>(255, (outG + 32512) / 65025));
		color.blue = static_cast<uint8_t>(std::min<uint64_t>(255, (outB + 32512) / 65025));
	}

	// Raised after brightness and corners, so neither can dim the minimum light again.
	_colorSpace.applyBacklight(color.red, color.green, color.blue);
}

void ColorCalibration::applyClassic(ColorRgb& color) const
{
	// Saturation and luminance work on the incoming colour, so they must precede the gamma tables.
	_colorSpace.applySaturationLuminance(color.red, color.green, color.blue);
	_colorSpace.applyGamma(color.red, color.green, color.blue);

	// This path mixes only the three primaries; cyan, magenta, yellow, white and black targets
	// have no effect here.
	if (_red.isEnabled() || _green.isEnabled() || _blue.isEnabled())
	{
		const uint8_t r = color.red;
		const uint8_t g = color.green;
		const uint8_t b = color.blue;

		// Each primary is mixed with the parts of the other two corners that
		// exceed it, and never passes its own corner's target.
		const int red = _red.adjustmentR(r) + ((g > r) ? _green.adjustmentR(g - r) : 0) +
						((b > r) ? _blue.adjustmentR(b - r) : 0);
		const int green = _green.adjustmentG(g) + ((r > g) ? _red.adjustmentG(r - g) : 0) +
						  ((b > g) ? _blue.adjustmentG(b - g) : 0);
		const int blue = _blue.adjustmentB(b) + ((r > b) ? _red.adjustmentB(r - b) : 0) +
						 ((g > b) ? _green.adjustmentB(g - b) : 0);

		// The sums are ints and may pass 255; limiting them to a byte-sized target first keeps the
		// cast from wrapping.
		color.red = static_cast<uint8_t>(std::min<int>(_red.getTarget().red, red));
		color.green = static_cast<uint8_t>(std::min<int>(_green.getTarget().green, green));
		color.blue = static_cast<uint8_t>(std::min<int>(_blue.getTarget().blue, blue));
	}

	// Outside the condition above, so the temperature corrections act even with the three
	// primaries at their defaults.
	color.red = _red.correction(color.red);
	color.green = _green.correction(color.green);
	color.blue = _blue.correction(color.blue);

	_colorSpace.applyBacklight(color.red, color.green, color.blue);
}

void ColorCalibration::updateConfig(const QJsonObject& adjustment)
{
	if (adjustment.contains("classic_config"))
		_colorSpace.setClassicMode(adjustment["classic_config"].toBool(_colorSpace.isClassicMode()));

	// A missing key reads as -1, which the setter ignores, so a partial update leaves the other
	// corrections alone.
	_red.setCorrection(adjustment["temperatureRed"].toInt(-1));
	_green.setCorrection(adjustment["temperatureGreen"].toInt(-1));
	_blue.setCorrection(adjustment["temperatureBlue"].toInt(-1));

	for (ChannelCalibration* corner : { &_black, &_red, &_green, &_blue, &_cyan, &_magenta, &_yellow, &_white })
	{
		// The corner's name doubles as its JSON key. Corners without an array are skipped, because
		// setAdjustment would enable them.
		const QJsonValue value = adjustment[corner->getChannelName()];
		if (value.isArray())
			corner->setAdjustment(value.toArray());
	}
	// setAdjustment may have enabled a corner; without this call applyCube could stay on its short
	// path and ignore the new target.
	updateCornerState();

	// Setting gamma rebuilds three tables, so it happens only when a gamma key is present; the
	// missing ones are filled with their current values.
	if (adjustment.contains("gammaRed") || adjustment.contains("gammaGreen") || adjustment.contains("gammaBlue"))
	{
		_colorSpace.setGamma(adjustment["gammaRed"].toDouble(_colorSpace.getGammaR()),
			adjustment["gammaGreen"].toDouble(_colorSpace.getGammaG()),
			adjustment["gammaBlue"].toDouble(_colorSpace.getGammaB()));
	}

	_colorSpace.setBacklightThreshold(adjustment["backlightThreshold"].toInt(-1));
	if (adjustment.contains("backlightColored"))
		_colorSpace.setBacklightColored(adjustment["backlightColored"].toBool(_colorSpace.getBacklightColored()));
	_colorSpace.setBrightness(adjustment["brightness"].toInt(-1));
	_colorSpace.setBrightnessCompensation(adjustment["brightnessCompensation"].toInt(-1));
	// For the gains too, -1 stands for a missing key: it fails the usable-gain test and leaves the
	// value as it was.
	_colorSpace.setSaturationGain(adjustment["saturationGain"].toDouble(-1));
	_colorSpace.setLuminanceGain(adjustment["luminanceGain"].toDouble(-1));
}

// Each corner is written as a three-element array, enabled or not. Passing the result back to
// updateConfig therefore marks the corners as enabled, even those still at their default target.
void ColorCalibration::putJson(QJsonObject& adjustment) const
{
	adjustment["id"] = _id;

	for (const ChannelCalibration* corner : { &_black, &_white, &_red, &_green, &_blue, &_cyan, &_magenta, &_yellow })
	{
		const ColorRgb target = corner->getTarget();
		adjustment[corner->getChannelName()] = QJsonArray{ target.red, target.green, target.blue };
	}

	adjustment["backlightThreshold"] = _colorSpace.getBacklightThreshold();
	adjustment["backlightColored"] = _colorSpace.getBacklightColored();
	adjustment["brightness"] = _colorSpace.getBrightness();
	adjustment["brightnessCompensation"] = _colorSpace.getBrightnessCompensation();
	adjustment["gammaRed"] = _colorSpace.getGammaR();
	adjustment["gammaGreen"] = _colorSpace.getGammaG();
	adjustment["gammaBlue"] = _colorSpace.getGammaB();
	adjustment["temperatureRed"] = _red.getCorrection();
	adjustment["temperatureGreen"] = _green.getCorrection();
	adjustment["temperatureBlue"] = _blue.getCorrection();
	adjustment["saturationGain"] = _colorSpace.getSaturationGain();
	adjustment["luminanceGain"] = _colorSpace.getLuminanceGain();
	adjustment["classic_config"] = _colorSpace.isClassicMode();
}

void ColorCalibration::setBackLightEnabled(bool enable)
{
	_colorSpace.setBackLightEnabled(enable);
}
