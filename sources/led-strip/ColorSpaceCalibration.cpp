/*
 * Keeps the settings that act on a colour as a whole (gamma, brightness, saturation, luminance and
 * backlight) and applies them for ColorCalibration. Setters turn gamma into three lookup tables
 * and brightness into three factors ahead of time, which keeps the work per colour small. Code
 * that writes a gamma or brightness member directly must also rebuild what is derived from it.
 * Negative numbers leave the brightness, threshold and gain settings unchanged, so callers can
 * pass -1 for "not given".
 */
#include <led-strip/ColorSpaceCalibration.h>

#include <utils/ColorUtils.h>
#include <utils/Logger.h>

#include <algorithm>
#include <cmath>

namespace {

// The limit keeps black dark: a gamma of 0 would make pow return 1 for every input and fill the
// table with 255. At 0.05 entry 0 is still 0, though entry 1 is already 193.
constexpr double MIN_GAMMA = 0.05;

// Gains outside 0..inf make no colour; they read as "no change" (1.0).
bool isUsableGain(double gain)
{
	return std::isfinite(gain) && gain >= 0.0;
}

void buildGammaTable(uint8_t (&table)[256], double gamma)
{
	for (int i = 0; i < 256; ++i)
	{
		// The fraction is dropped: with gamma 2.0, entry 128 is 64.25 and becomes 64. Entries 0
		// and 255 keep their values for any positive gamma.
		const double value = std::trunc(255.0 * std::pow(i / 255.0, gamma));
		table[i] = static_cast<uint8_t>(std::clamp(value, 0.0, 255.0));
	}
}

} // namespace

ColorSpaceCalibration::ColorSpaceCalibration(quint8 instance, const QJsonObject& colorConfig)
	: _log(Logger::getInstance(QString("COLORSPACE_CALIBRATION%1").arg(instance)))
{
	const bool classicMode = colorConfig["classic_config"].toBool(false);
	const double gammaR = colorConfig["gammaRed"].toDouble(1.0);
	const double gammaG = colorConfig["gammaGreen"].toDouble(1.0);
	const double gammaB = colorConfig["gammaBlue"].toDouble(1.0);
	const int backlightThreshold = colorConfig["backlightThreshold"].toInt(0);
	const bool backlightColored = colorConfig["backlightColored"].toBool(false);
	const int brightness = colorConfig["brightness"].toInt(100);
	const int brightnessCompensation = colorConfig["brightnessCompensation"].toInt(100);
	double saturationGain = colorConfig["saturationGain"].toDouble(1.0);
	double luminanceGain = colorConfig["luminanceGain"].toDouble(1.0);

	// Unusable values are reported here, while the logger still speaks; the
	// setters below run with the logger switched off.
	if (!isUsableGain(saturationGain))
	{
		Warning(_log, "Invalid saturation gain %f, using 1.0", saturationGain);
		saturationGain = 1.0;
	}
	if (!isUsableGain(luminanceGain))
	{
		Warning(_log, "Invalid luminance gain %f, using 1.0", luminanceGain);
		luminanceGain = 1.0;
	}
	// Checked here so that a warning is printed; setGamma checks again, but by then the values are
	// already valid.
	const double usedGammaR = checkedGamma(gammaR, 1.0);
	const double usedGammaG = checkedGamma(gammaG, 1.0);
	const double usedGammaB = checkedGamma(gammaB, 1.0);

	// The setters' debug lines would only repeat the summary below. The logger must be switched on
	// again before leaving, or later messages would be lost.
	_log->setEnabled(false);

	_saturationGain = saturationGain;
	_luminanceGain = luminanceGain;
	_classicMode = classicMode;
	// Brightness and compensation are both stored before the setters run, because each setter
	// recalculates the factors from the pair.
	_brightness = static_cast<uint8_t>(std::clamp(brightness, 0, 255));
	_brightnessCompensation = static_cast<uint8_t>(std::clamp(brightnessCompensation, 0, 255));

	setGamma(usedGammaR, usedGammaG, usedGammaB);
	if (backlightThreshold >= 0)
		setBacklightThreshold(backlightThreshold);
	setBacklightColored(backlightColored);
	setBrightness(brightness);
	setBrightnessCompensation(brightnessCompensation);
	buildGammaTables();

	_log->setEnabled(true);

	Info(_log,
		"classicMode: %s, gammas:[%0.2f, %0.2f, %0.2f], saturation: %0.2f, luminance: %0.2f, backLight: [%s, threshold: %i, colored: %s]",
		(_classicMode) ? "yes" : "no", gammaR, gammaG, gammaB, _saturationGain, _luminanceGain,
		(_backLightEnabled) ? "enabled" : "disabled", backlightThreshold, (_backlightColored) ? "yes" : "no");
}

double ColorSpaceCalibration::checkedGamma(double gamma, double current) const
{
	// Infinity and NaN keep the current gamma, while a finite value that is too small is raised:
	// 0.01 becomes 0.05. There is no upper limit.
	if (!std::isfinite(gamma))
	{
		Warning(_log, "Invalid gamma value %f, keeping %f", gamma, current);
		return current;
	}
	if (gamma < MIN_GAMMA)
	{
		Warning(_log, "Gamma %f is below the limit, using %0.2f", gamma, MIN_GAMMA);
		return MIN_GAMMA;
	}
	return gamma;
}

void ColorSpaceCalibration::buildGammaTables()
{
	buildGammaTable(_gammaTableR, _gammaR);
	buildGammaTable(_gammaTableG, _gammaG);
	buildGammaTable(_gammaTableB, _gammaB);
}

void ColorSpaceCalibration::setGamma(double gammaR, double gammaG, double gammaB)
{
	// A stored value below MIN_GAMMA is no valid fallback, so 1.0 stands in for it.
	_gammaR = checkedGamma(gammaR, (_gammaR >= MIN_GAMMA) ? _gammaR : 1.0);
	_gammaG = checkedGamma(gammaG, (_gammaG >= MIN_GAMMA) ? _gammaG : 1.0);
	_gammaB = checkedGamma(gammaB, (_gammaB >= MIN_GAMMA) ? _gammaB : 1.0);
	buildGammaTables();

	Debug(_log, "setGamma to [%f, %f, %f]", _gammaR, _gammaG, _gammaB);
}

void ColorSpaceCalibration::setSaturationGain(double saturationGain)
{
	// Zero is a usable gain and turns colours grey; for luminance it gives black.
	if (!isUsableGain(saturationGain) || saturationGain == _saturationGain)
		return;

	_saturationGain = saturationGain;
	Debug(_log, "set SaturationGain to %f", _saturationGain);
}

void ColorSpaceCalibration::setLuminanceGain(double luminanceGain)
{
	if (!isUsableGain(luminanceGain) || luminanceGain == _luminanceGain)
		return;

	_luminanceGain = luminanceGain;
	Debug(_log, "set LuminanceGain to %f", _luminanceGain);
}

void ColorSpaceCalibration::setBacklightThreshold(int backlightThreshold)
{
	if (backlightThreshold < 0)
		return;

	// The threshold is stored as given, while the floor used on colours is limited to a byte: 300
	// is kept as 300 but acts as 255.
	_backlightThreshold = backlightThreshold;
	const uint8_t floor = static_cast<uint8_t>(std::min(backlightThreshold, 255));
	if (floor != _backlightFloor)
	{
		_backlightFloor = floor;
		Debug(_log, "setBacklightThreshold: %i", _backlightFloor);
	}
}

void ColorSpaceCalibration::setBacklightColored(bool backlightColored)
{
	_backlightColored = backlightColored;
	Debug(_log, "setBacklightColored: %i", _backlightColored);
}

void ColorSpaceCalibration::setBackLightEnabled(bool enable)
{
	_backLightEnabled = enable;
	Debug(_log, "setBackLightEnabled: %i", _backLightEnabled);
}

void ColorSpaceCalibration::setBrightness(int brightness)
{
	if (brightness < 0)
		return;

	// Stored up to 255, although updateBrightnessComponents counts anything above 100 as 100.
	_brightness = static_cast<uint8_t>(std::min(brightness, 255));
	updateBrightnessComponents();
	Debug(_log, "setBrightness: %i", _brightness);
}

void ColorSpaceCalibration::setBrightnessCompensation(int brightnessCompensation)
{
	if (brightnessCompensation < 0)
		return;

	_brightnessCompensation = static_cast<uint8_t>(std::min(brightnessCompensation, 255));
	updateBrightnessComponents();
	Debug(_log, "setBrightnessCompensation: %i", _brightnessCompensation);
}

void ColorSpaceCalibration::setClassicMode(bool classicMode)
{
	_classicMode = classicMode;
}

void ColorSpaceCalibration::updateBrightnessComponents()
{
	// Zero needs its own case: the formula below would still give 255 / 7.5 = 34 for the
	// primaries, and the strip would not go dark.
	if (_brightness == 0)
	{
		_brightnessRgb = _brightnessCmy = _brightnessW = 0;
		return;
	}

	// Above 100 % the factor would reach zero (at 125) and turn negative;
	// 100 % already gives full output, so larger values count as 100.
	const double brightness = std::min<int>(_brightness, 100);
	const double compensation = _brightnessCompensation;
	// The divisor falls in two straight lines that meet at 3.0 for brightness 50 and reach 1.0 at
	// 100. Half brightness therefore gives a primary factor of 85, and full brightness gives 255.
	const double f = (brightness < 50) ? 7.5 - 0.09 * brightness : 5.0 - 0.04 * brightness;

	_brightnessRgb = static_cast<uint8_t>(std::ceil(std::min(255.0, 255.0 / f)));
	// Cyan, magenta and yellow light two channels and white lights three, so compensation lowers
	// their factors to even out the total light. At brightness 100 and compensation 100 the
	// factors are 255, 128 and 85; with compensation 0 all three are equal.
	_brightnessCmy = static_cast<uint8_t>(std::ceil(std::min(255.0, 255.0 / (f * (compensation / 100.0 + 1.0)))));
	_brightnessW = static_cast<uint8_t>(std::ceil(std::min(255.0, 255.0 / (f * (2.0 * compensation / 100.0 + 1.0)))));
}

void ColorSpaceCalibration::applySaturationLuminance(uint8_t& red, uint8_t& green, uint8_t& blue) const
{
	// Neutral gains skip the conversion to HSL and back.
	if (_saturationGain == 1.0 && _luminanceGain == 1.0)
		return;

	uint16_t hue = 0;
	float saturation = 0.0f;
	float luminance = 0.0f;
	ColorUtils::rgb2hsl(red, green, blue, hue, saturation, luminance);

	// Only the upper end needs a limit, as negative gains are refused when set: a saturation of
	// 0.6 with gain 2 stops at 1.0.
	saturation = std::min(1.0f, saturation * static_cast<float>(_saturationGain));
	luminance = std::min(1.0f, luminance * static_cast<float>(_luminanceGain));

	ColorUtils::hsl2rgb(hue, saturation, luminance, red, green, blue);
}

void ColorSpaceCalibration::applyBacklight(uint8_t& red, uint8_t& green, uint8_t& blue) const
{
	if (!_backLightEnabled || _backlightFloor == 0)
		return;

	// Coloured mode lifts each channel on its own: with floor 20, (5, 100, 0) becomes (20, 100,
	// 20).
	if (_backlightColored)
	{
		red = std::max(red, _backlightFloor);
		green = std::max(green, _backlightFloor);
		blue = std::max(blue, _backlightFloor);
	}
	else
	{
		// Otherwise the colour is replaced by grey, but only if its lightness is under the floor.
		// With floor 20, (10, 0, 0) has lightness 5 and becomes (20, 20, 20), while (5, 100, 0)
		// has 50 and stays.
		const int lightness = (std::min({ red, green, blue }) + std::max({ red, green, blue }) + 1) / 2;
		if (lightness < _backlightFloor)
			red = green = blue = _backlightFloor;
	}
}
