// Requests of the program as a user runs it to a host given by name reach the
// address the test's own name server gives, and name the host in whatever
// protocol they speak: a "lut-install" from an HTTPS address and a Home
// Assistant server at a name's port 443 reach an HTTP/2 server (python3-h2)
// with the name as ":authority" and TLS server name, and the download's
// certificate check passes for the name. Runs in the ctest entry
// lookups_netns (its own network and mount namespaces), where the test makes
// its server's certificate the only one the system trusts.

#include <common/CompressedLut.h>
#include <common/Http2TestPeer.h>
#include <common/TestResolver.h>
#include <lookups/ProgramInNamespace.h>


#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>


#include <sys/mount.h>

#include <vector>

using namespace lookuptest;
using testsupport::Http2TestPeer;
using testsupport::TestResolver;

namespace {

const char* const SYSTEM_CERTIFICATES = "/etc/ssl/certs";

// The system trusts only `certificate` while it lives: a directory of the
// test's own holds it (by its hash, and as the bundle) over the system's.
class TrustedOnly
{
public:
	explicit TrustedOnly(const QString& certificate)
	{
		QProcess openssl;
		openssl.start(QStringLiteral("openssl"), { "x509", "-hash", "-noout", "-in", certificate });
		const bool hashed = openssl.waitForFinished(testsupport::kWaitMs) && openssl.exitCode() == 0;
		const QString hash = QString::fromLatin1(openssl.readAllStandardOutput()).trimmed();
		_mounted = hashed && !hash.isEmpty() && _dir.isValid()
			&& QFile::copy(certificate, _dir.filePath(hash + QStringLiteral(".0")))
			&& QFile::copy(certificate, _dir.filePath(QStringLiteral("ca-certificates.crt")))
			&& ::mount(QFile::encodeName(_dir.path()).constData(), SYSTEM_CERTIFICATES, nullptr, MS_BIND, nullptr) == 0;
	}
	~TrustedOnly()
	{
		if (_mounted)
			::umount(SYSTEM_CERTIFICATES);
	}
	bool isMounted() const { return _mounted; }

private:
	QTemporaryDir _dir;
	bool _mounted = false;
};

class NetnsNamedRequests : public ::testing::Test
{
protected:
	void SetUp() override
	{
		if (!TestResolver::available())
			GTEST_SKIP() << "needs the namespace's own name server: runs in the ctest entry lookups_netns only";
	}
};

} // namespace

TEST_F(NetnsNamedRequests, ALutFromAnHttpsNameReachesAnHttp2ServerNamingTheHost)
{
	TestResolver resolver;
	resolver.answerAfter(0, "127.0.0.1");
	Http2TestPeer peer({ QStringLiteral("lut.example") }, testsupport::compressedZeroLut());
	ASSERT_TRUE(peer.isListening()) << peer.errors().toStdString();
	const TrustedOnly trusted(peer.certificateFile());
	ASSERT_TRUE(trusted.isMounted()) << "the test's certificate could not be put in place of the system's";
	Program program;
	ASSERT_TRUE(program.started());

	const QString base = QStringLiteral("https://lut.example:%1").arg(peer.port());
	program.client().send(QJsonObject{ { "command", "lut-install" }, { "subcommand", base }, { "hardware_brightness", 1 },
		{ "hardware_contrast", 2 }, { "hardware_saturation", 3 }, { "now", 4 }, { "tan", 7 } });
	const std::optional<QJsonObject> update = program.client().waitMessage(
		[](const QJsonObject& message) { return message.value("command").toString() == "lut-install-update"; });
	ASSERT_TRUE(update.has_value()) << program.daemon().out().toStdString();
	EXPECT_EQ(update->value("info").toObject().value("status").toInt(), 1)
		<< QJsonDocument(*update).toJson().toStdString() << program.daemon().out().toStdString();

	const std::vector<Http2TestPeer::Request> requests = peer.requests();
	ASSERT_EQ(requests.size(), 1u) << peer.errors().toStdString();
	EXPECT_EQ(requests[0].protocol, "h2");
	EXPECT_EQ(requests[0].authority, QStringLiteral("lut.example:%1").arg(peer.port()).toUtf8());
	EXPECT_EQ(requests[0].serverName, "lut.example");
	EXPECT_EQ(requests[0].path, "/lut_lin_tables.3d.zst");
	program.endsInOrder();
}

TEST_F(NetnsNamedRequests, AHomeAssistantServerAtANamesPort443HearsTheNameOverHttp2)
{
	TestResolver resolver;
	resolver.answerAfter(0, "127.0.0.1");
	Http2TestPeer peer({ QStringLiteral("ha.example") }, "[]", 443);
	ASSERT_TRUE(peer.isListening()) << peer.errors().toStdString();
	Program program;
	ASSERT_TRUE(program.started());

	ASSERT_TRUE(program.configure(QJsonObject{ { "device",
		QJsonObject{ { "type", "home_assistant" }, { "homeAssistantHost", "ha.example:443" },
			{ "longLivedAccessToken", "token" }, { "lamps", QJsonArray{ QJsonObject{ { "name", "light.desk" } } } } } } }));
	ASSERT_TRUE(peer.waitForRequests(5, PROCESS_TIMEOUT_MS)) << program.daemon().out().toStdString();
	for (const Http2TestPeer::Request& request : peer.requests())
	{
		SCOPED_TRACE(request.path.toStdString());
		EXPECT_EQ(request.protocol, "h2");
		EXPECT_EQ(request.authority, "ha.example:443");
		EXPECT_EQ(request.serverName, "ha.example");
	}
	program.endsInOrder();
}
