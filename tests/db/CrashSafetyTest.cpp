// A process killed in the middle of settings writes must leave a database
// that opens and holds, for each row, either its old or its new value.
//
// The writer is this test program itself, started with a filter that runs only
// the disabled child test below and the database path in the environment.

#include "DbTestSupport.h"

#include <db/SettingsTable.h>

#include <common/PeerProcess.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <cstdio>

namespace {
constexpr const char* CHILD_DATABASE_VARIABLE = "ORVEXIUM_TEST_CRASH_DATABASE";

const QStringList sections{ QStringLiteral("soundEffect"), QStringLiteral("backgroundEffect"),
	QStringLiteral("foregroundEffect"), QStringLiteral("blackborderdetector"), QStringLiteral("color"),
	QStringLiteral("device"), QStringLiteral("effects"), QStringLiteral("forwarder"), QStringLiteral("general"),
	QStringLiteral("videoGrabber"), QStringLiteral("systemGrabber"), QStringLiteral("jsonServer"),
	QStringLiteral("ledConfig"), QStringLiteral("leds"), QStringLiteral("logger"), QStringLiteral("smoothing") };

// Large enough that one value spans several database pages.
QString sectionValue(int round)
{
	QJsonObject value{ { QStringLiteral("round"), round },
		{ QStringLiteral("padding"), QString(6000, QLatin1Char('a' + round % 26)) } };
	return QString::fromUtf8(QJsonDocument(value).toJson(QJsonDocument::Compact));
}

void writeRound(int round)
{
	SettingsTable settings(0);
	for (const QString& section : sections)
		ASSERT_TRUE(settings.createSettingsRecord(section, sectionValue(round)));
}
}

// Runs only inside the child process: writes rounds until it is killed.
TEST(DbCrashChild, DISABLED_WritesSettingsUntilKilled)
{
	const QString path = qEnvironmentVariable(CHILD_DATABASE_VARIABLE);
	ASSERT_FALSE(path.isEmpty());
	DBManager::initializeDatabase(QFileInfo(path), false);
	for (int round = 1;; ++round)
	{
		writeRound(round);
		std::printf("ROUND %d\n", round);
		std::fflush(stdout);
	}
}

using CrashSafetyTest = DbTest;

TEST_F(CrashSafetyTest, KilledWriterLeavesOldOrNewValueOfEveryRow)
{
	writeRound(0);
	DBManager::initializeDatabase(QFileInfo(), false);

	// Kill after different numbers of completed rounds, so the kill lands at
	// different points of a round.
	for (int roundsBeforeKill : { 1, 3, 6 })
	{
		SCOPED_TRACE(roundsBeforeKill);
		testsupport::PeerProcess child;
		QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
		environment.insert(QString::fromLatin1(CHILD_DATABASE_VARIABLE), dbPath());
		child.setProcessEnvironment(environment);
		child.start(QCoreApplication::applicationFilePath(),
			{ QStringLiteral("--gtest_filter=DbCrashChild.*"), QStringLiteral("--gtest_also_run_disabled_tests") });
		ASSERT_TRUE(child.waitForStarted());

		int rounds = 0;
		QDeadlineTimer guard(120000);
		while (rounds < roundsBeforeKill && !guard.hasExpired() && child.state() == QProcess::Running)
		{
			child.waitForReadyRead(1000);
			while (child.canReadLine())
			{
				if (child.readLine().startsWith("ROUND "))
					++rounds;
			}
		}
		ASSERT_EQ(child.state(), QProcess::Running) << child.readAllStandardError().toStdString();
		ASSERT_GE(rounds, roundsBeforeKill);

		child.kill(); // SIGKILL
		ASSERT_TRUE(child.waitForFinished());
		EXPECT_EQ(child.exitStatus(), QProcess::CrashExit);

		// The file opens, is intact, and every row holds one whole value; the
		// rows written first in a round are at most one round ahead of the others.
		DBManager::initializeDatabase(_dbFile, false);
		{
			SettingsTable settings(0);
			EXPECT_EQ(query(dbPath(), QStringLiteral("PRAGMA integrity_check"), false), QStringList{ QStringLiteral("ok") });

			int previous = -1;
			int first = -1;
			for (const QString& section : sections)
			{
				const QJsonDocument value = settings.getSettingsRecord(section);
				ASSERT_TRUE(value.isObject()) << section.toStdString();
				const int round = value.object().value(QStringLiteral("round")).toInt(-1);
				EXPECT_EQ(settings.getSettingsRecordString(section), sectionValue(round)) << section.toStdString();
				if (first < 0)
					first = round;
				if (previous >= 0)
				{
					EXPECT_LE(round, previous) << section.toStdString();
				}
				EXPECT_LE(first - round, 1) << section.toStdString();
				previous = round;
			}
			EXPECT_GE(first, rounds);
			EXPECT_EQ(dumpTable(dbPath(), QStringLiteral("settings")).size(), sections.size());
		}
		DBManager::initializeDatabase(QFileInfo(), false);
	}
}
