// The daemon's mDNS engine feeds its registry: a WLED controller that a peer
// announces on the network shows in "serverinfo" and in the WLED driver's
// discovery. Sends multicast: runs in the ctest entry control_netns only.

#include "ControlTestSupport.h"

#include "mdns-codec/MdnsTestMessages.h"
#include "netdrivers/NetnsTest.h"

#include <led-drivers/LedDevice.h>
#include <led-drivers/LedDeviceManufactory.h>

#include <QElapsedTimer>
#include <QUdpSocket>

using namespace controltest;

namespace {

[[maybe_unused]] const Environment* const gEnvironment = &Environment::get();

class NetnsNetworkDiscovery : public nettest::InTestNamespace
{
};

// The controller's own announcement: its service's SRV record and its address.
QByteArray wledAnnouncement()
{
	return mdnstest::peerAnnouncement("wled-net._wled._tcp.local", "wled-net.local", 80, 120,
		QByteArray::fromHex("c0000246"));
}

} // namespace

TEST_F(NetnsNetworkDiscovery, AWledAnnouncedOnTheNetworkIsListed)
{
	const QJsonObject expected{ { "name", "WLED" }, { "host", "wled-net.local" }, { "address", "192.0.2.70" }, { "port", 80 } };
	Session session;
	QUdpSocket peer;
	// the daemon's engine starts a moment after its web server: the peer
	// announces again until the daemon has heard it
	QElapsedTimer sinceAnnouncement;
	bool listed = false;
	ASSERT_TRUE(waitFor([&]() {
		if (!sinceAnnouncement.isValid() || sinceAnnouncement.elapsed() > 250)
		{
			peer.writeDatagram(wledAnnouncement(), QHostAddress(QStringLiteral("224.0.0.251")), 5353);
			sinceAnnouncement.start();
			const QJsonObject info = session.request(QJsonObject{ { "command", "serverinfo" } });
			listed = info.value("info").toObject().value("sessions").toArray().contains(expected);
		}
		return listed;
	}));

	std::unique_ptr<LedDevice> driver(orvexium::leds::CONSTRUCT_LED_DEVICE(QJsonObject{ { "type", "wled" } }));
	EXPECT_EQ(driver->discover({}).value("devices").toArray(),
		(QJsonArray{ QJsonObject{ { "value", "192.0.2.70" }, { "name", "192.0.2.70 (wled-net.local)" } } }));
}
