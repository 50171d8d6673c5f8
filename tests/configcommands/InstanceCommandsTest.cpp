// "instance" over the JSON TCP server: instances created and renamed by
// admins, starts confirmed once per request when the instance runs, a client
// switched only to running instances (its subscriptions following it) and
// back to instance 0 when its instance stops, and instance 0 kept running.

#include <control/ControlTestSupport.h>

#include <endtoend/EndToEndSupport.h>

using namespace controltest;

namespace {

[[maybe_unused]] const Environment* const gEnvironment = &Environment::get();

QJsonObject instance(const char* subcommand, int index = -1, const QString& name = QString())
{
	QJsonObject request{ { "command", "instance" }, { "subcommand", subcommand } };
	if (index >= 0)
		request["instance"] = index;
	if (!name.isNull())
		request["name"] = name;
	return request;
}

// The index of the instance with that name in the manager's table; -1 when none.
int indexOf(const QString& name)
{
	for (const QVariantMap& row : Environment::manager()->getInstanceData())
	{
		if (row.value("friendly_name").toString() == name)
			return row.value("instance").toInt();
	}
	return -1;
}

int currentInstance(Session& session)
{
	return session.request(QJsonObject{ { "command", "serverinfo" } }).value("info").toObject().value("currentInstance").toInt(-1);
}

// Creates a quiet instance (no effects, LEDs to the null device) through the
// API and returns its index.
int createQuietInstance(Session& admin, const QString& name)
{
	const QJsonObject created = admin.request(instance("createInstance", -1, name));
	EXPECT_EQ(created, successReply("instance-createInstance", created.value("tan").toInt()));
	const int index = indexOf(name);
	EXPECT_GT(index, 0);
	e2e::writeInstanceSettings(static_cast<quint8>(index), QJsonObject{ { "type", "file" }, { "output", "/dev/null" } },
		e2e::splitLayout(kLeds));
	return index;
}

} // namespace

TEST(InstanceCommands, AdminsCreateAndRenameInstances)
{
	Session admin;
	ASSERT_TRUE(admin.login());
	admin.request(QJsonObject{ { "command", "serverinfo" }, { "subscribe", QJsonArray{ "instance-update" } } });

	qsizetype from = admin.mark();
	const QJsonObject created = admin.request(instance("createInstance", -1, "Kitchen strip"));
	EXPECT_EQ(created, successReply("instance-createInstance", created.value("tan").toInt()));
	const int index = indexOf("Kitchen strip");
	ASSERT_GT(index, 0);
	const QJsonObject listed{ { "friendly_name", "Kitchen strip" }, { "instance", index }, { "running", false } };
	ASSERT_TRUE(admin.waitMessage(
		[&listed](const QJsonObject& m) {
			return m.value("command") == "instance-update" && m.value("data").toArray().contains(listed);
		},
		from));

	const qsizetype rows = Environment::manager()->getInstanceData().size();
	struct Refusal
	{
		QJsonObject request;
		const char* command;
		QString error;
	};
	const Refusal refusals[] = {
		{ instance("createInstance", -1, "Kitchen strip"), "instance-createInstance",
			"Instance name 'Kitchen strip' is already in use" },
		{ instance("createInstance"), "instance-createInstance", "Name string required for this command" },
		{ instance("saveName", index), "instance-saveName", "Name string required for this command" },
	};
	for (const Refusal& refusal : refusals)
	{
		const QJsonObject reply = admin.request(refusal.request);
		EXPECT_EQ(reply, errorReply(refusal.error, refusal.command, reply.value("tan").toInt())) << jsonText(refusal.request);
	}
	// names have the bound of the other free-text names: 255 characters
	const QString tooLong(256, 'k');
	for (const QJsonObject& request : { instance("createInstance", -1, tooLong), instance("saveName", index, tooLong) })
	{
		const QJsonObject reply = admin.request(request);
		EXPECT_FALSE(reply.value("success").toBool()) << jsonText(request).substr(0, 80);
		EXPECT_EQ(reply.value("error"), "Errors during specific message validation, please consult the Orvexium Log");
	}
	EXPECT_EQ(Environment::manager()->getInstanceData().size(), rows);
	EXPECT_EQ(indexOf(tooLong), -1);
	EXPECT_EQ(indexOf("Kitchen strip"), index);
	const QString longest(255, 'k');
	EXPECT_TRUE(admin.request(instance("saveName", index, longest)).value("success").toBool());
	EXPECT_TRUE(waitFor([&]() { return indexOf(longest) == index; }));

	from = admin.mark();
	const QJsonObject renamed = admin.request(instance("saveName", index, "Kitchen left"));
	EXPECT_EQ(renamed, successReply("instance-saveName", renamed.value("tan").toInt()));
	const QJsonObject relisted{ { "friendly_name", "Kitchen left" }, { "instance", index }, { "running", false } };
	EXPECT_TRUE(admin.waitMessage(
		[&relisted](const QJsonObject& m) {
			return m.value("command") == "instance-update" && m.value("data").toArray().contains(relisted);
		},
		from));

	// without the admin right nothing is created, renamed or deleted
	Session user;
	for (const QJsonObject& request : { instance("createInstance", -1, "Not created"),
			 instance("saveName", index, "Not renamed"), instance("deleteInstance", index) })
	{
		const QJsonObject reply = user.request(request);
		EXPECT_EQ(reply, errorReply("No Authorization", "instance-" + request.value("subcommand").toString(),
							 reply.value("tan").toInt()));
	}
	EXPECT_EQ(indexOf("Not created"), -1);
	EXPECT_EQ(indexOf("Kitchen left"), index);
}

// Each start a client asks for is confirmed once, when the instance runs:
// two starts, two confirmations, each with the tan of its request.
TEST(InstanceCommands, EachStartIsConfirmedOnceWhenTheInstanceRuns)
{
	Session admin;
	ASSERT_TRUE(admin.login());
	const int index = createQuietInstance(admin, "Desk strip");
	const auto manager = Environment::manager();

	const QJsonObject first = admin.request(instance("startInstance", index));
	EXPECT_EQ(first, successReply("instance-startInstance", first.value("tan").toInt()));
	EXPECT_TRUE(manager->IsInstanceRunning(static_cast<quint8>(index)));

	const QJsonObject again = admin.request(instance("startInstance", index));
	EXPECT_EQ(again, errorReply(QString("Can't start Orvexium instance index %1").arg(index), "instance-startInstance",
						 again.value("tan").toInt()));

	const QJsonObject stopped = admin.request(instance("stopInstance", index));
	EXPECT_EQ(stopped, successReply("instance-stopInstance", stopped.value("tan").toInt()));
	ASSERT_TRUE(waitFor([&]() { return !manager->IsInstanceRunning(static_cast<quint8>(index)); }));

	const QJsonObject second = admin.request(instance("startInstance", index));
	EXPECT_EQ(second, successReply("instance-startInstance", second.value("tan").toInt()));

	// a request answered after the confirmations: none of them is repeated
	admin.request(QJsonObject{ { "command", "help" } });
	const QList<QJsonObject> confirmations = admin.received("instance-startInstance");
	QList<int> tans;
	for (const QJsonObject& confirmation : confirmations)
	{
		if (confirmation.value("success").toBool())
			tans << confirmation.value("tan").toInt();
	}
	EXPECT_EQ(tans, (QList<int>{ first.value("tan").toInt(), second.value("tan").toInt() }));
}

TEST(InstanceCommands, AClientIsSwitchedOnlyToARunningInstance)
{
	const std::shared_ptr<OrvexiumInstance> second = Environment::get().secondInstance();
	const auto manager = Environment::manager();
	int secondIndex = -1;
	for (const QVariantMap& row : manager->getInstanceData())
	{
		if (row.value("friendly_name") == "second")
			secondIndex = row.value("instance").toInt();
	}
	ASSERT_GT(secondIndex, 0);

	Session admin;
	ASSERT_TRUE(admin.login());
	const int stoppedIndex = createQuietInstance(admin, "Never started");

	Session session;
	session.request(QJsonObject{ { "command", "serverinfo" }, { "subscribe", QJsonArray{ "priorities-update" } } });

	const QJsonObject switched = session.request(instance("switchTo", secondIndex));
	EXPECT_EQ(switched.value("command"), "instance-switchTo");
	EXPECT_EQ(switched.value("info").toObject(), (QJsonObject{ { "instance", secondIndex } }));
	EXPECT_EQ(currentInstance(session), secondIndex);

	// the subscription followed: a colour on the new instance is announced
	qsizetype from = session.mark();
	session.request(QJsonObject{ { "command", "color" }, { "color", QJsonArray{ 0, 0, 255 } }, { "priority", 60 } });
	EXPECT_TRUE(session.waitMessage(
		[](const QJsonObject& m) {
			return m.value("command") == "priorities-update" && !priorityEntry(m.value("data").toObject(), 60).isEmpty();
		},
		from));
	int secondPriorities = 0;
	inInstance(second.get(), [&]() {
		QJsonObject info;
		second->putJsonInfo(info, false);
		secondPriorities = priorityEntry(info, 60).isEmpty() ? 0 : 1;
	});
	EXPECT_EQ(secondPriorities, 1);

	// an instance that does not run is refused, and the client stays
	const QJsonObject refused = session.request(instance("switchTo", stoppedIndex));
	EXPECT_EQ(refused, errorReply("Selected Orvexium instance isn't running", "instance-switchTo",
						   refused.value("tan").toInt()));
	EXPECT_EQ(currentInstance(session), secondIndex);

	// its instance stops: the client is back on instance 0
	session.request(instance("stopInstance", secondIndex));
	EXPECT_TRUE(waitFor([&]() { return currentInstance(session) == 0; }));
}

TEST(InstanceCommands, InstanceZeroStays)
{
	Session admin;
	ASSERT_TRUE(admin.login());
	const QJsonObject stopped = admin.request(instance("stopInstance", 0));
	EXPECT_EQ(stopped, successReply("instance-stopInstance", stopped.value("tan").toInt()));
	// nothing was deleted: not answered as done
	const QJsonObject deleted = admin.request(instance("deleteInstance", 0));
	EXPECT_EQ(deleted, errorReply("Instance 0 cannot be deleted", "instance-deleteInstance", deleted.value("tan").toInt()));

	const auto manager = Environment::manager();
	ASSERT_TRUE(testsupport::runQueuedCalls(manager.get()));
	EXPECT_TRUE(manager->IsInstanceRunning(0));
	EXPECT_GE(indexOf("First LED instance"), 0);
}

// "deleteInstance" and "saveName" are answered once what they changed is
// stored: at the reply the instance is gone (and stopped), the new name
// listed. Before, both were answered before the manager had run them.
// What names no instance is answered with the reason.
TEST(InstanceCommands, DeleteAndRenameAreAnsweredOnceStored)
{
	Session admin;
	ASSERT_TRUE(admin.login());
	const int index = createQuietInstance(admin, "Shelf strip");
	const auto manager = Environment::manager();
	ASSERT_TRUE(admin.request(instance("startInstance", index)).value("success").toBool());

	const QJsonObject renamed = admin.request(instance("saveName", index, "Shelf left"));
	EXPECT_EQ(renamed, successReply("instance-saveName", renamed.value("tan").toInt()));
	EXPECT_EQ(indexOf("Shelf left"), index);

	const QJsonObject deleted = admin.request(instance("deleteInstance", index));
	EXPECT_EQ(deleted, successReply("instance-deleteInstance", deleted.value("tan").toInt()));
	EXPECT_EQ(indexOf("Shelf left"), -1);
	EXPECT_FALSE(manager->isInstanceRunningFromAnyThread(static_cast<quint8>(index)));

	struct Case
	{
		QJsonObject request;
		QString error;
	};
	const Case cases[] = {
		{ instance("deleteInstance", index), QString("There is no instance %1").arg(index) },
		{ instance("saveName", index, "Nowhere"), QString("There is no instance %1").arg(index) },
		{ instance("saveName", 0, "First LED instance"), "Instance name 'First LED instance' is already in use" },
	};
	for (const Case& c : cases)
	{
		const QJsonObject reply = admin.request(c.request);
		EXPECT_EQ(reply, errorReply(c.error, "instance-" + c.request.value("subcommand").toString(), reply.value("tan").toInt()))
			<< jsonText(c.request);
	}
}
