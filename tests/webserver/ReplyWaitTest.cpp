// The web interface's wait for a reply, as the page is served it, is the
// daemon's figure for it, which the bound of its device requests is checked
// against when compiling: a page never gives up on a request that the daemon
// is still bound to answer.

#include "WebTestSupport.h"

#include <utils/WaitBounds.h>

#include <QRegularExpression>

using namespace webtest;

namespace {

[[maybe_unused]] const DaemonCore* const gDaemonCore = &DaemonCore::get();

} // namespace

TEST(WebReplyWait, ThePageWaitsForAReplyAsLongAsTheDaemonCountsOn)
{
	QTemporaryDir data;
	WebServerInThread server(false, webConfig(freePort(), freePort()), data.path());
	RawClient client;
	ASSERT_TRUE(client.connectTo(server.port()));
	client.send("GET /js/api.js HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
	const std::optional<HttpReply> script = client.reply();
	ASSERT_TRUE(script.has_value());
	ASSERT_EQ(script->status, 200);

	const QRegularExpressionMatch wait =
		QRegularExpression(QStringLiteral(R"(\bconst REPLY_TIMEOUT_MS = (\d+);)")).match(QString::fromUtf8(script->body));
	ASSERT_TRUE(wait.hasMatch()) << "the page names no wait for a reply";
	EXPECT_EQ(wait.captured(1).toInt(), WaitBounds::WEB_REPLY_WAIT_MS);
	EXPECT_GT(wait.captured(1).toInt(), WaitBounds::DEVICE_REQUEST_MS);
}
