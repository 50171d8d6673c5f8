// A host that moves to another address: its name's answer is kept, so a call
// goes to the old address until the name is asked again. A call there that
// finds no one (a REST call of an LED driver, a LUT download) has the name
// asked again at once, so the caller's next try reaches the new address
// instead of failing at the old one until the answer is renewed. Runs in the
// ctest entry lookups_netns, whose resolver asks the test's own name server.

#include <common/HttpTestPeer.h>
#include <common/TestResolver.h>

#include <api/LutDownload.h>
#include <led-drivers/net/ProviderRestApi.h>
#include <utils/HostLookup.h>
#include <utils/Logger.h>

#include <QJsonDocument>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <optional>

using testsupport::HttpTestPeer;
using testsupport::TestResolver;
using testsupport::waitFor;

namespace {

const QHostAddress OLD_ADDRESS(QStringLiteral("127.0.0.2"));
const QHostAddress NEW_ADDRESS(QStringLiteral("127.0.0.3"));

// A name no earlier case asked for: the program keeps what it learnt of each.
QString fresh(const char* label)
{
	static int count = 0;
	return QStringLiteral("moved-%1-%2.example").arg(QLatin1String(label)).arg(++count);
}

// A REST client whose peers, in this program on a loaded machine, may answer
// later than a controller's budget.
class PatientRestApi : public ProviderRestApi
{
public:
	PatientRestApi(const QString& host, int port)
		: ProviderRestApi(host, port, QStringLiteral("/peer"))
	{
		_replyTimeoutMs = 10000;
	}
};

// The "peer" its reply names, or nothing when the call failed.
using Call = std::function<std::optional<QString>(const QString& host, quint16 port)>;

std::optional<QString> peerOf(const QJsonDocument& body)
{
	return body.isObject() ? std::optional<QString>(body["peer"].toString()) : std::nullopt;
}

std::optional<QString> restCall(const QString& host, quint16 port)
{
	PatientRestApi api(host, port);
	const httpResponse response = api.get();
	return response.error() ? std::nullopt : peerOf(response.getBody());
}

std::optional<QString> lutDownload(const QString& host, quint16 port)
{
	QTemporaryDir dir;
	std::unique_ptr<LutDownload> download(
		LutDownload::create(QUrl(QStringLiteral("http://%1:%2/peer").arg(host).arg(port)), dir.filePath("lut.zst.download"),
			Logger::getInstance(QStringLiteral("LUT")), nullptr));
	if (download == nullptr)
		return std::nullopt;
	std::optional<QString> error;
	QObject::connect(download.get(), &LutDownload::SignalFinished, [&error](const QString& text) { error = text; });
	download->start();
	if (!waitFor([&error]() { return error.has_value(); }) || !error->isEmpty())
		return std::nullopt;
	QFile body(download->stagingPath());
	if (!body.open(QIODevice::ReadOnly))
		return std::nullopt;
	return peerOf(QJsonDocument::fromJson(body.readAll()));
}

class NetnsMovedName : public testsupport::OwnResolverTest
{
};

} // namespace

TEST_F(NetnsMovedName, ACallThatFindsNoOneHasTheNameAskedAgainSoTheNextOneReachesItsNewAddress)
{
	TestResolver resolver;
	struct Caller
	{
		const char* label;
		Call call;
	};
	const Caller callers[] = {
		{ "rest", restCall },
		{ "lut", lutDownload },
	};
	for (const Caller& caller : callers)
	{
		SCOPED_TRACE(caller.label);
		const QString name = fresh(caller.label);
		auto old = std::make_unique<HttpTestPeer>(HttpTestPeer::Tls::Off, OLD_ADDRESS);
		old->on("GET", "/peer", HttpTestPeer::json(R"({"peer":"old"})"));
		const quint16 port = old->port();
		HttpTestPeer moved(HttpTestPeer::Tls::Off, NEW_ADDRESS, port);
		moved.on("GET", "/peer", HttpTestPeer::json(R"({"peer":"new"})"));

		resolver.answerAfter(0, "127.0.0.2");
		EXPECT_EQ(caller.call(name, port), QStringLiteral("old"));

		// The name moves at once after it was answered, and the old address refuses.
		resolver.answerAfter(0, "127.0.0.3");
		old.reset();
		ASSERT_TRUE(waitFor([]() { return HostLookup::running() == 0; }));
		const int asked = resolver.questions();
		EXPECT_EQ(caller.call(name, port), std::nullopt);

		// The failure had the name asked, with no one asking for it: once the
		// answer is in, the next call goes to the new address.
		EXPECT_TRUE(waitFor([&resolver, asked]() { return resolver.questions() > asked; }))
			<< "the failed call had the name asked again only at a later lookup";
		EXPECT_TRUE(waitFor([]() { return HostLookup::running() == 0; }));
		EXPECT_EQ(caller.call(name, port), QStringLiteral("new"));
		EXPECT_EQ(moved.requestCount(), 1u);
	}
}
