/*
 * Keeps one bounded list of found services per kind and tells listeners when a list changes.
 * Records arrive as events on the GlobalSignals hub, pass through gotMessage, which refreshes,
 * adds or removes them, and leave as SignalDiscoveryFoundService carrying the whole list. Scan
 * requests travel over the same hub: the getters emit them, and this object also listens to that
 * signal, so it answers the serial and refresh-all requests itself. A getter therefore returns
 * what is known at that moment, and later answers reach callers through the signal.
 */
#include <bonjour/DiscoveryWrapper.h>

#include <led-drivers/LedDevice.h>
#include <led-drivers/LedDeviceManufactory.h>
#include <utils/GlobalSignals.h>
#include <utils/Logger.h>
#include <utils/PeerLog.h>
#include <utils/PeerLogGate.h>

#include <QJsonObject>
#include <QNetworkInterface>

using Service = DiscoveryRecord::Service;

namespace {

// The longest part of an announced name or address a line shows.
constexpr int SHOWN_NAME_BYTES = 64;

// "%1 %2 at %3:%4 (%5)": what happened, the kind, address, port and host
// name; the address and the name as the network sent them, so escaped.
QString recordLine(const char* what, const DiscoveryRecord& record)
{
	// One arg() call with all five values fills the places in a single pass, so a "%1" inside a
	// network-supplied name is not replaced again.
	return QStringLiteral("%1 %2 at %3:%4 (%5)")
		.arg(QLatin1String(what), record.getName(), PeerLog::excerpt(record.address, SHOWN_NAME_BYTES),
			QString::number(record.port), PeerLog::excerpt(record.hostName, SHOWN_NAME_BYTES));
}

} // namespace

DiscoveryWrapper::DiscoveryWrapper(QObject* parent)
	: QObject(parent)
	, _log(Logger::getInstance(QStringLiteral("NET_DISCOVERY"), Logger::INFO))
	, _localAddresses([]() { return QNetworkInterface::allAddresses(); })
	, _lists{ ServiceList(Service::Orvexium), ServiceList(Service::WLED), ServiceList(Service::HueBridge),
		ServiceList(Service::HomeAssistant), ServiceList(Service::EspBoard), ServiceList(Service::PicoRp2040),
		ServiceList(Service::Esp32S2) }
	, _peerLog(new PeerLogGate(_log, this, RECORD_LINES_PER_MINUTE))
{
	// Registered so that these types can also be carried by queued connections, which copy their
	// arguments by metatype.
	qRegisterMetaType<DiscoveryRecord>("DiscoveryRecord");
	qRegisterMetaType<QList<DiscoveryRecord>>("QList<DiscoveryRecord>");
	qRegisterMetaType<DiscoveryRecord::Service>("DiscoveryRecord::Service");

	GlobalSignals* hub = GlobalSignals::getInstance();
	connect(hub, &GlobalSignals::SignalDiscoveryEvent, this, &DiscoveryWrapper::signalDiscoveryEventHandler);
	connect(hub, &GlobalSignals::SignalDiscoveryRequestToScan, this,
		&DiscoveryWrapper::signalDiscoveryRequestToScanHandler);
}

DiscoveryWrapper::~DiscoveryWrapper()
{
	_serialScanner.reset();
	for (ServiceList& list : _lists)
		list.records.clear();
}

void DiscoveryWrapper::setLocalAddresses(LocalAddresses localAddresses)
{
	_localAddresses = std::move(localAddresses);
}

// Returns nullptr for kinds without a list, such as SerialBoards, RefreshAll and Unknown. The
// pointer leads into _lists, so changes made through it are kept.
DiscoveryWrapper::ServiceList* DiscoveryWrapper::listOf(Service type)
{
	for (ServiceList& list : _lists)
	{
		if (list.type == type)
			return &list;
	}
	return nullptr;
}

// The kind must have a list, because the result of listOf is used unchecked. Stale records go
// first, so the returned list holds none that cleanUp has just judged stale.
QList<DiscoveryRecord> DiscoveryWrapper::cleanUpAndSearch(Service type)
{
	ServiceList& list = *listOf(type);
	cleanUp(list);
	emit GlobalSignals::getInstance()->SignalDiscoveryRequestToScan(type);
	return list.records;
}

QList<DiscoveryRecord> DiscoveryWrapper::getPhilipsHUE()
{
	return cleanUpAndSearch(Service::HueBridge);
}

QList<DiscoveryRecord> DiscoveryWrapper::getHomeAssistant()
{
	return cleanUpAndSearch(Service::HomeAssistant);
}

QList<DiscoveryRecord> DiscoveryWrapper::getWLED()
{
	return cleanUpAndSearch(Service::WLED);
}

// Unlike the three getters above, this one neither drops stale records nor asks for a scan.
QList<DiscoveryRecord> DiscoveryWrapper::getOrvexiumServices()
{
	return listOf(Service::Orvexium)->records;
}

QList<DiscoveryRecord> DiscoveryWrapper::getAllServices()
{
	QList<DiscoveryRecord> all;
	for (Service type : { Service::Orvexium, Service::Esp32S2, Service::EspBoard, Service::HueBridge,
			 Service::HomeAssistant, Service::PicoRp2040, Service::WLED })
		all.append(listOf(type)->records);
	return all;
}

// An event of a kind without a list is ignored.
void DiscoveryWrapper::signalDiscoveryEventHandler(DiscoveryRecord message)
{
	if (ServiceList* list = listOf(message.type); list != nullptr)
		gotMessage(*list, message);
}

// Text that is not an IP address, the empty one included, counts as not our own. The local
// addresses are fetched on each call, so a changed interface is noticed.
bool DiscoveryWrapper::isOwnAddress(const QString& address) const
{
	const QHostAddress host(address);
	if (host.isNull())
		return false;

	// an IPv4-mapped IPv6 address is the IPv4 address it carries
	const QList<QHostAddress> own = _localAddresses ? _localAddresses() : QList<QHostAddress>();
	for (const QHostAddress& local : own)
	{
		if (host.isEqual(local, QHostAddress::TolerantConversion))
			return true;
	}
	return false;
}

// A known record only has its keep-alive reset, without a log line or signal. An event with
// isExists false removes the records equal to it.
void DiscoveryWrapper::gotMessage(ServiceList& list, const DiscoveryRecord& record)
{
	if (isOwnAddress(record.address))
		return;

	QList<DiscoveryRecord> updated = list.records;
	if (record.isExists)
	{
		// The loop runs over the stored list, not over the copy, because the reset has to reach
		// the kept record.
		for (DiscoveryRecord& known : list.records)
		{
			if (known == record)
			{
				known.resetKeepAlive();
				return;
			}
		}

		if (list.records.size() >= MAX_RECORDS)
		{
			if (!list.fullReported)
			{
				if (admitLine(Logger::WARNING, list.type))
					Warning(_log, "The list of %s services is full (%d records): new ones are dropped",
						QSTRING_CSTR(DiscoveryRecord::getServiceName(list.type)), MAX_RECORDS);
				// Set even when the log gate refused the line, so the warning is not tried again
				// until the list has room.
				list.fullReported = true;
			}
			return;
		}
		updated.append(record);
	}
	else
	{
		updated.removeAll(record);
	}

	// The sizes differ only if a record was appended or removed; deregistering an unknown service
	// ends here silently.
	if (updated.size() == list.records.size())
		return;

	if (admitLine(Logger::INFO, list.type))
		Info(_log, "%s", QSTRING_CSTR(recordLine(record.isExists ? "Found" : "Deregistering", record)));
	list.records = updated;
	if (list.records.size() < MAX_RECORDS)
		list.fullReported = false;
	emit SignalDiscoveryFoundService(list.type, list.records);
}

// Listeners get one signal for the whole pass, however many records went, and none if all stayed.
void DiscoveryWrapper::cleanUp(ServiceList& list)
{
	bool removed = false;
	for (auto it = list.records.begin(); it != list.records.end();)
	{
		if (it->isStale())
		{
			// The line is built before the erase, which would leave the iterator invalid.
			if (admitLine(Logger::WARNING, list.type))
				Warning(_log, "%s", QSTRING_CSTR(recordLine("Removing not responding", *it)));
			it = list.records.erase(it);
			removed = true;
		}
		else
		{
			++it;
		}
	}

	if (removed)
	{
		if (list.records.size() < MAX_RECORDS)
			list.fullReported = false;
		emit SignalDiscoveryFoundService(list.type, list.records);
	}
}

bool DiscoveryWrapper::admitLine(int level, Service type)
{
	return _peerLog->admit(level, QStringLiteral("%1 records").arg(DiscoveryRecord::getServiceName(type)));
}

std::unique_ptr<LedDevice> DiscoveryWrapper::createSerialScanner()
{
	return std::unique_ptr<LedDevice>(orvexium::leds::CONSTRUCT_LED_DEVICE(QJsonObject{ { "type", "adalight" } }));
}

// The scanner is created on first use and kept for later scans; if creation gave nothing, the next
// request tries again.
void DiscoveryWrapper::scanSerialBoards()
{
	if (_serialScanner == nullptr)
		_serialScanner = createSerialScanner();

	// the boards it recognises come back as events while it runs
	if (_serialScanner != nullptr)
		_serialScanner->discover(QJsonObject());
}

// The slot also receives the requests it emits itself. This ends because RefreshAll emits only
// network kinds, which fall to the default branch, and SerialBoards, which does not emit a request
// here.
void DiscoveryWrapper::signalDiscoveryRequestToScanHandler(Service type)
{
	GlobalSignals* hub = GlobalSignals::getInstance();

	switch (type)
	{
	case Service::SerialBoards:
		scanSerialBoards();
		break;

	case Service::RefreshAll:
		for (Service network : { Service::WLED, Service::HueBridge, Service::HomeAssistant, Service::Orvexium })
		{
			cleanUp(*listOf(network));
			emit hub->SignalDiscoveryRequestToScan(network);
		}
		// The three board kinds share one serial scan, so they are only cleaned here and a single
		// request follows.
		for (Service board : { Service::Esp32S2, Service::EspBoard, Service::PicoRp2040 })
			cleanUp(*listOf(board));
		// handled by this slot before the refresh returns (same thread)
		emit hub->SignalDiscoveryRequestToScan(Service::SerialBoards);
		break;

	default:
		break;
	}
}
