// The LED device set up in the page (Art-Net to a receiver, a serial board
// found by the search, a driver without its address refused before sending,
// identify where the driver has it), the LED layout generated from LEDs per
// side and saved with it (every LED shown, numbered and pickable at both
// widths, the form starting from the stored layout, one LED blinked on the
// receiver), and the live view: LED colours and the picture drawn on
// canvases, both streams ended when the view is left, with the drawing times
// recorded for the closing note.

#include "WebUiSupport.h"

#include <led-drivers/serial/SerialPortSelection.h>

#include <QTimer>

#include <array>
#include <optional>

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

// Enters LEDs per side, without a gap, and waits for the preview to show them.
void enterLayout(WebDriver& browser, const std::array<int, 4>& sides)
{
	const char* keys[] = { "top", "right", "bottom", "left" };
	for (int i = 0; i < 4; ++i)
		ASSERT_TRUE(done(browser.fill(QStringLiteral("#layout-%1").arg(keys[i]), QString::number(sides[i]))));
	ASSERT_TRUE(done(browser.fill(QStringLiteral("#layout-gapLength"), QStringLiteral("0"))));
	const int total = sides[0] + sides[1] + sides[2] + sides[3];
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return document.querySelectorAll('#layout-preview .led').length === %1;").arg(total)));
}

// What keeps an LED of the preview from being seen: covered where it is
// drawn, its number wrong, cut or too small to read. Empty when every LED
// shows whole.
QStringList hiddenLeds(WebDriver& browser, int count)
{
	QStringList problems;
	for (const QJsonValue& problem : browser.script(QStringLiteral(
		"const leds = [...document.querySelectorAll('#layout-preview .led')];"
		" const problems = leds.length === arguments[0] ? [] : [`${leds.length} LEDs drawn`];"
		" leds.forEach((el, i) => {"
		"  el.scrollIntoView({ block: 'center', inline: 'center' });"
		"  const r = el.getBoundingClientRect();"
		"  const hit = document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2);"
		"  if (hit !== el) problems.push(`LED ${i} lies under ${hit ? hit.textContent || hit.className : 'nothing'}`);"
		"  if (el.textContent !== String(i)) problems.push(`LED ${i} is numbered '${el.textContent}'`);"
		"  const range = document.createRange(); range.selectNodeContents(el);"
		"  const t = range.getBoundingClientRect();"
		"  const left = r.left + el.clientLeft, top = r.top + el.clientTop;"
		"  if (t.left < left - 0.5 || t.top < top - 0.5 || t.right > left + el.clientWidth + 0.5 || t.bottom > top + el.clientHeight + 0.5)"
		"   problems.push(`the number of LED ${i} is cut`);"
		"  if (parseFloat(getComputedStyle(el).fontSize) < 10) problems.push(`LED ${i} is numbered in ${getComputedStyle(el).fontSize}`);"
		" });"
		" return problems;"), QJsonArray{ count }).value.toArray())
		problems.append(problem.toString());
	return problems;
}

// Every LED of two layouts shows whole and numbered, and a click on one picks it.
void everyLedIsShownAndPickable(WebDriver& browser)
{
	struct Layout
	{
		std::array<int, 4> sides;
		std::vector<int> picks;
	};
	const Layout layouts[] = {
		{ { 20, 12, 20, 12 }, { 0, 19, 20, 31, 32, 51, 52, 63 } },
		{ { 10, 6, 10, 6 }, { 0, 9, 10, 15, 16, 25, 26, 31 } },
	};
	for (const Layout& layout : layouts)
	{
		const int total = layout.sides[0] + layout.sides[1] + layout.sides[2] + layout.sides[3];
		SCOPED_TRACE(total);
		enterLayout(browser, layout.sides);
		EXPECT_EQ(hiddenLeds(browser, total), QStringList());
		for (int index : layout.picks)
		{
			ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#layout-preview .led[data-index='%1']").arg(index))));
			EXPECT_TRUE(browser.waitScript(QStringLiteral(
				"const p = document.getElementById('picked-led'); return !p.hidden && p.querySelector('h3').textContent.startsWith('LED %1,');").arg(index)))
				<< "LED " << index << " is not picked";
		}
	}
}

} // namespace

TEST_F(WebUiTest, EveryLedOfTheLayoutIsShownNumberedAndPickable)
{
	open(QStringLiteral("layout"));
	signIn();
	everyLedIsShownAndPickable(browser);
	shot(QStringLiteral("layout-picked"));
}

TEST_F(WebUiPhoneTest, EveryLedOfTheLayoutIsShownNumberedAndPickableOnAPhone)
{
	open(QStringLiteral("layout"));
	signIn();
	everyLedIsShownAndPickable(browser);
	EXPECT_TRUE(browser.waitScript(QStringLiteral("return document.documentElement.scrollWidth <= window.innerWidth;")));
	// 20 LEDs along the top fit the phone's width at once: the preview needs no zoom
	enterLayout(browser, { 20, 12, 20, 12 });
	EXPECT_TRUE(browser.script(QStringLiteral("const p = document.getElementById('layout-preview'); return p.scrollWidth <= p.clientWidth;")).value.toBool())
		<< "the preview scrolls sideways";
	EXPECT_EQ(hiddenLeds(browser, 64), QStringList());
	ASSERT_TRUE(browser.script(QStringLiteral("document.getElementById('layout-preview').scrollIntoView(); return true;")).ok);
	shot(QStringLiteral("phone-layout-preview"));
}

// The form shows the numbers of the stored layout, or says it cannot and
// replaces the layout with its numbers on request.
TEST_F(WebUiTest, TheLayoutFormStartsFromTheStoredLayout)
{
	const RestoreLayout restore;
	OrvexiumInstance* zero = instance(0).get();
	QJsonArray backwards;
	for (const QJsonValue& led : ring(20, 12, 20, 12))
		backwards.prepend(led);
	struct Stored
	{
		const char* name;
		QJsonArray leds;
		// the numbers shown; none: not recognised
		std::optional<std::array<int, 4>> sides;
		const char* direction;
	};
	const Stored cases[] = {
		{ "clockwise ring", ring(20, 12, 20, 12), std::array<int, 4>{ 20, 12, 20, 12 }, "clockwise" },
		{ "the same ring backwards", backwards, std::array<int, 4>{ 20, 12, 20, 12 }, "counterclockwise" },
		{ "two halves of the picture", e2e::splitLayout(4), std::nullopt, "" },
	};
	open(QStringLiteral("layout"));
	signIn();
	for (const Stored& stored : cases)
	{
		SCOPED_TRACE(stored.name);
		saveSection(zero, settings::type::leds, stored.leds);
		// the view as a user opens it after the layout changed
		ASSERT_TRUE(done(browser.reload()));
		ASSERT_TRUE(browser.waitScript(QStringLiteral("return document.querySelectorAll('#layout-preview .led').length === %1;")
										   .arg(stored.leds.size())));
		const QJsonArray shown = browser.script(QStringLiteral(
			"return ['top', 'right', 'bottom', 'left', 'direction'].map(k => document.getElementById('layout-' + k).value)"
			".concat([document.getElementById('layout-unknown').hidden]);")).value.toArray();
		if (stored.sides)
		{
			for (int i = 0; i < 4; ++i)
				EXPECT_EQ(shown.at(i).toString(), QString::number((*stored.sides)[i])) << i;
			EXPECT_EQ(shown.at(4).toString(), QLatin1String(stored.direction));
			EXPECT_TRUE(shown.at(5).toBool()) << "the note on an unknown layout is shown";
		}
		else
		{
			EXPECT_FALSE(shown.at(5).toBool()) << "nothing says the numbers do not describe the stored layout";
			shot(QStringLiteral("layout-unknown"));
			// replaced with the layout of the numbers shown
			const int generated = browser.script(QStringLiteral(
				"return ['top', 'right', 'bottom', 'left'].reduce((n, k) => n + Number(document.getElementById('layout-' + k).value), 0)"
				" - Number(document.getElementById('layout-gapLength').value);")).value.toInt();
			ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#layout-replace"))));
			EXPECT_TRUE(browser.waitScript(QStringLiteral("return document.querySelectorAll('#layout-preview .led').length === %1"
														  " && document.getElementById('layout-unknown').hidden;").arg(generated)));
		}
	}
}

// A slow answer must not let a user type into the form and then lose it to
// the stored layout arriving later.
TEST_F(WebUiTest, TheLayoutFormWaitsForTheStoredLayout)
{
	const RestoreLayout restore;
	saveSection(instance(0).get(), settings::type::leds, ring(20, 12, 20, 12));
	// from the next page load on, the page's requests for the stored settings wait until the test lets them go
	ASSERT_TRUE(done(runOnEveryPage(browser,
		"window.held = []; const send = WebSocket.prototype.send;"
		" window.releaseConfig = () => { window.released = true; window.held.splice(0).forEach(([s, d]) => send.call(s, d)); };"
		" WebSocket.prototype.send = function (data) {"
		"  try { const m = JSON.parse(data);"
		"   if (!window.released && m.command === 'config' && m.subcommand === 'getconfig') { window.held.push([this, data]); return; } }"
		"  catch (e) {}"
		"  return send.call(this, data); };")));
	open(QStringLiteral("layout"));
	signIn();
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return window.held.length > 0 && !!document.getElementById('layout-top');")));
	EXPECT_TRUE(browser.script(QStringLiteral("return [...document.getElementById('layout-form').elements].every(e => e.matches(':disabled'));"))
					.value.toBool())
		<< "the form can be used before the stored layout is shown";

	browser.script(QStringLiteral("window.releaseConfig();"));
	ASSERT_TRUE(done(browser.fill(QStringLiteral("#layout-top"), QStringLiteral("10"))));
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return document.getElementById('layout-summary').textContent.startsWith('54 LEDs');")))
		<< textOf(QStringLiteral("#layout-summary")).toStdString();
	EXPECT_EQ(browser.script(QStringLiteral("return document.getElementById('layout-top').value;")).value.toString(), QStringLiteral("10"));
}

TEST_F(WebUiTest, AnArtNetDeviceSetUpInThePageDrivesTheReceiver)
{
	const RestoreLayout restore;
	e2e::ArtNetPeer receiver(kLeds);
	open(QStringLiteral("device"));
	signIn();
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#device-type option[value=udpartnet]"))));
	ASSERT_TRUE(done(browser.fill(QStringLiteral("#cfg-device-host"), QStringLiteral("127.0.0.1"))));
	ASSERT_TRUE(done(browser.fill(QStringLiteral("#cfg-device-port"), QString::number(receiver.port()))));
	shot(QStringLiteral("device"));
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#save-device"))));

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

// A network driver needs its address: the page names the field and sends
// nothing. Identify is offered by the drivers that make their device show
// itself, as many times as the device has lamps.
TEST_F(WebUiTest, ADriverWithoutItsAddressIsRefusedAndIdentifyIsOfferedWhereItWorks)
{
	recordSentCommands();
	open(QStringLiteral("device"));
	signIn();
	// drivers by what users call them, once the list has come
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return !!document.querySelector('#device-type option[value=udpartnet]');")));
	EXPECT_EQ(textOf(QStringLiteral("#device-type option[value=udpartnet]")), QStringLiteral("Art-Net (network)"));
	EXPECT_EQ(textOf(QStringLiteral("#device-type option[value=home_assistant]")), QStringLiteral("Home Assistant (network)"));

	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#device-type option[value=udpartnet]"))));
	ASSERT_TRUE(done(browser.fill(QStringLiteral("#cfg-device-host"), QString())));
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#save-device"))));
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return !document.querySelector('#device-form ul.alert').hidden;")));
	EXPECT_EQ(textOf(QStringLiteral("#device-form ul.alert")), QStringLiteral("IP address: a value is needed."));
	EXPECT_EQ(browser.script(QStringLiteral("return document.activeElement.id + ' ' + document.activeElement.getAttribute('aria-invalid');")).value.toString(),
		QStringLiteral("cfg-device-host true"));
	shot(QStringLiteral("device-refused"));
	// the refused save is the page's last word: its next request is this one
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#discover"))));
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return (window.sentCommands || []).includes('leddevice discover');")));
	EXPECT_FALSE(sentCommands().contains(QStringLiteral("config setconfig"))) << "sent without its address";
	EXPECT_TRUE(browser.script(QStringLiteral("return document.querySelectorAll('#identify-targets button').length === 0;")).value.toBool())
		<< "Art-Net does nothing on identify";

	struct Identify
	{
		const char* driver;
		// fills the form, then the buttons it offers
		QString setUp;
		QStringList buttons;
	};
	const Identify drivers[] = {
		{ "cololight", QStringLiteral("#cfg-device-host=192.168.1.40"), { QStringLiteral("Identify") } },
		{ "atmoorb", QStringLiteral("#cfg-device-orbIds=1, 2"), { QStringLiteral("Identify orb 1"), QStringLiteral("Identify orb 2") } },
	};
	for (const Identify& driver : drivers)
	{
		SCOPED_TRACE(driver.driver);
		ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#device-type option[value=%1]").arg(driver.driver))));
		ASSERT_TRUE(done(browser.fill(driver.setUp.section('=', 0, 0), driver.setUp.section('=', 1))));
		QStringList offered;
		EXPECT_TRUE(waitFor([&]() {
			offered.clear();
			for (const QJsonValue& text : browser.script(QStringLiteral(
				"return [...document.querySelectorAll('#identify-targets button')].map(b => b.textContent);")).value.toArray())
				offered.append(text.toString());
			return offered == driver.buttons;
		}, WebDriver::kPageWaitMs)) << offered.join(QLatin1String(", ")).toStdString();
	}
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
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#device-type option[value=adalight]"))));
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#discover"))));
	ASSERT_FALSE(browser.find(QStringLiteral("#discovered option[value=ttyORVWEB0]")).isEmpty()) << "the board is not offered";
	EXPECT_TRUE(textOf(QStringLiteral("#discovered option[value=ttyORVWEB0]")).contains(QStringLiteral("Web test board")));
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#discovered option[value=ttyORVWEB0]"))));
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#use-discovered"))));
	EXPECT_EQ(browser.script(QStringLiteral("return document.getElementById('cfg-device-output').value;")).value.toString(),
		QStringLiteral("ttyORVWEB0"));
	shot(QStringLiteral("device-discovered"));
	serialport::setSystemPortSource({});
}

TEST_F(WebUiTest, ALayoutOfTenSixTenSixIsGeneratedDrawnAndSaved)
{
	const RestoreLayout restore;
	OrvexiumInstance* zero = instance(0).get();
	// a receiver of its own that takes 32 LEDs for a frame, driven with 4 LEDs until the layout is saved
	e2e::ArtNetPeer receiver(32);
	saveSection(zero, settings::type::device, e2e::artNetDevice(receiver.port()));
	open(QStringLiteral("layout"));
	signIn();
	for (const auto& [key, value] : { std::pair{ "top", "10" }, { "right", "6" }, { "bottom", "10" }, { "left", "6" }, { "gapLength", "0" } })
		ASSERT_TRUE(done(browser.fill(QStringLiteral("#layout-%1").arg(key), value)));
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return document.getElementById('layout-summary').textContent.startsWith('32 LEDs');")));
	// LED 0 is drawn in the top left corner, marked as the start
	EXPECT_TRUE(browser.script(QStringLiteral(
		"const first = document.querySelector('#layout-preview .led.first'), box = document.getElementById('layout-preview').getBoundingClientRect();"
		" const r = first.getBoundingClientRect();"
		" return first.dataset.index === '0' && r.left - box.left < box.width * 0.1 && r.top - box.top < box.height * 0.1;")).value.toBool());
	restingShot(QStringLiteral("layout"));
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#save-layout"))));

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

	// the LED device was told the new count and sends all 32 LEDs
	EXPECT_EQ(section(zero, settings::type::device).object().value("hardwareLedCount").toInt(), 32);
	QMetaObject::invokeMethod(zero, [zero]() {
		zero->registerInput(30, orvexium::COLOR, QStringLiteral("Test"));
		zero->setColor(30, { ColorRgb{ 0, 0, 255 } });
	});
	EXPECT_TRUE(receiver.waitForFrame([](const e2e::Frame& frame) { return e2e::allLeds(frame, 32, ColorRgb{ 0, 0, 255 }); }))
		<< "the receiver gets no frame of 32 blue LEDs";
	QMetaObject::invokeMethod(zero, [zero]() { zero->clear(30); });

	// an LED picked in the preview blinks on the device, the others are dark
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#layout-preview .led[data-index='5']"))));
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#blink-led"))));
	EXPECT_TRUE(receiver.waitForFrame([](const e2e::Frame& frame) {
		if (frame.size() != 32 || frame[5] != ColorRgb::RED)
			return false;
		return std::all_of(frame.begin(), frame.end(), [&](const ColorRgb& led) { return &led == &frame[5] || led == ColorRgb::BLACK; });
	})) << "LED 5 does not blink alone";
}

TEST_F(WebUiTest, TheLiveViewDrawsLedsAndPictureAndStopsBothWhenLeft)
{
	const RestoreLayout restore;
	OrvexiumInstance* zero = instance(0).get();
	saveSection(zero, settings::type::leds, ring(300, 200, 300, 200));

	// what the page receives, counted by the test
	const WebDriverResult counting = runOnEveryPage(browser,
		"window.got = []; window.WebSocket = new Proxy(window.WebSocket, { construct(t, a) { const ws = new t(...a);"
		" ws.addEventListener('message', (e) => window.got.push(typeof e.data === 'string' ? (JSON.parse(e.data).command || '') : 'picture'));"
		" return ws; } });");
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
