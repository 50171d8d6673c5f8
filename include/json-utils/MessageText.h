#pragma once

// The text form of a message of the JSON API (reply, notification or
// subscription message). A QJsonObject keeps its members sorted by key, which
// would put "command" before "success"; clients read the envelope in the order
// the API sets it, so its members are written first, in that order.

#include <QByteArray>
#include <QJsonObject>

namespace JsonUtils {

// Compact JSON of `message`, without a line end: "success", "error",
// "command", "tan", "info" and "data" first (those present), then the other
// members by key. Values are written as QJsonDocument writes them.
QByteArray messageText(const QJsonObject& message);

// The same text appended to `out`, for a caller that writes its own bytes
// before it (a frame header) and so sends the message without copying it.
void appendMessageText(QByteArray& out, const QJsonObject& message);

// The same members in the same order, indented as QJsonDocument's indented
// form writes a document (four blanks a level, a line end at the end).
QByteArray messageTextIndented(const QJsonObject& message);

} // namespace JsonUtils
