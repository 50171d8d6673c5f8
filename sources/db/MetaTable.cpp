/*
 * Gives the installation one lasting UUID: getUUID returns the first non-empty one in the "meta"
 * table, and only when there is none derives it from the hardware, stores it with its creation
 * time and returns it.
 */
#include <db/MetaTable.h>

#include <QCryptographicHash>
#include <QDateTime>
#include <QNetworkInterface>
#include <QUuid>

MetaTable::MetaTable()
{
	setTable(QStringLiteral("meta"));
	createTable({ QStringLiteral("uuid TEXT"), QStringLiteral("created_at TEXT") });
}

QString MetaTable::getUUID()
{
	QList<QVariantMap> rows;
	getRecords(rows, { QStringLiteral("uuid") });
	for (const QVariantMap& row : std::as_const(rows))
	{
		const QString uuid = row.value(QStringLiteral("uuid")).toString();
		if (!uuid.isEmpty())
			return uuid;
	}

	// The name is the SHA-1 of the first non-loopback adapter's hardware
	// address, so the same machine always gets the same UUID.
	QString name;
	const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
	for (const QNetworkInterface& iface : interfaces)
	{
		if (!iface.flags().testFlag(QNetworkInterface::IsLoopBack))
		{
			name = QString::fromLatin1(
				QCryptographicHash::hash(iface.hardwareAddress().toLocal8Bit(), QCryptographicHash::Sha1).toHex());
			break;
		}
	}

	const QString uuid = QUuid::createUuidV5(QUuid(), name).toString(QUuid::WithoutBraces);
	// Once this row is stored, the loop above finds it, so a later change of network adapters no
	// longer changes the UUID.
	createRecord({ { QStringLiteral("uuid"), uuid } },
		{ { QStringLiteral("created_at"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate) } });
	return uuid;
}
