#include <json-utils/JsonUtils.h>
#include <json-utils/QJsonSchemaChecker.h>

#include <utils/FileUtils.h>
#include <utils/Logger.h>

#include <QFile>
#include <QJsonParseError>
#include <QRegularExpression>

#include <stdexcept>
#include <utility>
#include <vector>

namespace {

// Characters shown on each side of a syntax error in the log.
constexpr qsizetype EXCERPT_RADIUS = 24;

// A self-referencing schema must end in an error, not in a stack overflow.
constexpr int MAX_REFERENCE_DEPTH = 32;

struct TextPosition
{
	int line = 0;
	int column = 0;
};

// Line and column of a byte offset: line feeds before it, and bytes after the
// last of them (both from 0).
TextPosition positionOf(const QByteArray& utf8, qsizetype offset)
{
	TextPosition position;
	const qsizetype end = std::min(std::max<qsizetype>(offset, 0), utf8.size());
	qsizetype lineStart = 0;
	for (qsizetype i = 0; i < end; ++i)
	{
		if (utf8[i] == '\n')
		{
			++position.line;
			lineStart = i + 1;
		}
	}
	position.column = static_cast<int>(end - lineStart);
	return position;
}

// Ranges [start, end) of values whose key looks like a secret: "password",
// "token", "secret", "...key", "auth..." and the like, quoted or not.
std::vector<std::pair<qsizetype, qsizetype>> secretValueRanges(const QString& data)
{
	static const QRegularExpression secretKey(
		QStringLiteral("(?<![\\w.-])[\"']?[\\w.-]{0,64}(?:pass|pwd|token|secret|key|auth)[\\w.-]{0,64}[\"']?\\s{0,16}[:=]\\s{0,16}"),
		QRegularExpression::CaseInsensitiveOption);

	std::vector<std::pair<qsizetype, qsizetype>> ranges;
	qsizetype offset = 0;
	while (offset < data.size())
	{
		const QRegularExpressionMatch match = secretKey.match(data, offset);
		if (!match.hasMatch())
			break;

		const qsizetype start = match.capturedEnd(0);
		qsizetype end = start;
		if (end < data.size() && (data[end] == u'"' || data[end] == u'\''))
		{
			// a quoted value runs to its closing quote, or to the end of an unterminated text
			const QChar quote = data[end++];
			while (end < data.size() && data[end] != quote)
				end += (data[end] == u'\\') ? 2 : 1;
			end = std::min(end + 1, data.size());
		}
		else
		{
			while (end < data.size() && !QStringLiteral(",}] \t\r\n").contains(data[end]))
				++end;
		}
		if (end > start)
			ranges.emplace_back(start, end);
		// the next key is searched after this value, so ranges never overlap
		offset = std::max(end, start + 1);
	}
	return ranges;
}

QJsonObject resolveReferences(const QJsonObject& schema, int depth);

QJsonObject readSchema(const QString& path, int depth)
{
	QFile file(path);
	if (!file.open(QIODevice::ReadOnly))
		throw std::runtime_error(QString("Schema not found: '%1' (%2)").arg(path, file.errorString()).toStdString());

	const QByteArray data = file.readAll();
	file.close();

	QJsonParseError error{};
	const QJsonDocument doc = QJsonDocument::fromJson(data, &error);
	if (error.error != QJsonParseError::NoError)
	{
		const TextPosition position = positionOf(data, error.offset);
		throw std::runtime_error(QString("ERROR: Json schema wrong: %1 at Line: %2, Column: %3")
									 .arg(error.errorString())
									 .arg(position.line)
									 .arg(position.column)
									 .toStdString());
	}

	return resolveReferences(doc.object(), depth);
}

QJsonObject resolveReferences(const QJsonObject& schema, int depth)
{
	if (depth > MAX_REFERENCE_DEPTH)
		throw std::runtime_error("ERROR: Json schema wrong: references nested too deeply (a schema refers to itself?)");

	QJsonObject result;
	for (auto it = schema.begin(); it != schema.end(); ++it)
	{
		const QString& key = it.key();
		const QJsonValue value = it.value();

		if (key == QLatin1String("$ref") && value.isString())
		{
			// the referenced schema replaces what was collected so far; later members amend it
			result = readSchema(":/" + value.toString(), depth + 1);
		}
		else if (value.isObject())
		{
			result.insert(key, resolveReferences(value.toObject(), depth + 1));
		}
		else
		{
			result.insert(key, value);
		}
	}
	return result;
}

} // namespace

namespace JsonUtils {

QString safeExcerpt(const QString& data, qsizetype position)
{
	position = std::clamp<qsizetype>(position, 0, data.size());
	const qsizetype windowStart = std::max<qsizetype>(0, position - EXCERPT_RADIUS);
	const qsizetype windowEnd = std::min(data.size(), position + EXCERPT_RADIUS);
	const auto secrets = secretValueRanges(data);

	QString excerpt;
	excerpt.reserve(2 * EXCERPT_RADIUS + 8);
	if (windowStart > 0)
		excerpt += QStringLiteral("...");

	auto secret = secrets.begin();
	for (qsizetype i = windowStart; i < windowEnd;)
	{
		while (secret != secrets.end() && secret->second <= i)
			++secret;
		if (secret != secrets.end() && secret->first <= i)
		{
			excerpt += QStringLiteral("***");
			i = secret->second;
			continue;
		}
		const QChar c = data[i++];
		excerpt += (c.unicode() < 0x20) ? QChar(u' ') : c;
	}

	if (windowEnd < data.size())
		excerpt += QStringLiteral("...");
	return excerpt;
}

QString maskSecrets(const QString& data)
{
	QString masked;
	masked.reserve(data.size());
	qsizetype position = 0;
	for (const auto& [start, end] : secretValueRanges(data))
	{
		masked += QStringView(data).mid(position, start - position);
		masked += QStringLiteral("***");
		position = end;
	}
	masked += QStringView(data).mid(position);
	return masked;
}

bool isSecretKey(const QString& name)
{
	static const QRegularExpression secret(QStringLiteral("pass|pwd|token|secret|key|auth"),
		QRegularExpression::CaseInsensitiveOption);
	return secret.match(name).hasMatch();
}

bool parse(const QString& origin, const QString& data, QJsonDocument& out, Logger* log)
{
	const QByteArray utf8 = data.toUtf8();
	QJsonParseError error{};
	out = QJsonDocument::fromJson(utf8, &error);
	if (error.error == QJsonParseError::NoError)
		return true;

	// The text may be a client's request with credentials in it: the log (and
	// the log relay that clients read) gets a short excerpt, never the whole text.
	const TextPosition position = positionOf(utf8, error.offset);
	const qsizetype errorChar = QString::fromUtf8(utf8.left(std::clamp<qsizetype>(error.offset, 0, utf8.size()))).size();
	if (log != nullptr)
	{
		Error(log, "Failed to parse json data from %s: Error: %s at Line: %i, Column: %i, Data: '%s'", QSTRING_CSTR(origin),
			QSTRING_CSTR(error.errorString()), position.line, position.column, QSTRING_CSTR(safeExcerpt(data, errorChar)));
	}
	return false;
}

bool parseObject(const QString& origin, const QString& data, QJsonObject& out, Logger* log)
{
	QJsonDocument doc;
	if (!parse(origin, data, doc, log))
		return false;
	out = doc.object();
	return true;
}

bool readFile(const QString& path, QJsonObject& out, Logger* log, bool ignoreError)
{
	QString data;
	if (!FileUtils::readFile(path, data, log, ignoreError))
		return false;
	return parseObject(path, data, out, log);
}

bool validate(const QString& origin, const QJsonObject& data, const QString& schemaPath, Logger* log)
{
	QJsonObject schema;
	if (!readFile(schemaPath, schema, log, false))
		return false;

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

QJsonObject readSchema(const QString& path)
{
	return ::readSchema(path, 0);
}

QJsonObject resolveReferences(const QJsonObject& schema)
{
	return ::resolveReferences(schema, 0);
}

} // namespace JsonUtils
