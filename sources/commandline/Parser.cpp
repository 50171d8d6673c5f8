/*
 * Wraps Qt's command line parser and adds a check by each option of its own value. Options are
 * registered first, then process() or parse() reads the arguments, and after that isSet() and
 * value() answer from what Qt parsed. parse() reports a failure to its caller, while process()
 * prints it and ends the program.
 */
#include <commandline/Parser.h>

#include <QCoreApplication>

#include <cstdio>

namespace commandline {

Parser::Parser(const QString& description)
	: QObject(nullptr)
{
	if (!description.isEmpty())
		_parser.setApplicationDescription(description);
	_parser.addHelpOption();
}

Parser::~Parser()
{
	qDeleteAll(_options);
	qDeleteAll(_replaced);
}

// The parser takes ownership and deletes the option in its destructor. Options are keyed by
// name(), so two that share their last name count as the same one.
void Parser::addOption(Option* option)
{
	if (option == nullptr)
		return;

	// The previous holder of the name stays alive: its pointer was handed out
	// by add() and may still be in use; it is freed with the parser.
	Option* previous = _options.value(option->name(), nullptr);
	if (previous != nullptr && previous != option)
		_replaced.append(previous);

	_options.insert(option->name(), option);
	_parser.addOption(*option);
}

// The short name goes first because Option::name() takes the last one. A zero shortName or an
// empty name is left out, so 0 and "port" give just "port".
QStringList Parser::makeNames(char shortName, const QString& name)
{
	QStringList names;
	if (shortName != 0)
		names.append(QString(QLatin1Char(shortName)));
	if (!name.isEmpty())
		names.append(name);
	return names;
}

// The default goes where the text has %1, or at its end: "Port to use" with "8080" gives "Port to
// use [default: 8080]".
QString Parser::makeDescription(const QString& description, const QString& defaultValue)
{
	QString text = tr(description.toUtf8().constData());
	if (!defaultValue.isEmpty())
	{
		if (!text.contains(QLatin1String("%1")))
			text += QLatin1String(" [default: %1]");
		text = text.arg(defaultValue);
	}
	return text;
}

void Parser::process(QCoreApplication& application)
{
	const QStringList arguments = application.arguments();

	// Qt's own process() comes first: it answers the help option and unknown options by ending the
	// program. What gets past it is parsed once more by parse(), for the checks of the options
	// themselves.
	_parser.process(arguments);

	if (!parse(arguments))
	{
		const QString message = tr("Error: %1").arg(_errorText);
		std::fputs(message.toLocal8Bit().constData(), stdout);
		showHelp(1);
	}
}

bool Parser::parse(const QStringList& arguments)
{
	if (!_parser.parse(arguments))
	{
		_errorText = _parser.errorText();
		return false;
	}

	// An option that was not given is checked too, with its default or an empty value.
	for (Option* option : std::as_const(_options))
	{
		// validate() gets a copy that it may change. The change shows in the error text but not in
		// a later value(), which asks Qt again.
		QString value = _parser.value(*option);
		if (!option->validate(*this, value))
		{
			const QString error = option->getError();
			if (error.isEmpty())
				_errorText = tr("%1 is not a valid option for %2").arg(value, option->name());
			else
				_errorText = tr("%1 is not a valid option for %2\n%3").arg(value, option->name(), error);
			return false;
		}
	}
	return true;
}

// Does not return: Qt prints the help and exits with exitCode. The flush brings out earlier
// messages before it.
void Parser::showHelp(int exitCode)
{
	std::fflush(stdout);
	_parser.showHelp(exitCode);
}

bool Parser::isSet(const Option& option) const
{
	return _parser.isSet(option);
}

QString Parser::value(const Option& option) const
{
	return _parser.value(option);
}

// Read it only after parse() has returned false; a later success leaves the older text in place.
QString Parser::errorText() const
{
	return _errorText;
}

} // namespace commandline
