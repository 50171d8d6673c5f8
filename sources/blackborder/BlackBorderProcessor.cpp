/*
 * Turns the border measured in each frame into a steady one that changes after enough agreeing
 * frames. process scans a frame in the selected mode, compares the result with the last candidate
 * and counts agreement and disagreement; it returns true when the current border has changed, and
 * on each call while detection is off. Settings and component requests set the user's wish,
 * setHardDisable can override it, and both meet in _enabled.
 */
#include <blackborder/BlackBorderProcessor.h>

#include <base/OrvexiumInstance.h>
#include <utils/Logger.h>

#include <QJsonObject>

#include <algorithm>
#include <limits>

namespace orvexium {

namespace {

// Frame counts from the settings; the schema allows nothing below 0.
int readCount(const QJsonObject& config, const char* key, int fallback)
{
	return std::max(0, config.value(QLatin1String(key)).toInt(fallback));
}

} // namespace

BlackBorderProcessor::BlackBorderProcessor(OrvexiumInstance* instance, QObject* parent)
	: QObject(parent)
	, _log(Logger::getInstance("BLACKBORDER"))
{
	if (instance != nullptr)
	{
		handleSettingsUpdate(settings::blackborderdetector, instance->getSetting(settings::blackborderdetector));

		connect(this, &BlackBorderProcessor::setNewComponentState, instance, &OrvexiumInstance::setNewComponentState);
		connect(instance, &OrvexiumInstance::SignalInstanceSettingsChanged, this,
			&BlackBorderProcessor::handleSettingsUpdate);
		connect(instance, &OrvexiumInstance::SignalRequestComponent, this,
			&BlackBorderProcessor::handleCompStateChangeRequest);
	}
}

BlackBorderProcessor::~BlackBorderProcessor() = default;

BlackBorderProcessor::Mode BlackBorderProcessor::modeFromString(const QString& mode)
{
	if (mode == QLatin1String("classic"))
		return Mode::Classic;
	if (mode == QLatin1String("osd"))
		return Mode::Osd;
	if (mode == QLatin1String("letterbox"))
		return Mode::Letterbox;
	return Mode::Default;
}

void BlackBorderProcessor::handleSettingsUpdate(settings::type type, const QJsonDocument& config)
{
	if (type != settings::blackborderdetector)
		return;

	const QJsonObject obj = config.object();

	_unknownSwitchCnt = readCount(obj, "unknownFrameCnt", 600);
	_borderSwitchCnt = readCount(obj, "borderFrameCnt", 50);
	_maxInconsistentCnt = readCount(obj, "maxInconsistentCnt", 10);
	_blurRemoveCnt = readCount(obj, "blurRemoveCnt", 1);

	const QString modeName = obj.value(QLatin1String("mode")).toString(QStringLiteral("default"));
	_mode = modeFromString(modeName);
	if (_mode == Mode::Default && modeName != QLatin1String("default"))
		Warning(_log, "Unknown mode '%s', using 'default'", QSTRING_CSTR(modeName));

	// The setting is a whole percentage: 5 gives 0.05. An unchanged value keeps the existing
	// detector.
	const double newThreshold = obj.value(QLatin1String("threshold")).toInt(5) / 100.0;
	if (_oldThreshold != newThreshold)
	{
		_oldThreshold = newThreshold;
		_detector = std::make_unique<BlackBorderDetector>(newThreshold);
	}

	Info(_log, "Set mode to: %s", QSTRING_CSTR(modeName));

	applyUserEnabled(obj.value(QLatin1String("enable")).toBool(true));
}

void BlackBorderProcessor::handleCompStateChangeRequest(orvexium::Components component, bool enable)
{
	if (component != orvexium::BLACKBORDER)
		return;

	applyUserEnabled(enable);
}

void BlackBorderProcessor::applyUserEnabled(bool enable)
{
	_userEnabled = enable;
	// The signal below reports the user's wish, even while a hard disable keeps _enabled false.
	_enabled = enable && !_hardDisabled;
	emit setNewComponentState(orvexium::BLACKBORDER, enable);
}

// Leaves _userEnabled alone, so lifting the disable restores what the user chose last, including a
// change made in the meantime.
void BlackBorderProcessor::setHardDisable(bool disable)
{
	_enabled = disable ? false : _userEnabled;
	_hardDisabled = disable;
}

BlackBorder BlackBorderProcessor::scan(const Image<ColorRgb>& image) const
{
	switch (_mode)
	{
	case Mode::Classic:
		return _detector->process_classic(image);
	case Mode::Osd:
		return _detector->process_osd(image);
	case Mode::Letterbox:
		return _detector->process_letterbox(image);
	case Mode::Default:
		break;
	}
	return _detector->process(image);
}

bool BlackBorderProcessor::process(const Image<ColorRgb>& image)
{
	if (!_enabled)
	{
		// Marked unknown, so that after switching back on a known border is adopted without the
		// borderFrameCnt wait.
		_currentBorder = BlackBorder{ true, 0, 0 };
		return true;
	}

	if (!_detector)
		return false;

	// The blur margin is added before the comparison, so it is part of the candidate and of the
	// current border: with a margin of 1, 140 rows become 141, while 0 stays 0.
	BlackBorder imageBorder = scan(image);

	// A few columns or rows of blurred edge between the bar and the picture.
	if (imageBorder.horizontalSize > 0)
		imageBorder.horizontalSize += _blurRemoveCnt;
	if (imageBorder.verticalSize > 0)
		imageBorder.verticalSize += _blurRemoveCnt;

	// The counters saturate: a border that stays for months must not overflow them.
	if (imageBorder == _previousDetectedBorder)
	{
		if (_consistentCnt < std::numeric_limits<int>::max())
			++_consistentCnt;
		_inconsistentCnt = 0;
	}
	else
	{
		if (_inconsistentCnt < std::numeric_limits<int>::max())
			++_inconsistentCnt;
		// With the default limit, up to ten differing frames in a row are dropped without touching
		// _consistentCnt, so a short flash does not restart the confirmation; the eleventh becomes
		// the new candidate.
		if (_inconsistentCnt <= _maxInconsistentCnt)
			return false;

		_previousDetectedBorder = imageBorder;
		_consistentCnt = 0;
	}

	if (_currentBorder == imageBorder)
	{
		_inconsistentCnt = 0;
		return false;
	}

	// With the default counts a known border replaces another on its 61st frame in a row: 11 to
	// become the candidate and 50 repeats. Going to unknown takes 611 frames, while coming from
	// unknown needs no repeats.
	bool borderChanged = false;
	if (imageBorder.unknown)
	{
		// Losing a border needs the longest confirmation: dark scenes look like bars.
		if (_consistentCnt == _unknownSwitchCnt)
			borderChanged = true;
	}
	else if (_currentBorder.unknown || _consistentCnt == _borderSwitchCnt)
	{
		borderChanged = true;
	}

	if (borderChanged)
		_currentBorder = imageBorder;

	return borderChanged;
}

} // namespace orvexium
