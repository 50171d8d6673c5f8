/*
 * Sends each LED's colour to one lamp, as a small UDP datagram addressed to a multicast group and
 * carrying the lamp's id. The settings give the group and an ordered id list; opening binds a
 * socket and joins the group, and each frame then becomes one datagram per listed id. Discovery
 * and identification use the same socket and command path, but open and close it themselves around
 * a single request. The joined flag and group address tie these steps together: sending needs a
 * successful open first, and closing clears the flag so that the next open joins again.
 */
#include <led-drivers/net/DriverNetAtmoOrb.h>

#include <led-drivers/LedDeviceManufactory.h>
#include <led-drivers/net/HostPort.h>
#include <led-drivers/net/LampFrames.h>
#include <utils/HostNames.h>
#include <utils/JobStop.h>
#include <utils/Logger.h>
#include <utils/WaitBounds.h>

#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUdpSocket>

#include <algorithm>
#include <cstdlib>

namespace {

// The id travels as one byte, so 255 is the highest; 0 is kept out because discover sends its
// request with id 0.
constexpr int ORB_ID_MIN = 1;
constexpr int ORB_ID_MAX = 255;

// Fills host name and domain of a device from the name found for its address.
void addHostName(QJsonObject& device, const QHash<QString, QString>& names, const QString& address)
{
	// An address without a name leaves the device without both keys, rather than with empty ones.
	const auto found = names.constFind(address);
	if (found == names.cend())
		return;

	const lampframes::HostNameParts parts = lampframes::splitHostName(*found, QHostInfo::localDomainName());
	device.insert("hostname", parts.hostName);
	device.insert("domain", parts.domain);
}

} // namespace

const QString DriverNetAtmoOrb::MULTICAST_GROUP_DEFAULT_ADDRESS = QStringLiteral("239.255.255.250");

DriverNetAtmoOrb::DriverNetAtmoOrb(const QJsonObject& deviceConfig)
	: LedDevice(deviceConfig)
{
}

DriverNetAtmoOrb::~DriverNetAtmoOrb() = default;

// Registered below as the factory; the caller owns the new object.
LedDevice* DriverNetAtmoOrb::construct(const QJsonObject& deviceConfig)
{
	return new DriverNetAtmoOrb(deviceConfig);
}

bool DriverNetAtmoOrb::init(const QJsonObject& deviceConfig)
{
	if (!LedDevice::init(deviceConfig))
		return false;

	// A text that is no address at all is retried like a group that cannot be joined.
	const hostport::Target group =
		hostport::parse(deviceConfig["output"].toString(MULTICAST_GROUP_DEFAULT_ADDRESS), hostport::PortPart::NotAllowed);
	if (!group.valid)
	{
		// A group that was given but cannot be used is tried again later; a missing one is not,
		// since waiting would not supply it.
		setInError(group.error);
		if (!group.missing)
			setupRetry(OPEN_RETRY_INTERVAL_MS);
		return false;
	}
	_multicastGroup = group.host;
	_multiCastGroupPort = static_cast<quint16>(deviceConfig["port"].toInt(MULTICAST_GROUP_DEFAULT_PORT));
	_useOrbSmoothing = deviceConfig["useOrbSmoothing"].toBool(false);
	_skipSmoothingDiff = deviceConfig["skipSmoothingDiff"].toInt(0);

	const QString orbIdsText = deviceConfig["orbIds"].toString("");
	// simplified() turns tabs and line breaks into spaces, so the one remove() catches them all: "
	// 1, 2,,3 " becomes "1", "2", "3".
	const QStringList orbIds = orbIdsText.simplified().remove(QChar(' ')).split(QChar(','), Qt::SkipEmptyParts);

	Debug(_log, "DeviceType        : %s", QSTRING_CSTR(_activeDeviceType));
	Debug(_log, "LedCount          : %d", _ledCount);
	Debug(_log, "RefreshTime       : %d", _refreshTimerInterval_ms);
	Debug(_log, "MulticastGroup    : %s", QSTRING_CSTR(_multicastGroup));
	Debug(_log, "MulticastGroupPort: %d", _multiCastGroupPort);
	Debug(_log, "Orb ID list       : %s", QSTRING_CSTR(orbIdsText));
	Debug(_log, "Use Orb Smoothing : %d", _useOrbSmoothing);
	Debug(_log, "Skip SmoothingDiff: %d", _skipSmoothingDiff);

	// A repeated init would otherwise append the same ids again.
	_orbIds.clear();
	for (const QString& text : orbIds)
	{
		// A bad entry is logged and dropped without failing init by itself. List order decides the
		// mapping: "7,3" gives LED 0 to orb 7 and LED 1 to orb 3. Duplicates are kept and take up
		// one LED each.
		bool isNumber = false;
		const int id = text.toInt(&isNumber, 10);
		if (!isNumber)
			Error(_log, "orb id '%s' is not a number", QSTRING_CSTR(text));
		else if (id < ORB_ID_MIN || id > ORB_ID_MAX)
			Warning(_log, "Skip orb id '%d'. IDs must be in range 1-255", id);
		else
			_orbIds.append(id);
	}

	// Counted after the filtering: "1,300,4" leaves two orbs, too few for three LEDs. Surplus orbs
	// are accepted, and write sends black to those beyond the frame's colours.
	const int numberOrbs = static_cast<int>(_orbIds.size());
	if (numberOrbs == 0)
	{
		setInError("No valid OrbIds found!");
		return false;
	}
	if (numberOrbs < _ledCount)
	{
		setInError(QString("Not enough Orbs [%1] for configured LEDs [%2] found!").arg(numberOrbs).arg(_ledCount));
		return false;
	}
	if (numberOrbs > _ledCount)
		Info(_log, "%s: More Orbs [%d] than configured LEDs [%d].", QSTRING_CSTR(_activeDeviceType), numberOrbs,
			_ledCount);
	return true;
}

int DriverNetAtmoOrb::open()
{
	// Stays false unless both the bind and the join succeed.
	_isDeviceReady = false;
	if (!_udpSocket)
		_udpSocket = std::make_unique<QUdpSocket>();

	if (_udpSocket->state() != QAbstractSocket::BoundState)
	{
		// Joining a group needs a bound socket, and an IPv4 group needs one bound to IPv4. Port 0
		// lets the system pick a free local port.
		if (!_udpSocket->bind(QHostAddress::AnyIPv4, 0))
		{
			setInError(QString("Socket bind failed: (%1) %2, MulticastGroup: (%3)")
						   .arg(_udpSocket->error())
						   .arg(_udpSocket->errorString(), _multicastGroup));
		}
	}

	// A socket that is bound but not in the group (the group could not be
	// joined before) joins now, so that a retry can succeed.
	if (!_isDeviceInError && !_joinedMulticastgroup)
	{
		// Kept as a member because sending and leaving the group use the same address.
		_groupAddress = QHostAddress(_multicastGroup);
		_joinedMulticastgroup = _udpSocket->joinMulticastGroup(_groupAddress);
		if (!_joinedMulticastgroup)
		{
			setInError(QString("Joining Multicastgroup failed: (%1) %2, MulticastGroup: (%3)")
						   .arg(_udpSocket->error())
						   .arg(_udpSocket->errorString(), _multicastGroup));
		}
	}

	if (_isDeviceInError)
	{
		// Only the instance's device retries; a driver made for discovery or identification does not.
		if (_isDeviceInitialised)
			setupRetry(OPEN_RETRY_INTERVAL_MS);
		return -1;
	}
	_isDeviceReady = true;
	return 0;
}

int DriverNetAtmoOrb::close()
{
	_isDeviceReady = false;
	if (_udpSocket)
	{
		// The group is left while the socket is still bound; after close() it no longer could be.
		if (_udpSocket->state() == QAbstractSocket::BoundState && _joinedMulticastgroup)
			_udpSocket->leaveMulticastGroup(_groupAddress);
		// If this stayed true, the next open would skip the join.
		_joinedMulticastgroup = false;

		if (_udpSocket->isOpen())
		{
			Debug(_log, "Close UDP-device: %s", QSTRING_CSTR(_activeDeviceType));
			_udpSocket->close();
		}
	}
	return 0;
}

// Needs a successful open, which creates the socket and sets the group address. All datagrams go
// to the group, so only the id inside tells which orb is meant.
void DriverNetAtmoOrb::sendCommand(uint8_t command, int orbId, const ColorRgb& color)
{
	const auto datagram = lampframes::atmoOrbDatagram(command, static_cast<uint8_t>(orbId), color);
	_udpSocket->writeDatagram(reinterpret_cast<const char*>(datagram.data()), static_cast<qint64>(datagram.size()),
		_groupAddress, _multiCastGroupPort);
}

int DriverNetAtmoOrb::write(const std::vector<ColorRgb>& ledValues)
{
	// Frames that come before the join or after close are dropped without counting as an error.
	if (!_joinedMulticastgroup || !_udpSocket)
		return 0;

	uint8_t command = _useOrbSmoothing ? lampframes::ATMOORB_COLOR_SMOOTHED : lampframes::ATMOORB_COLOR_DIRECT;
	for (int position = 0; position < _orbIds.size(); ++position)
	{
		const ColorRgb color =
			(static_cast<size_t>(position) < ledValues.size()) ? ledValues[static_cast<size_t>(position)] : ColorRgb::BLACK;

		// A large jump skips the orb's own smoothing, for this orb and every later one of the frame.
		if (_skipSmoothingDiff != 0 && _useOrbSmoothing)
		{
			// The test is per channel against the last colour sent: with a limit of 50, red going
			// from 10 to 70 triggers it, while 30 on all three channels does not. Positions
			// without an entry yet compare with 0.
			if (std::abs(color.red - _lastColorRedMap.value(position)) >= _skipSmoothingDiff ||
				std::abs(color.blue - _lastColorBlueMap.value(position)) >= _skipSmoothingDiff ||
				std::abs(color.green - _lastColorGreenMap.value(position)) >= _skipSmoothingDiff)
			{
				command = lampframes::ATMOORB_COLOR_DIRECT;
			}
		}

		sendCommand(command, _orbIds[position], color);

		// Stored by list position, not orb id, so an id listed twice has a separate history for
		// each place.
		_lastColorRedMap[position] = color.red;
		_lastColorGreenMap[position] = color.green;
		_lastColorBlueMap[position] = color.blue;
	}
	return 0;
}

// Replaces the driver's group and port with those of the request. If open fails, the result is
// still returned, with whatever orbs are already in _services.
QJsonObject DriverNetAtmoOrb::discover(const QJsonObject& params)
{
	QJsonObject devicesDiscovered;
	devicesDiscovered.insert("ledDeviceType", _activeDeviceType);

	_multicastGroup = params["multiCastGroup"].toString(MULTICAST_GROUP_DEFAULT_ADDRESS);
	_multiCastGroupPort = static_cast<quint16>(params["multiCastPort"].toInt(MULTICAST_GROUP_DEFAULT_PORT));

	if (open() == 0)
	{
		Debug(_log, "Send discovery requests to all AtmoOrbs listening to %s:%d", QSTRING_CSTR(_multicastGroup),
			_multiCastGroupPort);
		sendCommand(lampframes::ATMOORB_DISCOVER, 0, ColorRgb::BLACK);

		// Answers are taken until the orbs fall silent, or until the search's
		// request has no more time for them: the orbs found by then are listed.
		const auto answerWithin = [this](int ms) {
			return JobStop::waitForReadyReadWithin(*_udpSocket, ms, WaitBounds::SEARCH_KEEP_MS);
		};
		if (_udpSocket->hasPendingDatagrams() || answerWithin(DISCOVERY_FIRST_WAIT_MS))
		{
			// Counts over all rounds, so a steady stream of datagrams cannot keep the search
			// going.
			int datagrams = 0;
			do
			{
				while (_udpSocket->hasPendingDatagrams() && datagrams < DISCOVERY_MAX_DATAGRAMS)
				{
					++datagrams;
					QByteArray datagram;
					// pendingDatagramSize() gives -1 when nothing is pending, which must not reach
					// resize().
					datagram.resize(static_cast<qsizetype>(std::max<qint64>(0, _udpSocket->pendingDatagramSize())));
					QHostAddress sender;
					const qint64 size = _udpSocket->readDatagram(datagram.data(), datagram.size(), &sender);
					// An answer is exactly one byte, the orb's id; other lengths and id 0 are
					// ignored.
					if (size == 1 && datagram.at(0) != 0)
					{
						// char may be signed: without the cast, id 200 would read as -56.
						const int orbId = static_cast<uint8_t>(datagram.at(0));
						Debug(_log, "Orb ID (%d) discovered at [%s]", orbId, QSTRING_CSTR(sender.toString()));
						_services.insert(orbId, sender);
					}
				}
			} while (datagrams < DISCOVERY_MAX_DATAGRAMS && answerWithin(DISCOVERY_NEXT_WAIT_MS));
		}
		close();
	}

	// The names of all orbs at once, within what is left of the request's time.
	QStringList addresses;
	for (const QHostAddress& address : std::as_const(_services))
		addresses.append(address.toString());
	const QHash<QString, QString> names = HostNames::lookUpTogether(addresses);

	QJsonArray deviceList;
	// Ascending id order; an orb that answered twice is listed twice.
	for (auto it = _services.cbegin(); it != _services.cend(); ++it)
	{
		// Must be the same text form as in the lookup list, since it is the key into names.
		const QString address = it.value().toString();
		QJsonObject device;
		device.insert("id", it.key());
		device.insert("ip", address);
		addHostName(device, names, address);
		deviceList.append(device);
	}
	devicesDiscovered.insert("devices", deviceList);

	Debug(_log, "devicesDiscovered: [%s]", QJsonDocument(devicesDiscovered).toJson(QJsonDocument::Compact).constData());
	return devicesDiscovered;
}

void DriverNetAtmoOrb::identify(const QJsonObject& params)
{
	const QJsonValue idValue = params["id"];
	// The id may come as text or as a number. Unreadable text and a missing id both become 0,
	// which the range check turns away.
	const int orbId = idValue.isString() ? idValue.toString().toInt(nullptr, 10) : idValue.toInt(0);

	if (orbId < ORB_ID_MIN || orbId > ORB_ID_MAX)
	{
		Warning(_log, "Identification of Orb with ID='%d' skipped. ID must be in range 1-255", orbId);
		return;
	}

	Debug(_log, "Orb ID [%d]", orbId);
	if (open() == 0)
	{
		sendCommand(lampframes::ATMOORB_IDENTIFY, orbId, ColorRgb::BLACK);
		close();
	}
}

// The initialiser runs the registration at program start; the variable has no other use. The name
// must be lower case, because the configured type is lowered before the comparison.
static const bool isDriverNetAtmoOrbRegistered =
	orvexium::leds::REGISTER_LED_DEVICE("atmoorb", "leds_group_2_network", DriverNetAtmoOrb::construct);
