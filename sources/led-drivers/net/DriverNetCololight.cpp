/*
 * Drives a lamp that is asked for its properties over UDP before it gets colours. Setup sends an
 * information request, derives model and LED count from the reply and builds a frame template;
 * each later frame only replaces the colours and header in that buffer. Commands go out through
 * one request method and are confirmed by one reply reader, while colour frames are sent without
 * waiting for an answer. A shared sequence counter numbers commands and frames alike. Discovery
 * works apart from this, with a broadcast on a socket of its own.
 */
#include <led-drivers/net/DriverNetCololight.h>

#include <led-drivers/LedDeviceManufactory.h>
#include <led-drivers/net/LampFrames.h>
#include <utils/HostNames.h>
#include <utils/JobStop.h>
#include <utils/Logger.h>
#include <utils/WaitBounds.h>

#include <QHostInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUdpSocket>

#include <algorithm>

namespace {

const QByteArray DISCOVERY_MESSAGE = QByteArrayLiteral("Z-SEARCH * \r\n");
// Answers to the search whose "mod" field differs from this are not listed.
const QString DISCOVERY_MODEL = QStringLiteral("OD_WE_QUAN");
constexpr uint32_t IDENTIFY_COLOR = 0x04810130;

// Whatever is not PLUS reads as "Strip", also a model not yet identified, in line with the
// assumption made in initLedsConfiguration.
const char* modelName(int modelType)
{
	return modelType == DriverNetCololight::PLUS ? "Plus" : "Strip";
}

// Reads every datagram pending on the socket (at most `budget` of them, which
// is lowered by the count read) and hands each with its sender to `handle`.
template<typename Handler>
void readPending(QUdpSocket& socket, int& budget, Handler handle)
{
	while (socket.hasPendingDatagrams() && budget > 0)
	{
		// Lowered before the read, so that a failed read counts too and the loop must end.
		--budget;
		QByteArray datagram;
		// pendingDatagramSize() can be -1, which must not reach resize().
		datagram.resize(static_cast<qsizetype>(std::max<qint64>(0, socket.pendingDatagramSize())));
		QHostAddress sender;
		const qint64 size = socket.readDatagram(datagram.data(), datagram.size(), &sender);
		if (size < 0)
			continue;
		// Cuts the buffer to the bytes really read, so the handler can rely on its size.
		datagram.resize(static_cast<qsizetype>(size));
		handle(datagram, sender);
	}
}

// Fills host name and domain of a device from the name found for its address.
void addHostName(QJsonObject& device, const QHash<QString, QString>& names, const QString& address)
{
	const auto found = names.constFind(address);
	// Without a name the device gets neither key.
	if (found == names.cend())
		return;

	const lampframes::HostNameParts parts = lampframes::splitHostName(*found, QHostInfo::localDomainName(), address);
	device.insert("hostname", parts.hostName);
	device.insert("domain", parts.domain);
}

} // namespace

DriverNetCololight::DriverNetCololight(const QJsonObject& deviceConfig)
	: ProviderUdp(deviceConfig)
{
}

DriverNetCololight::~DriverNetCololight() = default;

LedDevice* DriverNetCololight::construct(const QJsonObject& deviceConfig)
{
	return new DriverNetCololight(deviceConfig);
}

// Returns the present number and then advances. A command built with currentSequence() just before
// sendRequest thus carries the same number as its datagram's header: at 7, both hold 7 and the
// next request gets 8.
uint8_t DriverNetCololight::nextSequence()
{
	const uint8_t sequence = currentSequence();
	++_sequenceNumber;
	return sequence;
}

bool DriverNetCololight::init(const QJsonObject& deviceConfig)
{
	_port = API_DEFAULT_PORT;
	if (!ProviderUdp::init(deviceConfig))
		return false;

	Debug(_log, "DeviceType   : %s", QSTRING_CSTR(_activeDeviceType));

	// A later init (a retry) asks the lamp again from the start.
	_modelType = NOT_IDENTIFIED;
	if (!initLedsConfiguration())
		return false;

	// A Plus LED is made of several beads, and the template needs to know how many belong to each
	// LED.
	const int beadsPerLed = (_ledLayoutType == PLUS) ? lampframes::COLOLIGHT_BEADS_PER_PLUS_LED : 1;
	// Built only now, since the LED count is final after initLedsConfiguration. The sequence
	// number is not used up here, because write sets a new header before each send.
	_frame = lampframes::cololightDatagram(
		lampframes::COLOLIGHT_DIRECT, currentSequence(), lampframes::cololightFrameTemplate(_ledCount, beadsPerLed));
	return true;
}

// Settles the model and the LED count, asking the lamp first and falling back on the settings. The
// order matters: the layout check at the end needs the final count.
bool DriverNetCololight::initLedsConfiguration()
{
	if (!getInfo())
	{
		// Only a lamp that does not answer is tried again later; the count checks below set an
		// error without arranging a retry.
		setInError(
			QString("Cololight device (%1) not accessible to get additional properties!").arg(_address.toString()));
		setupRetry(INIT_RETRY_INTERVAL_MS);
		return false;
	}

	if (_modelType == STRIP || _modelType == PLUS)
	{
		_ledLayoutType = _modelType;
	}
	else
	{
		// Reached when getInfo got a bead count that fits no Plus lamp and so left the model open.
		_modelType = STRIP;
		_ledLayoutType = STRIP;
		Info(_log, "Model not identified, assuming Cololight %s", modelName(STRIP));
	}
	Debug(_log, "Model type   : %s", modelName(_modelType));

	// A lamp that reports no bead count leaves 0 here, and the configured hardware count steps in.
	// If that is missing too, 0 passes the multiple test but fails the layout check, whose default
	// is 1.
	if (_ledCount == 0)
		setLedCount(_devConfig["hardwareLedCount"].toInt(0));

	if (_modelType == STRIP && (_ledCount % lampframes::COLOLIGHT_STRIP_LED_MULTIPLE) != 0)
	{
		setInError(QString("Hardware LED count must be multiple of %1 for Cololight Strip!")
					   .arg(lampframes::COLOLIGHT_STRIP_LED_MULTIPLE));
		return false;
	}

	Debug(_log, "LedCount     : %d", _ledCount);
	const int configuredLedCount = _devConfig["currentLedCount"].toInt(1);
	// The lamp may have more LEDs than the layout, but not fewer: 3 on the lamp fail for a layout
	// of 5 and pass for one of 2.
	if (_ledCount < configuredLedCount)
	{
		setInError(QString("Not enough LEDs [%1] for configured LEDs in layout [%2] found!")
					   .arg(_ledCount)
					   .arg(configuredLedCount));
		return false;
	}
	if (configuredLedCount < _ledCount)
		Info(_log, "%s: More LEDs [%d] than configured LEDs in layout [%d].", QSTRING_CSTR(_activeDeviceType),
			_ledCount, configuredLedCount);
	return true;
}

// True means only that the datagram was written; whether the lamp accepted it shows in
// readResponse. The sequence number is used up either way.
bool DriverNetCololight::sendRequest(uint16_t appId, const QByteArray& command)
{
	const QByteArray datagram = lampframes::cololightDatagram(appId, nextSequence(), command);
	return writeBytes(datagram) >= 0;
}

// Collects replies until the lamp falls silent or the budget is spent, and returns true if at
// least one reported success. payload keeps its old content when no successful reply carried data.
bool DriverNetCololight::readResponse(QByteArray& payload)
{
	if (_udpSocket == nullptr)
		return false;
	if (!_udpSocket->hasPendingDatagrams() && !JobStop::waitForReadyRead(*_udpSocket, READ_FIRST_WAIT_MS))
		return false;

	bool success = false;
	int budget = MAX_DATAGRAMS;
	// After the last reply the loop still waits READ_NEXT_WAIT_MS for another, so a confirmed
	// command takes at least that long unless the budget runs out.
	do
	{
		readPending(*_udpSocket, budget, [&](const QByteArray& datagram, const QHostAddress& /*sender*/) {
			const lampframes::CololightReply reply = lampframes::cololightParseReply(datagram);
			switch (reply.kind)
			{
			case lampframes::CololightReply::Kind::Ignored:
				break;
			case lampframes::CololightReply::Kind::Malformed:
				Warning(_log, "Reply of %d bytes ignored: it ends before its status or payload",
					static_cast<int>(datagram.size()));
				break;
			case lampframes::CololightReply::Kind::Failure:
				if (reply.status == 16)
					Error(_log, "Request [0x%x] failed =with error [%u], appID [%u], originalVerb [0x%x]",
						reply.failedRequest, reply.status, reply.appId, reply.originalVerb);
				else
					Error(_log, "Request [0x%x] failed with error [%u], appID [%u]", reply.failedRequest,
						reply.status, reply.appId);
				break;
			case lampframes::CololightReply::Kind::Success:
				// A later reply's data replaces an earlier one's.
				if (reply.hasPayload)
					payload = reply.payload;
				// Failures logged in the same run do not take this back.
				success = true;
				break;
			}
		});
	} while (budget > 0 && JobStop::waitForReadyRead(*_udpSocket, READ_NEXT_WAIT_MS));

	return success;
}

// Asks the lamp for its bead count and derives model, LED count and distance from it. False means
// no usable reply, in which case these members are left as they were.
bool DriverNetCololight::getInfo()
{
	if (!sendRequest(lampframes::COLOLIGHT_REQUEST, lampframes::cololightGetInfo(currentSequence())))
		return false;

	QByteArray payload;
	if (!readResponse(payload))
		return false;
	// The bead count is payload bytes 1 and 2.
	if (payload.size() < 3)
	{
		// A successful reply without any payload ends here as well, as its size is 0.
		Warning(_log, "Lamp information of %d bytes is too short", static_cast<int>(payload.size()));
		return false;
	}

	// High byte first: 0x01 and 0x2C give 300. The casts stop a signed char from spreading its
	// sign bit over the high byte.
	const uint16_t beads = static_cast<uint16_t>((static_cast<uint8_t>(payload.at(1)) << 8) |
												 static_cast<uint8_t>(payload.at(2)));
	if (beads == lampframes::COLOLIGHT_NO_BEAD_COUNT)
	{
		// The zero count tells initLedsConfiguration to take the count from the settings.
		_modelType = STRIP;
		setLedCount(0);
	}
	else
	{
		_ledBeadCount = beads;
		// Only a whole multiple counts as a Plus lamp, and the quotient serves as both distance
		// and LED count. With any other count, model and LED count stay unchanged.
		if (beads % lampframes::COLOLIGHT_BEADS_PER_PLUS_LED == 0)
		{
			_modelType = PLUS;
			_distance = beads / lampframes::COLOLIGHT_BEADS_PER_PLUS_LED;
			setLedCount(_distance);
		}
	}

	Debug(_log, "#LEDs found [0x%x], [%u], distance [%d]", _ledBeadCount, _ledBeadCount, _distance);
	return true;
}

// Like the other command methods below, true only once the lamp has confirmed; it blocks the
// thread until the replies end.
bool DriverNetCololight::setColor(uint32_t color)
{
	if (!sendRequest(lampframes::COLOLIGHT_REQUEST, lampframes::cololightSetColor(currentSequence(), color)))
		return false;
	QByteArray payload;
	return readResponse(payload);
}

bool DriverNetCololight::sendSwitchCommand(bool isOn)
{
	if (!sendRequest(lampframes::COLOLIGHT_REQUEST, lampframes::cololightSwitch(currentSequence(), isOn)))
		return false;
	QByteArray payload;
	return readResponse(payload);
}

bool DriverNetCololight::sendControlCommand(bool isOn)
{
	if (!sendRequest(lampframes::COLOLIGHT_REQUEST, lampframes::cololightControl(currentSequence(), isOn)))
		return false;
	QByteArray payload;
	return readResponse(payload);
}

// Uses another application id than the commands above, and its command holds no sequence number of
// its own; only the datagram header does.
bool DriverNetCololight::sendDirectCommand(uint8_t value)
{
	if (!sendRequest(lampframes::COLOLIGHT_DIRECT, lampframes::cololightDirect(value)))
		return false;
	QByteArray payload;
	return readResponse(payload);
}

int DriverNetCololight::write(const std::vector<ColorRgb>& ledValues)
{
	// The frame holds the lamp's LEDs only; further colours are not sent.
	lampframes::cololightSetColors(_frame, ledValues);
	// Each frame needs a fresh number, as the buffer still holds the header of the one before.
	lampframes::cololightSetHeader(_frame, lampframes::COLOLIGHT_DIRECT, nextSequence());
	return writeBytes(_frame) == 0 ? 0 : -1;
}

bool DriverNetCololight::powerOn()
{
	// A device that is not ready counts as done, and nothing is sent.
	if (!_isDeviceReady)
		return true;
	// The control command goes out only after the switch command was confirmed.
	return sendSwitchCommand(false) && sendControlCommand(false);
}

bool DriverNetCololight::powerOff()
{
	if (!_isDeviceReady)
		return true;

	writeBlack(2);
	// This answer alone decides the result; the control command after it is sent in either case
	// and its outcome is not reported.
	const bool result = sendDirectCommand(0);
	sendControlCommand(false);
	return result;
}

void DriverNetCololight::identify(const QJsonObject& params)
{
	const QString host = params["host"].toString("");
	if (host.isEmpty())
		return;

	QJsonObject target;
	target["host"] = host;
	target["port"] = params["port"].toInt(API_DEFAULT_PORT);
	// The base init alone suffices here: this class's own init would also query the lamp and check
	// LED counts, which the target does not contain.
	if (!ProviderUdp::init(target))
		return;

	// The colour is sent only if the lamp confirmed both commands, so an absent lamp does not cost
	// the whole display time.
	if (sendDirectCommand(0) && sendSwitchCommand(true))
	{
		setColor(IDENTIFY_COLOR);

		// The thread's other events are served meanwhile.
		JobStop::serveEvents(IDENTIFY_TIME_MS);

		// Black, packed as red * 65536 + green * 256 + blue.
		setColor(0);
	}
}

// Returns an empty object when the host is missing or the lamp gives no usable answer. An LED
// count of 0 comes from a lamp that reports no bead count.
QJsonObject DriverNetCololight::getProperties(const QJsonObject& params)
{
	QJsonObject properties;
	const QString host = params["host"].toString("");
	if (host.isEmpty())
		return properties;

	QJsonObject target;
	target["host"] = host;
	target["port"] = params["port"].toInt(API_DEFAULT_PORT);
	if (ProviderUdp::init(target) && getInfo())
	{
		properties.insert("modelType", modelName(_modelType));
		properties.insert("ledCount", _ledCount);
		properties.insert("ledBeadCount", _ledBeadCount);
		properties.insert("distance", _distance);
	}
	return properties;
}

QJsonObject DriverNetCololight::discover(const QJsonObject& /*params*/)
{
	QJsonObject devicesDiscovered;
	devicesDiscovered.insert("ledDeviceType", _activeDeviceType);

	// Local to the search, so the driver's own socket is left alone and this one closes on return.
	QUdpSocket socket;
	socket.writeDatagram(DISCOVERY_MESSAGE, QHostAddress(QHostAddress::Broadcast), DISCOVERY_PORT);

	// Answers are taken until the lamps fall silent, or until the search's
	// request has no more time for them: the lamps found by then are listed.
	const auto answerWithin = [&socket](int ms) {
		return JobStop::waitForReadyReadWithin(socket, ms, WaitBounds::SEARCH_KEEP_MS);
	};
	if (socket.hasPendingDatagrams() || answerWithin(DISCOVERY_FIRST_WAIT_MS))
	{
		// Answers from other models use up this budget too, although they are not listed.
		int budget = MAX_DATAGRAMS;
		do
		{
			readPending(socket, budget, [this](const QByteArray& datagram, const QHostAddress& sender) {
				const QMap<QString, QString> fields = lampframes::cololightDiscoveryFields(datagram);
				if (fields.value("mod") != DISCOVERY_MODEL)
					return;

				// A sender in IPv4-mapped IPv6 form is turned into plain IPv4 text; this text is
				// both the key for the name lookup and the listed address.
				bool isIPv4 = false;
				const quint32 ipv4 = sender.toIPv4Address(&isIPv4);
				const QString address = isIPv4 ? QHostAddress(ipv4).toString() : sender.toString();
				Debug(_log, "Cololight discovered at [%s]", QSTRING_CSTR(address));
				_services.insert(address, fields);
			});
		} while (budget > 0 && answerWithin(DISCOVERY_NEXT_WAIT_MS));
	}

	// The names of all lamps at once, within what is left of the request's time.
	const QHash<QString, QString> names = HostNames::lookUpTogether(_services.uniqueKeys());

	QJsonArray deviceList;
	for (auto it = _services.cbegin(); it != _services.cend(); ++it)
	{
		// A field the lamp did not send comes out as an empty string, so these keys are present
		// for each lamp.
		const QMap<QString, QString>& fields = it.value();
		QJsonObject device;
		device.insert("ip", it.key());
		device.insert("model", fields.value("mod"));
		device.insert("type", fields.value("subkey"));
		device.insert("mac", fields.value("sn"));
		device.insert("name", fields.value("name"));
		addHostName(device, names, it.key());
		deviceList.append(device);
	}
	devicesDiscovered.insert("devices", deviceList);
	return devicesDiscovered;
}

// Registers the driver at program start; the name is compared with the configured type after that
// was put in lower case.
static const bool isDriverNetCololightRegistered =
	orvexium::leds::REGISTER_LED_DEVICE("cololight", "leds_group_2_network", DriverNetCololight::construct);
