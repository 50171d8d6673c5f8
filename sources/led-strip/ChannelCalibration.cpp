/*
 * Holds the target colour and a 0..255 correction for one named corner colour, read from JSON at
 * construction and changed later through the setters. The enabled flag records whether the target
 * was customised.
 */
#include <led-strip/ChannelCalibration.h>

#include <utils/Logger.h>

#include <algorithm>

namespace {

// Channel values come from settings and the API: anything outside a byte is
// limited to 0..255 instead of wrapping around.
uint8_t toChannel(int value)
{
	return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

} // namespace

ChannelCalibration::ChannelCalibration(quint8 instance, const QString& channelName, const QJsonObject& colorConfig,
	uint8_t defaultR, uint8_t defaultG, uint8_t defaultB)
	: _channelName(channelName)
	, _log(Logger::getInstance(QString("CHANNEL_%1%2").arg(channelName.toUpper()).arg(instance)))
{
	const QJsonArray channelConfig = colorConfig[channelName].toArray();
	_target = ColorRgb(toChannel(channelConfig[0].toInt(defaultR)), toChannel(channelConfig[1].toInt(defaultG)),
		toChannel(channelConfig[2].toInt(defaultB)));
	// A configured target equal to the default leaves the corner disabled: red set to [255, 0, 0]
	// counts as untouched.
	_enabled = (_target != ColorRgb(defaultR, defaultG, defaultB));

	// Corners other than red, green and blue have no temperature key and stay at the neutral 255.
	int correction = 255;
	if (channelName.compare("red", Qt::CaseInsensitive) == 0)
		correction = colorConfig["temperatureRed"].toInt(255);
	else if (channelName.compare("green", Qt::CaseInsensitive) == 0)
		correction = colorConfig["temperatureGreen"].toInt(255);
	else if (channelName.compare("blue", Qt::CaseInsensitive) == 0)
		correction = colorConfig["temperatureBlue"].toInt(255);
	_correction = toChannel(correction);

	if (_enabled || _correction != 255)
	{
		Debug(_log, "Target: [%i, %i, %i, %s], Correction: %i", _target.red, _target.green, _target.blue,
			(_enabled) ? "active" : "default", _correction);
	}
}

void ChannelCalibration::setAdjustment(const QJsonArray& adjustment)
{
	if (adjustment.size() != 3)
		return;

	uint8_t* parts[3] = { &_target.red, &_target.green, &_target.blue };
	for (int i = 0; i < 3; ++i)
	{
		// Entries that are not numbers keep their component: [10, "x", 300] turns (255, 0, 0) into
		// (10, 0, 255).
		if (adjustment[i].isDouble())
			*parts[i] = toChannel(adjustment[i].toInt(*parts[i]));
	}
	// Unlike the constructor, this enables the corner even if the target equals its default.
	_enabled = true;

	Debug(_log, "setAdjustment: [%i, %i, %i, %s]", _target.red, _target.green, _target.blue, "active");
}

void ChannelCalibration::setCorrection(int correction)
{
	// A negative value means "not given"; ColorCalibration::updateConfig sends -1 for a missing
	// key.
	if (correction < 0)
		return;

	_correction = toChannel(correction);
	Debug(_log, "setCorrection: %i", _correction);
}
