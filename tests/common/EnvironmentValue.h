#pragma once

// Restores an environment variable of the test process when it goes.

#include <QByteArray>
#include <QtGlobal>

namespace testsupport {

class EnvironmentValue
{
public:
	explicit EnvironmentValue(const char* name)
		: _name(name)
		, _set(qEnvironmentVariableIsSet(name))
		, _value(qgetenv(name))
	{
	}
	~EnvironmentValue()
	{
		if (_set)
			qputenv(_name, _value);
		else
			qunsetenv(_name);
	}

	EnvironmentValue(const EnvironmentValue&) = delete;
	EnvironmentValue& operator=(const EnvironmentValue&) = delete;

private:
	const char* _name;
	bool _set;
	QByteArray _value;
};

} // namespace testsupport
