#include <led-drivers/net/DriverNetUdpE131.h>

#include <led-drivers/LedDeviceManufactory.h>
#include <utils/Logger.h>

#include <QHostInfo>

#include <algorithm>

DriverNetUdpE131::DriverNetUdpE131(const QJsonObject& deviceConfig)
	: ProviderUdp(deviceConfig)
{
}

LedDevice* DriverNetUdpE131::construct(const QJsonObject& deviceConfig)
{
	return new DriverNetUdpE131(deviceConfig);
}

bool DriverNetUdpE131::init(const QJsonObject& deviceConfig)
{
	_port = E131_DEFAULT_PORT;
	if (!ProviderUdp::init(deviceConfig))
		return false;

	_universe = static_cast<uint16_t>(deviceConfig["universe"].toInt(1));
	_sourceName = deviceConfig["source-name"].toString("orvexium on " + QHostInfo::localHostName());

	const QString cidText = deviceConfig["cid"].toString("");
	if (cidText.isEmpty())
	{
		// A new source for the receivers after every start.
		_cid = QUuid::createUuid();
		Debug(_log, "e131 no CID found, generated %s", QSTRING_CSTR(_cid.toString()));
	}
	else
	{
		_cid = QUuid::fromString(cidText);
		if (_cid.isNull())
		{
			setInError("CID configured is not a valid UUID. Format expected is \"xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx\"");
			return false;
		}
		Debug(_log, "e131  CID found, using %s", QSTRING_CSTR(_cid.toString()));
	}

	netframes::e131Prepare(_packet, _cid, netframes::e131SourceName(_sourceName));
	return true;
}

int DriverNetUdpE131::write(const std::vector<ColorRgb>& ledValues)
{
	// One sequence number for all packets of a frame.
	const auto sequence = static_cast<uint8_t>(nextFrameNumber());

	// Never read past the frame, whatever the configured LED count.
	const size_t ledCount = std::min(ledValues.size(), static_cast<size_t>(std::max(0, _ledCount)));
	const size_t byteCount = 3 * ledCount;
	const uint8_t* bytes = reinterpret_cast<const uint8_t*>(ledValues.data());

	int result = 0;
	const size_t packets = netframes::e131PacketCount(byteCount);
	for (size_t k = 0; k < packets; ++k)
	{
		const size_t offset = k * netframes::E131_DMX_CHANNELS;
		const int channels = static_cast<int>(std::min<size_t>(byteCount - offset, netframes::E131_DMX_CHANNELS));
		const size_t size = netframes::e131Fill(_packet, sequence, static_cast<uint16_t>(_universe + k),
			bytes + offset, channels);
		// A datagram that does not go out is logged; the frame goes on.
		if (writeBytes(static_cast<unsigned int>(size), _packet.data()) != 0)
			result = -1;
	}
	return result;
}

static const bool isDriverNetUdpE131Registered =
	orvexium::leds::REGISTER_LED_DEVICE("udpe131", "leds_group_2_network", DriverNetUdpE131::construct);
