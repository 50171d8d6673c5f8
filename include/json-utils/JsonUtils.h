#pragma once

// JSON operations shared by several components: parsing with a diagnostic that
// names the line and column of a syntax error, reading a JSON file, validating
// an object against a schema file, and loading a built-in schema with its
// "$ref" references replaced by the referenced schemas.

#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

class Logger;

namespace JsonUtils {

// Parses `data`. On a syntax error logs the error with its line and column
// (both counted from 0) and a short excerpt around the error, with values of
// password-, token- and secret-like keys masked; returns false.
bool parse(const QString& origin, const QString& data, QJsonDocument& out, Logger* log);

// `parse`, then `out` = the document's object (empty when the document is not an object).
bool parseObject(const QString& origin, const QString& data, QJsonObject& out, Logger* log);

// Reads a text file and parses it into `out`. With ignoreError a missing or
// unreadable file fails silently.
bool readFile(const QString& path, QJsonObject& out, Logger* log, bool ignoreError = false);

// Checks `data` against the schema in `schemaPath` (used as it is, references
// unresolved); logs one error per checker message.
bool validate(const QString& origin, const QJsonObject& data, const QString& schemaPath, Logger* log);

// Loads a schema file (usually a resource) with its references resolved.
// Throws std::runtime_error when it is missing or not valid JSON.
QJsonObject readSchema(const QString& path);

// Replaces every string "$ref" member by the built-in schema ":/" + value,
// recursively; arrays are not entered. Throws std::runtime_error.
QJsonObject resolveReferences(const QJsonObject& schema);

// The excerpt of `data` around character `position` used in parse errors:
// at most a few dozen characters, on one line, secrets masked.
QString safeExcerpt(const QString& data, qsizetype position);

// `data` with the values of password-, token- and secret-like keys replaced by "***".
QString maskSecrets(const QString& data);

// Whether a member of this name holds a password, token, secret or key.
bool isSecretKey(const QString& name);

} // namespace JsonUtils
