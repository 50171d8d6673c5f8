/*
 * Writes a JSON message object as UTF-8 text, compact or indented, with a fixed set of envelope
 * members in front and the remaining members after them. Both forms make the same two walks: look
 * up each envelope name, then go through the object and skip those names. Keys, strings, numbers
 * and other scalars are appended straight to one growing byte array, while nested objects and
 * arrays are rendered by QJsonDocument, so the special order holds for the top level alone.
 */
#include <json-utils/MessageText.h>

#include <QCborValue>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLatin1StringView>
#include <QLocale>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <iterator>

namespace {

// The array order is the output order. isEnvelopeKey() reads the same list to leave these names
// out of the second walk, so a name added here is still written just once.
const QLatin1StringView ENVELOPE_ORDER[] = {
	QLatin1StringView("success"),
	QLatin1StringView("error"),
	QLatin1StringView("command"),
	QLatin1StringView("tan"),
	QLatin1StringView("info"),
	QLatin1StringView("data"),
};

bool isEnvelopeKey(const QString& key)
{
	return std::any_of(std::begin(ENVELOPE_ORDER), std::end(ENVELOPE_ORDER),
		[&key](QLatin1StringView name) { return key == name; });
}

// Whether JSON text has to escape this byte: quote, backslash and the
// control characters.
inline bool needsEscape(unsigned char c)
{
	return c < 0x20 || c == '"' || c == '\\';
}

// The first byte in [p, end) that needs escaping, or end. Long texts (a
// message may carry a whole configuration or log) are searched 16 bytes a step.
const char* findEscape(const char* p, const char* end)
{
#if defined(__SSE2__)
	const __m128i control = _mm_set1_epi8(0x1f);
	const __m128i quote = _mm_set1_epi8('"');
	const __m128i backslash = _mm_set1_epi8('\\');
	for (; end - p >= 16; p += 16)
	{
		const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
		// SSE2 has no unsigned "less than" for bytes, so c <= 0x1f is tested as min(c, 0x1f) == c;
		// a UTF-8 byte such as 0xC3 gives 0x1f and is not flagged.
		const __m128i below = _mm_cmpeq_epi8(_mm_min_epu8(bytes, control), bytes);
		const __m128i special = _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash));
		// One bit per byte, the first byte in bit 0: hits at bytes 5 and 9 give 0x220, whose five
		// trailing zeros point at byte 5.
		const int found = _mm_movemask_epi8(_mm_or_si128(below, special));
		if (found != 0)
			return p + std::countr_zero(static_cast<unsigned>(found));
	}
#endif
	// Takes the last 0 to 15 bytes, or the whole text where SSE2 is not available.
	while (p < end && !needsEscape(static_cast<unsigned char>(*p)))
		++p;
	return p;
}

// JSON string escaping as QJsonDocument writes it: quote, backslash and the
// control characters escaped, everything else as UTF-8.
void appendString(QByteArray& out, const QString& text)
{
	static const char HEX[] = "0123456789abcdef";
	const QByteArray utf8 = text.toUtf8();
	const char* const end = utf8.constData() + utf8.size();
	out.append('"');
	const char* plain = utf8.constData();
	for (const char* p = findEscape(plain, end); p < end; p = findEscape(plain, end))
	{
		out.append(plain, p - plain);
		plain = p + 1;
		const auto c = static_cast<unsigned char>(*p);
		out.append('\\');
		switch (c)
		{
		case '"': out.append('"'); break;
		case '\\': out.append('\\'); break;
		case '\b': out.append('b'); break;
		case '\f': out.append('f'); break;
		case '\n': out.append('n'); break;
		case '\r': out.append('r'); break;
		case '\t': out.append('t'); break;
		default:
			out.append("u00", 3);
			out.append(HEX[c >> 4]);
			out.append(HEX[c & 0xF]);
		}
	}
	out.append(plain, end - plain);
	out.append('"');
}

void appendValue(QByteArray& out, const QJsonValue& value)
{
	switch (value.type())
	{
	case QJsonValue::Bool:
		out.append(value.toBool() ? "true" : "false");
		break;
	case QJsonValue::String:
		appendString(out, value.toString());
		break;
	case QJsonValue::Double:
	{
		// integers keep their integer form; other numbers as the document writer puts them
		const QCborValue number = QCborValue::fromJsonValue(value);
		if (number.isInteger())
			out.append(QByteArray::number(number.toInteger()));
		else if (const double d = number.toDouble(); std::isfinite(d))
			out.append(QByteArray::number(d, 'g', QLocale::FloatingPointShortest));
		else
			out.append("null");
		break;
	}
	case QJsonValue::Object:
		out.append(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
		break;
	case QJsonValue::Array:
		out.append(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
		break;
	default:
		out.append("null");
	}
}

void appendMember(QByteArray& out, bool& first, const QString& key, const QJsonValue& value)
{
	if (!first)
		out.append(',');
	first = false;
	appendString(out, key);
	out.append(':');
	appendValue(out, value);
}

// A member of an indented top-level object, as QJsonDocument's indented form
// writes it one level deep.
void appendIndentedMember(QByteArray& out, const QString& key, const QJsonValue& value)
{
	// The text starts with "{\n", two bytes, so a larger size means that a member precedes this
	// one. This holds only while out begins with this object.
	if (out.size() > 2)
		out.append(",\n");
	out.append("    ");
	appendString(out, key);
	out.append(": ");
	if (!value.isObject() && !value.isArray())
	{
		appendValue(out, value);
		return;
	}
	const QByteArray nested = value.isObject() ? QJsonDocument(value.toObject()).toJson(QJsonDocument::Indented)
											   : QJsonDocument(value.toArray()).toJson(QJsonDocument::Indented);
	// each line one level deeper, copied straight into the text; no line end after the last
	const qsizetype length = nested.endsWith('\n') ? nested.size() - 1 : nested.size();
	qsizetype start = 0;
	// Line feeds inside strings are escaped in the nested text, so each one found here ends a
	// line.
	for (qsizetype end; (end = nested.indexOf('\n', start)) >= 0 && end < length; start = end + 1)
	{
		out.append(nested.constData() + start, end + 1 - start);
		out.append("    ", 4);
	}
	out.append(nested.constData() + start, length - start);
}

} // namespace

namespace JsonUtils {

QByteArray messageText(const QJsonObject& message)
{
	QByteArray out;
	out.reserve(256);
	appendMessageText(out, message);
	return out;
}

void appendMessageText(QByteArray& out, const QJsonObject& message)
{
	out.append('{');
	// One flag spans both loops, so the first other member gets its comma if an envelope member
	// was written before it. The size of out cannot tell, because the caller's buffer may already
	// hold text.
	bool first = true;
	for (QLatin1StringView name : ENVELOPE_ORDER)
	{
		const auto found = message.constFind(name);
		if (found != message.constEnd())
			appendMember(out, first, found.key(), found.value());
	}
	for (auto it = message.constBegin(); it != message.constEnd(); ++it)
	{
		if (!isEnvelopeKey(it.key()))
			appendMember(out, first, it.key(), it.value());
	}
	out.append('}');
}

QByteArray messageTextIndented(const QJsonObject& message)
{
	// The general path would give "{\n\n}\n" here, with an empty line between the braces.
	if (message.isEmpty())
		return QByteArrayLiteral("{\n}\n");

	QByteArray out;
	out.reserve(512);
	out.append("{\n");
	for (QLatin1StringView name : ENVELOPE_ORDER)
	{
		const auto found = message.constFind(name);
		if (found != message.constEnd())
			appendIndentedMember(out, found.key(), found.value());
	}
	for (auto it = message.constBegin(); it != message.constEnd(); ++it)
	{
		if (!isEnvelopeKey(it.key()))
			appendIndentedMember(out, it.key(), it.value());
	}
	out.append("\n}\n");
	return out;
}

} // namespace JsonUtils
