// Subscriptions and their update messages: which names "all" stands for,
// one message per change however often a name was subscribed, the messages
// of the instance, the settings, the instance list, the tokens, HDR and the
// discovery registry, subscriptions that follow an instance switch and end
// at logout.

#include "ControlTestSupport.h"

using namespace controltest;

namespace {

// Initialising this at namespace scope makes Environment::get() run with the program's static
// set-up rather than inside the first test. Nothing here reads the pointer, hence the attribute.
[[maybe_unused]] const Environment* const gEnvironment = &Environment::get();

// Subscribing has no command of its own here: the names travel in the "subscribe" member of a
// "serverinfo" request.
QJsonObject subscribe(const QJsonArray& names)
{
	return QJsonObject{ { "command", "serverinfo" }, { "subscribe", names } };
}

QJsonObject color(const QJsonArray& rgb, int priority)
{
	return QJsonObject{ { "command", "color" }, { "color", rgb }, { "priority", priority } };
}

// The extra members are copied in last, so one named "command" or "subcommand" would replace the
// value set first. With the default empty object the request holds just those two.
QJsonObject authorize(const char* subcommand, const QJsonObject& members = {})
{
	QJsonObject request{ { "command", "authorize" }, { "subcommand", subcommand } };
	for (auto it = members.begin(); it != members.end(); ++it)
		request[it.key()] = it.value();
	return request;
}

// A message with that command whose data satisfies `match`, from index `from` on.
std::optional<QJsonObject> waitData(Session& session, const QString& command,
	const std::function<bool(const QJsonValue&)>& match, qsizetype from)
{
	// The command is compared first, so `match` runs only on messages of that command. A message
	// without "data" hands it an undefined value, which toObject() and toArray() turn into empty
	// ones. `from` has to be marked before the change is triggered, or its message may already lie
	// behind the index.
	return session.waitMessage(
		[&](const QJsonObject& m) { return m.value("command").toString() == command && match(m.value("data")); }, from);
}

// The order counts: getSubscribedCommands() is compared with this list as a whole, so the names
// stand in the order in which "all" subscribes them.
const QStringList kAllNames{ "components-update", "performance-update", "sessions-update", "priorities-update",
	"imageToLedMapping-update", "grabberstate-update", "lut-calibration-update", "adjustment-update", "leds-colors",
	"live-video", "videomodehdr-update", "settings-update", "leds-update", "instance-update", "token-update",
	"benchmark-update" };

class Subscriptions : public ::testing::Test
{
protected:
	// Cleared before and after each test, because priorities set here, such as 88 or 93, go to the
	// shared instance and would otherwise show up in another test's updates.
	void SetUp() override { clearInputs(zero); }
	void TearDown() override { clearInputs(zero); }

	// A plain pointer that owns nothing: the instance has to be kept alive elsewhere for as long
	// as the fixture uses it.
	OrvexiumInstance* zero = Environment::instance(0).get();
};

} // namespace

TEST_F(Subscriptions, AllStandsForEveryNameTheClientMayHave)
{
	// Without a login, "all" leaves out the three names removed below. removeAll() keeps the order
	// of the rest, so 13 of the 16 names remain to compare.
	QStringList withoutAdmin = kAllNames;
	for (const char* name : { "settings-update", "token-update", "live-video" })
		withoutAdmin.removeAll(name);

	Client client;
	client.api.subscribe(QJsonArray{ "all" });
	EXPECT_EQ(client.api.getSubscribedCommands(), withoutAdmin);

	Client admin;
	ASSERT_TRUE(admin.request(authorize("login", { { "password", kInitialPassword } })).value("success").toBool());
	// a name that is not one of them changes nothing
	admin.api.subscribe(QJsonArray{ "nonsense", "all" });
	EXPECT_EQ(admin.api.getSubscribedCommands(), kAllNames);

	// Neither an unknown string nor a number in the array adds a subscription.
	Client other;
	other.api.subscribe(QJsonArray{ "nonsense", 7 });
	EXPECT_TRUE(other.api.getSubscribedCommands().isEmpty());
	// The second argument chooses the direction: true unsubscribes, false subscribes. This is
	// therefore an attempt to subscribe, refused because the name differs in case from the known
	// one.
	EXPECT_FALSE(other.api.setSubscription("Priorities-Update", false));
}

// A name subscribed twice stands twice but sends one message per change;
// one unsubscription removes it.
TEST_F(Subscriptions, TwiceSubscribedIsStillOneMessagePerChange)
{
	// The second session is the yardstick. One colour change may be announced more than once, so
	// the test compares the two counts instead of expecting exactly one message.
	Session twice;
	Session once;
	twice.request(subscribe({ "priorities-update", "priorities-update" }));
	once.request(subscribe({ "priorities-update" }));
	const qsizetype twiceFrom = twice.mark();
	const qsizetype onceFrom = once.mark();

	twice.request(color({ 5, 6, 7 }, 88));
	// every announcement of the change has been sent on its way; a reply
	// after it comes after them
	ASSERT_TRUE(testsupport::runQueuedCalls(zero));
	twice.request(QJsonObject{ { "command", "help" } });
	once.request(QJsonObject{ { "command", "help" } });

	const qsizetype seenTwice = twice.received("priorities-update", twiceFrom).size();
	// Without this check two empty lists would pass the comparison below as equal.
	EXPECT_GE(seenTwice, 1);
	EXPECT_EQ(seenTwice, once.received("priorities-update", onceFrom).size());

	Client client;
	client.api.subscribe(QJsonArray{ "priorities-update", "priorities-update" });
	EXPECT_EQ(client.api.getSubscribedCommands(), (QStringList{ "priorities-update", "priorities-update" }));
	EXPECT_TRUE(client.api.setSubscription("priorities-update", true));
	EXPECT_TRUE(client.api.getSubscribedCommands().isEmpty());
}

TEST_F(Subscriptions, ComponentChangesOfTheInstance)
{
	Session session;
	session.request(subscribe({ "components-update" }));
	// Requests the state and waits for an update naming exactly this component and state. The mark
	// is taken before the request, since the update may arrive before or after the reply.
	const auto switchSmoothing = [&session](bool state) {
		const qsizetype from = session.mark();
		session.request(QJsonObject{ { "command", "componentstate" },
			{ "componentstate", QJsonObject{ { "component", "SMOOTHING" }, { "state", state } } } });
		return waitData(session, "components-update",
			[state](const QJsonValue& data) { return data.toObject() == QJsonObject{ { "name", "SMOOTHING" }, { "enabled", state } }; },
			from)
			.has_value();
	};
	EXPECT_TRUE(switchSmoothing(true));
	EXPECT_TRUE(switchSmoothing(false));
}

// A stored "leds" section is announced twice to who wants both; any other
// section only as settings.
TEST_F(Subscriptions, SettingsChangesOfTheInstance)
{
	Session session;
	ASSERT_TRUE(session.login());
	// "leds-update" first: its message would come before the settings message
	session.request(subscribe({ "leds-update", "settings-update" }));

	const QJsonArray layout = e2e::splitLayout(kLeds);
	qsizetype from = session.mark();
	saveSection(zero, settings::type::leds, QJsonDocument(layout));
	// One predicate serves both waits: the two messages carry the same data and differ only in
	// their command. Both waits start at the same index, so the order of arrival does not matter
	// to them.
	const auto isLayout = [&layout](const QJsonValue& data) { return data.toObject() == QJsonObject{ { "leds", layout } }; };
	EXPECT_TRUE(waitData(session, "leds-update", isLayout, from));
	EXPECT_TRUE(waitData(session, "settings-update", isLayout, from));

	// The section is read in the instance and saved back as it was, so the test leaves the setting
	// unchanged and still gets its announcement. inInstance() has to finish before the value is
	// used, as the lambda fills a local variable.
	QJsonObject blackborder;
	inInstance(zero, [&]() { blackborder = zero->getSetting(settings::type::blackborderdetector).object(); });
	from = session.mark();
	saveSection(zero, settings::type::blackborderdetector, QJsonDocument(blackborder));
	const std::optional<QJsonObject> settings = waitData(session, "settings-update",
		[&](const QJsonValue& d) { return d.toObject() == QJsonObject{ { "blackborderdetector", blackborder } }; }, from);
	ASSERT_TRUE(settings.has_value());
	// No further wait is needed: "leds-update" was subscribed first, so its message would have
	// arrived ahead of the settings message just seen.
	EXPECT_TRUE(session.received("leds-update", from).isEmpty());

	// without admin rights the settings are not subscribed
	Session plain;
	// The names stand in the opposite order to the first session's. A settings message would thus
	// come before the "leds-update" awaited below, and its absence can be checked as soon as that
	// one is there.
	plain.request(subscribe({ "settings-update", "leds-update" }));
	from = plain.mark();
	saveSection(zero, settings::type::leds, QJsonDocument(layout));
	EXPECT_TRUE(plain.waitUpdate("leds-update", from).has_value());
	EXPECT_TRUE(plain.received("settings-update", from).isEmpty());
}

TEST_F(Subscriptions, InstanceListAndTokenChanges)
{
	Session session;
	ASSERT_TRUE(session.login());
	session.request(subscribe({ "instance-update", "token-update" }));

	qsizetype from = session.mark();
	std::shared_ptr<OrvexiumManager> manager = Environment::manager();
	ASSERT_TRUE(manager->createInstance(QStringLiteral("listed"), false));
	// Filled in by the predicate below while it searches the messages; the deletion needs the
	// index the manager gave the new instance.
	int listed = -1;
	const std::optional<QJsonObject> created = waitData(session, "instance-update",
		[&listed](const QJsonValue& data) {
			for (const QJsonValue& row : data.toArray())
			{
				if (row.toObject().value("friendly_name").toString() == "listed")
				{
					listed = row.toObject().value("instance").toInt();
					// The default of true makes a row without "running" fail, so the message has
					// to state outright that the instance is not running.
					return !row.toObject().value("running").toBool(true);
				}
			}
			return false;
		},
		from);
	ASSERT_TRUE(created.has_value());
	// A new mark, so that lists sent before the deletion are not searched.
	from = session.mark();
	ASSERT_TRUE(manager->deleteInstance(static_cast<quint8>(listed)));
	// The name is searched for with its quotes, so a longer name that merely contains it, such as
	// "unlisted", would not count.
	EXPECT_TRUE(waitData(session, "instance-update",
		[](const QJsonValue& data) { return !QJsonDocument(data.toArray()).toJson().contains("\"listed\""); }, from));

	from = session.mark();
	EXPECT_TRUE(session.request(authorize("createToken", { { "comment", "for the kitchen" } })).value("success").toBool());
	EXPECT_TRUE(waitData(session, "token-update",
		[](const QJsonValue& data) {
			for (const QJsonValue& token : data.toArray())
			{
				const QJsonObject entry = token.toObject();
				if (entry.value("comment").toString() == "for the kitchen")
					return entry.contains("id") && entry.contains("last_use");
			}
			return false;
		},
		from));
}

// Only HDR changes are announced as HDR mode.
TEST_F(Subscriptions, HdrModeChanges)
{
	Session session;
	session.request(subscribe({ "videomodehdr-update" }));
	std::shared_ptr<OrvexiumManager> manager = Environment::manager();
	// Holds the component's current state as 0 or 1. Sending that same state back below raises the
	// signal for a component other than HDR without changing the setting.
	int blackborder = -1;
	inInstance(zero, [&]() { blackborder = zero->isComponentEnabled(orvexium::BLACKBORDER); });

	const qsizetype from = session.mark();
	emit manager->SignalSetNewComponentStateToAllInstances(orvexium::BLACKBORDER, blackborder == 1);
	emit manager->SignalSetNewComponentStateToAllInstances(orvexium::HDR, true);
	emit manager->SignalSetNewComponentStateToAllInstances(orvexium::HDR, false);
	ASSERT_TRUE(waitFor([&]() { return session.received("videomodehdr-update", from).size() >= 2; }));
	const QList<QJsonObject> updates = session.received("videomodehdr-update", from);
	// The black border signal went out first, so had it been announced as HDR mode, its message
	// would stand ahead of these two and shift them.
	EXPECT_EQ(updates[0].value("data").toObject(), (QJsonObject{ { "videomodehdr", true } }));
	EXPECT_EQ(updates[1].value("data").toObject(), (QJsonObject{ { "videomodehdr", false } }));
}

TEST_F(Subscriptions, DiscoveredServicesAreAnnounced)
{
	Session session;
	session.request(subscribe({ "sessions-update" }));
	DiscoveryRecord wled = wledRecord("192.0.2.50", "wled-hall");
	const QJsonObject entry{ { "name", "WLED" }, { "host", "wled-hall" }, { "address", "192.0.2.50" }, { "port", 80 } };

	qsizetype from = session.mark();
	emit GlobalSignals::getInstance()->SignalDiscoveryEvent(wled);
	std::optional<QJsonObject> update = session.waitUpdate("sessions-update", from);
	ASSERT_TRUE(update.has_value());
	// The items are compared as a whole, so no other WLED service may be registered when the test
	// starts. The removal below also restores that state.
	EXPECT_EQ(update->value("data").toObject(),
		(QJsonObject{ { "service", "WLED" }, { "items", QJsonArray{ entry } } }));
	EXPECT_TRUE(session.request(QJsonObject{ { "command", "serverinfo" } })
					.value("info").toObject().value("sessions").toArray().contains(entry));

	from = session.mark();
	// The same record with isExists cleared withdraws the service. The update still names the
	// service, now with an empty list of items.
	wled.isExists = false;
	emit GlobalSignals::getInstance()->SignalDiscoveryEvent(wled);
	update = session.waitUpdate("sessions-update", from);
	ASSERT_TRUE(update.has_value());
	EXPECT_EQ(update->value("data").toObject(), (QJsonObject{ { "service", "WLED" }, { "items", QJsonArray() } }));
}

// After a switch the client has the same subscriptions, now to the new
// instance's messages.
TEST_F(Subscriptions, SubscriptionsFollowTheInstanceSwitch)
{
	// The shared pointer is held to the end of the test, because `other` and the lambdas using it
	// do not own the instance.
	std::shared_ptr<OrvexiumInstance> second = Environment::get().secondInstance();
	OrvexiumInstance* other = second.get();
	Client client;
	client.api.subscribe(QJsonArray{ "priorities-update", "components-update" });
	ASSERT_TRUE(client.api.setOrvexiumInstance(other->getInstanceIndex()));
	EXPECT_EQ(client.api.getSubscribedCommands(), (QStringList{ "priorities-update", "components-update" }));

	// the old instance's change would reach the client's thread before the marker does
	const auto listsPriority = [](const QJsonObject& message, int priority) {
		// Looks for one particular priority, as a priorities update may also be sent for other
		// reasons. 91 marks the old instance's change and 92 the new one's.
		return message.value("command").toString() == "priorities-update"
			&& !priorityEntry(message.value("data").toObject(), priority).isEmpty();
	};
	const qsizetype from = client.messages.size();
	inInstance(zero, [this]() { zero->setColor(91, { ColorRgb{ 1, 1, 1 } }); });
	ASSERT_TRUE(testsupport::runQueuedCalls(&client.api));
	for (const QJsonObject& message : client.messages.mid(from))
		EXPECT_FALSE(listsPriority(message, 91));

	inInstance(other, [other]() { other->setColor(92, { ColorRgb{ 2, 2, 2 } }); });
	EXPECT_TRUE(waitFor([&]() {
		for (const QJsonObject& message : client.messages.mid(from))
		{
			if (listsPriority(message, 92))
				return true;
		}
		return false;
	}));
	// The fixture clears only instance 0, so the colour set at priority 92 has to be removed here.
	clearInputs(other);
}

TEST_F(Subscriptions, LogoutEndsTheClientsSubscriptionsOnly)
{
	// The staying session is the control: its update proves that the change was announced, which
	// gives meaning to the silence of the session that logged out.
	Session leaving;
	Session staying;
	leaving.request(subscribe({ "priorities-update" }));
	staying.request(subscribe({ "priorities-update" }));
	const QJsonObject logout = leaving.request(authorize("logout"));
	EXPECT_EQ(logout, successReply("authorize-logout", logout.value("tan").toInt()));
	const qsizetype from = leaving.mark();

	const qsizetype stayingFrom = staying.mark();
	staying.request(color({ 3, 3, 3 }, 93));
	ASSERT_TRUE(staying.waitUpdate("priorities-update", stayingFrom).has_value());
	ASSERT_TRUE(testsupport::runQueuedCalls(zero));
	// the next reply comes after any message the change would have caused
	const QJsonObject refused = leaving.request(QJsonObject{ { "command", "help" } });
	EXPECT_EQ(refused, errorReply("No Authorization", "help", refused.value("tan").toInt()));
	EXPECT_TRUE(leaving.received("priorities-update", from).isEmpty());
}
