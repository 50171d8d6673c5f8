#pragma once

// The program as a user runs it, inside the test's network namespace (whose
// resolver asks the test's own name server, tests/common/TestResolver.h),
// with a logged-in JSON client, and its ordered end after SIGTERM checked
// against the README's promise.

#include <control/ControlTestSupport.h>
#include <daemon/DaemonProcess.h>
#include <utils/WaitBounds.h>

#include <QElapsedTimer>
#include <QTemporaryDir>

#include <csignal>
#include <memory>
#include <string>

namespace lookuptest {

using controltest::Session;
using testsupport::kInitialPassword;
using testsupport::waitFor;

constexpr quint16 JSON_PORT = 19444;
// The README's promise for the end.
constexpr int END_MS = WaitBounds::END_MS;
// What "at once" allows for on a loaded machine with the sanitizers; a
// server held by a lookup answers only after the resolver's 10 s.
constexpr int PROMPT_MS = 3000;

inline bool jsonServerAnswers()
{
	QTcpSocket probe;
	probe.connectToHost(QHostAddress::LocalHost, JSON_PORT);
	return probe.waitForConnected(200);
}

// The program, started in its own data directory, with a logged-in client.
class Program
{
public:
	Program()
	{
		QProcessEnvironment environment = DaemonProcess::defaultEnvironment();
		environment.insert(QStringLiteral("ORVEXIUM_INITIAL_PASSWORD"), QString::fromLatin1(kInitialPassword));
		_daemon = std::make_unique<DaemonProcess>(_copy.path(),
			QStringList{ QStringLiteral("--service"), QStringLiteral("--userdata"), _userData.path() }, environment);
		_started = waitFor(jsonServerAnswers, PROCESS_TIMEOUT_MS);
		EXPECT_TRUE(_started) << _daemon->out().toStdString() << _daemon->err().toStdString();
		if (_started)
		{
			_client = std::make_unique<Session>(JSON_PORT);
			_started = _client->login();
		}
	}

	bool started() const { return _started; }
	Session& client() { return *_client; }
	DaemonProcess& daemon() { return *_daemon; }

	// Stores settings sections as the web interface does; true when accepted.
	bool configure(const QJsonObject& sections)
	{
		return _client->request(QJsonObject{ { "command", "config" }, { "subcommand", "setconfig" }, { "config", sections } })
			.value("success")
			.toBool();
	}

	// Ends it with SIGTERM and checks the ordered end within the promise.
	void endsInOrder()
	{
		QElapsedTimer ending;
		ending.start();
		_daemon->signal(SIGTERM);
		ASSERT_TRUE(_daemon->waitForFinished(PROCESS_TIMEOUT_MS)) << "still running long after SIGTERM";
		const qint64 endMs = ending.elapsed();
		const std::string output = (_daemon->out() + _daemon->err()).toStdString();
		EXPECT_LT(endMs, END_MS) << output;
		EXPECT_EQ(_daemon->exitStatus(), QProcess::NormalExit);
		EXPECT_EQ(_daemon->exitCode(), 0);
		EXPECT_TRUE(_daemon->out().contains(QStringLiteral("Goodbye!"))) << output;
		EXPECT_EQ(output.find("did not stop within"), std::string::npos) << output;
		EXPECT_FALSE(_daemon->err().contains(QStringLiteral("Sanitizer"))) << output;
		EXPECT_FALSE(_daemon->err().contains(QStringLiteral("runtime error"))) << output;
		::testing::Test::RecordProperty("end_ms", static_cast<int>(endMs));
	}

private:
	QTemporaryDir _userData;
	ProgramCopy _copy;
	std::unique_ptr<DaemonProcess> _daemon;
	std::unique_ptr<Session> _client;
	bool _started = false;
};

} // namespace lookuptest
