/*
 * Sets up an option that is a plain flag: no value name is passed on, and without one Qt expects
 * no value after the option.
 */
#include <commandline/BooleanOption.h>

namespace commandline {

BooleanOption::BooleanOption(const QString& name, const QString& description)
	: Option(name, description)
{
}

BooleanOption::BooleanOption(const QStringList& names, const QString& description)
	: Option(names, description)
{
}

} // namespace commandline
