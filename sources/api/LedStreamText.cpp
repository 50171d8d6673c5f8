#include <api/LedStreamText.h>

#include <json-utils/MessageText.h>

#include <array>
#include <cstring>

namespace {

// The decimal text of each byte value with a comma after it, padded to four
// bytes so that every number is copied as one word; `size` says how many of
// them count.
struct Numbers
{
	std::array<std::array<char, 4>, 256> text{};
	std::array<uint8_t, 256> size{};

	constexpr Numbers()
	{
		for (int value = 0; value < 256; ++value)
		{
			std::array<char, 4>& out = text[static_cast<size_t>(value)];
			int length = 0;
			if (value >= 100)
				out[static_cast<size_t>(length++)] = static_cast<char>('0' + value / 100);
			if (value >= 10)
				out[static_cast<size_t>(length++)] = static_cast<char>('0' + value / 10 % 10);
			out[static_cast<size_t>(length++)] = static_cast<char>('0' + value % 10);
			out[static_cast<size_t>(length++)] = ',';
			size[static_cast<size_t>(value)] = static_cast<uint8_t>(length);
		}
	}
};

constexpr Numbers NUMBERS;

// "255," is the longest number: every LED takes at most 12 bytes.
constexpr qsizetype MOST_PER_LED = 12;
constexpr char RESULT_OPENING[] = R"("result":{"leds":[)";
constexpr char CLOSING[] = "]}}\n";

inline char* put(char* out, uint8_t value)
{
	std::memcpy(out, NUMBERS.text[value].data(), 4);
	return out + NUMBERS.size[value];
}

} // namespace

namespace LedStreamText {

QByteArray head(const QJsonObject& frame)
{
	// The frame's members are envelope members, which the message text puts
	// before any other member: "result" follows them.
	QJsonObject members = frame;
	members.remove(QLatin1String("result"));
	QByteArray text = JsonUtils::messageText(members);
	text.chop(1);
	if (!members.isEmpty())
		text.append(',');
	text.append(RESULT_OPENING);
	return text;
}

QByteArray line(const QByteArray& head, const std::vector<ColorRgb>& colors)
{
	constexpr qsizetype closingSize = sizeof(CLOSING) - 1;
	QByteArray text(head.size() + static_cast<qsizetype>(colors.size()) * MOST_PER_LED + closingSize, Qt::Uninitialized);
	char* out = text.data();
	std::memcpy(out, head.constData(), static_cast<size_t>(head.size()));
	out += head.size();
	for (const ColorRgb& color : colors)
	{
		out = put(out, color.red);
		out = put(out, color.green);
		out = put(out, color.blue);
	}
	// no comma after the last number
	if (!colors.empty())
		--out;
	std::memcpy(out, CLOSING, closingSize);
	out += closingSize;
	text.truncate(out - text.constData());
	return text;
}

} // namespace LedStreamText
