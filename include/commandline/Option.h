#pragma once

// A command-line option that can check its own value after parsing.

#include <QCommandLineOption>
#include <QString>
#include <QStringList>

namespace commandline {

class Parser;

class Option : public QCommandLineOption
{
public:
	Option(const QString& name, const QString& description = QString(), const QString& valueName = QString(),
		const QString& defaultValue = QString());
	Option(const QStringList& names, const QString& description = QString(), const QString& valueName = QString(),
		const QString& defaultValue = QString());
	explicit Option(const QCommandLineOption& other);

	// Called after parsing with the option's value (the default when the option
	// was not given). Returns false to refuse it; an override may then set the
	// error text, which is shown under the refusal. Accepts every value here.
	virtual bool validate(Parser& parser, QString& value);

	virtual ~Option();

	// The last of the option's names: the long name when it has one.
	QString name() const;

	// The option's value from the parser (its default when not given).
	QString value(Parser& parser) const;

	QString getError() const;

protected:
	QString _error;
};

} // namespace commandline
