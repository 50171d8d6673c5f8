/*
 * Keeps a state for each lamp from before the program changed it, so it can be restored later. A
 * state may be read until the lamp is marked changed; it then stays frozen until putBack() clears
 * both. _changed counts the marked lamps, so flag and count must move together.
 */
#include <led-drivers/LampLedger.h>

#include <utility>

void LampLedger::setLamps(const QStringList& ids)
{
	std::vector<Lamp> lamps;
	QHash<QString, int> index;
	int changed = 0;
	lamps.reserve(static_cast<size_t>(ids.size()));
	for (const QString& id : ids)
	{
		Lamp lamp;
		lamp.id = id;
		const int before = indexOf(id);
		// A changed lamp brings its kept state along, an unchanged one starts empty. Of ids A, B,
		// A only the first A takes the old entry, whose flag outlives the move and would count
		// twice.
		if (before >= 0 && _lamps[static_cast<size_t>(before)].changed && !index.contains(id))
		{
			lamp = std::move(_lamps[static_cast<size_t>(before)]);
			++changed;
		}
		// the first of two lamps of one id is the one found by it
		if (!index.contains(id))
			index.insert(id, static_cast<int>(lamps.size()));
		lamps.push_back(std::move(lamp));
	}
	_lamps = std::move(lamps);
	_index = std::move(index);
	_changed = changed;
}

QString LampLedger::id(int lamp) const
{
	return valid(lamp) ? _lamps[static_cast<size_t>(lamp)].id : QString();
}

bool LampLedger::wantsState(int lamp) const
{
	return valid(lamp) && !_lamps[static_cast<size_t>(lamp)].changed;
}

void LampLedger::read(int lamp, const QJsonObject& state)
{
	// A later reading could show the program's own change and would replace the state to restore.
	if (wantsState(lamp))
		_lamps[static_cast<size_t>(lamp)].state = state;
}

void LampLedger::change(int lamp)
{
	if (!valid(lamp))
		return;
	Lamp& entry = _lamps[static_cast<size_t>(lamp)];
	if (!entry.changed)
	{
		entry.changed = true;
		++_changed;
	}
}

void LampLedger::changeAll()
{
	// every frame of a stream changes every lamp
	if (_changed == count())
		return;
	for (int lamp = 0; lamp < count(); ++lamp)
		change(lamp);
}

bool LampLedger::isChanged(int lamp) const
{
	return valid(lamp) && _lamps[static_cast<size_t>(lamp)].changed;
}

std::vector<int> LampLedger::changed() const
{
	std::vector<int> result;
	for (int lamp = 0; lamp < count(); ++lamp)
	{
		if (_lamps[static_cast<size_t>(lamp)].changed)
			result.push_back(lamp);
	}
	return result;
}

QJsonObject LampLedger::kept(int lamp) const
{
	return valid(lamp) ? _lamps[static_cast<size_t>(lamp)].state : QJsonObject();
}

void LampLedger::putBack(int lamp)
{
	if (!valid(lamp))
		return;
	Lamp& entry = _lamps[static_cast<size_t>(lamp)];
	// A repeated call must not lower the count again.
	if (entry.changed)
		--_changed;
	entry.changed = false;
	entry.state = QJsonObject();
}
