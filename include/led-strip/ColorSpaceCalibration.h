#pragma once

// The colour-space part of a calibration profile: gamma tables, saturation and
// luminance gain (classic mode), brightness with its compensation for mixed
// colours, and the backlight floor that keeps dark scenes faintly lit.

#include <QJsonObject>

#include <cstdint>

class Logger;

class ColorSpaceCalibration
{
public:
	ColorSpaceCalibration(quint8 instance, const QJsonObject& colorConfig);

	// Each exponent is raised to at least 0.05; a value that is not a finite
	// number keeps the exponent it replaces.
	void setGamma(double gammaR, double gammaG, double gammaB);
	void setSaturationGain(double saturationGain);
	void setLuminanceGain(double luminanceGain);
	void setBacklightThreshold(int backlightThreshold);
	void setBacklightColored(bool backlightColored);
	void setBackLightEnabled(bool enable);
	void setBrightness(int brightness);
	void setBrightnessCompensation(int brightnessCompensation);
	void setClassicMode(bool classicMode);

	double getGammaR() const { return _gammaR; }
	double getGammaG() const { return _gammaG; }
	double getGammaB() const { return _gammaB; }
	double getSaturationGain() const { return _saturationGain; }
	double getLuminanceGain() const { return _luminanceGain; }
	int getBacklightThreshold() const { return _backlightThreshold; }
	bool getBacklightColored() const { return _backlightColored; }
	bool getBackLightEnabled() const { return _backLightEnabled; }
	uint8_t getBrightness() const { return _brightness; }
	uint8_t getBrightnessCompensation() const { return _brightnessCompensation; }
	bool isClassicMode() const { return _classicMode; }

	// Brightness is active when it or its compensation leaves colours changed.
	bool isBrightnessActive() const { return _brightnessCompensation != 0 || _brightness != 100; }

	// Factors applied to the primary (RGB), secondary (CMY) and white corners.
	void getBrightnessComponents(uint8_t& rgb, uint8_t& cmy, uint8_t& white) const
	{
		rgb = _brightnessRgb;
		cmy = _brightnessCmy;
		white = _brightnessW;
	}

	void applyGamma(uint8_t& red, uint8_t& green, uint8_t& blue) const
	{
		red = _gammaTableR[red];
		green = _gammaTableG[green];
		blue = _gammaTableB[blue];
	}

	void applySaturationLuminance(uint8_t& red, uint8_t& green, uint8_t& blue) const;
	void applyBacklight(uint8_t& red, uint8_t& green, uint8_t& blue) const;

private:
	void buildGammaTables();
	void updateBrightnessComponents();
	double checkedGamma(double gamma, double current) const;

	Logger* _log = nullptr;

	bool _backLightEnabled = true;
	bool _backlightColored = true;
	int _backlightThreshold = 0;
	uint8_t _backlightFloor = 0;

	double _gammaR = 0.0;
	double _gammaG = 0.0;
	double _gammaB = 0.0;
	uint8_t _gammaTableR[256] = {};
	uint8_t _gammaTableG[256] = {};
	uint8_t _gammaTableB[256] = {};

	uint8_t _brightness = 0;
	uint8_t _brightnessCompensation = 0;
	uint8_t _brightnessRgb = 0;
	uint8_t _brightnessCmy = 0;
	uint8_t _brightnessW = 0;

	bool _classicMode = false;
	double _saturationGain = 1.0;
	double _luminanceGain = 1.0;
};
