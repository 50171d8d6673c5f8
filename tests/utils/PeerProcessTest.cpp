// The guard every test helper starts its peers with: a peer, and what the
// peer started itself, end when the guard goes, and when the test program
// that started them is killed (as the test runner's time-out does) without
// running any of its clean-up.
//
// The killed program is this test program itself, started with a filter that
// runs only the disabled child test below: it starts a mosquitto broker and a
// peer with a helper of its own, names their process ids and waits.

#include <common/MqttBroker.h>
#include <common/PeerProcess.h>
#include <common/WaitFor.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QStringList>
#include <QTest>

#include <csignal>
#include <cstdio>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

namespace {

using testsupport::PeerProcess;
using testsupport::waitFor;

// A peer that starts a helper of its own (as a browser starts its renderers)
// and names the helper's process id on its first line.
const QStringList kPeerWithHelper{ QStringLiteral("-c"), QStringLiteral("sleep 600 & echo $!; wait") };

// True while the process exists and is not a zombie waiting to be reaped.
bool alive(pid_t pid)
{
	QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
	if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
		return false;
	const QByteArray line = stat.readAll();
	const qsizetype end = line.lastIndexOf(')');
	return end > 0 && end + 2 < line.size() && line[end + 2] != 'Z';
}

bool haveMosquitto()
{
	return !QStandardPaths::findExecutable(QStringLiteral("mosquitto")).isEmpty();
}

// Starts the peer with a helper; its helper's process id, 0 when it did not come up.
pid_t startPeerWithHelper(PeerProcess& peer)
{
	peer.start(QStringLiteral("/bin/sh"), kPeerWithHelper);
	if (!peer.waitForStarted(testsupport::kWaitMs))
		return 0;
	if (!waitFor([&peer]() { return peer.canReadLine() || peer.waitForReadyRead(10); }))
		return 0;
	return static_cast<pid_t>(peer.readLine().trimmed().toInt());
}

} // namespace

TEST(PeerProcess, APeerAndItsHelperEndWithTheGuard)
{
	pid_t peerPid = 0;
	pid_t helperPid = 0;
	{
		PeerProcess peer;
		helperPid = startPeerWithHelper(peer);
		ASSERT_GT(helperPid, 0);
		peerPid = static_cast<pid_t>(peer.processId());
		EXPECT_EQ(::getpgid(peerPid), peerPid) << "the peer leads a group of its own";
		EXPECT_EQ(::getpgid(helperPid), peerPid) << "its helper is in that group";
		EXPECT_NE(::getpgid(peerPid), ::getpgrp()) << "the test's own group is another";
	}
	EXPECT_FALSE(alive(peerPid));
	EXPECT_TRUE(waitFor([&]() { return !alive(helperPid); })) << "the helper outlived the guard";
}

// The peer ends by itself and is reaped before the guard goes: the helper it
// left behind still ends with the guard, which signals it by itself rather
// than the group's number (that may name another group by then).
TEST(PeerProcess, AHelperLeftBehindByAPeerThatEndedEndsWithTheGuard)
{
	for (const bool kill : { false, true })
	{
		SCOPED_TRACE(kill ? "killGroup" : "endGroup");
		PeerProcess peer;
		peer.start(QStringLiteral("/bin/sh"), { QStringLiteral("-c"), QStringLiteral("sleep 600 & echo $!") });
		ASSERT_TRUE(peer.waitForFinished(testsupport::kWaitMs)) << "the peer does not end by itself";
		const pid_t helper = static_cast<pid_t>(peer.readLine().trimmed().toInt());
		ASSERT_GT(helper, 0);
		ASSERT_TRUE(alive(helper));
		EXPECT_EQ(::getpgid(helper), peer.group()) << "the helper is in the peer's group";
		if (kill)
			peer.killGroup();
		else
			peer.endGroup();
		EXPECT_TRUE(waitFor([helper]() { return !alive(helper); })) << "the helper outlived the guard";
	}
}

TEST(PeerProcess, PeersEndWhenTheTestProgramIsKilled)
{
	const bool broker = haveMosquitto();
	for (const int signal : { SIGKILL, SIGTERM })
	{
		SCOPED_TRACE(signal);
		PeerProcess child;
		child.setProcessChannelMode(QProcess::MergedChannels);
		QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
		environment.insert(QStringLiteral("ORVEXIUM_PEER_CHILD_BROKER"), broker ? "1" : "0");
		child.setProcessEnvironment(environment);
		child.start(QCoreApplication::applicationFilePath(),
			{ QStringLiteral("--gtest_also_run_disabled_tests"),
				QStringLiteral("--gtest_filter=DISABLED_PeerProcessChild.StartsPeersAndWaits") });
		ASSERT_TRUE(child.waitForStarted(testsupport::kWaitMs));

		QString output;
		std::vector<pid_t> peers;
		ASSERT_TRUE(waitFor([&]() {
			output += QString::fromUtf8(child.readAll());
			const qsizetype at = output.indexOf(QLatin1String("PEERS "));
			if (at < 0 || !output.mid(at).contains(QLatin1Char('\n')))
				return child.state() == QProcess::NotRunning;
			for (const QString& pid : output.mid(at + 6).section(QLatin1Char('\n'), 0, 0).split(QLatin1Char(' ')))
				peers.push_back(static_cast<pid_t>(pid.toInt()));
			return true;
		}, 60000)) << output.toStdString();
		ASSERT_EQ(peers.size(), broker ? 3u : 2u) << output.toStdString();
		for (const pid_t pid : peers)
			ASSERT_TRUE(alive(pid)) << pid;

		// only the program: its peers are in groups of their own
		::kill(static_cast<pid_t>(child.processId()), signal);
		ASSERT_TRUE(child.waitForFinished(testsupport::kWaitMs));
		for (const pid_t pid : peers)
			EXPECT_TRUE(waitFor([pid]() { return !alive(pid); })) << "peer " << pid << " outlived its test";
	}
}

// Started by the test above; not run on its own.
TEST(DISABLED_PeerProcessChild, StartsPeersAndWaits)
{
	QStringList pids;
	testsupport::MqttBroker broker;
	if (qEnvironmentVariable("ORVEXIUM_PEER_CHILD_BROKER") == QLatin1String("1"))
	{
		ASSERT_TRUE(broker.start()) << broker.log().toStdString();
	}

	PeerProcess peer;
	const pid_t helper = startPeerWithHelper(peer);
	ASSERT_GT(helper, 0);
	pids << QString::number(peer.processId()) << QString::number(helper);

	if (qEnvironmentVariable("ORVEXIUM_PEER_CHILD_BROKER") == QLatin1String("1"))
		pids << QString::number(broker.processId());

	std::printf("PEERS %s\n", pids.join(QLatin1Char(' ')).toLatin1().constData());
	std::fflush(stdout);
	// until it is killed
	waitFor([]() { return false; }, 600000);
}
