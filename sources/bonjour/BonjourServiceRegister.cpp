#include <bonjour/BonjourServiceRegister.h>

#include <bonjour/BonjourServiceHelper.h>
#include <utils/GlobalSignals.h>

#include <QTimer>

namespace {

// A host name as the cache keeps it: without one trailing ".".
QString withoutTrailingDot(const QString& name)
{
	return name.endsWith(QLatin1Char('.')) ? name.chopped(1) : name;
}

} // namespace

BonjourServiceRegister::BonjourServiceRegister(QObject* parent, DiscoveryRecord::Service type, int port)
	: QObject(parent)
	, _helper(new BonjourServiceHelper(this, DiscoveryRecord::getMdnsServiceType(type), port))
	, _restartBudget(RESTART_BUDGET)
{
	_ownRecord.type = type;
	_ownRecord.port = port;

	connect(_helper, &QThread::finished, this, &BonjourServiceRegister::onThreadExits);
	connect(this, &BonjourServiceRegister::SignalMessageFromFriend, this,
		&BonjourServiceRegister::messageFromFriendHandler);
	connect(this, &BonjourServiceRegister::SignalIpResolved, this, &BonjourServiceRegister::signalIpResolvedHandler);
	connect(GlobalSignals::getInstance(), &GlobalSignals::SignalDiscoveryRequestToScan, this,
		&BonjourServiceRegister::requestToScanHandler);
}

BonjourServiceRegister::~BonjourServiceRegister()
{
	// an engine that ends now is not started again
	disconnect(_helper, &QThread::finished, this, &BonjourServiceRegister::onThreadExits);
	_helper->running.exchange(false);
	_helper->quit();
	// the engine notices within about 100 ms and says goodbye first
	_helper->wait();
	delete _helper;
	_helper = nullptr;
}

void BonjourServiceRegister::scheduleStart()
{
	QTimer::singleShot(START_DELAY_MS, this, [this]() {
		emit GlobalSignals::getInstance()->SignalDiscoveryRequestToScan(DiscoveryRecord::Service::SerialBoards);
		_helper->start(QThread::InheritPriority);
	});
}

int BonjourServiceRegister::getPort()
{
	return _ownRecord.port;
}

void BonjourServiceRegister::requestToScanHandler(DiscoveryRecord::Service type)
{
	switch (type)
	{
	case DiscoveryRecord::Service::Orvexium:
	case DiscoveryRecord::Service::WLED:
	case DiscoveryRecord::Service::HueBridge:
	case DiscoveryRecord::Service::HomeAssistant:
		_helper->requestedTypes.fetch_or(1 << static_cast<int>(type));
		break;
	default:
		// serial boards and refresh-all are the registry's
		break;
	}
}

void BonjourServiceRegister::messageFromFriendHandler(bool isExists, const QString& mdnsString,
	const QString& serverName, int port)
{
	DiscoveryRecord record;
	const DiscoveryRecord::Service kinds[] = { DiscoveryRecord::Service::WLED, DiscoveryRecord::Service::HueBridge,
		DiscoveryRecord::Service::HomeAssistant, DiscoveryRecord::Service::Orvexium };
	for (const DiscoveryRecord::Service kind : kinds)
	{
		if (mdnsString.contains(DiscoveryRecord::getMdnsServiceType(kind)))
		{
			record.hostName = withoutTrailingDot(serverName);
			record.port = port;
			record.type = kind;
			record.address.clear();
			record.isExists = isExists;
			break;
		}
	}

	// a service of another kind replaces the pending one all the same and is never published
	_pendingRecord = record;
	_restartBudget = RESTART_BUDGET;
	resolvePendingRecord();
}

void BonjourServiceRegister::signalIpResolvedHandler(const QString& serverName, const QString& ip)
{
	const QString host = withoutTrailingDot(serverName);
	if (!_ipCache.contains(host))
	{
		// heard on the network: the cache keeps a bounded number of names
		if (_ipCacheOrder.size() >= ADDRESS_CACHE_LIMIT)
			_ipCache.remove(_ipCacheOrder.takeFirst());
		_ipCacheOrder.append(host);
	}
	_ipCache.insert(host, ip);
	resolvePendingRecord();
}

void BonjourServiceRegister::resolvePendingRecord()
{
	if (_pendingRecord.type == DiscoveryRecord::Service::Unknown || !_pendingRecord.address.isEmpty())
		return;

	// the newest name first: a host heard again under another letter case wins
	for (auto name = _ipCacheOrder.crbegin(); name != _ipCacheOrder.crend(); ++name)
	{
		if (name->compare(_pendingRecord.hostName, Qt::CaseInsensitive) == 0)
		{
			_pendingRecord.address = _ipCache.value(*name);
			break;
		}
	}

	if (!_pendingRecord.address.isEmpty())
	{
		DiscoveryRecord published = _pendingRecord;
		published.resetKeepAlive();
		emit GlobalSignals::getInstance()->SignalDiscoveryEvent(published);
	}
}

void BonjourServiceRegister::onThreadExits()
{
	if (_helper == nullptr || _restartBudget <= 0)
		return;
	--_restartBudget;
	QTimer::singleShot(RESTART_DELAY_MS, this, [this]() {
		if (_helper != nullptr && _restartBudget > 0)
			_helper->start(QThread::InheritPriority);
	});
}
