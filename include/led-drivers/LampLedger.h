#pragma once

// What a device that puts its lamps back as they were ("restoreOriginalState")
// keeps of each of its lamps: the state read before the program first
// changed the lamp, and whether the program has changed it since it was last
// put back. From a lamp's first change until it is put back its state stays
// as it was read then: a state read meanwhile (a switch-on again after a
// failure) shows the program's own colours and is not taken. A lamp the
// program never changed is not put back; one changed without a known state
// (its read failed or was never made) is switched off.
//
// Lamps are named by ids of the driver's own (a lamp's name, a light's
// number, a bulb's address) and counted in the driver's order. The ledger
// holds states as the driver reads them; it only decides which are kept.

#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <vector>

class LampLedger
{
public:
	// The device's lamps, in order. A lamp named again keeps what is kept of
	// it (a device set up again before its lamps were put back); the others
	// start unchanged and unknown.
	void setLamps(const QStringList& ids);

	int count() const { return static_cast<int>(_lamps.size()); }
	// The lamp of `id`, -1 when there is none.
	int indexOf(const QString& id) const { return _index.value(id, -1); }
	QString id(int lamp) const;

	// Whether the lamp's state is to be read: the program has not changed it
	// since it was last put back.
	bool wantsState(int lamp) const;
	// The state read of the lamp, empty when it could not be read; taken only
	// while the lamp wants its state.
	void read(int lamp, const QJsonObject& state);

	// The program changes the lamp (switches it on or off, sends it a colour).
	void change(int lamp);
	void changeAll();
	bool isChanged(int lamp) const;
	bool anyChanged() const { return _changed > 0; }
	// The changed lamps, in order.
	std::vector<int> changed() const;

	// The state kept of the lamp; empty when none is known.
	QJsonObject kept(int lamp) const;
	// The lamp is as it was again: nothing is kept of it until it is read anew.
	void putBack(int lamp);

private:
	struct Lamp
	{
		QString id;
		QJsonObject state;
		bool changed = false;
	};

	bool valid(int lamp) const { return lamp >= 0 && lamp < count(); }

	std::vector<Lamp> _lamps;
	QHash<QString, int> _index;
	int _changed = 0;
};
