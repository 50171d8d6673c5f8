#pragma once

// Checks a JSON object against a schema of the program's own dialect and
// repairs it on request.
//
// The dialect: "required" is a boolean inside each property's own schema;
// "$ref" is not resolved here (JsonUtils::readSchema does that). Checked
// attributes: type, properties, dependencies, additionalProperties, minimum,
// maximum, minLength, maxLength, items, minItems, maxItems, uniqueItems, enum.
// Editor attributes (id, title, description, default, format,
// defaultProperties, propertyOrder, append, step, access, options, script,
// allowEmptyArray, comment) are accepted and ignored; any other attribute is a
// schema error.
//
// A validation reports an array above its "maxItems" as such, without
// walking its elements.
//
// Messages carry the path of the value: "[root]", ".name" per object member,
// "[i]" per array element, e.g. "[root].leds[3].hmin: value is too small (minimum=0)".
//
// Repair runs three passes over the data, each on the state the previous one
// left: "remove" (forbidden members, failed dependencies, empty arrays),
// "modify" (wrong kinds, out-of-range values, repeated and unknown values) and
// "create" (missing required members, built from the schema defaults). Each
// repaired value gives one message with what it was and what it became. A
// list's repeats are removed before it is cut to its bound, so it keeps as
// many different elements as fit.

#include <QJsonObject>
#include <QJsonValue>
#include <QPair>
#include <QString>
#include <QStringList>

class QJsonSchemaChecker
{
public:
	QJsonSchemaChecker();
	virtual ~QJsonSchemaChecker();

	bool setSchema(const QJsonObject& schema);

	// (data valid, schema valid)
	QPair<bool, bool> validate(const QJsonObject& value, bool ignoreRequired = false);

	// The repaired copy of `value`; messages and flags then describe all three passes.
	QJsonObject correct(const QJsonObject& value, bool ignoreRequired = false);

	// The copy of `value` repaired by the "modify" pass alone: values of the
	// wrong kind, out of range or bounds, repeated or not in their enum are
	// repaired; no member is removed for want of a definition or created for
	// want of a value. The messages then name each repair.
	QJsonObject correctValues(const QJsonObject& value);

	QStringList getMessages() const;

	// The findings of the last validate that a value is longer ("maxLength")
	// or has more elements ("maxItems") than its schema allows, as messages
	// with their paths. A caller that takes data from outside refuses it on
	// these instead of letting the repair cut it.
	QStringList getLimitMessages() const;

private:
	// The state of one value while a pass checks it: the value as corrected so
	// far in this pass, or removed.
	struct Outcome
	{
		QJsonValue value;
		bool removed = false;
		bool changed = false;
	};

	void check(const QJsonValue& value, const QJsonObject& schema, Outcome& out);

	void checkType(const QJsonValue& value, const QJsonValue& schema, const QJsonValue& defaultValue, Outcome& out);
	void checkProperties(const QJsonObject& value, const QJsonObject& schema, Outcome& out);
	void checkDependencies(const QJsonObject& value, const QJsonObject& schema, Outcome& out);
	void checkAdditionalProperties(const QJsonObject& value, const QJsonValue& schema, const QJsonObject& ignoredProperties,
		Outcome& out);
	void checkMinimum(const QJsonValue& value, const QJsonValue& schema, const QJsonValue& defaultValue, Outcome& out);
	void checkMaximum(const QJsonValue& value, const QJsonValue& schema, const QJsonValue& defaultValue, Outcome& out);
	void checkMinLength(const QJsonValue& value, const QJsonValue& schema, const QJsonValue& defaultValue, Outcome& out);
	void checkMaxLength(const QJsonValue& value, const QJsonValue& schema, const QJsonValue& defaultValue, Outcome& out);
	void checkItems(const QJsonValue& value, const QJsonObject& schema, Outcome& out);
	void checkMinItems(const QJsonValue& value, const QJsonValue& schema, const QJsonValue& defaultValue, Outcome& out);
	void checkMaxItems(const QJsonValue& value, const QJsonValue& schema, const QJsonValue& defaultValue, Outcome& out);
	void checkUniqueItems(const QJsonValue& value, const QJsonValue& schema, Outcome& out);
	void checkEnum(const QJsonValue& value, const QJsonValue& schema, const QJsonValue& defaultValue, Outcome& out);

	// Builds the value of a missing member from its schema (create pass).
	QJsonValue createValue(const QJsonObject& schema, bool required) const;
	QJsonObject createObject(const QJsonObject& properties) const;
	QJsonValue createArray(const QJsonObject& schema) const;

	// Clears the flags and messages and takes `value` as the working copy.
	void startCorrection(const QJsonObject& value, bool ignoreRequired);
	void runPass(const QString& mode);
	void setMessage(const QString& message);
	// A finding that a check does not apply to a value of the wrong kind. A
	// repair reports the value itself once, where it is replaced.
	void setKindMessage(const QString& message);

	// Values as repair messages show them: bounded, and masked under a
	// member whose name looks like a password, token or key.
	bool atSecret() const;
	QString shown(const QJsonValue& value) const;
	QString shownText(const QJsonValue& value) const;

	bool isValidation() const { return _correctionMode.isEmpty(); }
	bool inPass(const char* mode) const { return _correctionMode == QLatin1String(mode); }

	static void replaceValue(Outcome& out, const QJsonValue& newValue);
	static void applyMember(Outcome& parent, const QString& name, const Outcome& child);
	static void insertMember(Outcome& parent, const QString& name, const QJsonValue& value);
	static void removeMember(Outcome& parent, const QString& name);

	static QString renderValue(const QJsonValue& value);
	static QString renderNumber(double value);

	QJsonObject _schema;
	bool _ignoreRequired;
	QString _correctionMode;
	QJsonObject _corrected;
	QStringList _currentPath;
	QStringList _messages;
	QStringList _limitMessages;
	bool _error;
	bool _schemaError;
	// The schema being applied has a "type" attribute.
	bool _kindChecked = false;
};
