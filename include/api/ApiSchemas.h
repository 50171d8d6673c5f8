#pragma once

// Validation of API requests against the built-in command schemas, with each
// schema read and parsed once per process instead of once per request. The
// checks and their log lines are those of JsonUtils::validate.

#include <QJsonObject>
#include <QString>

class Logger;

namespace ApiSchemas {

// Same result and log lines as JsonUtils::validate(origin, data, schemaPath, log).
// A schema that cannot be read is not remembered, so it is tried anew each time.
bool validate(const QString& origin, const QJsonObject& data, const QString& schemaPath, Logger* log);

} // namespace ApiSchemas
