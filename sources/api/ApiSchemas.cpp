/*
 * Checks JSON data against schema files, each kept in memory after its first successful read, so a
 * later change on disk goes unnoticed.
 */
#include <api/ApiSchemas.h>

#include <json-utils/JsonUtils.h>
#include <json-utils/QJsonSchemaChecker.h>
#include <utils/Logger.h>

#include <QHash>
#include <QReadWriteLock>

namespace {

// Requests come from several transport threads at once.
QReadWriteLock s_lock;
QHash<QString, QJsonObject> s_schemas;

bool lookup(const QString& path, QJsonObject& schema, Logger* log)
{
	{
		QReadLocker reader(&s_lock);
		const auto found = s_schemas.constFind(path);
		if (found != s_schemas.constEnd())
		{
			schema = found.value();
			return true;
		}
	}

	// Read with no lock held, so other lookups go on meanwhile; two threads may both read a new
	// path, and the later insert replaces the earlier. A failed read is not cached.
	if (!JsonUtils::readFile(path, schema, log, false))
		return false;

	QWriteLocker writer(&s_lock);
	s_schemas.insert(path, schema);
	return true;
}

} // namespace

namespace ApiSchemas {

bool validate(const QString& origin, const QJsonObject& data, const QString& schemaPath, Logger* log)
{
	QJsonObject schema;
	// Without a readable schema the data counts as invalid.
	if (!lookup(schemaPath, schema, log))
		return false;

	// One checker per call keeps the messages of concurrent requests apart.
	QJsonSchemaChecker checker;
	checker.setSchema(schema);
	if (checker.validate(data, false).first)
		return true;

	if (log != nullptr)
	{
		for (const QString& message : checker.getMessages())
			Error(log, "While validating schema against json data of '%s':%s", QSTRING_CSTR(origin), QSTRING_CSTR(message));
	}
	return false;
}

} // namespace ApiSchemas
