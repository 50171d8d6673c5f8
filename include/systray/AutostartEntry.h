#pragma once

// The per-user autostart entry of the desktop: a Desktop Entry file in the
// XDG autostart folder that starts the program at login. The entry is on
// exactly when its Exec line starts this program's path; an entry naming
// another path counts as off.

#include <QString>

class AutostartEntry
{
public:
	// "$XDG_CONFIG_HOME/autostart/orvexium.desktop"; ~/.config when the
	// variable is unset, empty or not an absolute path.
	static QString defaultPath();
	// The Exec value that starts `program`: the path double-quoted, with the
	// Desktop Entry escapes for a quoted argument and for a string value.
	static QString execValue(const QString& program);

	explicit AutostartEntry(QString path = defaultPath());

	const QString& path() const { return _path; }
	bool isEnabled(const QString& program) const;
	// Writes the entry for `program` as a whole (replacing any other entry);
	// false with error() when the file cannot be written.
	bool enable(const QString& program);
	// Removes the entry; false with error() when it stays.
	bool disable();
	QString error() const { return _error; }

private:
	QString _path;
	QString _error;
};
