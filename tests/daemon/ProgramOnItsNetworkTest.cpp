// The program as a user starts it, on a network of its own (the veth
// namespace, run by the ctest entry daemon_netns): UPnP and mDNS browsers
// find it, it serves its device description at the address it announces, and
// a WLED controller that a peer announces shows in "serverinfo". Its default
// settings decide the ports.

#include "DaemonProcess.h"

#include "mdns/MdnsPeers.h"
#include "ssdp/SsdpPeers.h"

#include <common/VethNamespace.h>
#include <common/WaitFor.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <csignal>
#include <memory>
#include <optional>

using namespace mdnstest;
using namespace ssdptest;
using testsupport::waitFor;

namespace {

const QString PRODUCT_URN = QStringLiteral("urn:orvexium-org:device:orvexium:1");
const QByteArray SERVICE = "_orvexium-http._tcp.local.";
const QByteArray INSTANCE = testsupport::kVethHostName + ":8090._orvexium-http._tcp.local.";
const QByteArray HOST = testsupport::kVethHostName + ".local.";

// The NOTIFY messages among the datagrams whose NTS is `nts`.
QList<QByteArray> notifications(const QList<QByteArray>& datagrams, const QString& nts)
{
	QList<QByteArray> found;
	for (const QByteArray& datagram : datagrams)
		if (datagram.startsWith("NOTIFY ") && header(datagram, QStringLiteral("NTS")) == nts)
			found.append(datagram);
	return found;
}

// The body of a GET of `url` (plain HTTP), empty when none comes.
QByteArray httpGet(const QUrl& url)
{
	QTcpSocket client;
	client.connectToHost(url.host(), static_cast<quint16>(url.port(80)));
	if (!waitFor([&client]() { return client.state() == QAbstractSocket::ConnectedState; }))
		return QByteArray();
	client.write("GET " + url.path().toUtf8() + " HTTP/1.1\r\nHost: " + url.authority().toUtf8()
				 + "\r\nConnection: close\r\n\r\n");
	QByteArray reply;
	waitFor([&]() {
		reply += client.readAll();
		return client.state() == QAbstractSocket::UnconnectedState;
	});
	reply += client.readAll();
	if (!reply.startsWith("HTTP/1.1 200"))
		return QByteArray();
	const qsizetype bodyAt = reply.indexOf("\r\n\r\n");
	return bodyAt < 0 ? QByteArray() : reply.mid(bodyAt + 4);
}

// One request to the JSON server of the program, its reply.
QJsonObject jsonRequest(const QJsonObject& request)
{
	QTcpSocket client;
	client.connectToHost(QHostAddress::LocalHost, 19444);
	if (!waitFor([&client]() { return client.state() == QAbstractSocket::ConnectedState; }))
		return QJsonObject();
	client.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + "\n");
	waitFor([&client]() { return client.canReadLine(); });
	return QJsonDocument::fromJson(client.readLine()).object();
}

class NetnsProgramOnItsNetwork : public testsupport::InVethNamespace
{
};

} // namespace

TEST_F(NetnsProgramOnItsNetwork, BrowsersFindItAndItListsTheWledAPeerAnnounces)
{
	// the peers listen before the program starts: it announces itself once
	const std::unique_ptr<QUdpSocket> ssdpListener = groupListener();
	ASSERT_TRUE(ssdpListener);
	MdnsPeers mdns;
	ASSERT_TRUE(mdns.ready());
	QUdpSocket searcher;
	ASSERT_TRUE(searcher.bind(QHostAddress(testsupport::kVethAddress1), 0));

	QTemporaryDir userData;
	ProgramCopy program;
	DaemonProcess daemon(program.path(), { QStringLiteral("--userdata"), userData.path() });

	// SSDP: three alive messages for each of its three targets
	QList<QByteArray> heard;
	ASSERT_TRUE(waitFor(
		[&]() {
			heard += readAll(*ssdpListener);
			return notifications(heard, QStringLiteral("ssdp:alive")).size() >= 9 || !daemon.isRunning();
		},
		PROCESS_TIMEOUT_MS))
		<< daemon.out().toStdString();
	ASSERT_TRUE(daemon.isRunning()) << daemon.out().toStdString() << daemon.err().toStdString();
	const QList<QByteArray> alive = notifications(heard, QStringLiteral("ssdp:alive"));
	const QString location = header(alive[0], QStringLiteral("LOCATION"));
	const QString usn = header(alive[0], QStringLiteral("USN"));
	ASSERT_TRUE(usn.startsWith(QStringLiteral("uuid:")) && usn.endsWith(QStringLiteral("::upnp:rootdevice")))
		<< usn.toStdString();
	const QString uuid = usn.mid(5, usn.size() - 5 - 17);
	const QStringList targets{ QStringLiteral("upnp:rootdevice"), QStringLiteral("uuid:") + uuid, PRODUCT_URN };
	for (const QString& target : targets)
	{
		int count = 0;
		for (const QByteArray& message : alive)
			count += header(message, QStringLiteral("NT")) == target ? 1 : 0;
		EXPECT_EQ(count, 3) << target.toStdString();
	}
	for (const QByteArray& message : alive)
	{
		EXPECT_EQ(header(message, QStringLiteral("LOCATION")), location);
		EXPECT_EQ(header(message, QStringLiteral("ORVEXIUM-FBS-PORT")), "19400");
		EXPECT_EQ(header(message, QStringLiteral("ORVEXIUM-JSS-PORT")), "19444");
	}

	// a search for everything gets one answer naming the product
	searcher.writeDatagram(mSearch(QStringLiteral("ssdp:all"), QStringLiteral("1")), GROUP, 1900);
	QList<QByteArray> answers;
	ASSERT_TRUE(awaitDatagrams(searcher, answers, 1));
	ASSERT_EQ(answers.size(), 1);
	EXPECT_TRUE(answers[0].startsWith("HTTP/1.1 200 OK\r\n"));
	EXPECT_EQ(header(answers[0], QStringLiteral("ST")), PRODUCT_URN);
	EXPECT_EQ(header(answers[0], QStringLiteral("USN")), QStringLiteral("uuid:") + uuid);
	EXPECT_EQ(header(answers[0], QStringLiteral("LOCATION")), location);
	EXPECT_EQ(header(answers[0], QStringLiteral("ORVEXIUM-FBS-PORT")), "19400");
	// the alive messages went out before the answer: nothing more came
	heard += readAll(*ssdpListener);
	EXPECT_EQ(notifications(heard, QStringLiteral("ssdp:alive")).size(), 9);

	// the description is served where the announcements point
	const QUrl descriptionUrl(location);
	EXPECT_EQ(descriptionUrl.path(), QStringLiteral("/description.xml"));
	EXPECT_EQ(descriptionUrl.port(), 8090);
	const QString description = QString::fromUtf8(httpGet(descriptionUrl));
	EXPECT_TRUE(description.startsWith(QStringLiteral("<?xml version=\"1.0\"?><root xmlns=\"urn:schemas-upnp-org:device-1-0\">")))
		<< description.toStdString();
	EXPECT_TRUE(description.contains(QStringLiteral("<URLBase>http://%1/</URLBase>").arg(descriptionUrl.authority())));
	EXPECT_TRUE(description.contains(QStringLiteral("<UDN>uuid:%1</UDN>").arg(uuid)));
	EXPECT_TRUE(description.contains(QStringLiteral("<flatBuffer>19400</flatBuffer>")));

	// mDNS: a question for the web interface's service, asking for a unicast
	// answer, is answered once the engine runs (a moment after the web server)
	std::optional<Datagram> mdnsAnswer;
	QElapsedTimer sinceQuestion;
	ASSERT_TRUE(waitFor([&]() {
		if (!sinceQuestion.isValid() || sinceQuestion.elapsed() > 250)
		{
			mdns.send(question(0x2811, SERVICE, PTR, 0x8001));
			sinceQuestion.start();
		}
		for (const Datagram& datagram : mdns.unicastSoFar())
			if (isResponse(datagram) && queryIdOf(datagram) == 0x2811)
				mdnsAnswer = datagram;
		return mdnsAnswer.has_value();
	})) << daemon.out().toStdString();
	const Entry* ptr = find(*mdnsAnswer, MdnsEntryType::Answer, PTR, SERVICE);
	ASSERT_NE(ptr, nullptr);
	size_t ptrData = ptr->recordOffset;
	EXPECT_EQ(readName(mdnsAnswer->bytes, ptrData), INSTANCE);
	const Entry* srv = find(*mdnsAnswer, MdnsEntryType::Additional, SRV, INSTANCE);
	ASSERT_NE(srv, nullptr);
	ASSERT_GE(srv->data.size(), 8);
	EXPECT_EQ((static_cast<uint8_t>(srv->data[4]) << 8) | static_cast<uint8_t>(srv->data[5]), 8090);
	size_t target = srv->recordOffset + 6;
	EXPECT_EQ(readName(mdnsAnswer->bytes, target), HOST);
	const Entry* txt = find(*mdnsAnswer, MdnsEntryType::Additional, TXT, INSTANCE);
	ASSERT_NE(txt, nullptr);
	EXPECT_EQ(txt->data, QByteArray("\x10version=21.0.0.0"));

	// a WLED controller announced on the network is listed; the peer announces
	// again until the program has heard it
	const QJsonObject wled{ { "name", "WLED" }, { "host", "wled-kitchen.local" }, { "address", "10.200.0.77" },
		{ "port", 80 } };
	bool listed = false;
	QElapsedTimer sinceAnnouncement;
	EXPECT_TRUE(waitFor([&]() {
		if (!sinceAnnouncement.isValid() || sinceAnnouncement.elapsed() > 250)
		{
			mdns.send(peerAnnouncement("wled-kitchen._wled._tcp.local", "wled-kitchen.local", 80, 120,
				QByteArray::fromHex("0ac8004d")));
			sinceAnnouncement.start();
			const QJsonObject reply = jsonRequest(QJsonObject{ { "command", "serverinfo" }, { "tan", 1 } });
			listed = reply.value("info").toObject().value("sessions").toArray().contains(wled);
		}
		return listed;
	})) << daemon.out().toStdString();

	// stopping, it says bye-bye for every target
	daemon.signal(SIGTERM);
	ASSERT_TRUE(daemon.waitForFinished());
	EXPECT_EQ(daemon.exitCode(), 0) << daemon.out().toStdString() << daemon.err().toStdString();
	QList<QByteArray> byeBye;
	EXPECT_TRUE(waitFor([&]() {
		byeBye += notifications(readAll(*ssdpListener), QStringLiteral("ssdp:byebye"));
		for (const QString& target : targets)
		{
			const bool said = std::any_of(byeBye.cbegin(), byeBye.cend(), [&target](const QByteArray& message) {
				return header(message, QStringLiteral("NT")) == target;
			});
			if (!said)
				return false;
		}
		return true;
	}));
}
