/*
 * Switches the start at login on and off by writing or removing a desktop entry file. enable
 * writes the Exec line with execValue, and isEnabled builds that value again to compare it with
 * the line read back, so both depend on the same quoting. enable and disable return false on
 * failure and keep the reason in _error, which a success clears.
 */
#include <systray/AutostartEntry.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringList>

namespace {

// An autostart file is a few lines; a larger one is not ours to read.
constexpr qint64 kMaxEntryBytes = 64 * 1024;

const QString kGroup = QStringLiteral("[Desktop Entry]");
const QString kExecKey = QStringLiteral("Exec=");

// The value of Exec in the Desktop Entry group, or a null string.
QString readExec(const QString& path)
{
	QFile file(path);
	if (!file.open(QIODevice::ReadOnly) || file.size() > kMaxEntryBytes)
		return QString();

	bool inGroup = false;
	const QStringList lines = QString::fromUtf8(file.read(kMaxEntryBytes)).split(QLatin1Char('\n'));
	for (QString line : lines)
	{
		if (line.endsWith(QLatin1Char('\r')))
			line.chop(1);
		// Any group header ends the previous group, so an Exec line of another group is passed
		// over.
		if (line.startsWith(QLatin1Char('[')))
			inGroup = (line == kGroup);
		else if (inGroup && line.startsWith(kExecKey))
			return line.mid(kExecKey.size());
	}
	return QString();
}

} // namespace

QString AutostartEntry::defaultPath()
{
	QString config = qEnvironmentVariable("XDG_CONFIG_HOME");
	// A relative path counts as unset, as the XDG base directory rules demand.
	if (config.isEmpty() || !QDir::isAbsolutePath(config))
		config = QDir::homePath() + QStringLiteral("/.config");
	return config + QStringLiteral("/autostart/orvexium.desktop");
}

QString AutostartEntry::execValue(const QString& program)
{
	// Inside double quotes a backslash escapes '"', '`', '$' and '\'; '%'
	// would start a field code. The string-value escapes apply on top, so a
	// backslash of the path becomes four.
	QString quoted;
	// The first pass quotes for the command line, the second for the file: a$b becomes a\$b and
	// then "a\\$b", while 50% becomes "50%%".
	for (const QChar c : program)
	{
		if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
			quoted += QLatin1Char('\\');
		else if (c == QLatin1Char('%'))
			quoted += QLatin1Char('%');
		quoted += c;
	}

	QString value = QStringLiteral("\"");
	for (const QChar c : quoted)
	{
		switch (c.unicode())
		{
		case '\\': value += QStringLiteral("\\\\"); break;
		case '\n': value += QStringLiteral("\\n"); break;
		case '\t': value += QStringLiteral("\\t"); break;
		case '\r': value += QStringLiteral("\\r"); break;
		default: value += c; break;
		}
	}
	value += QLatin1Char('"');
	return value;
}

AutostartEntry::AutostartEntry(QString path)
	: _path(std::move(path))
{
}

bool AutostartEntry::isEnabled(const QString& program) const
{
	const QString exec = readExec(_path);
	// An entry for another program, or the same one at an old path, counts as not enabled.
	return !exec.isNull() && exec == execValue(program);
}

bool AutostartEntry::enable(const QString& program)
{
	const QFileInfo info(_path);
	if (!QDir().mkpath(info.absolutePath()))
	{
		_error = QStringLiteral("cannot create the folder '%1'").arg(info.absolutePath());
		return false;
	}

	// The text goes to a temporary file that replaces the entry on commit, so a failure leaves the
	// old entry whole. A failed write also shows up there.
	QSaveFile file(_path);
	if (!file.open(QIODevice::WriteOnly))
	{
		_error = file.errorString();
		return false;
	}
	const QString text = kGroup + QStringLiteral("\nType=Application\nName=Orvexium\n") + kExecKey
		+ execValue(program) + QLatin1Char('\n');
	file.write(text.toUtf8());
	if (!file.commit())
	{
		_error = file.errorString();
		return false;
	}
	_error.clear();
	return true;
}

bool AutostartEntry::disable()
{
	QFile file(_path);
	// A missing file is already the wanted result and counts as success.
	if (file.exists() && !file.remove())
	{
		_error = file.errorString();
		return false;
	}
	_error.clear();
	return true;
}
