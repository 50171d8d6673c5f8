// Rows of the page's lists stay where the user sees them while other
// programs add and take away rows below them, also with the page scrolled
// to its end: a press on a token's Delete or Rename, made by its place on
// the screen as a finger or a mouse makes it while another program adds and
// deletes a token every 150 ms, acts on that token; and in every list that
// other programs change (tokens, token requests, priorities, effects,
// instances) a row that goes moves nothing above it.

#include "WebUiSupport.h"

#include <api/AccessManager.h>

#include <QHash>
#include <QTimer>

#include <functional>
#include <vector>

using namespace webui;

namespace {

[[maybe_unused]] const Environment* const gEnvironment = &Environment::get();

quint16 jsonPort()
{
	return static_cast<quint16>(section(instance(0).get(), settings::type::jsonServer).object().value("port").toInt());
}

// Another program on the JSON server; its replies are matched to its
// requests by their tan.
class JsonPeer
{
public:
	JsonPeer()
	{
		QObject::connect(&_socket, &QTcpSocket::readyRead, &_socket, [this]() {
			while (_socket.canReadLine())
			{
				const QJsonObject reply = QJsonDocument::fromJson(_socket.readLine()).object();
				const int tan = reply.value("tan").toInt();
				if (tan < kFirstTan)
					continue;
				_replies.insert(tan, reply);
				if (replied)
					replied(tan, reply);
			}
		});
		_socket.connectToHost(QHostAddress::LocalHost, jsonPort());
		_socket.waitForConnected(5000);
	}

	// Sends the request; its reply is kept under the tan returned.
	int send(QJsonObject request)
	{
		const int tan = _tan++;
		request["tan"] = tan;
		_socket.write(QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n');
		return tan;
	}

	// Sends the request and waits for its reply.
	QJsonObject ask(const QJsonObject& request)
	{
		const int tan = send(request);
		waitFor([&]() { return _replies.contains(tan); });
		return _replies.value(tan);
	}

	// Called with each reply as it comes.
	std::function<void(int, const QJsonObject&)> replied;

	// Signs in as the built-in user: tokens and instances are then its to change.
	bool signIn()
	{
		return ask({ { "command", "authorize" }, { "subcommand", "login" }, { "password", currentPassword() } })
			.value("success").toBool();
	}

private:
	// below it: the daemon's own messages (a token request's news comes with tan 1)
	static constexpr int kFirstTan = 100;
	QTcpSocket _socket;
	QHash<int, QJsonObject> _replies;
	int _tan = kFirstTan;
};

// A program, signed in, that creates the token "Passing token", waits
// 150 ms after the answer, deletes it, waits 150 ms after that answer, over
// and over: its row comes and goes at the end of the token list, below the
// rows the user presses on.
class TokenChurn
{
public:
	TokenChurn()
	{
		_ok = _peer.signIn();
		_pause.setSingleShot(true);
		QObject::connect(&_pause, &QTimer::timeout, &_pause, [this]() { next(); });
		_peer.replied = [this](int tan, const QJsonObject& reply) {
			if (tan != _waiting)
				return;
			_waiting = -1;
			if (_passing.isEmpty())
				_passing = reply.value("info").toObject().value("id").toString();
			else
				_passing.clear();
			if (!_stopped)
				_pause.start(150);
		};
		next();
	}

	~TokenChurn()
	{
		_stopped = true;
		_pause.stop();
		waitFor([this]() { return _waiting < 0; });
		if (!_passing.isEmpty())
			_peer.ask({ { "command", "authorize" }, { "subcommand", "deleteToken" }, { "id", _passing } });
	}

	TokenChurn(const TokenChurn&) = delete;
	TokenChurn& operator=(const TokenChurn&) = delete;

	bool signedIn() const { return _ok; }

private:
	void next()
	{
		_waiting = _passing.isEmpty()
			? _peer.send({ { "command", "authorize" }, { "subcommand", "createToken" }, { "comment", "Passing token" } })
			: _peer.send({ { "command", "authorize" }, { "subcommand", "deleteToken" }, { "id", _passing } });
	}

	JsonPeer _peer;
	QTimer _pause;
	bool _ok = false;
	bool _stopped = false;
	// the request whose answer the program waits for
	int _waiting = -1;
	QString _passing;
};

// The stored tokens, comment by id.
QHash<QString, QString> storedTokens()
{
	QHash<QString, QString> tokens;
	for (const AccessManager::AuthDefinition& token : testsupport::TestDaemon::get().accessManager()->getTokenList())
		tokens.insert(token.id, token.comment);
	return tokens;
}

// Tokens made for a test (each one's id returned), deleted when it ends.
class MadeTokens
{
public:
	QString make(const QString& comment)
	{
		const QString id = testsupport::TestDaemon::get().accessManager()->createToken(comment).id;
		_ids.append(id);
		return id;
	}

	~MadeTokens()
	{
		for (const QString& id : _ids)
			testsupport::TestDaemon::get().accessManager()->deleteToken(id);
	}

private:
	QStringList _ids;
};

// A press at a place of the screen, held 130 ms as a tap is, by a finger
// (touch) or the mouse.
WebDriverResult pressAt(WebDriver& browser, bool touch, const QJsonArray& at)
{
	const QJsonArray steps{
		QJsonObject{ { "type", "pointerMove" }, { "duration", 0 }, { "x", at.at(0) }, { "y", at.at(1) }, { "origin", "viewport" } },
		QJsonObject{ { "type", "pointerDown" }, { "button", 0 } }, QJsonObject{ { "type", "pause" }, { "duration", 130 } },
		QJsonObject{ { "type", "pointerUp" }, { "button", 0 } } };
	// released by its own last step: a release of the driver's input state
	// would answer the dialog the press opened (as the driver answers a
	// command met by one)
	return browser.command("POST", "/actions", QJsonObject{ { "actions", QJsonArray{ QJsonObject{
		{ "type", "pointer" }, { "id", touch ? "finger" : "mouse" },
		{ "parameters", QJsonObject{ { "pointerType", touch ? "touch" : "mouse" } } }, { "actions", steps } } } } });
}

// The middle of the button of the token row with this comment, where the
// screen shows it below the header; empty when it is not on the screen.
QJsonArray tokenButton(WebDriver& browser, const QString& comment, const QString& button)
{
	return browser.script(QStringLiteral(
		"const row = [...document.querySelectorAll('#tokens tbody tr')].find((r) => r.cells[0].textContent === arguments[0]);"
		" const b = row && [...row.querySelectorAll('button')].find((b) => b.textContent === arguments[1]);"
		" if (!b) return [];"
		" const r = b.getBoundingClientRect(); const header = document.querySelector('header.top').getBoundingClientRect();"
		" const top = getComputedStyle(document.querySelector('header.top')).position === 'sticky' ? header.bottom : 0;"
		" return r.top >= top && r.bottom <= window.innerHeight ? [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)] : [];"),
		QJsonArray{ comment, button }).value.toArray();
}

// Delete pressed eight times, and Rename four times, on the last rows of the
// token list, each by its place on the screen with the page scrolled to its
// end while another program adds and deletes a token below them every
// 150 ms: each confirmation names the token pressed, and each answer acts
// on it alone.
void pressesActOnTheTokenPressed(WebDriver& browser, bool touch)
{
	MadeTokens made;
	const QString kitchen = made.make(QStringLiteral("Kitchen tablet"));
	const QString livingRoom = made.make(QStringLiteral("Living room remote"));
	QStringList doomed;
	for (int n = 1; n <= 8; ++n)
		doomed.append(made.make(QStringLiteral("Doomed token %1").arg(n)));
	ASSERT_TRUE(browser.waitScript(QStringLiteral(
		"return [...document.querySelectorAll('#tokens tbody tr')].some((r) => r.cells[0].textContent === 'Doomed token 8');")));
	// what each click of the page went to: a button's text and its row's comment
	ASSERT_TRUE(browser.script(QStringLiteral(
		"window.clicked = []; document.addEventListener('click', (e) => window.clicked.push("
		" `${e.target.textContent.slice(0, 20)} of '${e.target.closest('tr')?.cells[0].textContent ?? e.target.tagName}'`), true);"
		" return true;")).ok);
	TokenChurn churn;
	ASSERT_TRUE(churn.signedIn());
	const QString passingShown = QStringLiteral(
		"[...document.querySelectorAll('#tokens tbody tr')].some((r) => r.cells[0].textContent === 'Passing token')");

	int deleted = 0;
	for (int n = 8; n >= 1; --n)
	{
		const QString comment = QStringLiteral("Doomed token %1").arg(n);
		SCOPED_TRACE(comment.toStdString());
		ASSERT_TRUE(scrollToEnd(browser, passingShown));
		const QJsonArray at = tokenButton(browser, comment, QStringLiteral("Delete"));
		ASSERT_EQ(at.size(), 2) << "the row is not on the screen at the page's end";
		ASSERT_TRUE(done(pressAt(browser, touch, at)));
		const QString asked = browser.dialogText();
		if (asked != QStringLiteral("Delete the token \"%1\"? Programs using it lose their access.").arg(comment))
		{
			// the other token stays: the test goes on with its own
			if (!asked.isEmpty())
			{
				ASSERT_TRUE(done(browser.answerDialog(false)));
			}
			ADD_FAILURE() << "Delete pressed on \"" << comment.toStdString() << "\" asked: "
						  << (asked.isEmpty() ? std::string("nothing") : asked.toStdString()) << "; the clicks went to "
						  << browser.script(QStringLiteral("return window.clicked.join(', ');")).value.toString().toStdString();
			continue;
		}
		ASSERT_TRUE(done(browser.answerDialog(true)));
		EXPECT_TRUE(waitFor([&]() { return !storedTokens().contains(doomed.at(n - 1)); })) << "not deleted";
		deleted += !storedTokens().contains(doomed.at(n - 1));
	}
	EXPECT_EQ(deleted, 8) << "presses on Delete that deleted their token";
	const QHash<QString, QString> kept = storedTokens();
	EXPECT_EQ(kept.value(kitchen), QStringLiteral("Kitchen tablet"));
	EXPECT_EQ(kept.value(livingRoom), QStringLiteral("Living room remote"));

	// Rename on the two rows now last, in turn
	const QStringList ids{ kitchen, livingRoom };
	QStringList comments{ QStringLiteral("Kitchen tablet"), QStringLiteral("Living room remote") };
	int renamed = 0;
	for (int press = 0; press < 4; ++press)
	{
		const int which = press % 2;
		SCOPED_TRACE(comments.at(which).toStdString());
		ASSERT_TRUE(scrollToEnd(browser, passingShown));
		const QJsonArray at = tokenButton(browser, comments.at(which), QStringLiteral("Rename"));
		ASSERT_EQ(at.size(), 2) << "the row is not on the screen at the page's end";
		ASSERT_TRUE(done(pressAt(browser, touch, at)));
		const QString asked = browser.dialogText();
		ASSERT_EQ(asked, QStringLiteral("New comment (at least 5 characters)")) << "the press opened no prompt";
		const QString next = QStringLiteral("%1 %2").arg(which == 0 ? "Kitchen tablet" : "Living room remote").arg(press + 1);
		ASSERT_TRUE(done(browser.answerDialog(true, next)));
		EXPECT_TRUE(waitFor([&]() { return storedTokens().value(ids.at(which)) == next; }))
			<< "the new comment went elsewhere: " << QStringList(storedTokens().values()).join(", ").toStdString();
		renamed += storedTokens().value(ids.at(which)) == next;
		comments[which] = next;
		// no other token took it
		EXPECT_EQ(storedTokens().value(ids.at(1 - which)), comments.at(1 - which));
	}
	EXPECT_EQ(renamed, 4) << "presses on Rename that renamed their token";
}

// Another program's change of a list: a row it adds, and then takes away.
struct ListChange
{
	const char* list;
	const char* view;
	// the rows of the page that the change adds and takes away (an effect
	// is listed among the priorities too), and how many they are
	const char* rows;
	int count;
	std::function<void(JsonPeer&)> add;
	std::function<void(JsonPeer&)> remove;
};

// The index of the instance with this name; -1 when there is none.
int instanceNamed(const QString& name)
{
	for (const QVariantMap& entry : testsupport::TestDaemon::get().manager()->getInstanceData())
	{
		if (entry.value("friendly_name").toString() == name)
			return entry.value("instance").toInt();
	}
	return -1;
}

std::vector<ListChange> listChanges()
{
	static QString passingToken;
	return {
		{ "tokens", "account", "[...document.querySelectorAll('#tokens tbody tr')].filter((r) => r.cells[0].textContent === 'Passing token')", 1,
			[](JsonPeer& peer) {
				passingToken = peer.ask({ { "command", "authorize" }, { "subcommand", "createToken" }, { "comment", "Passing token" } })
								   .value("info").toObject().value("id").toString();
			},
			[](JsonPeer& peer) { peer.ask({ { "command", "authorize" }, { "subcommand", "deleteToken" }, { "id", passingToken } }); } },
		// a request has no answer until an administrator gives one; taken back by its program
		{ "token requests", "account", "[...document.querySelectorAll('#token-requests li')].filter((r) => r.textContent.startsWith('Passing request'))", 1,
			[](JsonPeer& peer) {
				peer.send({ { "command", "authorize" }, { "subcommand", "requestToken" }, { "comment", "Passing request" }, { "id", "pass1" } });
			},
			[](JsonPeer& peer) {
				peer.send({ { "command", "authorize" }, { "subcommand", "requestToken" }, { "comment", "Passing request" }, { "id", "pass1" },
					{ "accept", false } });
			} },
		{ "priorities", "dashboard", "[...document.querySelectorAll(\"#priorities li[data-priority='77']\")]", 1,
			[](JsonPeer& peer) {
				peer.ask({ { "command", "color" }, { "color", QJsonArray{ 255, 64, 0 } }, { "priority", 77 }, { "origin", "Passing program" } });
			},
			[](JsonPeer& peer) { peer.ask({ { "command", "clear" }, { "priority", 77 } }); } },
		{ "effects", "dashboard", "[...document.querySelectorAll(\"#priorities li[data-priority='78'], #active-effects li[data-priority='78']\")]", 2,
			[](JsonPeer& peer) {
				peer.ask({ { "command", "effect" }, { "effect", QJsonObject{ { "name", "Rainbow swirl" } } }, { "priority", 78 },
					{ "origin", "Passing program" } });
			},
			[](JsonPeer& peer) { peer.ask({ { "command", "clear" }, { "priority", 78 } }); } },
		{ "instances", "dashboard", "[...document.querySelectorAll('#instances li')].filter((r) => r.querySelector('.name').textContent === 'Passing instance')", 1,
			[](JsonPeer& peer) { peer.ask({ { "command", "instance" }, { "subcommand", "createInstance" }, { "name", "Passing instance" } }); },
			[](JsonPeer& peer) {
				peer.ask({ { "command", "instance" }, { "subcommand", "deleteInstance" }, { "instance", instanceNamed("Passing instance") } });
			} },
	};
}

// For each list another program changes: it adds a row; the page is
// scrolled to its end, or, where the end does not show the row in the
// screen's lower half, until the row is at the screen's foot; the program
// takes the row away. Every
// element that the screen showed above the rows that went (those on the
// screen or below it) is where it was, also some frames later.
void rowsAboveAGoneRowStay(WebDriver& browser, const std::function<void(const QString&)>& navigate)
{
	// tokens enough for the account view to scroll at every width
	MadeTokens made;
	for (int n = 1; n <= 12; ++n)
		made.make(QStringLiteral("Kept token %1").arg(n));
	JsonPeer peer;
	ASSERT_TRUE(peer.signIn());
	for (const ListChange& change : listChanges())
	{
		SCOPED_TRACE(change.list);
		navigate(QString::fromLatin1(change.view));
		change.add(peer);
		ASSERT_TRUE(browser.waitScript(QStringLiteral("return %1.length === %2;").arg(change.rows).arg(change.count))) << "the row does not come";
		ASSERT_TRUE(scrollToEnd(browser));
		ASSERT_TRUE(scriptAsync(browser, QStringLiteral(
			"const done = arguments[arguments.length - 1];"
			" const first = %1[0]; const r = first.getBoundingClientRect();"
			" if (r.top >= window.innerHeight / 2 && r.bottom <= window.innerHeight) return done(true);"
			" first.scrollIntoView({ block: 'end' }); requestAnimationFrame(() => requestAnimationFrame(() => done(true)));")
									.arg(change.rows)).ok);
		// what the screen shows above the rows that go, and where
		ASSERT_TRUE(browser.script(QStringLiteral(
			"const header = document.querySelector('header.top');"
			" const below = getComputedStyle(header).position === 'sticky' ? header.getBoundingClientRect().bottom : 0;"
			" const above = Math.min(...%1.map((r) => r.getBoundingClientRect()).filter((r) => r.bottom > below).map((r) => r.top));"
			" window.seen = [...document.querySelectorAll('main h1, main h2, main li, main tr, main button, main label, main p')]"
			"  .map((e) => [e, e.getBoundingClientRect()]).filter(([, r]) => r.height > 0 && r.top >= below && r.bottom <= above)"
			"  .map(([e, r]) => [e, r.top]);"
			" return window.seen.length > 0;").arg(change.rows)).value.toBool())
			<< "nothing on the screen above the row";
		change.remove(peer);
		ASSERT_TRUE(browser.waitScript(QStringLiteral("return %1.length === 0;").arg(change.rows))) << "the row does not go";
		// and stays where it is in the frames after
		ASSERT_TRUE(scriptAsync(browser, QStringLiteral(
			"const done = arguments[arguments.length - 1];"
			" requestAnimationFrame(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));")).ok);
		EXPECT_EQ(browser.script(QStringLiteral(
			"return window.seen.filter(([e, top]) => e.isConnected && Math.abs(e.getBoundingClientRect().top - top) >= 1)"
			" .map(([e, top]) => `${e.tagName} '${e.textContent.slice(0, 30)}' from ${Math.round(top)} to ${Math.round(e.getBoundingClientRect().top)}`)"
			" .join('; ');")).value.toString(), QString());
	}
}

} // namespace

TEST_F(WebUiTest, APressOnATokenRowActsOnThatTokenWhileRowsBelowComeAndGo)
{
	open(QStringLiteral("account"));
	signIn();
	pressesActOnTheTokenPressed(browser, false);
}

TEST_F(WebUiPhoneTest, ATapOnATokenRowActsOnThatTokenWhileRowsBelowComeAndGo)
{
	open(QStringLiteral("account"));
	signIn();
	pressesActOnTheTokenPressed(browser, true);
}

TEST_F(WebUiTest, ARowThatGoesMovesNothingAboveItInAnyList)
{
	open(QStringLiteral("account"));
	signIn();
	rowsAboveAGoneRowStay(browser, [this](const QString& view) { navigate(view); });
}

TEST_F(WebUiPhoneTest, ARowThatGoesMovesNothingAboveItInAnyListOnAPhone)
{
	open(QStringLiteral("account"));
	signIn();
	rowsAboveAGoneRowStay(browser, [this](const QString& view) { navigate(view); });
}
