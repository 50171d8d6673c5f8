// The dashboard and the remote: a colour that reaches the LEDs, an effect,
// clearing; the power switch, the brightness and the colours used last;
// priorities that fit their card; one notice per action; instances created,
// started, shown and stopped; two windows kept in step; daemon texts shown as
// text; requests of other sites refused; the phone-sized window.

#include "WebUiSupport.h"

#include <common/HttpTestPeer.h>

#include <QDateTime>
#include <QDebug>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <tuple>

using namespace webui;

namespace {

[[maybe_unused]] const Environment* const gEnvironment = &Environment::get();

bool prioritiesList(WebDriver& browser, const QString& componentId, bool listed)
{
	return browser.waitScript(QStringLiteral("return !!document.querySelector('#priorities li[data-component=%1]') === %2;")
								  .arg(componentId, listed ? "true" : "false"));
}

// The index of the instance listed with this name; -1 when none is listed.
int listedInstance(WebDriver& browser, const QString& name)
{
	const QString row = browser.findText(QStringLiteral("#instances li .name"), name);
	if (row.isEmpty())
		return -1;
	return browser.script(QStringLiteral("return Number(arguments[0].closest('li').dataset.instance);"),
		QJsonArray{ QJsonObject{ { "element-6066-11e4-a52e-4f735466cecf", row } } }).value.toInt(-1);
}

// What of the cards in the view touch or overlap another card, and of the
// buttons beside a view's title lie on the content below it; empty when
// everything keeps its distance.
QStringList crowdedCards(WebDriver& browser)
{
	QStringList problems;
	for (const QJsonValue& problem : browser.script(QStringLiteral(
		"const cards = [...document.querySelectorAll('main .card')].filter(c => c.offsetParent !== null);"
		" const name = (e) => (e.querySelector('h1, h2') || e).textContent.trim();"
		" const problems = [];"
		" cards.forEach((a, i) => cards.slice(i + 1).forEach((b) => {"
		"  const p = a.getBoundingClientRect(), q = b.getBoundingClientRect();"
		"  const apart = Math.max(q.left - p.right, p.left - q.right, q.top - p.bottom, p.top - q.bottom);"
		"  if (apart < 8) problems.push(`${name(a)} and ${name(b)} are ${apart.toFixed(1)} px apart`);"
		" }));"
		" document.querySelectorAll('main .title-row button').forEach((button) => {"
		"  const below = button.closest('.title-row').nextElementSibling;"
		"  if (below && below.getBoundingClientRect().top - button.getBoundingClientRect().bottom < 8)"
		"   problems.push(`${button.textContent} sits on ${name(below)}`);"
		" });"
		" return problems;")).value.toArray())
		problems.append(problem.toString());
	return problems;
}

// The parts of each priority row that leave the priorities card or cannot
// be clicked; empty when every row fits.
QStringList cutPriorityRows(WebDriver& browser)
{
	QStringList problems;
	for (const QJsonValue& problem : browser.script(QStringLiteral(
		"const card = document.getElementById('priorities').closest('.card');"
		" const problems = [];"
		" document.querySelectorAll('#priorities li').forEach((row) => {"
		"  row.scrollIntoView({ block: 'center' });"
		"  const box = card.getBoundingClientRect();"
		"  const inside = (e) => { const r = e.getBoundingClientRect();"
		"   return r.left >= box.left + card.clientLeft && r.right <= box.right - card.clientLeft && r.width > 0; };"
		"  [...row.children].forEach((part) => { if (part.textContent && !inside(part)) problems.push(`${row.dataset.priority}: '${part.textContent}' leaves the card`); });"
		"  if (row.scrollWidth > row.clientWidth) problems.push(`${row.dataset.priority} is cut`);"
		"  const button = row.querySelector('button');"
		"  if (button) {"
		"   const r = button.getBoundingClientRect();"
		"   if (!inside(button) || document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2) !== button)"
		"    problems.push(`the button of ${row.dataset.priority} is out of reach`);"
		"  }"
		" });"
		" return problems;")).value.toArray())
		problems.append(problem.toString());
	return problems;
}

// An effect and three inputs with the long origins of real clients: each row
// of the priorities fits the card and its button works.
void everyPriorityRowFits(WebDriver& browser, const std::function<void(const QString&)>& shot)
{
	OrvexiumInstance* zero = instance(0).get();
	const Image<ColorRgb> picture(64, 36);
	QMetaObject::invokeMethod(zero, [zero, picture]() {
		zero->setEffect(QStringLiteral("Knight rider"), 70, -1, QStringLiteral("Web interface@::ffff:127.0.0.1"));
		zero->registerInput(60, orvexium::COLOR, QStringLiteral("Home automation rule@fe80::1c2d:3e4f:5a6b:7c8d"));
		zero->setColor(60, { ColorRgb{ 255, 128, 0 } }, -1, QStringLiteral("Home automation rule@fe80::1c2d:3e4f:5a6b:7c8d"));
		zero->registerInput(40, orvexium::IMAGE, QStringLiteral("Flatbuffers@192.168.178.44"), QStringLiteral("Living room screen grabber"));
		zero->setInputImage(40, picture);
		zero->registerInput(90, orvexium::COLOR, QStringLiteral("JsonRpc@192.168.178.101"));
		zero->setColor(90, { ColorRgb{ 0, 0, 255 } }, -1, QStringLiteral("JsonRpc@192.168.178.101"));
	});
	ASSERT_TRUE(browser.waitScript(QStringLiteral(
		"return ['40', '60', '70', '90'].every(p => document.querySelector(`#priorities li[data-priority='${p}']`));")));
	EXPECT_EQ(cutPriorityRows(browser), QStringList());
	shot(QStringLiteral("priorities"));

	// a user's click on a row's button shows that input
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#priorities li[data-priority='90'] button"))));
	EXPECT_TRUE(browser.waitScript(QStringLiteral("return document.querySelector(\"#priorities li[data-priority='90']\").classList.contains('visible');")));
	EXPECT_EQ(cutPriorityRows(browser), QStringList());

	// out from under the header, which stays at the top on a phone
	ASSERT_TRUE(browser.script(QStringLiteral("document.getElementById('priorities-auto').scrollIntoView({ block: 'center' }); return true;")).ok);
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#priorities-auto"))));
	EXPECT_TRUE(browser.waitScript(QStringLiteral("return document.getElementById('priorities-auto').checked;")));
	QMetaObject::invokeMethod(zero, [zero]() {
		for (int priority : { 40, 60, 70, 90 })
			zero->clear(priority);
	});
	EXPECT_TRUE(browser.waitScript(QStringLiteral("return !document.querySelector(\"#priorities li[data-priority='70']\");")));
}

// Sets the colour picker as a user's choice in its dialog does.
void pickColour(WebDriver& browser, const QString& hex)
{
	ASSERT_TRUE(browser.script(QStringLiteral(
		"const c = document.getElementById('remote-color'); c.value = arguments[0];"
		" c.dispatchEvent(new Event('input', { bubbles: true })); c.dispatchEvent(new Event('change', { bubbles: true })); return true;"),
		QJsonArray{ hex }).ok);
}

// The last frame the receiver took in, for a failure's message.
std::string lastFrame(const e2e::ArtNetPeer& receiver)
{
	if (receiver.frames().empty())
		return "no frame";
	std::string text;
	for (const ColorRgb& led : receiver.frames().back())
		text += std::to_string(led.red) + "," + std::to_string(led.green) + "," + std::to_string(led.blue) + " ";
	return text;
}

// Holds the LEDs on, at full brightness, after a test that changes them.
struct FullLight
{
	~FullLight()
	{
		OrvexiumInstance* zero = instance(0).get();
		QMetaObject::invokeMethod(zero, [zero]() {
			zero->updateAdjustments(QJsonObject{ { "brightness", 100 } });
			zero->clear(60);
		});
		testsupport::TestDaemon::get().manager()->toggleStateAllInstances(true);
	}
};

// A colour section of neutral profiles, each with its name, its LEDs and its brightness.
QJsonObject colourProfiles(std::initializer_list<std::tuple<const char*, const char*, int>> profiles)
{
	QJsonArray list;
	for (const auto& [id, leds, brightness] : profiles)
	{
		list.append(QJsonObject{ { "id", id }, { "leds", leds }, { "brightness", brightness }, { "backlightThreshold", 0 },
			{ "gammaRed", 1.0 }, { "gammaGreen", 1.0 }, { "gammaBlue", 1.0 } });
	}
	return QJsonObject{ { "channelAdjustment", list } };
}

// The brightness of each colour profile of instance 0: as it runs now, and as stored.
QList<int> runningBrightness()
{
	OrvexiumInstance* zero = instance(0).get();
	QJsonObject info;
	inInstance(zero, [&]() { zero->putJsonInfo(info, true); });
	QList<int> values;
	for (const QJsonValue& profile : info.value("adjustment").toArray())
		values.append(profile.toObject().value("brightness").toInt(-1));
	return values;
}

QList<int> storedBrightness()
{
	QList<int> values;
	for (const QJsonValue& profile : section(instance(0).get(), settings::type::color).object().value("channelAdjustment").toArray())
		values.append(profile.toObject().value("brightness").toInt(-1));
	return values;
}

// From the next page load on, the page notes when it sends each
// "adjustment" (brightnessSent), the brightness of the first profile in every
// update (brightnessTold), and the slider's value every frame while
// window.sampling is set (brightnessShown).
void recordBrightness(WebDriver& browser)
{
	ASSERT_TRUE(done(runOnEveryPage(browser,
		"window.brightnessSent = []; window.brightnessTold = []; window.brightnessShown = [];"
		" const send = WebSocket.prototype.send;"
		" WebSocket.prototype.send = function (data) {"
		"  try { const m = JSON.parse(data); if (m.command === 'adjustment') window.brightnessSent.push(performance.now()); } catch (e) {}"
		"  if (!this.noted) { this.noted = true; this.addEventListener('message', (ev) => { try { const m = JSON.parse(ev.data);"
		"   if (m.command === 'adjustment-update') window.brightnessTold.push(m.data[0].brightness); } catch (e) {} }); }"
		"  return send.call(this, data); };"
		" const sample = () => { const s = document.getElementById('brightness');"
		"  if (s && window.sampling) window.brightnessShown.push(s.value); requestAnimationFrame(sample); };"
		" requestAnimationFrame(sample);")));
}

// Presses a key on the focused element `times` times, as fast as the driver types.
void pressKey(WebDriver& browser, QChar key, int times)
{
	QJsonArray keys;
	for (int press = 0; press < times; ++press)
	{
		keys.append(QJsonObject{ { "type", "keyDown" }, { "value", QString(key) } });
		keys.append(QJsonObject{ { "type", "keyUp" }, { "value", QString(key) } });
	}
	ASSERT_TRUE(done(browser.command("POST", "/actions", QJsonObject{ { "actions", QJsonArray{
		QJsonObject{ { "type", "key" }, { "id", "keyboard" }, { "actions", keys } } } } })));
}

const QChar kArrowRight(0xE014);

// A program on the JSON server, as a light show drives the LEDs: a colour at
// priority 40 for 1.5 s every 200 ms, a new colour each time, so the page
// gets a priorities update with another colour five times a second.
class ColourStream
{
public:
	ColourStream()
	{
		const quint16 port = static_cast<quint16>(section(instance(0).get(), settings::type::jsonServer).object().value("port").toInt());
		_socket.connectToHost(QHostAddress::LocalHost, port);
		QObject::connect(&_socket, &QTcpSocket::readyRead, &_socket, [this]() { _replies += _socket.readAll().count('\n'); });
		QObject::connect(&_timer, &QTimer::timeout, &_socket, [this]() { send(); });
		_timer.start(200);
	}

	// Stops, and clears its priority once the server has handled everything it sent.
	~ColourStream()
	{
		_timer.stop();
		request(R"({"command":"clear","priority":40})");
		waitFor([this]() { return _replies == _sent || _socket.state() != QAbstractSocket::ConnectedState; });
	}

	ColourStream(const ColourStream&) = delete;
	ColourStream& operator=(const ColourStream&) = delete;

	// Another request of the same program.
	void request(const QByteArray& json)
	{
		if (_socket.state() != QAbstractSocket::ConnectedState && !_socket.waitForConnected(5000))
			return;
		_socket.write(json + '\n');
		++_sent;
	}

private:
	void send()
	{
		++_step;
		const QJsonArray colour{ (_step * 71) % 256, (_step * 151) % 256, (255 - _step * 37 % 256) };
		request(QJsonDocument(QJsonObject{ { "command", "color" }, { "color", colour }, { "priority", 40 }, { "duration", 1500 },
											  { "origin", "jsonclient" } }).toJson(QJsonDocument::Compact));
	}

	QTcpSocket _socket;
	QTimer _timer;
	int _step = 0;
	int _sent = 0;
	int _replies = 0;
};

// How many of the messages the page sent (noted from its load on, see
// WebUiTest::recordSentCommands) were this command.
int sentCount(WebDriver& browser, const QString& command)
{
	return static_cast<int>(browser.script(QStringLiteral("return (window.sentCommands || []).filter(c => c === arguments[0]).length;"),
		QJsonArray{ command }).value.toInt());
}

// "Show" on the row of a colour that changes every 200 ms, twenty times,
// pressed and released by its place on the screen as a user's finger or
// mouse does, with a change of the colour between the press and the release:
// each press shows that input. A row drawn anew for its new colour would
// take the button from under the pointer, and the click would be lost.
// The page notes what it sends (WebUiTest::recordSentCommands).
void showOnAChangingRowTakesEffect(WebDriver& browser)
{
	OrvexiumInstance* zero = instance(0).get();
	// a lower number in front: "Show" brings the stream's colour to the LEDs
	QMetaObject::invokeMethod(zero, [zero]() {
		zero->registerInput(30, orvexium::COLOR, QStringLiteral("Test"));
		zero->setColor(30, { ColorRgb{ 0, 0, 255 } }, -1, QStringLiteral("Test"));
	});
	const struct Cleanup
	{
		OrvexiumInstance* zero;
		~Cleanup()
		{
			QMetaObject::invokeMethod(zero, [z = zero]() {
				z->setSourceAutoSelect(true);
				z->clear(30);
			});
		}
	} cleanup{ zero };
	ColourStream stream;
	const QString row = QStringLiteral("#priorities li[data-priority='40']");
	const auto pointer = [&browser](const QJsonArray& steps) {
		return browser.command("POST", "/actions", QJsonObject{ { "actions", QJsonArray{ QJsonObject{ { "type", "pointer" }, { "id", "mouse" },
			{ "parameters", QJsonObject{ { "pointerType", "mouse" } } }, { "actions", steps } } } } });
	};
	int taken = 0;
	for (int press = 0; press < 20; ++press)
	{
		SCOPED_TRACE(press);
		ASSERT_TRUE(browser.waitScript(QStringLiteral(
			"return document.getElementById('priorities-auto').checked && !!document.querySelector(\"%1 button\")"
			" && document.querySelector(\"#priorities li[data-priority='30']\").classList.contains('visible');").arg(row)))
			<< browser.script(QStringLiteral("return document.getElementById('priorities').textContent;")).value.toString().toStdString();
		const QJsonArray at = browser.script(QStringLiteral(
			"const b = document.querySelector(\"%1 button\"); b.scrollIntoView({ block: 'center' });"
			" window.pressedOn = document.querySelector(\"%1 .source\").textContent;"
			" const r = b.getBoundingClientRect(); return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];").arg(row))
								  .value.toArray();
		ASSERT_EQ(at.size(), 2);
		const int sentBefore = sentCount(browser, QStringLiteral("sourceselect"));
		ASSERT_TRUE(done(pointer(QJsonArray{
			QJsonObject{ { "type", "pointerMove" }, { "duration", 0 }, { "x", at.at(0) }, { "y", at.at(1) }, { "origin", "viewport" } },
			QJsonObject{ { "type", "pointerDown" }, { "button", 0 } } })));
		// the next colour is drawn while the button is held
		ASSERT_TRUE(browser.waitScript(QStringLiteral("return document.querySelector(\"%1 .source\").textContent !== window.pressedOn;").arg(row)));
		ASSERT_TRUE(done(pointer(QJsonArray{ QJsonObject{ { "type", "pointerUp" }, { "button", 0 } } })));
		// a click lands as the button is released; a lost one sends nothing
		if (sentCount(browser, QStringLiteral("sourceselect")) == sentBefore)
			continue;
		EXPECT_TRUE(waitFor([zero]() {
			bool automatic = true;
			e2e::inInstanceThread(zero, [&]() { automatic = zero->sourceAutoSelectEnabled(); });
			return !automatic && e2e::currentPriority(zero) == 40;
		})) << "the press was sent, yet priority 40 is not shown";
		++taken;
		QMetaObject::invokeMethod(zero, [zero]() { zero->setSourceAutoSelect(true); });
	}
	EXPECT_EQ(taken, 20) << "presses on Show that took effect";
}

} // namespace

TEST_F(WebUiTest, ShowOnARowWhoseColourChangesTakesEffectEveryTime)
{
	recordSentCommands();
	open(QStringLiteral("dashboard"));
	showOnAChangingRowTakesEffect(browser);
}

TEST_F(WebUiPhoneTest, ShowOnARowWhoseColourChangesTakesEffectEveryTimeOnAPhone)
{
	recordSentCommands();
	open(QStringLiteral("dashboard"));
	showOnAChangingRowTakesEffect(browser);
}

// While another program's colour updates the priorities five times a second,
// an effect a third program starts is listed among the running effects: the
// page reads what the updates do not carry again while they come, not only
// once they stop.
TEST_F(WebUiTest, AnEffectStartedWhileColoursStreamIsListedAsTheyGoOn)
{
	// from the page's load on: for each read of the whole information, how
	// long after the last priorities update it was sent
	ASSERT_TRUE(done(runOnEveryPage(browser,
		"window.readsAfterUpdate = []; let updated = -Infinity; const send = WebSocket.prototype.send;"
		" WebSocket.prototype.send = function (data) {"
		"  if (!this.noted) { this.noted = true; this.addEventListener('message', (ev) => {"
		"   try { if (JSON.parse(ev.data).command === 'priorities-update') updated = performance.now(); } catch (e) {} }); }"
		"  try { if (JSON.parse(data).command === 'serverinfo') window.readsAfterUpdate.push(performance.now() - updated); } catch (e) {}"
		"  return send.call(this, data); };")));
	ColourStream stream;
	open(QStringLiteral("dashboard"));
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return !!document.querySelector(\"#priorities li[data-priority='40']\");")));
	ASSERT_TRUE(browser.script(QStringLiteral("window.readsAfterUpdate = []; return true;")).ok);

	QTcpSocket other;
	other.connectToHost(QHostAddress::LocalHost,
		static_cast<quint16>(section(instance(0).get(), settings::type::jsonServer).object().value("port").toInt()));
	ASSERT_TRUE(other.waitForConnected(5000));
	const struct Cleanup
	{
		~Cleanup()
		{
			OrvexiumInstance* zero = instance(0).get();
			QMetaObject::invokeMethod(zero, [zero]() { zero->clear(60); });
		}
	} cleanup;
	other.write(R"({"command":"effect","effect":{"name":"Police Lights Single"},"priority":60,"origin":"other-app"})" "\n");
	ASSERT_TRUE(waitFor([&other]() { return other.canReadLine(); })) << "the effect is not answered";
	EXPECT_TRUE(other.readLine().contains(R"("success":true)"));
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return !!document.querySelector(\"#priorities li[data-priority='60']\");")));
	EXPECT_TRUE(browser.waitScript(QStringLiteral(
		"const e = document.querySelector(\"#active-effects li[data-priority='60'] .name\");"
		" return e && e.textContent === 'Police Lights Single (priority 60)';")))
		<< "the effects card stays behind while the colours stream: " << textOf(QStringLiteral("#active-effects")).toStdString();
	// A page that reads only after a quarter second without updates would
	// list the effect only in a pause of the stream: the reads come while
	// the updates do, some well within a quarter second of one.
	EXPECT_TRUE(browser.waitScript(QStringLiteral("return window.readsAfterUpdate.some(ms => ms < 200);")))
		<< "each read waited for a pause of the updates: "
		<< QJsonDocument(browser.script(QStringLiteral("return window.readsAfterUpdate;")).value.toArray()).toJson(QJsonDocument::Compact).toStdString();
}

TEST_F(WebUiTest, EveryPriorityRowFitsItsCard)
{
	open(QStringLiteral("dashboard"));
	everyPriorityRowFits(browser, [this](const QString& name) { shot(name); });
}

TEST_F(WebUiPhoneTest, EveryPriorityRowFitsItsCardOnAPhone)
{
	open(QStringLiteral("dashboard"));
	everyPriorityRowFits(browser, [this](const QString& name) { shot(QStringLiteral("phone-") + name); });
}

TEST_F(WebUiTest, NoCardTouchesAnother)
{
	open(QStringLiteral("account"));
	signIn();
	for (const char* view : { "dashboard", "remote", "account", "system", "device" })
	{
		SCOPED_TRACE(view);
		navigate(QString::fromLatin1(view));
		ASSERT_TRUE(browser.waitScript(QStringLiteral("const a = document.querySelector('#nav a[aria-current=page]');"
													  " return a && a.getAttribute('href') === '#/%1' && document.querySelector('main .card');").arg(view)));
		EXPECT_EQ(crowdedCards(browser), QStringList());
	}
}

// The power switch and the brightness of the dashboard and the colours used
// last on the remote, each one gesture, as the Art-Net receiver sees them.
TEST_F(WebUiTest, PowerBrightnessAndALastUsedColourReachTheLeds)
{
	const FullLight restore;
	e2e::ArtNetPeer& receiver = *Environment::get().artNet;
	const auto all = [](const ColorRgb& colour) {
		return [colour](const e2e::Frame& frame) { return e2e::allLeds(frame, kLeds, colour); };
	};
	open(QStringLiteral("remote"));
	ASSERT_TRUE(done(browser.fill(QStringLiteral("#remote-priority"), QStringLiteral("60"))));
	for (const char* hex : { "#00ff00", "#0000ff" })
	{
		pickColour(browser, QString::fromLatin1(hex));
		ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#set-color"))));
		ASSERT_TRUE(browser.waitScript(QStringLiteral("return document.querySelector(\"#recent-colours button[data-colour='%1']\");").arg(hex)));
	}
	ASSERT_TRUE(receiver.waitForFrame(all(ColorRgb{ 0, 0, 255 }))) << lastFrame(receiver);
	EXPECT_TRUE(browser.waitScript(QStringLiteral(
		"const t = document.getElementById('remote-visible').textContent; return t.includes('#0000ff') && t.includes('priority 60');")))
		<< textOf(QStringLiteral("#remote-visible")).toStdString();
	shot(QStringLiteral("remote-recent"));

	// the colour used before, again with one click
	receiver.clear();
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#recent-colours button[data-colour='#00ff00']"))));
	EXPECT_TRUE(receiver.waitForFrame(all(ColorRgb{ 0, 255, 0 }))) << "the colour used last is not shown again: " << lastFrame(receiver);

	navigate(QStringLiteral("dashboard"));
	receiver.clear();
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#power"))));
	EXPECT_TRUE(receiver.waitForFrame(all(ColorRgb::BLACK))) << "switched off, the LEDs stay lit: " << lastFrame(receiver);
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return !document.getElementById('power').checked;")));
	receiver.clear();
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#power"))));
	EXPECT_TRUE(receiver.waitForFrame(all(ColorRgb{ 0, 255, 0 }))) << "switched on, the LEDs stay dark: " << lastFrame(receiver);

	// the slider dragged from full to 40 %: the LEDs dim while it moves
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return document.getElementById('brightness').value === '100';")));
	const QJsonArray box = browser.script(QStringLiteral(
		"const r = document.getElementById('brightness').getBoundingClientRect(); return [r.left, r.right, r.top + r.height / 2];")).value.toArray();
	const int from = static_cast<int>(box.at(1).toDouble()) - 3;
	const int to = static_cast<int>(box.at(0).toDouble() + 0.4 * (box.at(1).toDouble() - box.at(0).toDouble()));
	const int y = static_cast<int>(box.at(2).toDouble());
	const auto pointer = [](const QJsonArray& steps) {
		return QJsonObject{ { "actions", QJsonArray{ QJsonObject{ { "type", "pointer" }, { "id", "mouse" },
			{ "parameters", QJsonObject{ { "pointerType", "mouse" } } }, { "actions", steps } } } } };
	};
	receiver.clear();
	ASSERT_TRUE(done(browser.command("POST", "/actions", pointer(QJsonArray{
		QJsonObject{ { "type", "pointerMove" }, { "duration", 0 }, { "x", from }, { "y", y }, { "origin", "viewport" } },
		QJsonObject{ { "type", "pointerDown" }, { "button", 0 } },
		QJsonObject{ { "type", "pointerMove" }, { "duration", 800 }, { "x", to }, { "y", y }, { "origin", "viewport" } } }))));
	EXPECT_TRUE(receiver.waitForFrame([](const e2e::Frame& frame) {
		return frame.size() == kLeds && std::all_of(frame.begin(), frame.end(), [&frame](const ColorRgb& led) {
			return led == frame[0] && led.red == 0 && led.blue == 0 && led.green > 0 && led.green < 200;
		});
	})) << "the LEDs do not dim while the slider moves: " << lastFrame(receiver);
	ASSERT_TRUE(done(browser.command("POST", "/actions", pointer(QJsonArray{ QJsonObject{ { "type", "pointerUp" }, { "button", 0 } } }))));
	EXPECT_TRUE(browser.waitScript(QStringLiteral("const v = Number(document.getElementById('brightness').value); return v > 20 && v < 60;")));
	shot(QStringLiteral("dashboard-dimmed"));
}

// Every action and every save answers with exactly one notice (and one request).
TEST_F(WebUiTest, EachSaveAndActionShowsExactlyOneNotice)
{
	recordNotices();
	recordSentCommands();
	OrvexiumInstance* zero = instance(0).get();
	const QJsonObject device = section(zero, settings::type::device).object();
	const QJsonArray leds = section(zero, settings::type::leds).array();
	const QJsonObject ledConfig = section(zero, settings::type::ledConfig).object();
	open(QStringLiteral("account"));
	signIn();
	const QStringList before = notices();

	struct Action
	{
		const char* view;
		// a field to fill first ("css=text"), then the control to click
		QString fill;
		QString click;
		QString notice;
		// the request it sends, none when empty
		QString request;
	};
	const Action actions[] = {
		{ "dashboard", QStringLiteral("#create-instance input=abc"), QStringLiteral("#create-instance button[type=submit]"),
			QStringLiteral("An instance name has at least 5 characters."), QString() },
		{ "remote", QStringLiteral("#remote-priority=50"), QStringLiteral("#set-color"), QStringLiteral("Colour #ff0000 shown at priority 50"),
			QStringLiteral("color") },
		{ "remote", QString(), QStringLiteral("#start-effect"), QStringLiteral("Effect \"Atomic swirl\" started at priority 50"),
			QStringLiteral("effect") },
		{ "remote", QString(), QStringLiteral("#clear"), QStringLiteral("Cleared"), QStringLiteral("clear") },
		{ "device", QString(), QStringLiteral("#discover"), QStringLiteral("No device found"), QStringLiteral("leddevice discover") },
		{ "device", QString(), QStringLiteral("#save-device"), QStringLiteral("LED device saved"), QStringLiteral("config setconfig") },
		{ "device", QStringLiteral("#device-type option[value=cololight]="), QStringLiteral("#cfg-device-host"), QString(), QString() },
		{ "device", QStringLiteral("#cfg-device-host=127.0.0.1"), QStringLiteral("#identify-targets button"),
			QStringLiteral("The daemon sent the identify request to the Cololight (network) device."), QStringLiteral("leddevice identify") },
		{ "layout", QString(), QStringLiteral("#save-layout"), QStringLiteral("Layout saved"), QStringLiteral("config setconfig") },
		{ "settings", QString(), QStringLiteral("#save-smoothing"), QStringLiteral("Smoothing saved"), QStringLiteral("config setconfig") },
	};
	QStringList expected = before;
	QString shownView;
	for (const Action& action : actions)
	{
		SCOPED_TRACE(action.click.toStdString());
		if (shownView != QLatin1String(action.view))
		{
			navigate(QString::fromLatin1(action.view));
			if (QLatin1String(action.view) == QLatin1String("settings"))
			{
				ASSERT_TRUE(done(browser.clickCss(QStringLiteral("nav.sections a[data-section=smoothing]"))));
			}
			shownView = QString::fromLatin1(action.view);
		}
		const int sent = sentCommands().count(action.request);
		if (action.fill.endsWith('='))
		{
			ASSERT_TRUE(done(browser.clickCss(action.fill.chopped(1))));
		}
		else if (!action.fill.isEmpty())
		{
			ASSERT_TRUE(done(browser.fill(action.fill.section('=', 0, 0), action.fill.section('=', 1))));
		}
		if (action.notice.isEmpty())
		{
			ASSERT_FALSE(browser.find(action.click).isEmpty());
			continue;
		}
		ASSERT_TRUE(done(browser.clickCss(action.click)));
		expected.append(action.notice);
		EXPECT_TRUE(waitFor([&]() { return notices() == expected; }, WebDriver::kPageWaitMs))
			<< notices().join(QLatin1String(" | ")).toStdString();
		if (!action.request.isEmpty())
		{
			EXPECT_EQ(sentCommands().count(action.request), sent + 1);
		}
	}
	// the next notice follows the last one: none came twice meanwhile
	navigate(QStringLiteral("remote"));
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#clear-all"))));
	expected.append(QStringLiteral("All cleared"));
	EXPECT_TRUE(waitFor([&]() { return notices() == expected; }, WebDriver::kPageWaitMs)) << notices().join(QLatin1String(" | ")).toStdString();

	saveSection(zero, settings::type::device, device);
	saveSection(zero, settings::type::leds, leds);
	saveSection(zero, settings::type::ledConfig, ledConfig);
}

// The remote offers the effects that need no sound device first; the music
// effects come in a group of their own that says what they need.
TEST_F(WebUiTest, TheEffectListStartsWithEffectsThatNeedNoSound)
{
	open(QStringLiteral("remote"));
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return document.querySelectorAll('#remote-effect option').length > 10;")));
	const QJsonArray groups = browser.script(QStringLiteral(
		"return [...document.querySelectorAll('#remote-effect optgroup')].map(g => [g.label,"
		" [...g.querySelectorAll('option')].every(o => o.value.startsWith('Music:'))]);")).value.toArray();
	ASSERT_EQ(groups.size(), 2);
	EXPECT_FALSE(groups.at(0).toArray().at(1).toBool()) << "the first group holds music effects";
	EXPECT_TRUE(groups.at(1).toArray().at(1).toBool());
	EXPECT_TRUE(groups.at(1).toArray().at(0).toString().contains(QLatin1String("sound capture")));
	EXPECT_FALSE(browser.script(QStringLiteral("return document.getElementById('remote-effect').value;")).value.toString().startsWith(QLatin1String("Music:")))
		<< "a first-time user starts a music effect";
}

TEST_F(WebUiTest, AColourReachesTheLedsIsListedAndClearedAndAnEffectIsListed)
{
	open(QStringLiteral("remote"));
	// the picker starts at #ff0000
	ASSERT_EQ(browser.script(QStringLiteral("return document.getElementById('remote-color').value;")).value.toString(),
		QStringLiteral("#ff0000"));
	ASSERT_TRUE(done(browser.fill(QStringLiteral("#remote-priority"), QStringLiteral("60"))));
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#set-color"))));
	EXPECT_TRUE(Environment::get().artNet->waitForFrame([](const e2e::Frame& frame) {
		return e2e::allLeds(frame, kLeds, ColorRgb{ 255, 0, 0 });
	})) << "the LEDs do not turn red";
	shot(QStringLiteral("remote"));

	navigate(QStringLiteral("dashboard"));
	ASSERT_TRUE(prioritiesList(browser, QStringLiteral("COLOR"), true)) << "COLOR is not listed";
	EXPECT_FALSE(browser.find(QStringLiteral("#priorities li[data-priority='60']")).isEmpty());

	navigate(QStringLiteral("remote"));
	ASSERT_TRUE(done(browser.fill(QStringLiteral("#remote-priority"), QStringLiteral("60"))));
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#clear"))));
	navigate(QStringLiteral("dashboard"));
	EXPECT_TRUE(prioritiesList(browser, QStringLiteral("COLOR"), false)) << "COLOR stays listed after clearing";

	navigate(QStringLiteral("remote"));
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#remote-effect option[value='Knight rider']"))));
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#start-effect"))));
	navigate(QStringLiteral("dashboard"));
	EXPECT_TRUE(browser.waitScript(QStringLiteral(
		"return [...document.querySelectorAll('#active-effects li')].some(e => e.textContent.startsWith('Knight rider'));")));
	EXPECT_TRUE(prioritiesList(browser, QStringLiteral("EFFECT"), true));

	navigate(QStringLiteral("remote"));
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#clear-all"))));
	navigate(QStringLiteral("dashboard"));
	EXPECT_TRUE(prioritiesList(browser, QStringLiteral("EFFECT"), false));
}

TEST_F(WebUiTest, AnInstanceIsCreatedStartedShownAndStoppedBackToTheFirst)
{
	open(QStringLiteral("account"));
	signIn();
	navigate(QStringLiteral("dashboard"));
	const QString name = QStringLiteral("Kitchen strip %1").arg(QDateTime::currentMSecsSinceEpoch() % 100000);
	ASSERT_TRUE(done(browser.fill(QStringLiteral("#create-instance input"), name)));
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#create-instance button[type=submit]"))));
	const int index = listedInstance(browser, name);
	ASSERT_GT(index, 0) << "the new instance is not listed";
	const QString li = QStringLiteral("#instances li[data-instance='%1']").arg(index);

	ASSERT_TRUE(done(browser.clickText(li + QStringLiteral(" button"), QStringLiteral("Start"))));
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return document.querySelector(\"%1 .state\").textContent === 'running';").arg(li)));
	EXPECT_TRUE(testsupport::TestDaemon::get().manager()->IsInstanceRunning(static_cast<quint8>(index)));

	ASSERT_TRUE(done(browser.clickText(li + QStringLiteral(" button"), QStringLiteral("Show"))));
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return document.getElementById('instance-badge').textContent === arguments[0];")
			.replace("arguments[0]", "'" + name + "'")));
	// its own components: switching one here switches it on that instance only
	auto second = instance(static_cast<quint8>(index));
	const auto blackBorder = [&second]() {
		int state = -1;
		inInstance(second.get(), [&]() { state = second->isComponentEnabled(orvexium::Components::BLACKBORDER); });
		return state;
	};
	const int before = blackBorder();
	ASSERT_GE(before, 0);
	// the switch shows the instance's state before the user flips it
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return document.getElementById('component-BLACKBORDER').checked === %1;")
									   .arg(before == 1 ? "true" : "false")));
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#component-BLACKBORDER"))));
	EXPECT_TRUE(waitFor([&]() { return blackBorder() == (before == 1 ? 0 : 1); }, WebDriver::kPageWaitMs));
	shot(QStringLiteral("dashboard-second-instance"));

	ASSERT_TRUE(done(browser.clickText(li + QStringLiteral(" button"), QStringLiteral("Stop"))));
	EXPECT_TRUE(browser.waitScript(QStringLiteral(
		"return document.getElementById('instance-badge').textContent === 'First LED instance'"
		" && document.querySelector('#instances li.current').dataset.instance === '0';")));
	EXPECT_TRUE(browser.waitScript(QStringLiteral("return document.querySelector(\"%1 .state\").textContent === 'stopped';").arg(li)));
}

// Renaming asks for the new name, deleting asks first: Cancel leaves the
// instance alone, OK deletes it.
TEST_F(WebUiTest, AnInstanceIsRenamedAndDeletedOnlyWhenTheUserConfirms)
{
	auto manager = testsupport::TestDaemon::get().manager();
	const QString name = QStringLiteral("Hallway strip %1").arg(QDateTime::currentMSecsSinceEpoch() % 100000);
	ASSERT_TRUE(manager->createInstance(name, false));
	recordSentCommands();
	open(QStringLiteral("account"));
	signIn();
	navigate(QStringLiteral("dashboard"));
	const int index = listedInstance(browser, name);
	ASSERT_GT(index, 0) << "the instance is not listed";
	const QString buttons = QStringLiteral("#instances li[data-instance='%1'] button").arg(index);

	const QString renamed = name + QStringLiteral(" (left)");
	ASSERT_TRUE(done(browser.clickText(buttons, QStringLiteral("Rename"))));
	EXPECT_EQ(browser.dialogText(), QStringLiteral("New name (at least 5 characters)"));
	ASSERT_TRUE(done(browser.answerDialog(true, renamed)));
	EXPECT_EQ(listedInstance(browser, renamed), index) << "the new name is not listed";
	EXPECT_TRUE(waitFor([&]() {
		for (const QVariantMap& entry : manager->getInstanceData())
		{
			if (entry.value("instance").toInt() == index)
				return entry.value("friendly_name").toString() == renamed;
		}
		return false;
	}));

	ASSERT_TRUE(done(browser.clickText(buttons, QStringLiteral("Delete"))));
	EXPECT_TRUE(browser.dialogText().contains(renamed));
	ASSERT_TRUE(done(browser.answerDialog(false)));
	// the click's handler has run to its end before the page runs this check
	EXPECT_FALSE(sentCommands().contains(QStringLiteral("instance deleteInstance"))) << "sent after Cancel";

	ASSERT_TRUE(done(browser.clickText(buttons, QStringLiteral("Delete"))));
	ASSERT_FALSE(browser.dialogText().isEmpty());
	ASSERT_TRUE(done(browser.answerDialog(true)));
	EXPECT_TRUE(browser.waitScript(QStringLiteral("return !document.querySelector(\"#instances li[data-instance='%1']\");").arg(index)))
		<< "the deleted instance stays listed";
	EXPECT_TRUE(waitFor([&]() {
		const QList<QVariantMap> data = manager->getInstanceData();
		return std::none_of(data.begin(), data.end(), [index](const QVariantMap& entry) { return entry.value("instance").toInt() == index; });
	}));
}

TEST_F(WebUiTest, AComponentSwitchedInOneWindowShowsInBoth)
{
	WebDriver other;
	ASSERT_TRUE(other.started());
	open(QStringLiteral("dashboard"));
	ASSERT_TRUE(other.go(url(QStringLiteral("dashboard"))));
	const QString box = QStringLiteral("#component-BLACKBORDER");
	ASSERT_FALSE(browser.find(box).isEmpty());
	ASSERT_FALSE(other.find(box).isEmpty());
	const bool before = browser.script(QStringLiteral("return document.querySelector('%1').checked;").arg(box)).value.toBool();

	ASSERT_TRUE(done(browser.clickCss(box)));
	const QString switched = QStringLiteral("return document.querySelector('%1').checked === %2;").arg(box, before ? "false" : "true");
	EXPECT_TRUE(browser.waitScript(switched));
	EXPECT_TRUE(other.waitScript(switched)) << "the other window does not follow";

	ASSERT_TRUE(done(other.clickCss(box)));
	const QString back = QStringLiteral("return document.querySelector('%1').checked === %2;").arg(box, before ? "true" : "false");
	EXPECT_TRUE(browser.waitScript(back));
	EXPECT_TRUE(other.severeLog().isEmpty());
}

// The daemon's updates draw the dashboard's lists again. Rows an update
// changes nothing of stay the same elements: a click pressed on one of their
// buttons as the update comes is not lost, and the switch in the keyboard's
// hand keeps its focus.
TEST_F(WebUiTest, RowsAnUpdateLeavesAloneKeepTheirControlsAndTheFocus)
{
	const FullLight restore;
	OrvexiumInstance* zero = instance(0).get();
	auto manager = testsupport::TestDaemon::get().manager();
	const QString name = QStringLiteral("Porch strip %1").arg(QDateTime::currentMSecsSinceEpoch() % 100000);
	ASSERT_TRUE(manager->createInstance(name, true));
	QMetaObject::invokeMethod(zero, [zero]() {
		zero->registerInput(60, orvexium::COLOR, QStringLiteral("Test"));
		zero->setColor(60, { ColorRgb{ 0, 0, 255 } }, -1, QStringLiteral("Test"));
	});
	open(QStringLiteral("dashboard"));
	const int index = listedInstance(browser, name);
	ASSERT_GT(index, 0) << "the new instance is not listed";
	const QString show = QStringLiteral("#instances li[data-instance='%1'] button").arg(index);
	ASSERT_FALSE(browser.findText(show, QStringLiteral("Show")).isEmpty()) << "the new instance does not run";
	ASSERT_FALSE(browser.find(QStringLiteral("#priorities li[data-priority='60'] button")).isEmpty());
	ASSERT_TRUE(browser.waitScript(QStringLiteral(
		"const show = [...document.querySelectorAll(arguments[0])].find(b => b.textContent === 'Show');"
		"window.keptControls = [show, document.querySelector(\"#priorities li[data-priority='60'] button\")];"
		"document.getElementById('component-BLACKBORDER').focus();"
		"return document.activeElement.id === 'component-BLACKBORDER';").replace("arguments[0]", "\"" + show + "\"")));

	// An effect and a colour behind the shown one, then gone. The effect's
	// row among the running effects comes only with the whole information,
	// which the page reads again after the update of the colour and draws
	// every list anew with.
	const QString effectRow = QStringLiteral("#active-effects li[data-priority='61']");
	QMetaObject::invokeMethod(zero, [zero]() {
		zero->setEffect(QStringLiteral("Knight rider"), 61);
		zero->registerInput(62, orvexium::COLOR, QStringLiteral("Test"));
		zero->setColor(62, { ColorRgb{ 0, 255, 0 } }, -1, QStringLiteral("Test"));
	});
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return !!document.querySelector(\"%1\");").arg(effectRow)));
	QMetaObject::invokeMethod(zero, [zero]() {
		zero->clear(61);
		zero->clear(62);
	});
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return !document.querySelector(\"%1\");").arg(effectRow)));

	EXPECT_EQ(browser.script(QStringLiteral("return window.keptControls.map(e => e.isConnected ? 'kept' : 'drawn anew').join(', ');")).value.toString(),
		QStringLiteral("kept, kept"))
		<< "the Show buttons of the instance and of the colour, whose rows the updates changed nothing of";
	EXPECT_EQ(browser.script(QStringLiteral("return document.activeElement.id;")).value.toString(), QStringLiteral("component-BLACKBORDER"))
		<< "the focused switch lost its focus";

	// the kept button still does what it says
	ASSERT_TRUE(done(browser.clickText(show, QStringLiteral("Show"))));
	EXPECT_TRUE(browser.waitScript(QStringLiteral("return document.getElementById('instance-badge').textContent === arguments[0];")
			.replace("arguments[0]", "'" + name + "'")));
	manager->stopInstance(static_cast<quint8>(index));
	EXPECT_TRUE(browser.waitScript(QStringLiteral("return document.getElementById('instance-badge').textContent === 'First LED instance';")));
}

TEST_F(WebUiTest, ADaemonTextIsShownAsTextNeverRun)
{
	const QString name = QStringLiteral("<img src=x onerror=window.pwned=1>");
	auto manager = testsupport::TestDaemon::get().manager();
	ASSERT_TRUE(manager->createInstance(name, false));
	open(QStringLiteral("dashboard"));
	ASSERT_FALSE(browser.findText(QStringLiteral("#instances li .name"), name).isEmpty()) << "the name is not shown as it is";
	EXPECT_EQ(browser.script(QStringLiteral("return document.querySelectorAll('main img').length;")).value.toInt(), 0);
	// the tear-down checks that window.pwned stayed undefined and the page logged no error
}

// A page of another site (another port of this host) tries the daemon's
// WebSocket and JSON-RPC: both are refused and the LEDs stay as they are.
TEST_F(WebUiTest, RequestsOfAnotherSiteAreRefused)
{
	// the foreign page's own failures are expected in its console
	allowedErrors = { QStringLiteral("127.0.0.1:%1").arg(Environment::webPort()) };
	const int port = Environment::webPort();
	testsupport::HttpTestPeer foreign;
	const QByteArray color = R"({"command":"color","priority":77,"color":[0,0,255],"origin":"Foreign"})";
	const QByteArray page = "<!DOCTYPE html><html><body><script>\n"
							"window.results = {};\n"
							"const ws = new WebSocket('ws://127.0.0.1:" + QByteArray::number(port) + "/');\n"
							"ws.onopen = () => { ws.send('" + color + "'); window.results.ws = 'open'; };\n"
							"ws.onclose = () => { window.results.ws = window.results.ws || 'refused'; };\n"
							"fetch('http://127.0.0.1:" + QByteArray::number(port) + "/json-rpc?request=' + encodeURIComponent('" + color + "'),"
							" { mode: 'no-cors' }).then(() => { window.results.fetch = 'answered'; }, () => { window.results.fetch = 'refused'; });\n"
							"</script></body></html>";
	foreign.on("GET", "/", testsupport::HttpTestPeer::withType("text/html", page));
	foreign.on("GET", "/favicon.ico", testsupport::HttpTestPeer::withType("image/x-icon", QByteArray()));

	ASSERT_TRUE(browser.go(QStringLiteral("http://127.0.0.1:%1/").arg(foreign.port())));
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return window.results.ws && window.results.fetch;")));
	EXPECT_EQ(browser.script(QStringLiteral("return window.results.ws;")).value.toString(), QStringLiteral("refused"));

	// whatever reached the instance has run by now
	OrvexiumInstance* zero = instance(0).get();
	ASSERT_TRUE(testsupport::runQueuedCalls(zero));
	EXPECT_NE(e2e::currentPriority(zero), 77) << "the foreign colour reached the LEDs";
}

TEST_F(WebUiPhoneTest, NoViewScrollsSidewaysOnAPhone)
{
	open(QStringLiteral("account"));
	signIn();
	for (const char* view : { "dashboard", "remote", "live", "device", "layout", "settings", "account", "system" })
	{
		ASSERT_TRUE(browser.go(url(QString::fromLatin1(view))));
		// a new hash: the page shows that view once its menu entry is marked
		ASSERT_TRUE(browser.waitScript(QStringLiteral("const a = document.querySelector('#nav a[aria-current=page]');"
													  " return a && a.getAttribute('href') === '#/%1';").arg(view)));
		ASSERT_TRUE(browser.waitScript(QStringLiteral("return document.querySelector('main .view, main form, main section');")));
		// whatever the view loads is shown before the width is measured
		ASSERT_TRUE(browser.waitScript(QStringLiteral("return !document.querySelector('main .muted') || "
													  "!document.querySelector('main .muted').textContent.startsWith('Loading');")));
		EXPECT_TRUE(browser.waitScript(QStringLiteral("return document.documentElement.scrollWidth <= window.innerWidth;")))
			<< view << ": " << browser.script(QStringLiteral("return document.documentElement.scrollWidth;")).value.toInt();
		EXPECT_EQ(crowdedCards(browser), QStringList()) << view;
		restingShot(QStringLiteral("phone-%1").arg(view));
	}
}

// An effect started on the remote behind a colour that stays visible: the
// daemon sends no update for it, yet the dashboard lists it among the
// priorities and the effects, in both with the one word for what it does
// (paused: it draws nothing behind the colour). Chosen by hand it runs and
// is shown, and the priorities no longer say the lowest number comes first.
TEST_F(WebUiTest, AnEffectStartedBehindAColourIsShownOnTheDashboard)
{
	const FullLight restore;
	OrvexiumInstance* zero = instance(0).get();
	open(QStringLiteral("remote"));
	ASSERT_TRUE(done(browser.fill(QStringLiteral("#remote-priority"), QStringLiteral("50"))));
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#set-color"))));
	ASSERT_TRUE(Environment::get().artNet->waitForFrame([](const e2e::Frame& frame) {
		return e2e::allLeds(frame, kLeds, ColorRgb{ 255, 0, 0 });
	})) << "the colour does not reach the LEDs";
	ASSERT_TRUE(done(browser.fill(QStringLiteral("#remote-priority"), QStringLiteral("100"))));
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#remote-effect option[value='Knight rider']"))));
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#start-effect"))));
	navigate(QStringLiteral("dashboard"));
	EXPECT_TRUE(browser.waitScript(QStringLiteral("return !!document.querySelector(\"#priorities li[data-priority='100'][data-component=EFFECT]\");")))
		<< "the effect behind the colour is not listed";
	const QString effectRow = QStringLiteral("#active-effects li[data-priority='100']");
	EXPECT_TRUE(browser.waitScript(QStringLiteral("const e = document.querySelector(\"%1 .name\"); return e && e.textContent === 'Knight rider (priority 100)';")
									   .arg(effectRow)))
		<< textOf(QStringLiteral("#active-effects")).toStdString();
	EXPECT_TRUE(browser.waitScript(QStringLiteral("return document.querySelector(\"#priorities li[data-priority='50']\").classList.contains('visible');")));
	// one word for its state in both lists
	const auto tags = [this](const QString& row) {
		return browser.script(QStringLiteral("return [...document.querySelectorAll(arguments[0] + ' .tag')].map(t => t.textContent).join(' ');"),
						  QJsonArray{ row })
			.value.toString();
	};
	const QString priorityRow = QStringLiteral("#priorities li[data-priority='100']");
	EXPECT_EQ(tags(priorityRow), QStringLiteral("paused"));
	EXPECT_EQ(tags(effectRow), QStringLiteral("paused"));
	EXPECT_EQ(textOf(QStringLiteral("#priorities-rule")), QStringLiteral("The lowest number is shown first."));

	ASSERT_TRUE(done(browser.clickCss(priorityRow + QStringLiteral(" button"))));
	EXPECT_TRUE(browser.waitScript(QStringLiteral("return document.querySelector(\"%1\").classList.contains('visible');").arg(priorityRow)));
	EXPECT_TRUE(browser.waitScript(QStringLiteral("return !document.getElementById('priorities-auto').checked;")));
	EXPECT_TRUE(textOf(QStringLiteral("#priorities-rule")).startsWith(QLatin1String("Chosen by hand"))) << textOf(QStringLiteral("#priorities-rule")).toStdString();
	EXPECT_TRUE(browser.waitScript(QStringLiteral("return document.querySelector(\"%1 .tag\").textContent === 'running';").arg(effectRow)));
	EXPECT_EQ(tags(priorityRow), QStringLiteral("shown"));

	QMetaObject::invokeMethod(zero, [zero]() { zero->clear(100); zero->clear(50); });
	EXPECT_TRUE(browser.waitScript(QStringLiteral("return !document.querySelector(\"#priorities li[data-priority='100']\");")));
	EXPECT_TRUE(browser.waitScript(QStringLiteral("return document.getElementById('priorities-auto').checked;")));
}

// Ten key presses on the brightness slider, as fast as the driver types:
// the requests keep the same pace as a drag, no value of the daemon older
// than the last press moves the slider back, and the value is stored in the
// colour profiles that "Image processing" edits, so it is kept.
TEST_F(WebUiTest, KeyboardBrightnessIsPacedNeverThrownBackAndKept)
{
	const FullLight restore;
	const KeepSection keepColour(settings::type::color);
	OrvexiumInstance* zero = instance(0).get();
	QMetaObject::invokeMethod(zero, [zero]() { zero->updateAdjustments(QJsonObject{ { "brightness", 0 } }); });

	recordBrightness(browser);
	open(QStringLiteral("account"));
	signIn();
	navigate(QStringLiteral("dashboard"));
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return document.getElementById('brightness').value === '0';")));
	ASSERT_TRUE(browser.script(QStringLiteral("document.getElementById('brightness').focus(); return true;")).ok);
	ASSERT_TRUE(browser.script(QStringLiteral("window.sampling = true; return true;")).ok);
	pressKey(browser, kArrowRight, 10);

	// the daemon has told the last value: nothing older comes after it
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return window.brightnessTold.includes(10);")))
		<< QJsonDocument(browser.script(QStringLiteral("return window.brightnessTold;")).value.toArray()).toJson().toStdString();
	ASSERT_TRUE(browser.script(QStringLiteral("window.sampling = false; return true;")).ok);
	const QJsonArray sent = browser.script(QStringLiteral("return window.brightnessSent;")).value.toArray();
	ASSERT_FALSE(sent.isEmpty());
	EXPECT_LT(sent.size(), 10) << "one request per key press";
	for (qsizetype i = 1; i < sent.size(); ++i)
		EXPECT_GE(sent.at(i).toDouble() - sent.at(i - 1).toDouble(), 240.0) << "requests " << i - 1 << " and " << i << " too close";
	const QJsonArray shown = browser.script(QStringLiteral(
		"const s = window.brightnessShown; return s.slice(s.indexOf('10'));")).value.toArray();
	for (const QJsonValue& value : shown)
		EXPECT_EQ(value.toString(), QStringLiteral("10")) << "the slider went back after it showed 10";
	EXPECT_EQ(browser.script(QStringLiteral("return document.getElementById('brightness').value;")).value.toString(), QStringLiteral("10"));

	// kept: stored in every colour profile, and said so
	EXPECT_TRUE(waitFor([zero]() {
		const QJsonArray profiles = section(zero, settings::type::color).object().value("channelAdjustment").toArray();
		return !profiles.isEmpty() && std::all_of(profiles.begin(), profiles.end(), [](const QJsonValue& p) {
			return p.toObject().value("brightness").toInt(-1) == 10;
		});
	})) << QJsonDocument(section(zero, settings::type::color)).toJson().toStdString();
	EXPECT_TRUE(browser.waitScript(QStringLiteral("return document.getElementById('brightness-kept').textContent.startsWith('Kept');")))
		<< textOf(QStringLiteral("#brightness-kept")).toStdString();
	// and "Image processing" shows the same value
	ASSERT_TRUE(browser.go(url(QStringLiteral("settings/color"))));
	EXPECT_TRUE(browser.waitScript(QStringLiteral(
		"const f = [...document.querySelectorAll('#section-color input')].find(i => i.id.endsWith('-brightness'));"
		" return f && f.value === '10' && document.getElementById('brightness-now').hidden;")))
		<< textOf(QStringLiteral("#section-color")).toStdString();
}

// A music effect while sound capture is off would keep the LEDs black: the
// remote does not start it and says what it needs and where to turn it on.
TEST_F(WebUiTest, AMusicEffectWithoutSoundCaptureSaysItNeedsSound)
{
	recordNotices();
	recordSentCommands();
	open(QStringLiteral("remote"));
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return !!document.querySelector(\"#remote-effect option[value^='Music:']\");")));
	ASSERT_TRUE(browser.script(QStringLiteral(
		"const s = document.getElementById('remote-effect'); s.value = s.querySelector(\"option[value^='Music:']\").value;"
		" s.dispatchEvent(new Event('change', { bubbles: true })); return true;")).ok);
	EXPECT_TRUE(browser.waitScript(QStringLiteral("return !document.getElementById('effect-needs-sound').hidden;")));
	EXPECT_TRUE(textOf(QStringLiteral("#effect-needs-sound")).contains(QLatin1String("Settings, Sound capture")));
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#start-effect"))));
	ASSERT_TRUE(waitFor([this]() { return !notices().isEmpty(); }));
	EXPECT_TRUE(notices().constFirst().contains(QLatin1String("need sound capture"))) << notices().join('\n').toStdString();
	EXPECT_FALSE(sentCommands().contains(QStringLiteral("effect")));
	// an effect that needs no sound hides the note
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#remote-effect option[value='Knight rider']"))));
	EXPECT_TRUE(browser.waitScript(QStringLiteral("return document.getElementById('effect-needs-sound').hidden;")));
}

// On a phone: the menu stays at hand after scrolling down in a header of one
// line; a settings section picked in the list brings its form into view below
// that header; the single LEDs fit their card.
TEST_F(WebUiPhoneTest, TheMenuStaysAtHandAndWhatIsPickedIsInView)
{
	open(QStringLiteral("account"));
	signIn();
	navigate(QStringLiteral("settings"));
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return !!document.querySelector('.sections a[data-section=soundEffect]');")));
	ASSERT_TRUE(browser.script(QStringLiteral("window.scrollTo(0, document.documentElement.scrollHeight); return true;")).ok);
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return window.scrollY > 200;")));
	const QString menuReachable = QStringLiteral(
		"const t = document.getElementById('menu-toggle'); const r = t.getBoundingClientRect();"
		" return r.top >= 0 && document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2) === t;");
	EXPECT_TRUE(browser.waitScript(menuReachable)) << "the menu scrolled away";
	shot(QStringLiteral("phone-scrolled"));

	// one entry for the layout view
	EXPECT_EQ(browser.script(QStringLiteral("return document.querySelectorAll(\".sections a[href='#/layout']\").length;")).value.toInt(), 1);

	// the header is one line: everything in it stands beside the menu button
	EXPECT_EQ(browser.script(QStringLiteral(
		"const t = document.getElementById('menu-toggle').getBoundingClientRect();"
		" return ['.brand', '#instance-badge', '#conn'].filter((s) => { const r = document.querySelector(s).getBoundingClientRect();"
		"  return r.bottom <= t.top || r.top >= t.bottom; }).join(' ');")).value.toString(), QString())
		<< "on a line of its own in the header";

	ASSERT_TRUE(browser.script(QStringLiteral("window.scrollTo(0, 0); return true;")).ok);
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral(".sections a[data-section=soundEffect]"))));
	// the form and its heading come below the header, which stays at the top
	EXPECT_TRUE(browser.waitScript(QStringLiteral(
		"const f = document.getElementById('section-soundEffect'); if (!f) return false;"
		" const r = f.getBoundingClientRect(); const heading = f.querySelector('h2').getBoundingClientRect();"
		" return r.top >= document.querySelector('header.top').getBoundingClientRect().bottom && r.top < window.innerHeight / 2"
		"  && document.elementFromPoint(heading.x + 2, heading.y + 2) === f.querySelector('h2');")))
		<< "the picked section's form is out of view: " << browser.script(QStringLiteral(
			   "const f = document.getElementById('section-soundEffect'); const n = document.querySelector('nav.sections');"
			   " return `${f && f.getBoundingClientRect().top} in ${window.innerHeight}, scrolled ${window.scrollY}, list ends at ${n.getBoundingClientRect().bottom}`;"))
			   .value.toString().toStdString();
	EXPECT_TRUE(browser.waitScript(menuReachable));

	navigate(QStringLiteral("layout"));
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#led-table summary"))));
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return document.querySelectorAll('#led-table tbody tr').length > 0;")));
	EXPECT_TRUE(browser.waitScript(QStringLiteral(
		"const box = document.querySelector('#led-table .scroll'); const t = box.querySelector('table');"
		" return t.getBoundingClientRect().width <= box.clientWidth + 0.5;")))
		<< browser.script(QStringLiteral("return document.querySelector('#led-table table').getBoundingClientRect().width + ' in '"
										 " + document.querySelector('#led-table .scroll').clientWidth;")).value.toString().toStdString();
}

// Three colour profiles with brightness values of their own (50 %, 40 % for
// two LEDs, 100 %): the dashboard names them, with and without a sign-in,
// and leads to "Image processing", where each one is set, instead of a
// slider that would make them equal. Nothing is sent; the values stay as
// stored and on the LEDs.
TEST_F(WebUiTest, ProfilesWithABrightnessOfTheirOwnAreNamedNotFlattened)
{
	const KeepSection keepColour(settings::type::color);
	saveSection(instance(0).get(), settings::type::color,
		colourProfiles({ { "default", "*", 50 }, { "left", "0-1", 40 }, { "right", "2-3", 100 } }));
	recordSentCommands();
	open(QStringLiteral("dashboard"));
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return !document.getElementById('brightness-differ').hidden;")))
		<< textOf(QStringLiteral("#leds-card")).toStdString();
	EXPECT_TRUE(textOf(QStringLiteral("#brightness-differ")).contains(QLatin1String("\"default\" 50 %, \"left\" 40 %, \"right\" 100 %")))
		<< textOf(QStringLiteral("#brightness-differ")).toStdString();

	navigate(QStringLiteral("account"));
	signIn();
	navigate(QStringLiteral("dashboard"));
	// signed in, the page knows the LEDs of each profile
	EXPECT_TRUE(browser.waitScript(QStringLiteral(
		"return document.getElementById('brightness-differ').textContent.includes('\"default\" 50 %, \"left\" (LEDs 0-1) 40 %, \"right\" (LEDs 2-3) 100 %');")))
		<< textOf(QStringLiteral("#brightness-differ")).toStdString();
	EXPECT_TRUE(browser.script(QStringLiteral("const s = document.getElementById('brightness');"
											  " return s.disabled && s.closest('.field').hidden && document.getElementById('brightness-kept').hidden;"))
					.value.toBool())
		<< "a slider for all profiles is offered";
	shot(QStringLiteral("dashboard-profiles"));

	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#brightness-profiles"))));
	EXPECT_TRUE(browser.waitScript(QStringLiteral(
		"return [0, 1, 2].map(i => document.getElementById(`cfg-color-channelAdjustment-${i}-brightness`)?.value).join() === '50,40,100';")))
		<< "Image processing does not show the three values";
	EXPECT_EQ(sentCommands().filter(QRegularExpression(QStringLiteral("^(adjustment|config setconfig)$"))), QStringList());
	EXPECT_EQ(runningBrightness(), (QList<int>{ 50, 40, 100 }));
	EXPECT_EQ(storedBrightness(), (QList<int>{ 50, 40, 100 }));
}

// Three colour profiles at one brightness move together with the slider:
// each position takes one request per profile, and all of them together
// keep the paced rate of four a second; the new value is stored in all three.
TEST_F(WebUiTest, OneBrightnessForThreeProfilesKeepsThePacedRateInTotal)
{
	const FullLight restore;
	const KeepSection keepColour(settings::type::color);
	saveSection(instance(0).get(), settings::type::color,
		colourProfiles({ { "default", "*", 60 }, { "left", "0-1", 60 }, { "right", "2-3", 60 } }));
	recordBrightness(browser);
	open(QStringLiteral("account"));
	signIn();
	navigate(QStringLiteral("dashboard"));
	ASSERT_TRUE(browser.waitScript(QStringLiteral("const s = document.getElementById('brightness'); return !s.disabled && s.value === '60';")));
	ASSERT_TRUE(browser.script(QStringLiteral("document.getElementById('brightness').focus(); return true;")).ok);
	pressKey(browser, kArrowRight, 10);

	EXPECT_TRUE(waitFor([]() { return runningBrightness() == QList<int>{ 70, 70, 70 } && storedBrightness() == QList<int>{ 70, 70, 70 }; },
		WebDriver::kPageWaitMs))
		<< "running " << QDebug::toString(runningBrightness()).toStdString() << ", stored " << QDebug::toString(storedBrightness()).toStdString();
	const QJsonArray sent = browser.script(QStringLiteral("return window.brightnessSent;")).value.toArray();
	ASSERT_FALSE(sent.isEmpty());
	EXPECT_EQ(sent.size() % 3, 0) << "a position reaches only some of the profiles";
	for (qsizetype first = 0; first < sent.size(); ++first)
	{
		qsizetype within = 0;
		for (qsizetype later = first; later < sent.size() && sent.at(later).toDouble() - sent.at(first).toDouble() < 1000.0; ++later)
			++within;
		EXPECT_LE(within, 4) << "more than four requests in the second from request " << first;
	}
	EXPECT_TRUE(browser.waitScript(QStringLiteral("return document.getElementById('brightness-kept').textContent.startsWith('Kept');")));
}

// Without a sign-in the card does not know what is stored: it says only what
// holds (a brightness set here is not kept), and after the user sets one,
// that this one is not kept.
TEST_F(WebUiTest, WithoutASignInTheBrightnessCardSaysOnlyWhatHolds)
{
	const FullLight restore;
	open(QStringLiteral("dashboard"));
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return document.getElementById('brightness-kept').textContent !== '';")));
	EXPECT_EQ(textOf(QStringLiteral("#brightness-kept")),
		QStringLiteral("A brightness set here without a sign-in is not kept after a restart of Orvexium."));
	ASSERT_TRUE(browser.script(QStringLiteral("document.getElementById('brightness').focus(); return true;")).ok);
	pressKey(browser, QChar(0xE012), 1);
	EXPECT_TRUE(browser.waitScript(QStringLiteral(
		"return document.getElementById('brightness-kept').textContent === 'Not kept after a restart of Orvexium: sign in to keep the brightness.';")))
		<< textOf(QStringLiteral("#brightness-kept")).toStdString();
}

// The remote's notice says what became of the colour or effect it set, as
// the LEDs show it: shown, behind a lower number, not shown while another
// input is chosen by hand, or set while the LEDs are off.
TEST_F(WebUiTest, TheRemoteSaysWhetherWhatItSetIsShown)
{
	const FullLight restore;
	OrvexiumInstance* zero = instance(0).get();
	const auto colourAt = [zero](int priority) {
		QMetaObject::invokeMethod(zero, [zero, priority]() {
			zero->registerInput(priority, orvexium::COLOR, QStringLiteral("Test"));
			zero->setColor(priority, { ColorRgb{ 0, 0, 255 } }, -1, QStringLiteral("Test"));
		});
	};
	struct Row
	{
		const char* name;
		std::function<void()> before;
		// the "Visible now" line once the page knows the state
		QString visible;
		bool effect;
		QString notice;
	};
	const Row rows[] = {
		{ "nothing in front", [] {}, QString(), false, QStringLiteral("Colour #ff00ff shown at priority 50") },
		{ "a lower number in front", [&] { colourAt(30); }, QStringLiteral("priority 30"), false,
			QStringLiteral("Colour #ff00ff set at priority 50, behind priority 30, which is shown") },
		{ "another input chosen by hand", [&] {
			colourAt(70);
			QMetaObject::invokeMethod(zero, [zero]() { zero->setVisiblePriority(70); });
		}, QStringLiteral("priority 70"), false,
			QStringLiteral("Colour #ff00ff set at priority 50, not shown: priority 70 is chosen by hand") },
		{ "the LEDs off", [] { testsupport::TestDaemon::get().manager()->toggleStateAllInstances(false); },
			QStringLiteral("The LEDs are switched off"), false, QStringLiteral("Colour #ff00ff set at priority 50; the LEDs are switched off") },
		{ "an effect behind a lower number", [&] { colourAt(30); }, QStringLiteral("priority 30"), true,
			QStringLiteral("Effect \"Knight rider\" started at priority 50, paused behind priority 30, which is shown") },
	};
	recordNotices();
	open(QStringLiteral("remote"));
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return document.getElementById('remote-visible').textContent.startsWith('Nothing');")))
		<< "an input of an earlier test is left: " << textOf(QStringLiteral("#remote-visible")).toStdString();
	ASSERT_TRUE(done(browser.fill(QStringLiteral("#remote-priority"), QStringLiteral("50"))));
	pickColour(browser, QStringLiteral("#ff00ff"));
	for (const Row& row : rows)
	{
		SCOPED_TRACE(row.name);
		row.before();
		if (!row.visible.isEmpty())
		{
			ASSERT_TRUE(browser.waitScript(QStringLiteral("return document.getElementById('remote-visible').textContent.includes(arguments[0]);")
											   .replace("arguments[0]", QStringLiteral("'%1'").arg(row.visible))))
				<< textOf(QStringLiteral("#remote-visible")).toStdString();
		}
		const qsizetype before = notices().size();
		if (row.effect)
		{
			ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#remote-effect option[value='Knight rider']"))));
			ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#start-effect"))));
		}
		else
		{
			ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#set-color"))));
		}
		EXPECT_TRUE(waitFor([&]() { return notices().size() > before; }, WebDriver::kPageWaitMs));
		EXPECT_EQ(notices().mid(before), QStringList{ row.notice });

		testsupport::TestDaemon::get().manager()->toggleStateAllInstances(true);
		QMetaObject::invokeMethod(zero, [zero]() {
			zero->setSourceAutoSelect(true);
			for (int priority : { 30, 50, 70 })
				zero->clear(priority);
		});
		ASSERT_TRUE(browser.waitScript(QStringLiteral("return document.getElementById('remote-visible').textContent.startsWith('Nothing');")))
			<< textOf(QStringLiteral("#remote-visible")).toStdString();
	}
}

// However long, a notice wraps within the screen of a phone, also of a
// narrow one: the remote's notices about a colour and an effect set behind
// a lower number, each measured as it shows.
TEST_F(WebUiPhoneTest, EveryNoticeWrapsWithinTheScreen)
{
	const FullLight restore;
	OrvexiumInstance* zero = instance(0).get();
	QMetaObject::invokeMethod(zero, [zero]() {
		zero->registerInput(30, orvexium::COLOR, QStringLiteral("Test"));
		zero->setColor(30, { ColorRgb{ 0, 0, 255 } }, -1, QStringLiteral("Test"));
	});
	open(QStringLiteral("remote"));
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return document.getElementById('remote-visible').textContent.includes('priority 30');")))
		<< textOf(QStringLiteral("#remote-visible")).toStdString();
	pickColour(browser, QStringLiteral("#ff00ff"));

	// '' until the notice shows, then where it lies if not within the screen
	const auto placeOf = [this](const QString& notice) {
		QString place;
		EXPECT_TRUE(waitFor([&]() {
			place = browser.script(QStringLiteral(
				"const t = [...document.querySelectorAll('#toasts .toast')].find(t => t.textContent === arguments[0]);"
				" if (!t) return '';"
				" const r = t.getBoundingClientRect();"
				" return r.left >= 0 && r.right <= window.innerWidth && t.scrollWidth <= t.clientWidth ? 'within the screen'"
				"  : `${Math.round(r.left)} to ${Math.round(r.right)} px, text ${t.scrollWidth} px wide`;"),
				QJsonArray{ notice }).value.toString();
			return !place.isEmpty();
		}, WebDriver::kPageWaitMs)) << "not shown: " << notice.toStdString();
		return place;
	};
	for (int width : { 390, 320 })
	{
		SCOPED_TRACE(width);
		browser.setViewport(width, 844);
		ASSERT_TRUE(done(browser.fill(QStringLiteral("#remote-priority"), QStringLiteral("50"))));
		ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#set-color"))));
		EXPECT_EQ(placeOf(QStringLiteral("Colour #ff00ff set at priority 50, behind priority 30, which is shown")),
			QStringLiteral("within the screen"));
		ASSERT_TRUE(done(browser.fill(QStringLiteral("#remote-priority"), QStringLiteral("60"))));
		ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#remote-effect option[value='Rainbow swirl']"))));
		ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#start-effect"))));
		EXPECT_EQ(placeOf(QStringLiteral("Effect \"Rainbow swirl\" started at priority 60, paused behind priority 30, which is shown")),
			QStringLiteral("within the screen"));
	}

	QMetaObject::invokeMethod(zero, [zero]() {
		for (int priority : { 30, 50, 60 })
			zero->clear(priority);
	});
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return document.getElementById('remote-visible').textContent.startsWith('Nothing');")))
		<< textOf(QStringLiteral("#remote-visible")).toStdString();
}

// On a phone the error notice about the music effect leaves its note and
// the button in view, and the menu closes after a tap on the view shown.
TEST_F(WebUiPhoneTest, NoticesAndTheMenuLeaveTheViewUsableOnAPhone)
{
	open(QStringLiteral("remote"));
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return !!document.querySelector(\"#remote-effect option[value^='Music:']\");")));
	ASSERT_TRUE(browser.script(QStringLiteral(
		"const s = document.getElementById('remote-effect'); s.value = s.querySelector(\"option[value^='Music:']\").value;"
		" s.dispatchEvent(new Event('change', { bubbles: true })); return true;")).ok);
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#start-effect"))));
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return document.querySelector('#toasts .toast.error');")));
	const QString covered = browser.script(QStringLiteral(
		"const toasts = [...document.querySelectorAll('#toasts .toast')].map(t => t.getBoundingClientRect());"
		" const header = document.querySelector('header.top').getBoundingClientRect();"
		" return ['effect-needs-sound', 'start-effect'].filter((id) => { const r = document.getElementById(id).getBoundingClientRect();"
		"  return r.top < header.bottom || r.bottom > window.innerHeight"
		"   || toasts.some(t => r.right > t.left && r.left < t.right && r.bottom > t.top && r.top < t.bottom); }).join(' ');")).value.toString();
	EXPECT_EQ(covered, QString()) << "covered or out of view while the notice shows";
	shot(QStringLiteral("phone-notice"));

	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#menu-toggle"))));
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return document.getElementById('nav').classList.contains('open');")));
	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#nav a[href='#/remote']"))));
	EXPECT_TRUE(browser.waitScript(QStringLiteral("return !document.getElementById('nav').classList.contains('open')"
												  " && document.getElementById('menu-toggle').getAttribute('aria-expanded') === 'false';")))
		<< "the menu stays open over the view shown";
}
