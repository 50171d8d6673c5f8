/*
 * Extends Qt's command line option with a check of its value and an error text, which
 * Parser::parse() asks for in that order. The value itself is kept by the parser, not here.
 */
#include <commandline/Option.h>
#include <commandline/Parser.h>

namespace commandline {

Option::Option(const QString& name, const QString& description, const QString& valueName,
	const QString& defaultValue)
	: QCommandLineOption(name, description, valueName, defaultValue)
{
}

Option::Option(const QStringList& names, const QString& description, const QString& valueName,
	const QString& defaultValue)
	: QCommandLineOption(names, description, valueName, defaultValue)
{
}

Option::Option(const QCommandLineOption& other)
	: QCommandLineOption(other)
{
}

// The base accepts any value. A false from here makes Parser::parse() fail, with getError() as the
// reason if it is not empty.
bool Option::validate(Parser& /*parser*/, QString& /*value*/)
{
	return true;
}

Option::~Option() = default;

// The last name stands for the option. Parser::makeNames() puts the long one there, so "p", "port"
// give "port".
QString Option::name() const
{
	const QStringList optionNames = names();
	return optionNames.isEmpty() ? QString() : optionNames.last();
}

QString Option::value(Parser& parser) const
{
	return parser.value(*this);
}

QString Option::getError() const
{
	return _error;
}

} // namespace commandline
