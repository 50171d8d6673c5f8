/*
 * Cuts "host:port" at its only colon; a second colon gives BadAddress, and a bad port leaves port
 * unchanged though host and portText are set.
 */
#include <flatbuffers/client/TargetAddress.h>

#include <QStringList>

namespace TargetAddress {

Split split(const QString& text, QString& host, QString& portText, quint16& port)
{
	const QStringList parts = text.split(QLatin1Char(':'), Qt::KeepEmptyParts);
	if (parts.size() != 2)
		return Split::BadAddress;

	host = parts.at(0);
	portText = parts.at(1);
	bool ok = false;
	const quint16 value = portText.toUShort(&ok, 10);
	if (!ok)
		return Split::BadPort;
	port = value;
	return Split::Ok;
}

} // namespace TargetAddress
