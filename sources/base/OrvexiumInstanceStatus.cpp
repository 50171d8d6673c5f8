// The instance's status report for the server information and subscriptions
// of the JSON API, and the average colour of its LEDs.

#include <base/OrvexiumInstance.h>

#include <base/ComponentController.h>
#include <base/ImageToLedManager.h>
#include <base/Muxer.h>
#include <effects/EffectEngine.h>
#include <led-drivers/LedDeviceWrapper.h>
#include <led-strip/LedCalibration.h>
#include <utils/ColorUtils.h>
#include <utils/UptimeClock.h>

#include <QJsonArray>

using namespace orvexium;

namespace {

// Used only to keep the effect at this priority out of activeEffects; the priorities list makes no
// such exception.
constexpr int BACKGROUND_PRIORITY = 254;

QJsonArray rgbArray(const ColorRgb& color)
{
	return QJsonArray{ color.red, color.green, color.blue };
}

// The floats are widened to double because a JSON number is stored that way; hue stays an integer.
QJsonArray hslArray(const ColorRgb& color)
{
	uint16_t hue = 0;
	float saturation = 0.0f;
	float luminance = 0.0f;
	ColorUtils::rgb2hsl(color.red, color.green, color.blue, hue, saturation, luminance);
	return QJsonArray{ hue, static_cast<double>(saturation), static_cast<double>(luminance) };
}

} // namespace

// Fills info in place, replacing keys it already holds. The short form ends after the priorities;
// only the full form goes on to effects, components and LED layout.
void OrvexiumInstance::putJsonInfo(QJsonObject& info, bool full)
{
	const int currentPriority = _muxer->getCurrentPriority();
	// Read once, so that the remaining times of all inputs refer to the same instant.
	const int64_t now = UptimeClock::now();

	QJsonArray priorities;
	const QMap<int, MuxerInput>& inputs = _muxer->getInputs();
	for (auto it = inputs.constBegin(); it != inputs.constEnd(); ++it)
	{
		const MuxerInput& input = it.value();
		// The muxer's own bottom entry is not reported, so the list is empty when nothing else is
		// registered.
		if (input.priority == Muxer::LOWEST_PRIORITY)
			continue;

		QJsonObject item;
		item["priority"] = input.priority;
		// A positive timeout is a point on the uptime clock, so the report gives what is left:
		// 12000 at now 9500 becomes 2500. Zero and negative values are no points in time and get
		// no duration.
		if (input.timeout > 0)
			item["duration_ms"] = static_cast<int>(input.timeout - now);
		if (!input.owner.isEmpty())
			item["owner"] = input.owner;
		item["componentId"] = componentToIdString(input.componentId);
		item["origin"] = input.origin;
		// Inputs with timeout 0 or -1 count as active although they never show a duration; only
		// values below -1 mean inactive.
		item["active"] = input.timeout >= -1;
		item["visible"] = input.priority == currentPriority;
		if (input.componentId == COLOR)
		{
			QJsonObject value;
			value["RGB"] = rgbArray(input.staticColor);
			value["HSL"] = hslArray(input.staticColor);
			item["value"] = value;
		}

		// The visible input goes first and the others keep the map's ascending key order: 50, 100
		// and 240 with 100 visible are listed as 100, 50, 240.
		if (input.priority == currentPriority)
			priorities.prepend(item);
		else
			priorities.append(item);
	}

	info["priorities"] = priorities;
	info["priorities_autoselect"] = _muxer->isSourceAutoSelectEnabled();

	if (!full)
		return;

	info["adjustment"] = _ledCalibration->getAdjustmentState();

	QJsonArray effects;
	for (const EffectDefinition& definition : _effectEngine->getEffects())
		effects.append(QJsonObject{ { "name", QString::fromStdString(definition.name) } });
	info["effects"] = effects;

	QJsonArray activeEffects;
	for (const ActiveEffectDefinition& effect : _effectEngine->getActiveEffects())
	{
		if (effect.priority == BACKGROUND_PRIORITY)
			continue;
		activeEffects.append(
			QJsonObject{ { "name", effect.name }, { "priority", effect.priority }, { "timeout", effect.timeout } });
	}
	info["activeEffects"] = activeEffects;

	QJsonArray activeLedColor;
	const MuxerInput visible = _muxer->getInputInfo(currentPriority);
	// Black counts as no colour, so the array stays empty for it, as it does for any visible input
	// that isn't a static colour.
	if (visible.componentId == COLOR && visible.staticColor != ColorRgb::BLACK)
	{
		activeLedColor.append(QJsonObject{ { "RGB Value", rgbArray(visible.staticColor) },
			{ "HSL Value", hslArray(visible.staticColor) } });
	}
	info["activeLedColor"] = activeLedColor;

	QJsonArray components;
	const QMap<Components, bool>& states = _componentController->getComponentsState();
	for (auto it = states.constBegin(); it != states.constEnd(); ++it)
		components.append(QJsonObject{ { "name", componentToIdString(it.key()) }, { "enabled", it.value() } });
	info["components"] = components;

	info["videomodehdr"] = isComponentEnabled(HDR) != 0 ? 1 : 0;
	info["leds"] = getSetting(settings::leds).array();
	info["imageToLedMappingType"] = ImageToLedManager::mappingTypeToStr(_imageProcessor->getLedMappingType());
}

// An empty object means there are no LED colours yet, while three zeros mean the LED device is
// absent or switched off, whatever colours are stored.
QJsonObject OrvexiumInstance::getAverageColor()
{
	QJsonObject result;
	if (_currentLedColors.empty())
		return result;

	int red = 0;
	int green = 0;
	int blue = 0;
	if (_ledDeviceWrapper != nullptr && _ledDeviceWrapper->enabled())
	{
		int64_t sumRed = 0;
		int64_t sumGreen = 0;
		int64_t sumBlue = 0;
		for (const ColorRgb& color : _currentLedColors)
		{
			sumRed += color.red;
			sumGreen += color.green;
			sumBlue += color.blue;
		}
		// Never zero, because the empty case has returned above. The integer division drops the
		// fraction: reds of 255 and 0 average to 127.
		const auto count = static_cast<int64_t>(_currentLedColors.size());
		red = static_cast<int>(sumRed / count);
		green = static_cast<int>(sumGreen / count);
		blue = static_cast<int>(sumBlue / count);
	}

	result["red"] = red;
	result["green"] = green;
	result["blue"] = blue;
	return result;
}
