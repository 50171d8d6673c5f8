/*
 * Keeps a table of input sources keyed by priority and decides which one is visible. In automatic
 * mode the active entry with the smallest number wins; in manual mode the chosen entry is shown
 * for as long as it exists. A source must be registered first, which leaves it inactive, and
 * setInput() then activates it with a timeout. setCurrentTime() drops expired entries, picks the
 * winner and emits the change signals; it runs periodically and after changes that can affect the
 * choice. Countdown notices for timed inputs take a separate path, throttled by two single-shot
 * timers.
 */
#include <base/Muxer.h>

#include <utils/Logger.h>
#include <utils/UptimeClock.h>

#include <QTimer>

#include <limits>
#include <utility>

namespace {
constexpr int SELECTION_INTERVAL_MS = 250;
constexpr int RETRY_INTERVAL_MS = 500;
constexpr int BLOCK_INTERVAL_MS = 1000;
} // namespace

Muxer::Muxer(quint8 instanceIndex, int /*ledCount*/, QObject* parent)
	: QObject(parent)
	, _log(Logger::getInstance(QString("MUXER%1").arg(instanceIndex)))
	, _currentPriority(LOWEST_PRIORITY)
	, _previousPriority(LOWEST_PRIORITY)
	, _manualSelectedPriority(MANUAL_SELECTED_PRIORITY)
	, _prevVisComp(orvexium::COMP_INVALID)
	, _sourceAutoSelectEnabled(true)
	, _updateTimer(new QTimer(this))
	, _timer(new QTimer(this))
	, _blockTimer(new QTimer(this))
{
	_lowestPriorityInfo.priority = LOWEST_PRIORITY;
	_lowestPriorityInfo.timeout = ENDLESS;
	_lowestPriorityInfo.staticColor = ColorRgb::BLACK;
	_lowestPriorityInfo.componentId = orvexium::COLOR;
	_lowestPriorityInfo.origin = QStringLiteral("System");
	_lowestPriorityInfo.smooth_cfg = 0;
	_lowestPriorityInfo.owner = QString();
	// The table starts with this fallback entry; the member copy stays behind so that
	// clearAll(true) can put it back.
	_activeInputs[LOWEST_PRIORITY] = _lowestPriorityInfo;

	_timer->setSingleShot(true);
	_blockTimer->setSingleShot(true);

	connect(_timer, &QTimer::timeout, this, &Muxer::timeTrigger);
	connect(this, &Muxer::SignalTimeRunner_Internal, this, &Muxer::SignalPrioritiesChanged);
	connect(this, &Muxer::SignalTimeTrigger_Internal, this, &Muxer::timeTrigger);
	connect(_updateTimer, &QTimer::timeout, this, &Muxer::setCurrentTime);

	// Expiry is noticed only on a run: with a deadline of 7000, a run at 6900 keeps the input and
	// the one at 7150 removes it.
	_updateTimer->setInterval(SELECTION_INTERVAL_MS);
	_updateTimer->start();

	Debug(_log, "Muxer initialized");
}

Muxer::~Muxer() = default;

// These are the kinds an unforced clearAll() removes and whose remaining time is announced while
// they run.
bool Muxer::isUserComponent(orvexium::Components component)
{
	return component == orvexium::COLOR || component == orvexium::IMAGE
		|| component == orvexium::EFFECT;
}

// Returns true only if the mode really changed. Without update, the new mode takes effect on the
// next selection run.
bool Muxer::setSourceAutoSelectEnabled(bool enable, bool update)
{
	if (_sourceAutoSelectEnabled == enable)
		return false;

	if (!enable && !_activeInputs.contains(_manualSelectedPriority))
	{
		Warning(_log, "Can't disable auto selection, as the last manual selected priority (%d) is no longer available",
			_manualSelectedPriority);
		return false;
	}

	_sourceAutoSelectEnabled = enable;
	Debug(_log, "Source auto select is now %s", enable ? "enabled" : "disabled");

	if (update)
		setCurrentTime();

	return true;
}

bool Muxer::setPriority(int priority)
{
	if (!_activeInputs.contains(priority))
		return false;

	_manualSelectedPriority = priority;

	// Already manual: the next selection run shows the new choice.
	if (!_sourceAutoSelectEnabled)
		return true;

	_sourceAutoSelectEnabled = false;
	Debug(_log, "Source auto select is now %s", "disabled");
	setCurrentTime();
	return true;
}

bool Muxer::hasPriority(int priority) const
{
	return priority == LOWEST_PRIORITY || _activeInputs.contains(priority);
}

// An unknown priority yields the fallback entry, so callers can tell the difference only by the
// priority field of the result.
MuxerInput Muxer::getInputInfo(int priority) const
{
	auto it = _activeInputs.constFind(priority);
	if (it != _activeInputs.constEnd())
		return it.value();

	auto lowest = _activeInputs.constFind(LOWEST_PRIORITY);
	if (lowest != _activeInputs.constEnd())
		return lowest.value();

	return _lowestPriorityInfo;
}

void Muxer::registerInput(int priority, orvexium::Components component, const QString& origin,
	const ColorRgb& staticColor, unsigned smooth_cfg, const QString& owner)
{
	auto existing = _activeInputs.find(priority);
	const bool isNew = (existing == _activeInputs.end());
	bool sameComponent = false;

	MuxerInput& input = isNew ? _activeInputs[priority] : existing.value();
	// Inactive until setInput() is called, so a source that has registered but delivered nothing
	// cannot win the selection. An existing entry keeps its timeout.
	if (isNew)
		input.timeout = PRIORITY_INACTIVE;
	else
		sameComponent = (component == _prevVisComp) || (component == input.componentId);

	input.priority = priority;
	input.componentId = component;
	input.origin = origin;
	input.smooth_cfg = smooth_cfg;
	input.owner = owner;
	input.staticColor = staticColor;

	if (isNew)
	{
		Info(_log, "Register new input '%s/%s' with priority %d as inactive", QSTRING_CSTR(origin),
			QSTRING_CSTR(orvexium::componentToIdString(component)), priority);
		// In automatic mode a new entry goes unreported until setInput() activates it.
		if (!_sourceAutoSelectEnabled)
			emit SignalPrioritiesChanged();
		return;
	}

	// Another kind taking over the shown entry is reported at once, so that
	// its first frame is made for it (backlight, black borders), not for the
	// kind it replaced.
	if (priority == _currentPriority && component != _prevVisComp)
	{
		// Stored before emitting, so a selection run started by a receiver does not announce the
		// same component again.
		_prevVisComp = component;
		emit SignalVisibleComponentChanged(component);
		emit SignalPrioritiesChanged();
		return;
	}

	if (sameComponent && component != orvexium::FLATBUFSERVER)
		emit SignalTimeRunner_Internal();
}

bool Muxer::setInput(int priority, int64_t timeout_ms)
{
	auto it = _activeInputs.find(priority);
	if (it == _activeInputs.end())
	{
		LogWithContext(_log, Logger::ERROR, "Muxer::setInput",
			"setInput() used without registerInput() for priority '%d', probably the priority reached timeout",
			priority);
		return false;
	}

	// A positive timeout is a duration and becomes an absolute deadline: 2000 at uptime 5000 is
	// stored as 7000. A sum that would overflow is capped at the maximum. Zero and negative values
	// are stored unchanged and never expire.
	int64_t newTimeout = timeout_ms;
	if (newTimeout > 0)
	{
		const int64_t now = UptimeClock::now();
		newTimeout = (newTimeout > std::numeric_limits<int64_t>::max() - now) ? std::numeric_limits<int64_t>::max()
																			  : newTimeout + now;
	}

	const int64_t oldTimeout = it->timeout;
	it->timeout = newTimeout;

	// Same activity as before: only the expiry is refreshed.
	if ((oldTimeout == PRIORITY_INACTIVE) == (newTimeout == PRIORITY_INACTIVE))
		return true;

	LogWithContext(_log, Logger::INFO, "Muxer::setInput", "Priority %d is now %s", priority,
		oldTimeout == PRIORITY_INACTIVE ? "active" : "inactive");

	// An entry ranked behind the visible one does not alter the automatic choice, so
	// setCurrentTime() would stay silent about it. Example: 150 becomes active while 100 is shown.
	if (_currentPriority < priority)
		emit SignalPrioritiesChanged();

	setCurrentTime();
	return true;
}

// The entry stays registered, so a later setInput() can revive it without another registerInput().
bool Muxer::setInputInactive(int priority)
{
	auto it = _activeInputs.find(priority);
	if (it == _activeInputs.end())
	{
		LogWithContext(_log, Logger::ERROR, "Muxer::setInput",
			"setInput() used without registerInput() for priority '%d', probably the priority reached timeout",
			priority);
		return false;
	}

	const int64_t oldTimeout = it->timeout;
	it->timeout = PRIORITY_INACTIVE;
	if (oldTimeout == PRIORITY_INACTIVE)
		return true;

	LogWithContext(_log, Logger::INFO, "Muxer::setInput", "Priority %d is now %s", priority, "inactive");

	if (_currentPriority < priority)
		emit SignalPrioritiesChanged();

	setCurrentTime();
	return true;
}

// Returns false only for priorities beyond BG_PRIORITY; clearing one that is not registered still
// returns true.
bool Muxer::clearInput(int priority)
{
	if (priority > BG_PRIORITY)
		return false;

	if (_activeInputs.remove(priority) > 0)
	{
		Info(_log, "Removed source priority %d", priority);
		setCurrentTime();
	}

	if (!_sourceAutoSelectEnabled || _currentPriority < priority)
		emit SignalPrioritiesChanged();

	return true;
}

void Muxer::clearAll(bool forceClearAll)
{
	if (forceClearAll)
	{
		_previousPriority = _currentPriority;
		_activeInputs.clear();
		_currentPriority = LOWEST_PRIORITY;
		// Selection looks the winner up in the table, so the fallback entry has to be there even
		// when all else is gone.
		_activeInputs[LOWEST_PRIORITY] = _lowestPriorityInfo;
		return;
	}

	// Works on a copy of the keys, because clearInput() removes entries during the loop.
	const QList<int> priorities = _activeInputs.keys();
	for (int priority : priorities)
	{
		const MuxerInput info = getInputInfo(priority);
		if (priority < BG_PRIORITY && isUserComponent(info.componentId))
			clearInput(priority);
	}
}

// Limits the notices. After one at 0 ms, a request at 400 is blocked and retried at 900, still
// blocked, then passes at 1400 if no other request comes in between.
void Muxer::timeTrigger()
{
	if (_blockTimer->isActive())
	{
		// Restarting a pending retry pushes it back, so many blocked requests collapse into one
		// late notice.
		_timer->start(RETRY_INTERVAL_MS);
		return;
	}

	emit SignalTimeRunner_Internal();
	_blockTimer->start(BLOCK_INTERVAL_MS);
}

void Muxer::setCurrentTime()
{
	const int64_t now = UptimeClock::now();
	int newPriority = LOWEST_PRIORITY;

	// Walked by key rather than by iterator: the signals emitted here reach
	// receivers in this thread directly, and those may change the table.
	const auto& inputs = std::as_const(_activeInputs);
	auto it = inputs.constBegin();
	while (it != inputs.constEnd())
	{
		// Copied out before any signal, since a receiver that changes the table can invalidate the
		// iterator.
		const int priority = it.key();
		const int64_t timeout = it->timeout;
		const orvexium::Components component = it->componentId;

		if (timeout > 0 && timeout <= now)
		{
			_activeInputs.remove(priority);
			Info(_log, "Timeout clear for priority %d", priority);
			emit SignalPrioritiesChanged();
			// Finds the next larger key even though this one is gone: after removing 50 from 50
			// and 100, the walk continues at 100.
			it = inputs.upperBound(priority);
			continue;
		}

		if (timeout > PRIORITY_INACTIVE)
			newPriority = qMin(newPriority, priority);

		if (priority < BG_PRIORITY && timeout > 0 && isUserComponent(component))
			emit SignalTimeTrigger_Internal();

		it = inputs.upperBound(priority);
	}

	if (!_sourceAutoSelectEnabled)
	{
		// Being in the table is enough here; a manually chosen entry is shown even while inactive.
		if (_activeInputs.contains(_manualSelectedPriority))
		{
			newPriority = _manualSelectedPriority;
		}
		else
		{
			Debug(_log, "The manual selected priority '%d' is no longer available, switching to auto selection",
				_manualSelectedPriority);
			// newPriority still holds the automatic winner from the walk, so the fallback takes
			// effect in this same run.
			_sourceAutoSelectEnabled = true;
			Debug(_log, "Source auto select is now %s", "enabled");
		}
	}

	auto candidate = _activeInputs.constFind(newPriority);
	const orvexium::Components comp =
		(candidate != _activeInputs.constEnd()) ? candidate->componentId : orvexium::COMP_INVALID;

	// The component is compared too, because an entry can change its kind while keeping its
	// priority.
	if (newPriority == _currentPriority && comp == _prevVisComp)
		return;

	// Both priorities are updated before the first signal, so receivers that query this object
	// already see the new state.
	_previousPriority = _currentPriority;
	_currentPriority = newPriority;
	Info(_log, "Set visible priority to %d", newPriority);
	emit SignalVisiblePriorityChanged(static_cast<quint8>(newPriority));

	if (comp != _prevVisComp)
	{
		_prevVisComp = comp;
		emit SignalVisibleComponentChanged(comp);
	}

	emit SignalPrioritiesChanged();
}
