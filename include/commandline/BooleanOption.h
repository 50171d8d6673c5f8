#pragma once

// A switch: an option without value name and default value.

#include <commandline/Option.h>

namespace commandline {

class BooleanOption : public Option
{
public:
	BooleanOption(const QString& name, const QString& description = QString());
	BooleanOption(const QStringList& names, const QString& description = QString());
};

} // namespace commandline
