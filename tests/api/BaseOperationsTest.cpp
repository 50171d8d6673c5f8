// The base operations on the current instance: clearing, raw and encoded
// images with their size checks, and component switches.

#include "ApiTestSupport.h"

#include <common/ComponentRequests.h>

#include <QBuffer>
#include <QRegularExpression>
#include <QImage>
#include <QJsonArray>
#include <QMutex>
#include <QPair>
#include <QScopeGuard>

#include <limits>

using namespace apitest;

namespace {

// Calls go through a client's API or its JSON requests to instance 0 of the running daemon, which
// is obtained during static initialisation, before a test body runs. Replies and return values are
// compared directly, while effects on the instance are read back from its JSON info and polled,
// because they arrive through its own thread. The daemon is shared by all tests here, so each test
// that registers inputs uses priorities of its own and clears those it has seen registered.
// Signals of the instance and the logger are recorded in the emitting thread, hence the mutexes
// around the records.
[[maybe_unused]] const Daemon* s_daemon = &Daemon::get();

QString base64(const QByteArray& bytes)
{
	return QString::fromLatin1(bytes.toBase64());
}

QByteArray pngOf(int width, int height)
{
	QImage image(width, height, QImage::Format_RGB888);
	image.fill(QColor(10, 200, 30));
	QByteArray bytes;
	QBuffer buffer(&bytes);
	buffer.open(QIODevice::WriteOnly);
	image.save(&buffer, "PNG");
	return bytes;
}

QJsonObject instanceInfo()
{
	// The shared pointer keeps the instance alive until the blocking call below has returned.
	std::shared_ptr<OrvexiumInstance> instance = Daemon::get().manager()->getOrvexiumInstance(0);
	QJsonObject info;
	// The lambda runs in the instance's thread while the caller waits, so filling the local by
	// reference is sound. Called from the instance's own thread, this would deadlock.
	QMetaObject::invokeMethod(instance.get(), [&]() { instance->putJsonInfo(info, false); }, Qt::BlockingQueuedConnection);
	return info;
}

// Takes a fresh snapshot on each call, so it can be polled. An empty object means that no input is
// registered at this priority.
QJsonObject priorityEntry(int priority)
{
	for (const QJsonValue& entry : instanceInfo().value("priorities").toArray())
	{
		if (entry.toObject().value("priority").toInt() == priority)
			return entry.toObject();
	}
	return {};
}

TEST(BaseOperations, ClearPriorityRefusesZeroAndTheTopPriorities)
{
	Client client;
	for (int priority : { 0, 254, 255, 1000 })
	{
		QString reply;
		EXPECT_FALSE(client.api.clearPriority(priority, reply)) << priority;
		EXPECT_EQ(reply, QStringLiteral("Priority %1 is not allowed to be cleared").arg(priority));
	}
	// 1 and 253 are the edges of the clearable range; -1 is accepted as well, so the refusal is
	// not a plain range check.
	for (int priority : { -1, 1, 253 })
	{
		QString reply;
		EXPECT_TRUE(client.api.clearPriority(priority, reply)) << priority;
		EXPECT_TRUE(reply.isEmpty());
	}
}

TEST(BaseOperations, ImageSizesAreCheckedBeforeAnyAllocation)
{
	const QString sizeError = "Size of image data does not match with the width and height";
	// 1024 x 2048 x 3 is exactly 6291456 bytes, so this data passes the size comparison and is
	// refused by the limit alone: 6 MiB itself is already too large.
	const QByteArray sixMiB(6291456, '\x7f');
	// Several rows are built so that a careless product would match the data: -2 x -2 x 3 gives
	// 12, the length supplied, and the int limits multiplied in 32 bits wrap to 1, times 3 gives
	// 3, again the length supplied. The unknown format has the 3 bytes of a 1 x 1 RGB image, so
	// that only its format is wrong.
	const struct
	{
		const char* what;
		int width;
		int height;
		QString format;
		QByteArray data;
		QString error;
	} cases[] = {
		{ "empty", 0, 0, "rgb", QByteArray(), sizeError },
		{ "short data", 2, 2, "rgb", QByteArray(11, 'x'), sizeError },
		{ "negative sides", -2, -2, "rgb", QByteArray(12, 'x'), sizeError },
		{ "negative width", -4, 1, "rgb", QByteArray(), sizeError },
		// 65536 x 65536 x 3 wraps to 0 in 32 bits
		{ "overflowing product", 65536, 65536, "rgb", QByteArray(), sizeError },
		{ "int limits", std::numeric_limits<int>::max(), std::numeric_limits<int>::max(), "rgb", QByteArray(3, 'x'),
			sizeError },
		{ "exactly 6 MiB", 1024, 2048, "rgb", sixMiB, "Image too large (max. 6MB)" },
		{ "undecodable", 0, 0, "auto", QByteArray("not an image at all"), "Unsupported image" },
		{ "unknown format", 1, 1, "jpeg", QByteArray(3, 'x'), "Unsupported image type" },
	};

	Client client;
	for (const auto& c : cases)
	{
		BaseAPI::ImageCmdData data;
		data.priority = 60;
		data.origin = "test";
		data.width = c.width;
		data.height = c.height;
		data.format = c.format;
		data.data = base64(c.data);
		QString reply;
		EXPECT_FALSE(client.api.setImage(data, orvexium::IMAGE, reply)) << c.what;
		EXPECT_EQ(reply, c.error) << c.what;
	}
}

TEST(BaseOperations, AcceptedImagesReachTheInstanceUnderTheirShortenedName)
{
	Client client;

	BaseAPI::ImageCmdData raw;
	raw.priority = 61;
	raw.origin = "test";
	raw.width = 2;
	raw.height = 2;
	raw.format = "rgb";
	// 19 characters, 20 with the one appended below; the instance is expected to show the first
	// 16, "a-name-of-twenty".
	raw.imgName = "a-name-of-twenty-ch";
	raw.imgName += "s";
	// characters outside the Base64 alphabet are skipped
	raw.data = "!" + base64(QByteArray(12, '\x20')) + "\n";
	QString reply;
	ASSERT_TRUE(client.api.setImage(raw, orvexium::IMAGE, reply)) << reply.toStdString();

	// No width or height is set here: with "auto" the size comes from the decoded PNG.
	BaseAPI::ImageCmdData encoded;
	encoded.priority = 62;
	encoded.origin = "test";
	encoded.format = "auto";
	encoded.imgName = "png";
	encoded.data = base64(pngOf(8, 4));
	ASSERT_TRUE(client.api.setImage(encoded, orvexium::IMAGE, reply)) << reply.toStdString();

	// An accepted image is registered asynchronously, so both entries must be there before their
	// fields are read.
	ASSERT_TRUE(waitFor([]() { return !priorityEntry(61).isEmpty() && !priorityEntry(62).isEmpty(); }));
	EXPECT_EQ(priorityEntry(61).value("owner").toString(), "a-name-of-twenty");
	EXPECT_EQ(priorityEntry(61).value("componentId").toString(), "IMAGE");
	EXPECT_EQ(priorityEntry(62).value("owner").toString(), "png");

	client.api.clearPriority(61, reply);
	client.api.clearPriority(62, reply);
}

TEST(BaseOperations, ComponentSwitches)
{
	Client client;
	std::shared_ptr<OrvexiumInstance> instance = Daemon::get().manager()->getOrvexiumInstance(0);
	// The instance's requests, recorded in its thread where they are
	// emitted; the record outlives a call still running there when the test ends.
	struct Recorded
	{
		QMutex mutex;
		QList<QPair<orvexium::Components, bool>> requests;
	};
	const auto recorded = std::make_shared<Recorded>();
	const QMetaObject::Connection recorder = QObject::connect(instance.get(), &OrvexiumInstance::SignalRequestComponent,
		instance.get(), [recorded](orvexium::Components component, bool state) {
			QMutexLocker lock(&recorded->mutex);
			recorded->requests.append({ component, state });
		}, Qt::DirectConnection);
	// Also runs when a failed ASSERT leaves the test early, so the recorder never stays connected
	// to the shared instance.
	const auto disconnect = qScopeGuard([&]() { QObject::disconnect(recorder); });
	// the HDR requests for every instance; the instances and grabbers send
	// requests of their own at any time, from their threads
	const testsupport::ComponentRequestRecorder hdr({ orvexium::HDR });

	QString reply;
	// "GRABBER" means the desktop grabber only; the replacement is case-sensitive
	ASSERT_TRUE(client.api.setComponentState("GRABBER", false, reply));
	// Looks for the one request instead of comparing the whole list, since the instance may emit
	// others in between.
	EXPECT_TRUE(waitFor([recorded]() {
		QMutexLocker lock(&recorded->mutex);
		return recorded->requests.contains(qMakePair(orvexium::SYSTEMGRABBER, false));
	}));

	EXPECT_FALSE(client.api.setComponentState("grabber", true, reply));
	EXPECT_EQ(reply, "Unknown component name: grabber");
	EXPECT_FALSE(client.api.setComponentState("", true, reply));
	EXPECT_EQ(reply, "Unknown component name: ");

	ASSERT_TRUE(client.api.setComponentState("hdr", true, reply));
	using testsupport::ComponentRequest;
	// Compared without waiting: the request has to be recorded by the time the call returns.
	EXPECT_EQ(hdr.requests(), (std::vector<ComponentRequest>{ { orvexium::HDR, true } }));

	// Mode 2 is requested as a plain "on", and it is sent again although HDR was just switched on.
	client.api.setVideoModeHdr(2);
	EXPECT_EQ(hdr.requests(), (std::vector<ComponentRequest>{ { orvexium::HDR, true }, { orvexium::HDR, true } }));
}

TEST(BaseOperations, EffectWithArgumentsIsNotStarted)
{
	Client client;
	BaseAPI::EffectCmdData data;
	data.priority = 70;
	data.effectName = "Rainbow swirl";
	// The same call carries an argument object that is not empty; the refusal shows only in the
	// return value, as there is no reply text.
	data.args = QJsonObject{ { "speed", 2 } };
	EXPECT_FALSE(client.api.setEffect(data));
}

// A client's name and an effect name with a line break and a terminal
// command, at the debug level: the name is kept without its control
// characters, and no line of the log (any logger, any level) carries a raw
// line break or ESC.
TEST(BaseOperations, ControlCharactersOfAClientsTextNeverReachTheLogRaw)
{
	const int savedLevel = Logger::getLogLevel();
	Logger::setLogLevel(Logger::DEBUG);
	QMutex mutex;
	QStringList records;
	std::shared_ptr<LoggerManager> manager = LoggerManager::getInstance();
	// The direct connection runs the lambda in whichever thread logs, so the list is guarded by
	// the mutex.
	const QMetaObject::Connection connection = QObject::connect(manager.get(), &LoggerManager::newLogMessage,
		manager.get(), [&](const Logger::T_LOG_MESSAGE& message) {
			QMutexLocker lock(&mutex);
			records << message.message;
		}, Qt::DirectConnection);

	Client client;
	const QString hostile = QStringLiteral("O\nFAKELINE\u001b[31m");
	// The request succeeds: a name with control characters is cleaned, not refused.
	EXPECT_EQ(client.request(QJsonObject{ { "command", "color" }, { "priority", 71 }, { "color", QJsonArray{ 1, 2, 3 } },
				  { "origin", hostile } }),
		successReply("color", 0));
	// Its reply is not checked; the request is there to bring the effect name into the log.
	client.request(QJsonObject{ { "command", "effect" }, { "priority", 72 },
		{ "effect", QJsonObject{ { "name", hostile } } }, { "origin", hostile } });

	ASSERT_TRUE(waitFor([]() { return !priorityEntry(71).isEmpty(); }));
	// Only the line break and the ESC character are dropped; the printable rest of the sequence,
	// "[31m", stays, and the client's address is appended.
	EXPECT_EQ(priorityEntry(71).value("origin").toString(), "OFAKELINE[31m@127.0.0.1");
	// the registration's line comes from the instance's thread
	ASSERT_TRUE(waitFor([&]() {
		QMutexLocker lock(&mutex);
		return !records.filter(QStringLiteral("Register new input 'OFAKELINE[31m@127.0.0.1")).isEmpty();
	}));

	// The lambda refers to locals of this test, so it must be disconnected before they go.
	QObject::disconnect(connection);
	Logger::setLogLevel(savedLevel);
	QString reply;
	client.api.clearPriority(71, reply);

	QMutexLocker lock(&mutex);
	// Proves that the text did reach the log; without it the loop below could pass on records that
	// never held it.
	EXPECT_FALSE(records.filter(QStringLiteral("FAKELINE")).isEmpty());
	for (const QString& text : records)
	{
		EXPECT_FALSE(text.contains(QLatin1Char('\n')) || text.contains(QLatin1Char('\r'))
			|| text.contains(QChar(0x1b)))
			<< text.toStdString();
	}
}

} // namespace
