#pragma once

// The messages of the LED colour stream written straight as text. A tick of
// a 1000-LED stream carries 3000 numbers; as a QJsonObject each number is a
// value of its own, and writing the object makes a text of its own for each.
// Written here from the colours, the text is byte for byte what
// JsonUtils::messageText writes for the message object
// {<frame members>, "result": {"leds": [r, g, b, r, g, b, ...]}}.

#include <utils/ColorRgb.h>

#include <QByteArray>
#include <QJsonObject>

#include <vector>

namespace LedStreamText {

// The text of every message of this frame up to its first colour: the
// frame's members ("success", "command", "tan", whichever are set; a member
// "result" is left out) and the opening of "result" and "leds".
QByteArray head(const QJsonObject& frame);

// One message as a line: `head`, the colours' numbers, the closing brackets
// and a line end.
QByteArray line(const QByteArray& head, const std::vector<ColorRgb>& colors);

} // namespace LedStreamText
