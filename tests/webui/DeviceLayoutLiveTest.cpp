// The LED device set up in the page (Art-Net to a receiver, a serial board
// found by the search), the LED layout generated from LEDs per side and
// saved with it, and the live view: LED colours and the picture drawn on
// canvases, both streams ended when the view is left, with the drawing times
// recorded for the closing note.

#include "WebUiSupport.h"

#include <led-drivers/serial/SerialPortSelection.h>

#include <QTimer>

using namespace webui;

namespace {

[[maybe_unused]] const Environment* const gEnvironment = &Environment::get();

// Puts the environment's device and layout back after a test changed them.
class RestoreLayout
{
public:
	RestoreLayout()
		: _zero(instance(0).get())
		, _leds(section(_zero, settings::type::leds).array())
		, _device(section(_zero, settings::type::device).object())
	{
	}
	~RestoreLayout()
	{
		saveSection(_zero, settings::type::leds, _leds);
		saveSection(_zero, settings::type::device, _device);
	}

private:
	OrvexiumInstance* _zero;
	QJsonArray _leds;
	QJsonObject _device;
};

// The canvas pixel at a share of its width and height, as [r, g, b].
QJsonArray pixel(WebDriver& browser, const QString& canvas, double x, double y)
{
	return browser.script(QStringLiteral(
		"const c = document.getElementById(arguments[0]);"
		" const d = c.getContext('2d').getImageData(Math.floor(c.width * arguments[1]), Math.floor(c.height * arguments[2]), 1, 1).data;"
		" return [d[0], d[1], d[2]];"), QJsonArray{ canvas, x, y }).value.toArray();
}

bool near(const QJsonArray& rgb, int r, int g, int b)
{
	return rgb.size() == 3 && std::abs(rgb[0].toInt() - r) < 40 && std::abs(rgb[1].toInt() - g) < 40 && std::abs(rgb[2].toInt() - b) < 40;
}

Image<ColorRgb> splitPicture(int width, int height)
{
	Image<ColorRgb> picture(width, height);
	picture.fillBox(0, 0, width / 2 - 1, height - 1, 255, 0, 0);
	picture.fillBox(width / 2, 0, width - 1, height - 1, 0, 255, 0);
	return picture;
}

// A ring of `top + right + bottom + left` LEDs around the picture, clockwise from the top left.
QJsonArray ring(int top, int right, int bottom, int left)
{
	QJsonArray leds;
	const double d = 0.08;
	for (int i = 0; i < top; ++i)
		leds.append(QJsonObject{ { "hmin", double(i) / top }, { "hmax", double(i + 1) / top }, { "vmin", 0.0 }, { "vmax", d } });
	for (int i = 0; i < right; ++i)
		leds.append(QJsonObject{ { "hmin", 1 - d }, { "hmax", 1.0 }, { "vmin", double(i) / right }, { "vmax", double(i + 1) / right } });
	for (int i = 0; i < bottom; ++i)
		leds.append(QJsonObject{ { "hmin", 1 - double(i + 1) / bottom }, { "hmax", 1 - double(i) / bottom }, { "vmin", 1 - d }, { "vmax", 1.0 } });
	for (int i = 0; i < left; ++i)
		leds.append(QJsonObject{ { "hmin", 0.0 }, { "hmax", d }, { "vmin", 1 - double(i + 1) / left }, { "vmax", 1 - double(i) / left } });
	return leds;
}

} // namespace

TEST_F(WebUiTest, AnArtNetDeviceSetUpInThePageDrivesTheReceiver)
{
	const RestoreLayout restore;
	e2e::ArtNetPeer receiver(kLeds);
	open(QStringLiteral("device"));
	signIn();
	ASSERT_TRUE(browser.clickCss(QStringLiteral("#device-type option[value=udpartnet]")).ok);
	ASSERT_TRUE(browser.fill(QStringLiteral("#cfg-device-host"), QStringLiteral("127.0.0.1")).ok);
	ASSERT_TRUE(browser.fill(QStringLiteral("#cfg-device-port"), QString::number(receiver.port())).ok);
	shot(QStringLiteral("device"));
	ASSERT_TRUE(browser.clickCss(QStringLiteral("#save-device")).ok);

	OrvexiumInstance* zero = instance(0).get();
	ASSERT_TRUE(waitFor([&]() { return section(zero, settings::type::device).object().value("port").toInt() == receiver.port(); }));
	const QJsonObject stored = section(zero, settings::type::device).object();
	EXPECT_EQ(stored.value("type"), QStringLiteral("udpartnet"));
	EXPECT_EQ(stored.value("host"), QStringLiteral("127.0.0.1"));

	QMetaObject::invokeMethod(zero, [zero]() {
		zero->registerInput(30, orvexium::COLOR, QStringLiteral("Test"));
		zero->setColor(30, { ColorRgb{ 0, 0, 255 } });
	});
	EXPECT_TRUE(receiver.waitForFrame([](const e2e::Frame& frame) { return e2e::allLeds(frame, kLeds, ColorRgb{ 0, 0, 255 }); }));
	QMetaObject::invokeMethod(zero, [zero]() { zero->clear(30); });
}

TEST_F(WebUiTest, ASerialBoardFoundByTheSearchCanBePicked)
{
	serialport::PortDescription port;
	port.portName = "ttyORVWEB0";
	port.systemLocation = "/dev/ttyORVWEB0";
	port.description = "Web test board";
	serialport::setSystemPortSource([port]() { return QList<serialport::PortDescription>{ port }; });

	open(QStringLiteral("device"));
	signIn();
	ASSERT_TRUE(browser.clickCss(QStringLiteral("#device-type option[value=adalight]")).ok);
	ASSERT_TRUE(browser.clickCss(QStringLiteral("#discover")).ok);
	ASSERT_FALSE(browser.find(QStringLiteral("#discovered option[value=ttyORVWEB0]")).isEmpty()) << "the board is not offered";
	EXPECT_TRUE(textOf(QStringLiteral("#discovered option[value=ttyORVWEB0]")).contains(QStringLiteral("Web test board")));
	ASSERT_TRUE(browser.clickCss(QStringLiteral("#discovered option[value=ttyORVWEB0]")).ok);
	ASSERT_TRUE(browser.clickCss(QStringLiteral("#use-discovered")).ok);
	EXPECT_EQ(browser.script(QStringLiteral("return document.getElementById('cfg-device-output').value;")).value.toString(),
		QStringLiteral("ttyORVWEB0"));
	shot(QStringLiteral("device-discovered"));
	serialport::setSystemPortSource({});
}

TEST_F(WebUiTest, ALayoutOfTenSixTenSixIsGeneratedDrawnAndSaved)
{
	const RestoreLayout restore;
	open(QStringLiteral("layout"));
	signIn();
	for (const auto& [key, value] : { std::pair{ "top", "10" }, { "right", "6" }, { "bottom", "10" }, { "left", "6" }, { "gapLength", "0" } })
		ASSERT_TRUE(browser.fill(QStringLiteral("#layout-%1").arg(key), value).ok);
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return document.getElementById('layout-summary').textContent.startsWith('32 LEDs');")));
	// LED 0 is drawn in the top left corner, marked blue
	EXPECT_TRUE(near(pixel(browser, QStringLiteral("layout-preview"), 0.02, 0.02), 0x3b, 0x82, 0xf6));
	shot(QStringLiteral("layout"));
	ASSERT_TRUE(browser.clickCss(QStringLiteral("#save-layout")).ok);

	OrvexiumInstance* zero = instance(0).get();
	ASSERT_TRUE(waitFor([&]() { return section(zero, settings::type::leds).array().size() == 32; }));
	const QJsonArray leds = section(zero, settings::type::leds).array();
	const auto at = [&leds](int i, const char* key) { return leds.at(i).toObject().value(key).toDouble(); };
	// clockwise from the top left: top left to right, right side down, bottom right to left, left side up
	EXPECT_DOUBLE_EQ(at(0, "hmin"), 0.0);
	EXPECT_DOUBLE_EQ(at(9, "hmax"), 1.0);
	EXPECT_DOUBLE_EQ(at(10, "vmin"), 0.0);
	EXPECT_DOUBLE_EQ(at(10, "hmax"), 1.0);
	EXPECT_DOUBLE_EQ(at(16, "hmax"), 1.0);
	EXPECT_DOUBLE_EQ(at(16, "vmax"), 1.0);
	EXPECT_DOUBLE_EQ(at(31, "hmin"), 0.0);
	EXPECT_DOUBLE_EQ(at(31, "vmin"), 0.0);
	const QJsonObject ledConfig = section(zero, settings::type::ledConfig).object();
	EXPECT_EQ(ledConfig.value("top"), 10);
	EXPECT_EQ(ledConfig.value("left"), 6);

	// the instance maps the picture to the new layout: 32 colours
	int mapped = 0;
	EXPECT_TRUE(waitFor([&]() {
		inInstance(zero, [&]() { mapped = zero->getLedCount(); });
		return mapped == 32;
	})) << mapped;
}

TEST_F(WebUiTest, TheLiveViewDrawsLedsAndPictureAndStopsBothWhenLeft)
{
	const RestoreLayout restore;
	OrvexiumInstance* zero = instance(0).get();
	saveSection(zero, settings::type::leds, ring(300, 200, 300, 200));

	// what the page receives, counted by the test
	const WebDriverResult counting = browser.command("POST", "/goog/cdp/execute", QJsonObject{
		{ "cmd", "Page.addScriptToEvaluateOnNewDocument" },
		{ "params", QJsonObject{ { "source",
			"window.got = []; window.WebSocket = new Proxy(window.WebSocket, { construct(t, a) { const ws = new t(...a);"
			" ws.addEventListener('message', (e) => window.got.push(typeof e.data === 'string' ? (JSON.parse(e.data).command || '') : 'picture'));"
			" return ws; } });" } } } });
	ASSERT_TRUE(counting.ok) << counting.error.toStdString();

	// pictures every 10 ms: left half red, right half green
	const Image<ColorRgb> picture = splitPicture(1280, 720);
	QMetaObject::invokeMethod(zero, [zero]() { zero->registerInput(40, orvexium::IMAGE, QStringLiteral("Test")); });
	QTimer feeder;
	QObject::connect(&feeder, &QTimer::timeout, [zero, picture]() {
		QMetaObject::invokeMethod(zero, [zero, picture]() { zero->setInputImage(40, picture, -1); });
	});
	feeder.start(10);

	open(QStringLiteral("account"));
	signIn();
	navigate(QStringLiteral("live"));
	EXPECT_TRUE(browser.waitScript(QStringLiteral("return window.got.filter(c => c === 'picture').length >= 20"
												  " && window.got.filter(c => c.endsWith('-ledstream-update')).length >= 40;"), 60000));
	EXPECT_TRUE(waitFor([&]() { return near(pixel(browser, QStringLiteral("live-leds"), 0.01, 0.5), 255, 0, 0); })) << "left LEDs not red";
	EXPECT_TRUE(near(pixel(browser, QStringLiteral("live-leds"), 0.99, 0.5), 0, 255, 0)) << "right LEDs not green";
	EXPECT_TRUE(near(pixel(browser, QStringLiteral("live-picture"), 0.3, 0.5), 255, 0, 0)) << "the picture is not drawn";
	EXPECT_TRUE(near(pixel(browser, QStringLiteral("live-picture"), 0.7, 0.5), 0, 255, 0));
	shot(QStringLiteral("live"));

	// the drawing times for the closing note (not asserted)
	ASSERT_TRUE(browser.script(QStringLiteral("document.querySelector('main details').open = true; return true;")).ok);
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return document.getElementById('live-stats').textContent.startsWith('LED messages');")));
	const QString figures = textOf(QStringLiteral("#live-stats"));
	RecordProperty("live_drawing", figures.toStdString());
	std::cout << "[ live view, 1000 LEDs, 1280x720 pictures every 10 ms ] " << figures.toStdString() << std::endl;

	navigate(QStringLiteral("dashboard"));
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return window.got.includes('ledcolors-imagestream-stop') && window.got.includes('ledcolors-ledstream-stop');")));
	const int stopped = browser.script(QStringLiteral("return window.got.length;")).value.toInt();
	// a later update message on the same connection: nothing of either stream may lie between
	const bool before = browser.script(QStringLiteral("return document.getElementById('component-BLACKBORDER').checked;")).value.toBool();
	QMetaObject::invokeMethod(zero, [zero, before]() { emit zero->SignalRequestComponent(orvexium::Components::BLACKBORDER, !before); });
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return window.got.slice(%1).includes('components-update');").arg(stopped)));
	const QJsonArray after = browser.script(QStringLiteral(
		"const i = window.got.indexOf('components-update', %1); return window.got.slice(%1, i).filter(c => c === 'picture' || c.endsWith('-ledstream-update'));").arg(stopped)).value.toArray();
	EXPECT_TRUE(after.isEmpty()) << "the streams go on after the view was left";
	QMetaObject::invokeMethod(zero, [zero, before]() { emit zero->SignalRequestComponent(orvexium::Components::BLACKBORDER, before); });

	feeder.stop();
	QMetaObject::invokeMethod(zero, [zero]() { zero->clear(40); });
}
