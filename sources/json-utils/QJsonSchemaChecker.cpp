/*
 * Checks a JSON object against a schema and, on request, repairs it. validate() walks value and
 * schema together through check(), which hands each schema attribute to its check function;
 * correct() makes the same walk three times, to remove, modify and create, each pass starting from
 * the result of the one before. The checks read the unchanged input and put changes into an
 * Outcome, which the caller merges into its parent, so repairs travel up to the root. Mode, path,
 * flags and messages are members shared by the whole recursion, so a checker can serve one run at
 * a time.
 */
#include <json-utils/QJsonSchemaChecker.h>

#include <json-utils/JsonUtils.h>

#include <QCborArray>
#include <QCborValue>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <cmath>

namespace {

// The kinds of schema attribute that check() tells apart. Ignored is for names that are known but
// need no check of their own; a name missing from the table is a schema error instead.
enum class Attribute
{
	Type,
	Properties,
	Dependencies,
	AdditionalProperties,
	Minimum,
	Maximum,
	MinLength,
	MaxLength,
	Items,
	MinItems,
	MaxItems,
	UniqueItems,
	Enum,
	Ignored
};

// Built on the first call and only read afterwards. A new schema attribute needs an entry here,
// even one without a check, or each value whose schema uses it makes validate() return false as
// its second result.
const QHash<QString, Attribute>& attributeTable()
{
	static const QHash<QString, Attribute> table{
		{ QStringLiteral("type"), Attribute::Type },
		{ QStringLiteral("properties"), Attribute::Properties },
		{ QStringLiteral("dependencies"), Attribute::Dependencies },
		{ QStringLiteral("additionalProperties"), Attribute::AdditionalProperties },
		{ QStringLiteral("minimum"), Attribute::Minimum },
		{ QStringLiteral("maximum"), Attribute::Maximum },
		{ QStringLiteral("minLength"), Attribute::MinLength },
		{ QStringLiteral("maxLength"), Attribute::MaxLength },
		{ QStringLiteral("items"), Attribute::Items },
		{ QStringLiteral("minItems"), Attribute::MinItems },
		{ QStringLiteral("maxItems"), Attribute::MaxItems },
		{ QStringLiteral("uniqueItems"), Attribute::UniqueItems },
		{ QStringLiteral("enum"), Attribute::Enum },
		// read by the checks beside them, or editor attributes
		{ QStringLiteral("required"), Attribute::Ignored },
		{ QStringLiteral("id"), Attribute::Ignored },
		{ QStringLiteral("title"), Attribute::Ignored },
		{ QStringLiteral("description"), Attribute::Ignored },
		{ QStringLiteral("default"), Attribute::Ignored },
		{ QStringLiteral("format"), Attribute::Ignored },
		{ QStringLiteral("defaultProperties"), Attribute::Ignored },
		{ QStringLiteral("propertyOrder"), Attribute::Ignored },
		{ QStringLiteral("append"), Attribute::Ignored },
		{ QStringLiteral("step"), Attribute::Ignored },
		{ QStringLiteral("access"), Attribute::Ignored },
		{ QStringLiteral("options"), Attribute::Ignored },
		{ QStringLiteral("script"), Attribute::Ignored },
		{ QStringLiteral("allowEmptyArray"), Attribute::Ignored },
		{ QStringLiteral("comment"), Attribute::Ignored },
	};
	return table;
}

QString compactJson(const QJsonArray& array)
{
	return QString::fromUtf8(QJsonDocument(array).toJson(QJsonDocument::Compact));
}

// A key under which equal JSON values (1 and 1.0 alike) fall together.
QString identityKey(const QJsonValue& value)
{
	// 17 significant digits are enough to keep two different doubles apart, so no unequal
	// fractions fall together through rounding of the text.
	if (value.isDouble())
		return QStringLiteral("n:") + QString::number(value.toDouble(), 'g', 17);
	// QJsonDocument takes an object or an array, so the value is wrapped in a one-element array.
	// The prefixes keep the kinds apart: the number 1 gives n:1, the text "1" gives j:["1"].
	return QStringLiteral("j:") + compactJson(QJsonArray{ value });
}

// The text of a value in a "Correct ..." message of a string check.
QString stringText(const QJsonValue& value)
{
	return value.isString() ? value.toString() : QString();
}

// An over-long text as a message shows it: its start, so that a stored
// value of any size gives a log line of bounded size.
QString shortened(const QString& text)
{
	constexpr qsizetype SHOWN = 64;
	return text.size() > SHOWN ? text.left(SHOWN) + QStringLiteral("...") : text;
}

// A missing default arrives here as null and counts as 0 elements.
qsizetype elementCount(const QJsonValue& value)
{
	return value.isArray() ? value.toArray().size() : 0;
}

// Stands for "no default" in the checks. Passed to replaceValue(), it removes the value instead of
// replacing it.
const QJsonValue NULL_VALUE{ QJsonValue::Null };

} // namespace

QJsonSchemaChecker::QJsonSchemaChecker()
	: _ignoreRequired(false)
	, _error(false)
	, _schemaError(false)
{
}

QJsonSchemaChecker::~QJsonSchemaChecker() = default;

// The schema is stored without being examined, so a bad attribute shows up only when a value is
// checked against it. "$ref" is not in the attribute table: references have to be resolved before
// the schema is set.
bool QJsonSchemaChecker::setSchema(const QJsonObject& schema)
{
	_schema = schema;
	return true;
}

// The first result tells whether the data fits, the second whether the schema could be applied,
// and they vary independently: a text checked against a schema that has "properties" but no "type"
// gives true and false.
QPair<bool, bool> QJsonSchemaChecker::validate(const QJsonObject& value, bool ignoreRequired)
{
	_ignoreRequired = ignoreRequired;
	// a validation explains its findings, whatever ran before on this checker
	_correctionMode.clear();
	_error = false;
	_schemaError = false;
	_messages.clear();
	_limitMessages.clear();
	_currentPath = QStringList{ QStringLiteral("[root]") };

	// check() needs an Outcome to write to, but without a correction mode no check changes it, so
	// it is dropped here.
	Outcome out{ value };
	check(value, _schema, out);

	return { !_error, !_schemaError };
}

// The order matters. Removing first spares the later passes members that are not allowed, and
// modifying may drop a value that has no usable replacement; creating comes last, so that it can
// rebuild a required member which one of the earlier passes took out.
QJsonObject QJsonSchemaChecker::correct(const QJsonObject& value, bool ignoreRequired)
{
	startCorrection(value, ignoreRequired);
	runPass(QStringLiteral("remove"));
	runPass(QStringLiteral("modify"));
	runPass(QStringLiteral("create"));
	return _corrected;
}

// Runs the modify pass alone: members without a definition stay and missing ones are not added. A
// wrong value without a default can still drop out.
QJsonObject QJsonSchemaChecker::correctValues(const QJsonObject& value)
{
	startCorrection(value, false);
	runPass(QStringLiteral("modify"));
	return _corrected;
}

// Findings are cleared once per run and not per pass, so the messages of all passes of correct()
// end up in one list.
void QJsonSchemaChecker::startCorrection(const QJsonObject& value, bool ignoreRequired)
{
	_ignoreRequired = ignoreRequired;
	_error = false;
	_schemaError = false;
	_messages.clear();
	_limitMessages.clear();
	_corrected = value;
}

QStringList QJsonSchemaChecker::getMessages() const
{
	return _messages;
}

// Filled by validate() alone, with the findings for "maxLength" and "maxItems". Each of them is
// also in getMessages(), and after a correction this list is empty.
QStringList QJsonSchemaChecker::getLimitMessages() const
{
	return _limitMessages;
}

void QJsonSchemaChecker::runPass(const QString& mode)
{
	_correctionMode = mode;
	_currentPath = QStringList{ QStringLiteral("[root]") };

	// every path of a pass names a position in the data as it stood when the pass began
	const QJsonObject start = _corrected;
	Outcome out{ start };
	check(start, _schema, out);

	// The root has no parent to be taken out of, so a removed root becomes an empty object, which
	// the create pass can fill again.
	if (out.changed)
		_corrected = out.removed ? QJsonObject() : out.value.toObject();
}

void QJsonSchemaChecker::setMessage(const QString& message)
{
	// The path segments carry their own separators, so they are joined with nothing between them:
	// "[root]", ".leds", "[3]" and ".name" give "[root].leds[3].name: " before the message.
	_messages.append(_currentPath.join(QString()) + QStringLiteral(": ") + message);
}

// The caller must have set _currentPath to this value and have started out with the same value.
// Each attribute is then judged against the original value, while the changes add up in out, so a
// check sees an earlier repair only where it reads out itself.
void QJsonSchemaChecker::check(const QJsonValue& value, const QJsonObject& schema, Outcome& out)
{
	const QJsonValue defaultValue = schema.contains(QStringLiteral("default")) ? schema.value(QStringLiteral("default")) : NULL_VALUE;
	const auto& table = attributeTable();

	// Whether a "type" check repairs a value of the wrong kind here: then the
	// other checks that cannot apply to it say nothing while repairing (a
	// validation explains every finding and does not ask).
	const bool kindCheckedBefore = _kindChecked;
	_kindChecked = !isValidation() && schema.contains(QStringLiteral("type"));

	// A validation does not walk the elements of an array above its
	// "maxItems": the array is refused or cut as a whole, and a list sent
	// from outside then costs no more than its bound, whatever its length.
	const QJsonValue maxItems = schema.value(QStringLiteral("maxItems"));
	// With "maxItems" 100, a list of 5000 elements skips the element checks and is still reported
	// by checkMaxItems(). A repair does not skip them, since the elements it keeps have to be
	// corrected too.
	const bool oversized = isValidation() && value.isArray() && maxItems.isDouble()
						   && value.toArray().size() > maxItems.toInt();

	// attributes in name order, so the findings for one value come in that order
	for (auto it = schema.begin(); it != schema.end(); ++it)
	{
		const auto entry = table.constFind(it.key());
		if (entry == table.constEnd())
		{
			// The other attributes are still checked after an unknown one. The message is not tied
			// to a mode, so correct() repeats it in each pass that reaches the value.
			_schemaError = true;
			setMessage(QStringLiteral("No check function defined for attribute ") + it.key());
			continue;
		}

		const QJsonValue attribute = it.value();
		switch (entry.value())
		{
		case Attribute::Type:
			checkType(value, attribute, defaultValue, out);
			break;
		case Attribute::Properties:
			if (value.isObject())
				checkProperties(value.toObject(), attribute.toObject(), out);
			else
			{
				_schemaError = true;
				setKindMessage(QStringLiteral("properties attribute is only valid for objects"));
			}
			break;
		case Attribute::Dependencies:
			if (value.isObject())
				checkDependencies(value.toObject(), attribute.toObject(), out);
			else
			{
				_schemaError = true;
				setKindMessage(QStringLiteral("dependencies attribute is only valid for objects"));
			}
			break;
		case Attribute::AdditionalProperties:
			if (value.isObject())
				checkAdditionalProperties(value.toObject(), attribute, schema.value(QStringLiteral("properties")).toObject(), out);
			else
			{
				_schemaError = true;
				setKindMessage(QStringLiteral("additional properties attribute is only valid for objects"));
			}
			break;
		case Attribute::Minimum:
			checkMinimum(value, attribute, defaultValue, out);
			break;
		case Attribute::Maximum:
			checkMaximum(value, attribute, defaultValue, out);
			break;
		case Attribute::MinLength:
			checkMinLength(value, attribute, defaultValue, out);
			break;
		case Attribute::MaxLength:
			checkMaxLength(value, attribute, defaultValue, out);
			break;
		case Attribute::Items:
			if (!oversized)
				checkItems(value, attribute.toObject(), out);
			break;
		case Attribute::MinItems:
			checkMinItems(value, attribute, defaultValue, out);
			break;
		// For [1,1,2,3] with a bound of 3, removing repeats first leaves [1,2,3]; cutting first
		// would give [1,1,2] and in the end only [1,2].
		case Attribute::MaxItems:
			// A repair removes repeats before it cuts a list to its bound, so
			// that the list keeps as many different elements as fit.
			if (inPass("modify") && schema.contains(QStringLiteral("uniqueItems")))
				checkUniqueItems(value, schema.value(QStringLiteral("uniqueItems")), out);
			checkMaxItems(value, attribute, defaultValue, out);
			break;
		case Attribute::UniqueItems:
			// "maxItems" sorts before "uniqueItems", so in a modify pass with both the repeats are
			// already gone. They are counted on the original value, so a second call would report
			// them again.
			if (!(inPass("modify") && schema.contains(QStringLiteral("maxItems"))))
				checkUniqueItems(value, attribute, out);
			break;
		case Attribute::Enum:
			checkEnum(value, attribute, defaultValue, out);
			break;
		case Attribute::Ignored:
			break;
		}
	}

	// The flag is a member and check() calls itself for members and elements, whose schemas set it
	// for themselves. Putting it back lets the remaining attributes of the outer value see their
	// own setting again.
	_kindChecked = kindCheckedBefore;
}

// An integer is recognised by its value and not by its spelling: 3.0 passes because floor(3.0)
// equals it, 3.5 does not.
void QJsonSchemaChecker::checkType(const QJsonValue& value, const QJsonValue& schema, const QJsonValue& defaultValue, Outcome& out)
{
	const QString type = schema.toString();
	bool wrongType = false;

	if (type == QLatin1String("string") || type == QLatin1String("enum"))
		wrongType = !value.isString();
	else if (type == QLatin1String("number") || type == QLatin1String("double"))
		wrongType = !value.isDouble();
	else if (type == QLatin1String("integer"))
		wrongType = !value.isDouble() || std::floor(value.toDouble()) != value.toDouble();
	else if (type == QLatin1String("boolean"))
		wrongType = !value.isBool();
	else if (type == QLatin1String("object"))
		wrongType = !value.isObject();
	else if (type == QLatin1String("array"))
		wrongType = !value.isArray();
	else if (type == QLatin1String("null"))
		wrongType = !value.isNull();
	// "any" and unknown names accept everything

	if (!wrongType)
		return;

	// The remove and create passes get here as well. They only mark the error and leave value and
	// message to the modify pass, so that a wrong type is reported once per correction.
	_error = true;
	if (isValidation())
	{
		setMessage(type + QStringLiteral(" expected"));
	}
	else if (inPass("modify"))
	{
		// a value that a check before this one already replaced is reported there
		const bool reported = out.changed || out.removed;
		// Take the number 5 where a string from a list with default "b" is expected: checkEnum()
		// runs first, puts in "b" and reports it. The type check sets "b" again but stays silent,
		// as the value already counts as reported.
		replaceValue(out, defaultValue);
		if (reported)
			return;
		if (out.removed)
			setMessage(QStringLiteral("Remove value of the wrong type (%1 expected): %2").arg(type, shown(value)));
		else
			setMessage(QStringLiteral("Correct value of the wrong type (%1 expected): %2 to: %3")
						   .arg(type, shown(value), shown(out.value)));
	}
}

// A present member is checked against its own schema in every mode. A missing one matters only if
// it is required: validation reports it, the create pass inserts it, and the other two passes just
// mark the error.
void QJsonSchemaChecker::checkProperties(const QJsonObject& value, const QJsonObject& schema, Outcome& out)
{
	for (auto it = schema.begin(); it != schema.end(); ++it)
	{
		const QString& name = it.key();
		const QJsonObject propertySchema = it.value().toObject();
		// The segment has to be taken off again at the end of the loop body. Leaving the body
		// early after this line would put a wrong path on all later messages and mislead
		// atSecret().
		_currentPath.append(QStringLiteral(".") + name);

		if (value.contains(name))
		{
			const QJsonValue member = value.value(name);
			Outcome child{ member };
			check(member, propertySchema, child);
			applyMember(out, name, child);
		}
		else
		{
			// "options": {"dependencies": {"other": value}} switches the member off
			// while the other member holds a different value
			bool switchedOff = false;
			const QJsonObject dependencies =
				propertySchema.value(QStringLiteral("options")).toObject().value(QStringLiteral("dependencies")).toObject();
			if (!dependencies.isEmpty())
			{
				// Only the first entry in key order is looked at. With {"mode": "manual"}, a
				// missing member is accepted while "mode" is "auto"; if "mode" is "manual" or
				// absent, the member is treated as usual.
				const auto first = dependencies.begin();
				switchedOff = value.contains(first.key()) && value.value(first.key()) != first.value();
			}

			if (!switchedOff)
			{
				const bool required = propertySchema.value(QStringLiteral("required")).toBool() && !_ignoreRequired;
				if (required)
				{
					_error = true;
					if (inPass("create"))
					{
						const QJsonValue created = createValue(propertySchema, true);
						insertMember(out, name, created);
						setMessage(QStringLiteral("Create property: ") + name + QStringLiteral(" with value: ") + renderValue(created));
					}
					else if (isValidation())
					{
						setMessage(QStringLiteral("missing member"));
					}
				}
				else if (_ignoreRequired && inPass("create"))
				{
					// When "required" is ignored, the create pass fills in every missing member
					// the schema can give a value for. This adds no message and marks no error.
					insertMember(out, name, createValue(propertySchema, true));
				}
			}
		}

		_currentPath.removeLast();
	}
}

// Each entry names a member that may be present only while other members hold certain values. For
// {"port": {"properties": {"type": {"enum": ["net"]}}}}, a "port" beside type "usb" is removed,
// and so is one with no "type" beside it.
void QJsonSchemaChecker::checkDependencies(const QJsonObject& value, const QJsonObject& schema, Outcome& out)
{
	for (auto it = schema.begin(); it != schema.end(); ++it)
	{
		const QString& name = it.key();
		const QJsonObject conditions = it.value().toObject().value(QStringLiteral("properties")).toObject();
		// Entries without a "properties" object, such as a plain list of names, state no condition
		// this check can test and are passed over.
		if (!it.value().isObject() || !it.value().toObject().value(QStringLiteral("properties")).isObject())
			continue;

		_currentPath.append(QStringLiteral(".") + name);

		// every listed member must hold one of its allowed values
		bool fulfilled = true;
		for (auto condition = conditions.begin(); condition != conditions.end(); ++condition)
		{
			const QJsonValue allowed = condition.value().toObject().value(QStringLiteral("enum"));
			const QJsonValue actual = value.value(condition.key());
			const bool matches = allowed.isArray() ? allowed.toArray().contains(actual) : actual == allowed;
			fulfilled = fulfilled && matches;
		}

		if (value.contains(name) && !fulfilled)
		{
			_error = true;
			if (inPass("remove"))
			{
				removeMember(out, name);
				setMessage(QStringLiteral("Removed property: ") + name);
			}
			else if (isValidation())
			{
				setMessage(QStringLiteral("Property not required"));
			}
		}

		_currentPath.removeLast();
	}
}

// Members listed under the sibling "properties" are left to checkProperties(). For the others,
// true accepts them unchecked, false forbids them, and anything that is not a boolean is taken as
// a schema for them.
void QJsonSchemaChecker::checkAdditionalProperties(const QJsonObject& value, const QJsonValue& schema,
	const QJsonObject& ignoredProperties, Outcome& out)
{
	for (auto it = value.begin(); it != value.end(); ++it)
	{
		const QString& name = it.key();
		if (ignoredProperties.contains(name))
			continue;

		_currentPath.append(QStringLiteral(".") + name);

		if (!schema.isBool())
		{
			// the member must fit the schema given for members without a definition
			const QJsonValue member = it.value().isObject() ? it.value() : QJsonValue(QJsonObject());
			Outcome child{ member };
			check(member, schema.toObject(), child);
			if (it.value().isObject())
				applyMember(out, name, child);
		}
		else if (!schema.toBool())
		{
			_error = true;
			if (inPass("remove"))
			{
				// The loop runs over the original object while the member is taken from the copy
				// in out, so the iterator stays valid.
				removeMember(out, name);
				setMessage(QStringLiteral("Removed property: ") + name);
			}
			else if (isValidation())
			{
				setMessage(QStringLiteral("no schema definition"));
			}
		}

		_currentPath.removeLast();
	}
}

void QJsonSchemaChecker::checkMinimum(const QJsonValue& value, const QJsonValue& schema, const QJsonValue& defaultValue, Outcome& out)
{
	if (!value.isDouble())
	{
		_error = true;
		// The error is marked in any case; whether a message appears as well depends on the mode
		// and on a "type" check beside this one.
		setKindMessage(QStringLiteral("minimum check only for numeric fields"));
		return;
	}

	const double limit = schema.toDouble();
	if (value.toDouble() >= limit)
		return;

	_error = true;
	if (isValidation())
	{
		setMessage(QStringLiteral("value is too small (minimum=%1)").arg(renderNumber(limit)));
	}
	else if (inPass("modify"))
	{
		// The default goes before the limit: with a minimum of 10, the value 3 becomes 50 if 50 is
		// the default, and 10 if there is none.
		const QJsonValue replacement = defaultValue.isNull() ? QJsonValue(limit) : defaultValue;
		replaceValue(out, replacement);
		setMessage(QStringLiteral("Correct too small value: %1 to: %2").arg(shown(value), shown(replacement)));
	}
}

// Runs before checkMinimum(), as attributes come in name order. Both compare the original value,
// so as long as the minimum is not above the maximum, at most one of them replaces it. The limit
// itself is allowed.
void QJsonSchemaChecker::checkMaximum(const QJsonValue& value, const QJsonValue& schema, const QJsonValue& defaultValue, Outcome& out)
{
	if (!value.isDouble())
	{
		_error = true;
		setKindMessage(QStringLiteral("maximum check only for numeric fields"));
		return;
	}

	const double limit = schema.toDouble();
	if (value.toDouble() <= limit)
		return;

	_error = true;
	if (isValidation())
	{
		setMessage(QStringLiteral("value is too large (maximum=%1)").arg(renderNumber(limit)));
	}
	else if (inPass("modify"))
	{
		const QJsonValue replacement = defaultValue.isNull() ? QJsonValue(limit) : defaultValue;
		replaceValue(out, replacement);
		setMessage(QStringLiteral("Correct too large value: %1 to: %2").arg(shown(value), shown(replacement)));
	}
}

void QJsonSchemaChecker::checkMinLength(const QJsonValue& value, const QJsonValue& schema, const QJsonValue& defaultValue, Outcome& out)
{
	if (!value.isString())
	{
		_error = true;
		setKindMessage(QStringLiteral("minLength check only for string fields"));
		return;
	}

	// Lengths count UTF-16 units, so a character stored as a surrogate pair counts as two. A limit
	// that is not a whole number reads as 0, which no text falls below.
	const int limit = schema.toInt();
	if (value.toString().size() >= limit)
		return;

	_error = true;
	if (isValidation())
	{
		setMessage(QStringLiteral("value is too short (minLength=%1)").arg(limit));
	}
	else if (inPass("modify"))
	{
		// Without a default the value is dropped (a required member then comes
		// back from the schema in the create pass); a number in place of the
		// text would only break the "type" of the member.
		replaceValue(out, defaultValue);
		if (out.removed)
			setMessage(QStringLiteral("Remove too short value (minLength=%1): %2").arg(limit).arg(shownText(value)));
		else
			setMessage(QStringLiteral("Correct too short value: %1 to: %2").arg(shownText(value), shownText(defaultValue)));
	}
}

void QJsonSchemaChecker::checkMaxLength(const QJsonValue& value, const QJsonValue& schema, const QJsonValue& /*defaultValue*/, Outcome& out)
{
	if (!value.isString())
	{
		_error = true;
		setKindMessage(QStringLiteral("maxLength check only for string fields"));
		return;
	}

	const int limit = schema.toInt();
	if (value.toString().size() <= limit)
		return;

	_error = true;
	if (isValidation())
	{
		setMessage(QStringLiteral("value is too long (maxLength=%1)").arg(limit));
		// setMessage() must come first, since the entry is copied from the list together with its
		// path.
		_limitMessages.append(_messages.last());
	}
	else if (inPass("modify"))
	{
		// The text is cut to the limit, never replaced by the default: a stored
		// name or list that a bound of a later version no longer holds keeps
		// what fits of it. The cut does not split a character.
		const QString text = value.toString();
		// A negative limit counts as 0 and leaves an empty text. With a limit of 4 and "abc"
		// followed by an emoji, the fourth unit is the first half of a pair, so the cut moves back
		// to 3 and leaves "abc".
		qsizetype keep = std::max(limit, 0);
		if (keep > 0 && keep < text.size() && text.at(keep - 1).isHighSurrogate())
			--keep;
		const QJsonValue replacement(text.left(keep));
		replaceValue(out, replacement);
		setMessage(QStringLiteral("Correct too long value: %1 to: %2").arg(shownText(value), shownText(replacement)));
	}
}

void QJsonSchemaChecker::checkItems(const QJsonValue& value, const QJsonObject& schema, Outcome& out)
{
	if (!value.isArray())
	{
		_error = true;
		setKindMessage(QStringLiteral("items only valid for arrays"));
		return;
	}

	const QJsonArray array = value.toArray();
	// The schema here is the one for the elements, so "required" and "allowEmptyArray" are looked
	// up inside "items". Their presence alone decides, whatever value they have.
	if (inPass("remove") && array.isEmpty() && schema.contains(QStringLiteral("required"))
		&& !schema.contains(QStringLiteral("allowEmptyArray")))
	{
		_error = true;
		replaceValue(out, NULL_VALUE);
		setMessage(QStringLiteral("Remove empty array"));
		return;
	}

	// Elements are rebuilt into a new list, so removed ones leave no gap, while the paths keep the
	// original index. For integers without a default, [5,"x",7] becomes [5,7] and the message
	// names element [1].
	QJsonArray corrected;
	bool changed = false;
	for (qsizetype i = 0; i < array.size(); ++i)
	{
		const QJsonValue element = array.at(i);
		_currentPath.append(QStringLiteral("[%1]").arg(i));
		Outcome child{ element };
		check(element, schema, child);
		_currentPath.removeLast();

		changed = changed || child.changed;
		if (!child.removed)
			corrected.append(child.value);
	}

	// Without a change the array is left alone, so one that was empty from the start is not
	// removed here.
	if (changed && !out.removed && out.value.isArray())
	{
		out.value = corrected;
		out.changed = true;
		// an array emptied by the change leaves its parent
		out.removed = corrected.isEmpty();
	}
}

// The default replaces the whole array instead of topping it up: with "minItems" 2, one element
// and a default of three, the message reads "Correct minItems: 1 to: 3".
void QJsonSchemaChecker::checkMinItems(const QJsonValue& value, const QJsonValue& schema, const QJsonValue& defaultValue, Outcome& out)
{
	if (!value.isArray())
	{
		_error = true;
		setKindMessage(QStringLiteral("minItems only valid for arrays"));
		return;
	}

	const int limit = schema.toInt();
	const qsizetype count = value.toArray().size();
	if (count >= limit)
		return;

	_error = true;
	if (isValidation())
	{
		setMessage(QStringLiteral("array is too small (minimum=%1)").arg(limit));
	}
	else if (inPass("modify"))
	{
		// without a default the array is dropped; a required one is rebuilt by the create pass
		replaceValue(out, defaultValue);
		if (out.removed)
			setMessage(QStringLiteral("Remove too small array (minItems=%1): %2 items").arg(limit).arg(count));
		else
			setMessage(QStringLiteral("Correct minItems: %1 to: %2").arg(count).arg(elementCount(defaultValue)));
	}
}

void QJsonSchemaChecker::checkMaxItems(const QJsonValue& value, const QJsonValue& schema, const QJsonValue& /*defaultValue*/, Outcome& out)
{
	if (!value.isArray())
	{
		_error = true;
		setKindMessage(QStringLiteral("maxItems only valid for arrays"));
		return;
	}

	// a repair counts the elements as the checks before it left them (repeats removed)
	const QJsonValue current = (inPass("modify") && out.value.isArray()) ? out.value : value;
	const int limit = schema.toInt();
	const qsizetype count = current.toArray().size();
	if (count <= limit)
		return;

	_error = true;
	if (isValidation())
	{
		setMessage(QStringLiteral("array is too large (maximum=%1)").arg(limit));
		_limitMessages.append(_messages.last());
	}
	else if (inPass("modify"))
	{
		// The list keeps its first `limit` elements, default or not: a stored
		// list that a bound of a later version no longer holds keeps what fits
		// of it instead of becoming the (often empty) default.
		QJsonArray shortened = current.toArray();
		// The lower bound of 0 stops the loop at an empty list even if the limit is negative;
		// otherwise it would never end.
		while (shortened.size() > std::max(limit, 0))
			shortened.removeLast();
		replaceValue(out, shortened);
		setMessage(QStringLiteral("Correct maxItems: %1 to: %2 (its first %2 items kept)").arg(count).arg(shortened.size()));
	}
}

void QJsonSchemaChecker::checkUniqueItems(const QJsonValue& value, const QJsonValue& schema, Outcome& out)
{
	if (!value.isArray())
	{
		_error = true;
		setKindMessage(QStringLiteral("uniqueItems only valid for arrays"));
		return;
	}
	if (!schema.toBool())
		return;

	// count equal pairs through a hash, so a long array costs linear time
	const QJsonArray array = value.toArray();
	QHash<QString, qsizetype> seen;
	// Each element adds the number of equal elements before it, which gives the number of pairs:
	// [7,7,7] adds 0, 1 and 2, so 3.
	qsizetype equalPairs = 0;
	for (const QJsonValue& element : array)
		equalPairs += seen[identityKey(element)]++;

	if (equalPairs == 0)
		return;

	_error = true;
	if (isValidation())
	{
		// one message per equal pair, but a hostile array must not flood the log
		const qsizetype shown = std::min<qsizetype>(equalPairs, 1000);
		for (qsizetype i = 0; i < shown; ++i)
			setMessage(QStringLiteral("array must have unique values"));
	}
	else if (inPass("modify"))
	{
		// keep first occurrences in order (of the elements as corrected so far in this pass)
		const QJsonArray current = out.value.isArray() ? out.value.toArray() : array;
		QSet<QString> kept;
		QJsonArray unique;
		for (const QJsonValue& element : current)
		{
			const QString key = identityKey(element);
			if (!kept.contains(key))
			{
				kept.insert(key);
				unique.append(element);
			}
		}
		// Nothing happens to the value if an earlier check of this pass has already removed it.
		replaceValue(out, unique);
		setMessage(QStringLiteral("Correct repeated values: %1 to: %2").arg(shown(current), shown(unique)));
	}
}

namespace {

// QJsonArray::contains compares through QJsonValue, which turns both texts
// into QStrings for every element; a text is compared in the arrays' own
// storage instead. Other kinds keep the JSON comparison (1 equals 1.0).
bool enumContains(const QJsonArray& allowed, const QJsonValue& value)
{
	if (!value.isString())
		return allowed.contains(value);

	const QCborArray elements = QCborArray::fromJsonArray(allowed);
	const QCborValue text = QCborValue::fromJsonValue(value);
	for (qsizetype i = 0; i < elements.size(); ++i)
	{
		const QCborValue element = elements.at(i);
		if (element.isString() && element.compare(text) == 0)
			return true;
	}
	return false;
}

} // namespace

void QJsonSchemaChecker::checkEnum(const QJsonValue& value, const QJsonValue& schema, const QJsonValue& defaultValue, Outcome& out)
{
	// An "enum" that is not an array reads as an empty list. No value matches it then, and a
	// repair falls back to the default or removes the value.
	const QJsonArray allowed = schema.toArray();
	if (schema.isArray() && enumContains(allowed, value))
		return;

	_error = true;
	if (isValidation())
	{
		setMessage(QStringLiteral("Unknown enum value (allowed values are: ") + compactJson(allowed) + QStringLiteral(")"));
	}
	else if (inPass("modify"))
	{
		// For ["auto","on"], an unknown value becomes the default if there is one and "auto" if
		// not.
		const QJsonValue replacement = !defaultValue.isNull() ? defaultValue : (allowed.isEmpty() ? NULL_VALUE : allowed.first());
		replaceValue(out, replacement);
		// Numbers take the other way because shownText() turns whatever is not a string into an
		// empty text.
		const auto text = [this](const QJsonValue& v) { return v.isDouble() ? shown(v) : shownText(v); };
		setMessage(QStringLiteral("Correct unknown enum value: %1 to: %2").arg(text(value), text(replacement)));
	}
}

// Null means that the schema offers no value, and insertMember() then adds nothing. An object is
// always built from its properties, without a look at its own "default"; an array prefers its
// default.
QJsonValue QJsonSchemaChecker::createValue(const QJsonObject& schema, bool required) const
{
	const QJsonValue type = schema.value(QStringLiteral("type"));
	if (type.isString() && required)
	{
		if (type.toString() == QLatin1String("object"))
			return createObject(schema.value(QStringLiteral("properties")).toObject());
		if (type.toString() == QLatin1String("array"))
			return createArray(schema);
	}
	if (required && schema.contains(QStringLiteral("default")))
		return schema.value(QStringLiteral("default"));
	return NULL_VALUE;
}

// Properties without a "type" are left out. A required scalar without a default is written as
// null, so its key is present all the same: "host" with default "x" and "port" without one give
// {"host":"x","port":null}.
QJsonObject QJsonSchemaChecker::createObject(const QJsonObject& properties) const
{
	QJsonObject result;
	for (auto it = properties.begin(); it != properties.end(); ++it)
	{
		const QJsonObject propertySchema = it.value().toObject();
		if (!propertySchema.contains(QStringLiteral("type")))
			continue;
		const bool required = propertySchema.value(QStringLiteral("required")).toBool() || _ignoreRequired;
		if (!required)
			continue;

		const QString type = propertySchema.value(QStringLiteral("type")).toString();
		if (type == QLatin1String("object"))
			result.insert(it.key(), createObject(propertySchema.value(QStringLiteral("properties")).toObject()));
		else if (type == QLatin1String("array"))
			result.insert(it.key(), createArray(propertySchema));
		else
			result.insert(it.key(), propertySchema.contains(QStringLiteral("default")) ? propertySchema.value(QStringLiteral("default")) : NULL_VALUE);
	}
	return result;
}

QJsonValue QJsonSchemaChecker::createArray(const QJsonObject& schema) const
{
	if (schema.contains(QStringLiteral("default")))
		return schema.value(QStringLiteral("default"));

	const QJsonObject itemSchema = schema.value(QStringLiteral("items")).toObject();
	const QJsonValue item = createValue(itemSchema, itemSchema.value(QStringLiteral("required")).toBool() || _ignoreRequired);
	// Only an element that came out as a non-empty object is put in. An array of numbers or texts
	// without a default starts empty, even if its element schema has a default.
	if (item.isObject() && !item.toObject().isEmpty())
		return QJsonArray{ item };
	return QJsonArray();
}

void QJsonSchemaChecker::replaceValue(Outcome& out, const QJsonValue& newValue)
{
	// A removal is final for the pass: no later check can bring the value back. Between plain
	// replacements the last one wins.
	if (out.removed)
		return;

	out.changed = true;
	// null removes; an object is only replaced by another non-empty object,
	// anything else removes it (a required member returns in the create pass)
	if (newValue.isNull() || newValue.isUndefined()
		|| (out.value.isObject() && !(newValue.isObject() && !newValue.toObject().isEmpty())))
	{
		// Take a required string member with default "x" that holds {}: the text cannot take the
		// place of an object, so the modify pass removes the member and the create pass inserts
		// "x".
		out.removed = true;
		return;
	}
	out.value = newValue;
}

// Carries the result of a checked member into its parent. An unchanged child leaves the parent
// untouched, so a pass without findings reports no change up to the root.
void QJsonSchemaChecker::applyMember(Outcome& parent, const QString& name, const Outcome& child)
{
	if (!child.changed || parent.removed || !parent.value.isObject())
		return;

	QJsonObject object = parent.value.toObject();
	// "additionalProperties" and "dependencies" sort before "properties", so they may have taken
	// the member out already. Inserting the child's value would bring it back.
	if (!object.contains(name))
		return; // removed earlier in this pass

	if (child.removed)
		object.remove(name);
	else
		object.insert(name, child.value);

	// toObject() gives a copy, so the edited object has to be stored back. Emptiness then climbs
	// level by level: taking "c" out of {"a":{"b":{"c":1}}} also takes out "b" and "a".
	parent.value = object;
	parent.changed = true;
	// an object emptied by the change leaves its parent
	parent.removed = object.isEmpty();
}

// Unlike applyMember(), this adds a name that the parent does not have yet. Null stands for
// "nothing to create" and is not stored.
void QJsonSchemaChecker::insertMember(Outcome& parent, const QString& name, const QJsonValue& value)
{
	if (value.isNull() || value.isUndefined() || parent.removed || !parent.value.isObject())
		return;

	QJsonObject object = parent.value.toObject();
	object.insert(name, value);
	parent.value = object;
	parent.changed = true;
}

void QJsonSchemaChecker::removeMember(Outcome& parent, const QString& name)
{
	if (parent.removed || !parent.value.isObject())
		return;

	QJsonObject object = parent.value.toObject();
	// Both "dependencies" and "additionalProperties" can strike the same member in one pass; the
	// second call then finds nothing to do.
	if (!object.contains(name))
		return;

	object.remove(name);
	parent.value = object;
	parent.changed = true;
	parent.removed = object.isEmpty();
}

// For a value of a kind the attribute cannot apply to. A correction reports it in the modify pass
// only, so one finding does not appear three times, and not at all where a "type" check reports
// the value anyway.
void QJsonSchemaChecker::setKindMessage(const QString& message)
{
	if (isValidation() || (!_kindChecked && inPass("modify")))
		setMessage(message);
}

bool QJsonSchemaChecker::atSecret() const
{
	// Goes back to the nearest member name, past any array indexes, so an element at ".tokens[2]"
	// is judged by "tokens". At the root there is no name and nothing is masked.
	for (auto it = _currentPath.crbegin(); it != _currentPath.crend(); ++it)
	{
		if (it->startsWith(QLatin1Char('.')))
			return JsonUtils::isSecretKey(it->mid(1));
	}
	return false;
}

// The result goes into messages that may be logged, so checks that quote a value from the data
// should do it through this or shownText(). Which of the two depends on whether the value is to be
// read as text.
QString QJsonSchemaChecker::shown(const QJsonValue& value) const
{
	return atSecret() ? QStringLiteral("***") : shortened(renderValue(value));
}

QString QJsonSchemaChecker::shownText(const QJsonValue& value) const
{
	return atSecret() ? QStringLiteral("***") : shortened(stringText(value));
}

QString QJsonSchemaChecker::renderNumber(double value)
{
	// Six significant digits are for messages only: 1234567 reads 1.23457e+06 there, while the
	// data keep the exact number.
	return QString::number(value, 'g', 6);
}

QString QJsonSchemaChecker::renderValue(const QJsonValue& value)
{
	switch (value.type())
	{
	case QJsonValue::Bool:
		return value.toBool() ? QStringLiteral("True") : QStringLiteral("False");
	case QJsonValue::Double:
		return renderNumber(value.toDouble());
	case QJsonValue::String:
		return value.toString();
	case QJsonValue::Array:
	{
		QStringList elements;
		for (const QJsonValue& element : value.toArray())
			elements.append(renderValue(element));
		return QStringLiteral("[") + elements.join(QStringLiteral(", ")) + QStringLiteral("]");
	}
	case QJsonValue::Object:
		return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
	default:
		return QStringLiteral("???");
	}
}
