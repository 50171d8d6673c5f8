// Flatbuffers clients against running instances: the server in a thread of
// its own ("FlatProtoThread", as in the program), two instances whose Art-Net
// devices send to UDP peers of the test. What a client shows goes with it,
// and its colours, pictures and clears reach every instance in the order it
// sent them, without a black frame between a colour and a picture.

#include "FlatTestSupport.h"

#include <base/Muxer.h>
#include <endtoend/EndToEndSupport.h>

#include <QThread>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>

using namespace flattest;

namespace {

const ColorRgb kOrange(255, 128, 0);
const ColorRgb kBlue(0, 0, 255);
const ColorRgb kGreen(0, 255, 0);

// Colours as the LEDs show them after calibration: told apart by their
// dominant channels, not by value.
bool isOrange(const ColorRgb& c)
{
	return c.red > c.green && c.green > c.blue;
}
bool isBlue(const ColorRgb& c)
{
	return c.blue > c.red && c.blue > c.green;
}
bool isGreen(const ColorRgb& c)
{
	return c.green > c.red && c.green > c.blue;
}
bool everyLed(const e2e::Frame& frame, bool (*kind)(const ColorRgb&))
{
	return !frame.empty() && std::all_of(frame.begin(), frame.end(), kind);
}

class FlatBuffersInstancesTest : public ::testing::Test
{
protected:
	void SetUp() override
	{
		testsupport::useOwnTempDir();
		_port = freePort();

		e2e::writeInstanceSettings(0, e2e::artNetDevice(_peers[0].port()), e2e::splitLayout(10));
		_manager = std::make_unique<OrvexiumManager>(_db.path());
		ASSERT_TRUE(_manager->createInstance(QStringLiteral("Second")));
		e2e::writeInstanceSettings(1, e2e::artNetDevice(_peers[1].port()), e2e::splitLayout(6));
		ASSERT_TRUE(_manager->startInstance(0) && _manager->startInstance(1));
		ASSERT_TRUE(waitFor([&] { return _manager->IsInstanceRunning(0) && _manager->IsInstanceRunning(1); }));
		for (quint8 index : { 0, 1 })
		{
			_instances.push_back(_manager->getOrvexiumInstance(index));
			ASSERT_NE(_instances.back(), nullptr);
		}

		// The server in its own thread: the hub (this thread) and the
		// instances are in others, as in the program.
		_netOrigin = std::make_shared<NetOrigin>(nullptr, Logger::getInstance(QStringLiteral("NETWORK")));
		_server = new FlatBuffersServer(_netOrigin, serverConfig(_port, { { "timeout", 600 } }), _userData.path());
		_thread.setObjectName(QStringLiteral("FlatProtoThread"));
		_server->moveToThread(&_thread);
		QObject::connect(&_thread, &QThread::started, _server, &FlatBuffersServer::initServer);
		_thread.start();
		quint16 listening = 0;
		QMetaObject::invokeMethod(_server, [&] { listening = _server->serverPort(); }, Qt::BlockingQueuedConnection);
		ASSERT_EQ(listening, _port);
	}

	void TearDown() override
	{
		if (_server != nullptr)
		{
			QMetaObject::invokeMethod(_server, [this] { delete _server; }, Qt::BlockingQueuedConnection);
			_server = nullptr;
		}
		_thread.quit();
		_thread.wait();
		_instances.clear();
		if (_manager != nullptr)
			_manager->stopAllonExit();
		_manager.reset();
	}

	std::unique_ptr<FlatClient> client(const QHostAddress& from = QHostAddress())
	{
		auto c = std::make_unique<FlatClient>();
		EXPECT_TRUE(c->connectTcp(_port, from));
		return c;
	}

	static void ask(FlatClient& c, const QByteArray& request)
	{
		c.send(request);
		const auto reply = c.nextReply();
		ASSERT_TRUE(reply);
		EXPECT_FALSE(reply->error) << reply->error->toStdString();
	}

	// The priorities 0..254 that hold an input in the instance.
	std::set<int> priorities(size_t instance)
	{
		std::set<int> found;
		OrvexiumInstance* target = _instances.at(instance).get();
		e2e::inInstanceThread(target, [&] {
			for (int priority = 0; priority < Muxer::LOWEST_PRIORITY; ++priority)
			{
				if (target->hasPriority(priority))
					found.insert(priority);
			}
		});
		return found;
	}

	// Waits until every instance holds exactly these priorities.
	bool waitPriorities(const std::set<int>& expected)
	{
		return waitFor([&] { return priorities(0) == expected && priorities(1) == expected; });
	}

	// Everything the server handed on before now has been handled by every
	// instance: queued calls of one thread run in the order they were posted,
	// and what reached the hub in this thread has been passed on as well.
	void settle()
	{
		for (const auto& instance : _instances)
			ASSERT_TRUE(testsupport::runQueuedCalls(instance.get()));
		QCoreApplication::processEvents();
		for (const auto& instance : _instances)
			ASSERT_TRUE(testsupport::runQueuedCalls(instance.get()));
	}

	// Waits for a frame of that kind at every peer after the frames counted in `from`.
	bool waitForFrames(const std::vector<size_t>& from, bool (*kind)(const ColorRgb&))
	{
		return waitFor([&] {
			for (size_t p = 0; p < 2; ++p)
			{
				const std::vector<e2e::Frame>& frames = _peers[p].frames();
				bool seen = false;
				for (size_t i = from[p]; i < frames.size() && !seen; ++i)
					seen = everyLed(frames[i], kind);
				if (!seen)
					return false;
			}
			return true;
		});
	}

	std::vector<size_t> frameCounts() const { return { _peers[0].frames().size(), _peers[1].frames().size() }; }

	quint16 _port = 0;
	QTemporaryDir _userData;
	e2e::TempDatabase _db;
	e2e::ArtNetPeer _peers[2];
	std::unique_ptr<OrvexiumManager> _manager;
	std::vector<std::shared_ptr<OrvexiumInstance>> _instances;
	std::shared_ptr<NetOrigin> _netOrigin;
	FlatBuffersServer* _server = nullptr;
	QThread _thread;
};

} // namespace

// Each script ends with the client on a priority of its own choice; what it
// showed on the priorities before is gone at once, and its end takes the
// rest. A client that showed nothing on its old priority clears nothing
// there: another client's picture at 140 stays throughout.
TEST_F(FlatBuffersInstancesTest, AClientLeavesNoInputBehind)
{
	auto bystander = client(QHostAddress(QStringLiteral("127.0.0.2")));
	ask(*bystander, rgbRequest(8, 4, kBlue));
	ASSERT_TRUE(waitPriorities({ 140 }));

	struct Case
	{
		const char* name;
		std::function<std::vector<QByteArray>()> script;
		int last; // the priority the client shows last
	};
	const Case cases[] = {
		{ "pictures on three priorities",
			[] {
				return std::vector<QByteArray>{ registerRequest(173, "ghost"), rgbRequest(8, 4, kBlue),
					registerRequest(174, "ghost"), rgbRequest(8, 4, kBlue), registerRequest(175, "ghost"),
					rgbRequest(8, 4, kBlue) };
			},
			175 },
		{ "a loop over many priorities, colours and pictures",
			[] {
				std::vector<QByteArray> script;
				for (int priority = 50; priority <= 250; priority += 8)
				{
					script.push_back(registerRequest(priority, "loop"));
					script.push_back(priority % 16 == 2 ? colorRequest(1, 2, 3) : rgbRequest(8, 4, kBlue));
				}
				return script;
			},
			250 },
		{ "registered elsewhere before showing anything",
			[] {
				return std::vector<QByteArray>{ registerRequest(150, "late"), registerRequest(151, "late"),
					colorRequest(9, 9, 9, 60000) };
			},
			151 },
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto ghost = client();
		for (const QByteArray& request : c.script())
			ask(*ghost, request);
		// The clears went before the last input: once it is there, they are done.
		ASSERT_TRUE(waitFor([&] { return priorities(0).count(c.last) && priorities(1).count(c.last); }));
		settle();
		EXPECT_EQ(priorities(0), (std::set<int>{ 140, c.last }));
		EXPECT_EQ(priorities(1), (std::set<int>{ 140, c.last }));

		ghost->tcp().disconnectFromHost();
		EXPECT_TRUE(waitPriorities({ 140 })) << "left: " << priorities(0).size() << " and " << priorities(1).size();
	}
}

// The name a client registers is kept as it was given, in any script, and
// the server information shows it so; control characters are dropped and a
// long name is cut between two characters (the log escapes what it shows).
TEST_F(FlatBuffersInstancesTest, TheRegisteredNameIsKeptAsGiven)
{
	std::string longName;
	for (int i = 0; i < 30; ++i)
		longName += "\xe5\xae\xa2"; // 30 x U+5BA2, three bytes each
	struct Case
	{
		const char* what;
		std::string name;
		QString shown;
	};
	const Case cases[] = {
		{ "letters of two scripts", "K\xc3\xbc" "che \xe5\xae\xa2\xe5\x8e\x85",
			QStringLiteral("K\u00fcche \u5ba2\u5385@127.0.0.1") },
		{ "control characters", "O\nFAKELINE\x1b[31m\x7f", QStringLiteral("OFAKELINE[31m@127.0.0.1") },
		{ "longer than 64 bytes", longName, QString(21, QChar(0x5ba2)) + QStringLiteral("@127.0.0.1") },
	};
	int priority = 150;
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		auto named = client();
		ask(*named, registerRequest(priority, c.name.c_str()));
		ask(*named, rgbRequest(8, 4, kBlue));
		QString origin;
		ASSERT_TRUE(waitFor([&] {
			QJsonObject info;
			OrvexiumInstance* target = _instances.at(0).get();
			e2e::inInstanceThread(target, [&] { target->putJsonInfo(info, true); });
			for (const QJsonValue& entry : info.value(QStringLiteral("priorities")).toArray())
			{
				if (entry.toObject().value(QStringLiteral("priority")).toInt() == priority)
					origin = entry.toObject().value(QStringLiteral("origin")).toString();
			}
			return !origin.isEmpty();
		}));
		EXPECT_EQ(origin, c.shown);
		named->tcp().disconnectFromHost();
		ASSERT_TRUE(waitPriorities({}));
		++priority;
	}
}

// A colour, then a picture, on one priority, round after round: the picture
// is shown every time, in every instance, and the LEDs go from one to the
// other without a black frame (nor the device going dark).
TEST_F(FlatBuffersInstancesTest, ColourThenPictureShowsThePictureWithoutABlackFrame)
{
	auto c = client();
	ask(*c, registerRequest(150, "T"));
	// Lit before the rounds begin: from here on no frame may be black.
	std::vector<size_t> start = frameCounts();
	ask(*c, colorRequest(kGreen.red, kGreen.green, kGreen.blue));
	ASSERT_TRUE(waitForFrames(start, isGreen));
	start = frameCounts();

	for (int round = 0; round < 20; ++round)
	{
		SCOPED_TRACE(round);
		std::vector<size_t> before = frameCounts();
		ask(*c, colorRequest(kOrange.red, kOrange.green, kOrange.blue));
		ASSERT_TRUE(waitForFrames(before, isOrange));

		before = frameCounts();
		ask(*c, rgbRequest(64, 36, kBlue));
		ASSERT_TRUE(waitForFrames(before, isBlue));
		settle();
		for (const auto& instance : _instances)
		{
			EXPECT_EQ(e2e::currentPriority(instance.get()), 150);
			OrvexiumInstance* target = instance.get();
			orvexium::Components shown = orvexium::COMP_INVALID;
			e2e::inInstanceThread(target, [&] { shown = target->getComponentForPriority(150); });
			EXPECT_EQ(shown, orvexium::Components::FLATBUFSERVER);
		}
	}

	// A last colour: once it arrives, every frame before it has.
	const std::vector<size_t> before = frameCounts();
	ask(*c, colorRequest(kGreen.red, kGreen.green, kGreen.blue));
	ASSERT_TRUE(waitForFrames(before, isGreen));
	for (size_t p = 0; p < 2; ++p)
	{
		const std::vector<e2e::Frame>& frames = _peers[p].frames();
		for (size_t i = start[p]; i < frames.size(); ++i)
			EXPECT_FALSE(e2e::isBlack(frames[i])) << "peer " << p << ", frame " << i << " of " << frames.size();
	}
}
