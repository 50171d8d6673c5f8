// The instance's input slots and the frame chain from the visible input to
// the LED device: disabled LEDs, raw-colour report, calibration, colour order,
// padding to the device's LED count, then the device or smoothing.

#include <base/OrvexiumInstance.h>

#include <base/ImageToLedManager.h>
#include <base/Muxer.h>
#include <base/Smoothing.h>
#include <effects/EffectEngine.h>
#include <led-drivers/LedDeviceWrapper.h>
#include <led-strip/LedCalibration.h>
#include <utils/PerformanceReport.h>
#include <utils/GlobalSignals.h>
#include <utils/Logger.h>
#include <utils/PeerLogGate.h>
#include <utils/UptimeClock.h>

#include <algorithm>

using namespace orvexium;

namespace {

// A statistics window is reported only when it lasted about one minute.
constexpr int64_t REPORT_WINDOW_MIN_MS = 59000;
constexpr int64_t REPORT_WINDOW_MAX_MS = 65000;

template<typename Reorder>
void reorderAll(std::vector<ColorRgb>& colors, Reorder reorder)
{
	for (ColorRgb& color : colors)
	{
		const ColorRgb in = color;
		color = reorder(in);
	}
}

void applyColorOrder(std::vector<ColorRgb>& colors, ColorOrder order)
{
	switch (order)
	{
	case ORDER_RBG:
		reorderAll(colors, [](const ColorRgb& c) { return ColorRgb{ c.red, c.blue, c.green }; });
		break;
	case ORDER_GRB:
		reorderAll(colors, [](const ColorRgb& c) { return ColorRgb{ c.green, c.red, c.blue }; });
		break;
	case ORDER_BRG:
		reorderAll(colors, [](const ColorRgb& c) { return ColorRgb{ c.blue, c.red, c.green }; });
		break;
	case ORDER_GBR:
		reorderAll(colors, [](const ColorRgb& c) { return ColorRgb{ c.green, c.blue, c.red }; });
		break;
	case ORDER_BGR:
		reorderAll(colors, [](const ColorRgb& c) { return ColorRgb{ c.blue, c.green, c.red }; });
		break;
	default:
		break;
	}
}

} // namespace

bool OrvexiumInstance::clear(int priority, bool forceClearAll)
{
	if (priority < 0)
	{
		_muxer->clearAll(forceClearAll);
		_effectEngine->allChannelsCleared();
		return true;
	}

	_effectEngine->channelCleared(priority);
	return _muxer->clearInput(priority);
}

bool OrvexiumInstance::hasPriority(int priority)
{
	return _muxer->hasPriority(priority);
}

Components OrvexiumInstance::getComponentForPriority(int priority)
{
	return _muxer->getInputInfo(priority).componentId;
}

Components OrvexiumInstance::getCurrentPriorityActiveComponent()
{
	return _muxer->getInputInfo(_muxer->getCurrentPriority()).componentId;
}

int OrvexiumInstance::getCurrentPriority() const
{
	return _muxer->getCurrentPriority();
}

int OrvexiumInstance::getLedCount() const
{
	return _ledLayout.ledCount();
}

bool OrvexiumInstance::setInputInactive(quint8 priority)
{
	return _muxer->setInputInactive(priority);
}

bool OrvexiumInstance::setInputActive(int priority, int timeout_ms)
{
	return _muxer->setInput(priority, timeout_ms);
}

bool OrvexiumInstance::setVisiblePriority(int priority)
{
	return _muxer->setPriority(priority);
}

void OrvexiumInstance::setSourceAutoSelect(bool state)
{
	_muxer->setSourceAutoSelectEnabled(state, true);
}

bool OrvexiumInstance::sourceAutoSelectEnabled() const
{
	return _muxer->isSourceAutoSelectEnabled();
}

void OrvexiumInstance::registerInput(int priority, Components component, const QString& origin, const QString& owner,
	unsigned smooth_cfg)
{
	_muxer->registerInput(priority, component, origin, ColorRgb::BLACK, smooth_cfg, owner);
}

void OrvexiumInstance::setColor(int priority, const std::vector<ColorRgb>& ledColors, int timeout_ms,
	const QString& origin, bool clearEffects)
{
	if (ledColors.empty())
		return;

	// Whatever this priority showed (an effect, a picture, another colour)
	// gives way in place: the colour takes over its entry, so the LEDs go
	// from it straight to the colour, never through the inputs below (the
	// black input and the LED device switched off, when nothing is below).
	// An effect there ends.
	if (clearEffects || _muxer->getInputInfo(priority).componentId == EFFECT)
		_effectEngine->channelCleared(priority);

	if (priority == _muxer->getCurrentPriority())
		emit SignalColorIsSet(ledColors[0], timeout_ms);

	_muxer->registerInput(priority, COLOR, origin, ledColors[0], 0, QString());
	_muxer->setInput(priority, timeout_ms);

	if (!isTerminated())
		update();
}

void OrvexiumInstance::signalSetGlobalColorHandler(int priority, const std::vector<ColorRgb>& ledColor, int timeout_ms,
	Components /*origin*/, const QString& clientDescription)
{
	setColor(priority, ledColor, timeout_ms, clientDescription, true);
}

void OrvexiumInstance::setInputImage(int priority, const Image<ColorRgb>& image, qint64 timeout_ms, bool clearEffect)
{
	if (!_muxer->hasPriority(priority))
		return;

	const bool usable = image.width() >= 2 && image.height() >= 2;

	if (!_muxer->setInput(priority, timeout_ms))
		return;

	if (clearEffect)
		_effectEngine->channelCleared(priority);

	if (priority != _muxer->getCurrentPriority())
		return;

	if (!usable)
	{
		update();
		return;
	}

	std::vector<ColorRgb> ledColors;
	ledColors.reserve(static_cast<size_t>(std::max(_hwLedCount, _ledLayout.ledCount())));
	_imageProcessor->verifyBorder(ledColors, image);
	if (!ledColors.empty())
	{
		_shownImage = image;
		_shownImagePriority = priority;
		updateResult(std::move(ledColors));
		emit SignalInstanceImageUpdated(image);
	}
}

void OrvexiumInstance::signalSetGlobalImageHandler(int priority, const Image<ColorRgb>& image, int timeout_ms,
	Components origin, const QString& clientDescription)
{
	// Another kind of input at this priority (a colour, an effect) gives way
	// in place: the picture takes over its entry, so the LEDs go from it
	// straight to the picture; an effect there ends (setInputImage). (The
	// permanent black input 255 is no place for pictures.)
	if (!_muxer->hasPriority(priority)
		|| (priority != Muxer::LOWEST_PRIORITY && _muxer->getInputInfo(priority).componentId != origin))
		_muxer->registerInput(priority, origin, clientDescription, ColorRgb::BLACK, 0, QString());

	setInputImage(priority, image, timeout_ms, true);
}

bool OrvexiumInstance::setInputLeds(int priority, const std::vector<ColorRgb>& ledColors, int timeout_ms,
	bool clearEffect)
{
	if (!_muxer->setInput(priority, timeout_ms))
		return false;

	if (clearEffect)
		_effectEngine->channelCleared(priority);

	if (priority != _muxer->getCurrentPriority())
		return true;

	if (ledColors.size() == _currentLedColors.size())
	{
		std::copy(ledColors.begin(), ledColors.end(), _currentLedColors.begin());
		_reportedDiscrepancy = { 0, 0 };
		_shownImage.reset();
	}
	else
	{
		reportDiscrepancy(priority, ledColors.size());
	}

	update();
	return true;
}

void OrvexiumInstance::reportDiscrepancy(int priority, size_t inputCount)
{
	const std::pair<size_t, size_t> counts{ inputCount, _currentLedColors.size() };
	if (counts == _reportedDiscrepancy)
		return;
	_reportedDiscrepancy = counts;

	if (_discrepancyLog->admit(Logger::WARNING, QStringLiteral("Discrepancies of the number of colors at priority %1").arg(priority)))
		Warning(_log, "Discrepancy between the number of colors in the input (%i) and the current ones (%i)",
			static_cast<int>(counts.first), static_cast<int>(counts.second));
}

void OrvexiumInstance::update()
{
	// Nothing to send before start (no muxer yet) or once the process is exiting.
	if (isTerminated() || _muxer == nullptr)
		return;

	const int priority = _muxer->getCurrentPriority();
	const MuxerInput visible = _muxer->getInputInfo(priority);
	// the picture of an input no longer shown (or replaced by a colour) is not needed again
	if (_shownImagePriority != priority || visible.componentId == COLOR)
		_shownImage.reset();

	if (visible.componentId == COLOR)
		std::fill(_currentLedColors.begin(), _currentLedColors.end(), visible.staticColor);

	updateResult(frameBuffer(_currentLedColors.begin(), _currentLedColors.end()));
}

std::vector<ColorRgb> OrvexiumInstance::frameBuffer(std::vector<ColorRgb>::const_iterator first,
	std::vector<ColorRgb>::const_iterator last) const
{
	// Room for the padding, so the frame chain does not grow the list again.
	std::vector<ColorRgb> frame;
	frame.reserve(std::max(static_cast<size_t>(last - first), static_cast<size_t>(std::max(_hwLedCount, 0))));
	frame.assign(first, last);
	return frame;
}

void OrvexiumInstance::applyDisabledLeds(std::vector<ColorRgb>& ledColors) const
{
	if (!_ledLayout.hasDisabledLeds)
		return;

	const size_t count = std::min(ledColors.size(), _ledLayout.leds.size());
	for (size_t i = 0; i < count; ++i)
	{
		if (_ledLayout.leds[i].disabled)
			ledColors[i] = ColorRgb::BLACK;
	}
}

void OrvexiumInstance::updateResult(std::vector<ColorRgb> ledColors)
{
	// Called before start by a component that asks for a refresh: nothing to do.
	if (_muxer == nullptr)
		return;

	countFrame();

	if (_currentLedColors.size() == ledColors.size())
		std::copy(ledColors.begin(), ledColors.end(), _currentLedColors.begin());
	else
		_currentLedColors = ledColors;

	applyDisabledLeds(ledColors);
	emit SignalRawColorsChanged(ledColors);

	_ledCalibration->applyCalibration(ledColors);
	// Calibration may raise black (backlight): disabled LEDs go dark again.
	applyDisabledLeds(ledColors);

	applyColorOrder(ledColors, _ledLayout.colorOrder);

	if (static_cast<int>(ledColors.size()) < _hwLedCount)
		ledColors.resize(static_cast<size_t>(_hwLedCount), ColorRgb::BLACK);

	if (_ledDeviceWrapper == nullptr || !_ledDeviceWrapper->passesFrames())
		return;

	// The component state mirrors smoothing's enabled flag. A pause
	// configuration keeps smoothing enabled: it passes the colours through
	// until an input with another configuration becomes visible.
	if (_smoothing == nullptr || isComponentEnabled(SMOOTHING) != 1)
	{
		emit SignalUpdateLeds(ledColors);
		return;
	}

	_smoothing->SelectConfig(_muxer->getInputInfo(_muxer->getCurrentPriority()).smooth_cfg, false);
	_smoothing->UpdateLedValues(ledColors);
}

void OrvexiumInstance::countFrame()
{
	const int64_t now = UptimeClock::now();
	const int64_t elapsed = now - _computeStatsStart;

	if (_computeStatsToken <= 0 || elapsed < 0)
	{
		_computeStatsToken = PerformanceReport::currentToken();
		_computeStatsFrames = 1;
		_computeStatsStart = now;
		return;
	}

	const int64_t token = PerformanceReport::currentToken();
	const int64_t previousToken = _computeStatsToken;
	_computeStatsToken = token;

	if (previousToken == token)
	{
		++_computeStatsFrames;
		return;
	}

	if (elapsed >= REPORT_WINDOW_MIN_MS && elapsed <= REPORT_WINDOW_MAX_MS)
	{
		const double fps = _computeStatsFrames / std::max(1.0, elapsed / 1000.0);
		emit GlobalSignals::getInstance()->SignalPerformanceNewReport(
			PerformanceReport(INSTANCE, token, _name, fps, _computeStatsFrames, 0, 0, _instIndex));
	}

	_computeStatsFrames = 1;
	_computeStatsStart = now;
}
