/*
 * Assigns colour calibrations to the LEDs of a strip and runs frames of colours through them. The
 * constructor builds one calibration per "channelAdjustment" entry and points the LEDs named in
 * its "leds" text at it; a later entry overrides an earlier one. _calibrationConfig holds the same
 * shared objects in config order, so an update made there reaches the LEDs using them with the
 * next frame. An LED that no entry names has a null slot and keeps its colour.
 */
#include <led-strip/LedCalibration.h>

#include <led-strip/ColorCalibration.h>
#include <utils/Logger.h>

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>

// _perLedConfig is sized from _ledCount, so the class must declare _ledCount first. A negative
// count becomes 0.
LedCalibration::LedCalibration(quint8 instance, int ledCount, const QJsonObject& colorConfig)
	: _log(Logger::getInstance(QString("LED_CALIBRATION%1").arg(instance)))
	, _ledCount(std::max(0, ledCount))
	, _perLedConfig(static_cast<size_t>(_ledCount))
{
	const QJsonArray adjustments = colorConfig["channelAdjustment"].toArray();

	for (int i = 0; i < adjustments.size(); ++i)
	{
		const QJsonObject config = adjustments[i].toObject();
		const QString leds = config["leds"].toString().trimmed();

		auto calibration = std::make_shared<ColorCalibration>(instance, config);
		// Kept even if its LED text turns out to be unusable, so it can still be updated by id and
		// is reported in the state.
		_calibrationConfig.push_back(calibration);

		assignLeds(i, calibration, leds);
	}
}

LedCalibration::~LedCalibration()
{
	Debug(_log, "LedCalibration is released");
}

void LedCalibration::assignLeds(int index, const std::shared_ptr<ColorCalibration>& adjustment, const QString& leds)
{
	if (leds == "*")
	{
		// Without LEDs this is the range 0 to -1, which is ignored as empty.
		setAdjustmentForLed(index, adjustment, 0, _ledCount - 1);
		return;
	}

	// Accepts lists such as "0-5, 7,9-12", with spaces only after a comma. Text that does not
	// match, including an empty one, is refused as a whole.
	static const QRegularExpression overallExp("^([0-9]+(\\-[0-9]+)?)(,[ ]*([0-9]+(\\-[0-9]+)?))*$");
	if (!overallExp.match(leds).hasMatch())
	{
		Warning(_log, "Unrecognized segment range configuration: %s", QSTRING_CSTR(leds));
		return;
	}

	for (const QString& part : leds.split(','))
	{
		const QString segment = part.trimmed();
		bool ok = false;

		if (segment.contains('-'))
		{
			const QStringList ledIndices = segment.split('-');
			if (ledIndices.size() == 2)
			{
				// The pattern checks digits, not size: a number too large for int fails here, and
				// only that segment is dropped.
				bool okFirst = false;
				bool okLast = false;
				const int first = ledIndices[0].toInt(&okFirst);
				const int last = ledIndices[1].toInt(&okLast);
				ok = okFirst && okLast;
				if (ok)
					setAdjustmentForLed(index, adjustment, first, last);
			}
		}
		else
		{
			const int led = segment.toInt(&ok);
			if (ok)
				setAdjustmentForLed(index, adjustment, led, led);
		}

		if (!ok)
			Warning(_log, "Unrecognized segment range configuration: %s", QSTRING_CSTR(segment));
	}
}

void LedCalibration::setAdjustmentForLed(int index, const std::shared_ptr<ColorCalibration>& adjustment, int first,
	int last)
{
	Debug(_log, "Calibration config '%i' for LED segment: [%d, %d]", index, first, last);

	if (last < first)
		return;

	// A range may reach far beyond the layout ("0-2000000000"): report the
	// first missing LED once instead of walking the whole range.
	if (last >= _ledCount)
	{
		// With 10 LEDs, "5-20" reports index 10 and fills 5 to 9; "15-20" reports 15 and fills
		// nothing, as the loop starts past the end.
		Error(_log, "Cannot apply calibration config because LED index '%i' does not exist", std::max(first, _ledCount));
		last = _ledCount - 1;
	}

	for (int led = std::max(first, 0); led <= last; ++led)
		_perLedConfig[static_cast<size_t>(led)] = adjustment;
}

bool LedCalibration::verifyAdjustments() const
{
	bool ok = true;
	for (size_t led = 0; led < _perLedConfig.size(); ++led)
	{
		if (_perLedConfig[led] == nullptr)
		{
			// The loop carries on after a gap, so each uncovered LED is logged.
			Warning(_log, "No calibration set for led at index: %i", static_cast<int>(led));
			ok = false;
		}
	}
	return ok;
}

void LedCalibration::applyCalibration(std::vector<ColorRgb>& ledColors) const
{
	// The frame and the strip may differ in length; colours beyond the shorter one are left
	// untouched.
	const size_t count = std::min(ledColors.size(), _perLedConfig.size());
	ColorRgb* color = ledColors.data();
	for (size_t led = 0; led < count; ++led)
	{
		const ColorCalibration* calibration = _perLedConfig[led].get();
		if (calibration != nullptr)
			calibration->applyCalibration(&color[led]);
	}
}

void LedCalibration::updateConfig(const QJsonObject& adjustment)
{
	if (_calibrationConfig.empty())
		return;

	// Without an id the first calibration is meant, and an unknown id falls back to it as well.
	// Both need the non-empty check above.
	const QString id = adjustment["id"].toString(_calibrationConfig.front()->getId());

	auto found = std::find_if(_calibrationConfig.begin(), _calibrationConfig.end(),
		[&id](const std::shared_ptr<ColorCalibration>& calibration) { return calibration->getId() == id; });
	ColorCalibration* calibration = (found != _calibrationConfig.end()) ? found->get() : _calibrationConfig.front().get();

	calibration->updateConfig(adjustment);
}

QJsonArray LedCalibration::getAdjustmentState() const
{
	QJsonArray adjustments;
	for (const auto& calibration : _calibrationConfig)
	{
		QJsonObject adjustment;
		calibration->putJson(adjustment);
		adjustments.append(adjustment);
	}
	return adjustments;
}

void LedCalibration::setBacklightEnabled(bool enable)
{
	// Goes through the calibrations rather than the LEDs, so one shared by many LEDs is switched
	// once.
	for (const auto& calibration : _calibrationConfig)
		calibration->setBackLightEnabled(enable);
}
