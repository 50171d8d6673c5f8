#pragma once

// Wraps QCommandLineParser: options are declared in one call each, get a
// uniform description with their default value, are owned by the parser and
// validate their own value after parsing.

#include <QCommandLineParser>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <type_traits>

#include <commandline/BooleanOption.h>
#include <commandline/Option.h>

class QCoreApplication;

namespace commandline {

class Parser : public QObject
{
	Q_OBJECT

public:
	explicit Parser(const QString& description = QString());
	~Parser() override;

	// Declares an option of class T (Option, BooleanOption or a subclass of
	// them) and returns it; the parser owns it. A shortName of 0 means no
	// short name. Switches (BooleanOption and subclasses) take no value;
	// other options get `name` as value name and `defaultValue` as default.
	template<class T>
	T* add(char shortName, const QString& name, const QString& description = QString(),
		const QString& defaultValue = QString())
	{
		static_assert(std::is_base_of_v<Option, T>, "options must derive from commandline::Option");
		T* option;
		if constexpr (std::is_base_of_v<BooleanOption, T>)
			option = new T(makeNames(shortName, name), makeDescription(description, defaultValue));
		else
			option = new T(makeNames(shortName, name), makeDescription(description, defaultValue), name,
				defaultValue);
		addOption(option);
		return option;
	}

	// Takes ownership of the option, stores it under its name and gives a copy
	// to the Qt parser. A later option with the same name replaces the entry.
	void addOption(Option* option);

	static QStringList makeNames(char shortName, const QString& name);

	// The translated description; a non-empty default replaces "%1" in it, or is
	// appended as " [default: ...]" when the text has no "%1".
	static QString makeDescription(const QString& description, const QString& defaultValue);

	// Parses the application's arguments. Help, unknown options and missing
	// values end the process in Qt's parser; a value that an option refuses
	// prints "Error: ..." and the help, and ends the process with code 1.
	void process(QCoreApplication& application);

	// Parses and validates every option; false on a parse error or at the
	// first option that refuses its value (see errorText).
	bool parse(const QStringList& arguments);

	[[noreturn]] void showHelp(int exitCode = 0);

	bool isSet(const Option& option) const;
	QString value(const Option& option) const;

	// The last validation error, or Qt's parse error when parsing failed.
	QString errorText() const;

private:
	QHash<QString, Option*> _options;
	// options whose map entry was taken by a later one of the same name
	QList<Option*> _replaced;
	QString _errorText;
	QCommandLineParser _parser;
};

} // namespace commandline
