// The daemon builds the video grabber at start-up: with a capture device and
// instance 0 listening, the LEDs follow the captured picture.

#include <gtest/gtest.h>

#include <common/FakeV4L2Device.h>
#include <common/FreePort.h>
#include <common/LutFile.h>
#include <common/WaitFor.h>
#include <endtoend/EndToEndSupport.h>

#include <base/InstanceConfig.h>
#include <base/OrvexiumManager.h>
#include <db/AuthTable.h>
#include <db/DBManager.h>
#include <grabber/GrabberHelper.h>
#include <grabber/GrabberWrapper.h>
#include <led-strip/LedCalibration.h>
#include <orvexium/OrvexiumDaemon.h>
#include <utils/GlobalSignals.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <memory>
#include <vector>

using testsupport::FakeV4L2Device;
using testsupport::waitFor;

namespace {

constexpr int WIDTH = 64;
constexpr int HEIGHT = 32;

// A YUYV picture whose left half has the luma `left` and right half `right`.
std::vector<uint8_t> splitFrame(uint8_t left, uint8_t right)
{
	std::vector<uint8_t> frame(size_t(WIDTH) * HEIGHT * 2);
	for (int row = 0; row < HEIGHT; ++row)
		for (int x = 0; x < WIDTH; x += 2)
		{
			uint8_t* p = &frame[(size_t(row) * WIDTH + x) * 2];
			p[0] = p[2] = (x < WIDTH / 2) ? left : right;
			p[1] = 128;
			p[3] = 128;
		}
	return frame;
}

// The file driver's line for these LED colours.
QString ledLine(std::vector<ColorRgb> leds, const QJsonObject& colorSection)
{
	LedCalibration calibration(0, static_cast<int>(leds.size()), colorSection);
	calibration.applyCalibration(leds);
	QString line = QStringLiteral(" [");
	for (const ColorRgb& led : leds)
		line += QStringLiteral("{%1,%2,%3}").arg(led.red).arg(led.green).arg(led.blue);
	return line + QLatin1Char(']');
}

QString lastLine(const QString& path)
{
	QFile file(path);
	if (!file.open(QIODevice::ReadOnly))
		return QString();
	const QList<QByteArray> lines = file.readAll().split('\n');
	for (auto line = lines.crbegin(); line != lines.crend(); ++line)
		if (!line->isEmpty())
			return QString::fromUtf8(*line);
	return QString();
}

} // namespace

TEST(VideoGrabberStartUp, LedsFollowTheCapturedPictureAndTheGrabberIsBuiltOnce)
{
	QTemporaryDir userData;
	ASSERT_TRUE(userData.isValid());
	ASSERT_TRUE(testsupport::writeLutFile(userData.path()));

	auto device = std::make_shared<FakeV4L2Device>();
	device->setNodes({ FakeV4L2Device::camera("/dev/video0", "USB Capture", V4L2_PIX_FMT_YUYV, WIDTH, HEIGHT) });
	FakeV4L2Device::Installation installation(device);

	qputenv(AuthTable::INITIAL_PASSWORD_VARIABLE, "first-password-1");
	GlobalSignals::registerMetaTypes();
	QDir(userData.path()).mkpath(QStringLiteral("db"));
	DBManager::initializeDatabase(QFileInfo(QDir(userData.path()).filePath(QStringLiteral("db/orvexium.db"))), false);

	// A JSON server port of its own, away from the programs other tests run.
	const quint16 jsonPort = testsupport::freePort();
	InstanceConfig(true, 0).saveSetting(settings::jsonServer,
		QString::fromUtf8(QJsonDocument(QJsonObject{ { "port", jsonPort } }).toJson(QJsonDocument::Compact)));

	const QString output = QDir(userData.path()).filePath(QStringLiteral("leds.txt"));
	e2e::writeInstanceSettings(0, QJsonObject{ { "type", "file" }, { "output", output }, { "printTimeStamp", false } },
		e2e::splitLayout(2), false, true);
	const QJsonObject colorSection = InstanceConfig(false, 0).getSetting(settings::color).object();

	auto daemon = std::make_unique<OrvexiumDaemon>(userData.path(), nullptr, false);
	GlobalSignals* hub = GlobalSignals::getInstance();

	// The picture reaches the LEDs once instance 0 asked for video and the
	// grabber opened the device; frames sent before that are lost.
	auto showAndWait = [&](const std::vector<uint8_t>& frame, const QString& expected) {
		return waitFor([&]() {
			if (device->streaming())
				device->pushFrame(frame);
			return lastLine(output) == expected;
		});
	};
	const QString first = ledLine({ testsupport::lutTableColor(2, 60, 128, 128), testsupport::lutTableColor(2, 180, 128, 128) },
		colorSection);
	EXPECT_TRUE(showAndWait(splitFrame(60, 180), first)) << lastLine(output).toStdString();
	const QString second = ledLine({ testsupport::lutTableColor(2, 200, 128, 128), testsupport::lutTableColor(2, 30, 128, 128) },
		colorSection);
	EXPECT_TRUE(showAndWait(splitFrame(200, 30), second)) << lastLine(output).toStdString();

	std::shared_ptr<GrabberHelper> built;
	emit hub->SignalGetVideoGrabber(built);
	ASSERT_NE(built, nullptr);
	ASSERT_NE(built->grabberWrapper(), nullptr);

	// Another videoGrabber section builds no second grabber (a new one would
	// list the devices as it is made).
	const int enumerations = device->enumerations();
	daemon->settingsChangedHandler(settings::videoGrabber, QJsonDocument(QJsonObject{ { "device", "USB Capture" } }));
	std::shared_ptr<GrabberHelper> after;
	emit hub->SignalGetVideoGrabber(after);
	EXPECT_EQ(after, built);
	EXPECT_EQ(device->enumerations(), enumerations);

	built.reset();
	after.reset();
	daemon->freeObjects();
	daemon.reset();
	DBManager::initializeDatabase(QFileInfo(), false);
	EXPECT_EQ(device->openFds(), 0);
}
