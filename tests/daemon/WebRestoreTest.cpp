// The web interface of the real program restores a backup: the program ends
// after it (exit code 0), the page says that the backup is in place and that
// Orvexium must be started again instead of losing its connection for good,
// and it connects again by itself once the program runs again.

#include "DaemonProcess.h"

#include <common/FreePort.h>
#include <common/WebDriver.h>

#include <QHostAddress>
#include <QJsonArray>
#include <QSize>
#include <QTcpSocket>

#include <ostream>

using testsupport::WebDriver;
using testsupport::done;

namespace {

const QString PASSWORD = QStringLiteral("web-restore-password");

} // namespace

class WebRestore : public ::testing::Test
{
protected:
	void SetUp() override
	{
		if (!WebDriver::available())
			GTEST_SKIP() << "chromium and chromedriver are not installed";
		QDir().mkpath(userData() + QStringLiteral("/db"));
		serversOnOwnPorts(database(), _jsonPort, _webPort);
		_environment.insert(QStringLiteral("ORVEXIUM_INITIAL_PASSWORD"), PASSWORD);
	}

	QString userData() const { return _userData.path() + QStringLiteral("/ud"); }
	QString database() const { return userData() + QStringLiteral("/db/orvexium.db"); }
	QString url(const QString& view) const { return QStringLiteral("http://127.0.0.1:%1/#/%2").arg(_webPort).arg(view); }

	// The program, once its web server takes connections.
	std::unique_ptr<DaemonProcess> start()
	{
		auto daemon = std::make_unique<DaemonProcess>(_program.path(),
			QStringList{ QStringLiteral("--verbose"), QStringLiteral("--userdata"), userData() }, _environment);
		EXPECT_TRUE(daemon->waitForOutput(QStringLiteral("Started on port %1").arg(_jsonPort))) << daemon->out().toStdString();
		EXPECT_TRUE(testsupport::waitFor([this]() {
			QTcpSocket probe;
			probe.connectToHost(QHostAddress::LocalHost, _webPort);
			return probe.waitForConnected(1000);
		}, PROCESS_TIMEOUT_MS)) << "the web server does not listen on " << _webPort;
		return daemon;
	}

	// Signs in on the sign-in form shown now, replacing the initial password
	// when the page asks for that.
	void signIn(WebDriver& browser)
	{
		ASSERT_TRUE(done(browser.fill(QStringLiteral("#signin input[type=password]"), PASSWORD)));
		ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#signin button[type=submit]"))));
		ASSERT_TRUE(browser.waitScript(QStringLiteral("return !document.getElementById('signin');"))) << "the sign-in is not accepted";
		if (!browser.script(QStringLiteral("return !!document.getElementById('new-password');")).value.toBool())
			return;
		const QString next = QStringLiteral("web-restore-password-2");
		const QJsonArray fields = browser.script(QStringLiteral(
			"return [...document.querySelectorAll('#new-password input[autocomplete=new-password]')];")).value.toArray();
		ASSERT_EQ(fields.size(), 2);
		for (const QJsonValue& field : fields)
			ASSERT_TRUE(done(browser.type(WebDriver::elementId(field), next)));
		ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#new-password button[type=submit]"))));
		ASSERT_TRUE(browser.waitScript(QStringLiteral("return !document.getElementById('new-password');")))
			<< "the new password is not accepted";
	}

	// Goes to the System view with a user's clicks (on a phone through the menu).
	void openSystemView(WebDriver& browser)
	{
		if (browser.script(QStringLiteral("return window.innerWidth <= 760;")).value.toBool())
		{
			ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#menu-toggle"))));
		}
		ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#nav a[href='#/system']"))));
	}

	// The backup the System view downloads, read back as text; the page must
	// have been loaded after recordDownloads().
	static void recordDownloads(WebDriver& browser)
	{
		ASSERT_TRUE(done(browser.command("POST", "/goog/cdp/execute", QJsonObject{
			{ "cmd", "Page.addScriptToEvaluateOnNewDocument" },
			{ "params", QJsonObject{ { "source",
				"window.downloads = []; const make = URL.createObjectURL;"
				" URL.createObjectURL = function (blob) { blob.text().then((t) => window.downloads.push(t)); return make.call(URL, blob); };" } } } })));
	}

	static QByteArray downloadBackup(WebDriver& browser)
	{
		EXPECT_TRUE(done(browser.clickCss(QStringLiteral("#save-db"))));
		EXPECT_TRUE(browser.waitScript(QStringLiteral("return window.downloads.length === 1;"))) << "no backup was downloaded";
		return browser.script(QStringLiteral("return window.downloads[0];")).value.toString().toUtf8();
	}

	// Restores the backup with the System view's file field and button.
	void restore(WebDriver& browser, const QByteArray& backup)
	{
		const QString path = _files.filePath(QStringLiteral("backup.json"));
		QFile file(path);
		ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
		file.write(backup);
		file.close();
		ASSERT_TRUE(done(browser.type(browser.find(QStringLiteral("#backup-file")), path)));
		ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#load-db"))));
		ASSERT_FALSE(browser.dialogText().isEmpty());
		ASSERT_TRUE(done(browser.answerDialog(true)));
	}

	QTemporaryDir _userData;
	QTemporaryDir _files;
	ProgramCopy _program;
	quint16 _jsonPort = testsupport::freePort();
	quint16 _webPort = testsupport::freePort();
	QProcessEnvironment _environment = DaemonProcess::defaultEnvironment();
};

// A backup downloaded on the System view and restored there: what the page
// says while the program is away, and that it connects again once the
// program runs (on the restored settings).
TEST_F(WebRestore, ARestoredBackupSaysToStartOrvexiumAgainAndTheNextStartReconnects)
{
	std::unique_ptr<DaemonProcess> daemon = start();
	WebDriver browser;
	ASSERT_TRUE(browser.started()) << browser.startError().toStdString();
	recordDownloads(browser);
	ASSERT_TRUE(browser.go(url(QStringLiteral("account"))));
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return document.getElementById('conn').dataset.state === 'open';")));
	signIn(browser);
	openSystemView(browser);

	const QByteArray backup = downloadBackup(browser);
	ASSERT_FALSE(backup.isEmpty());
	restore(browser, backup);
	ASSERT_TRUE(daemon->waitForFinished());
	EXPECT_EQ(daemon->exitStatus(), QProcess::NormalExit);
	EXPECT_EQ(daemon->exitCode(), 0) << daemon->err().toStdString();

	const QString said = QStringLiteral("The backup is in place and Orvexium has ended, as it does after a restore. Start Orvexium "
										"again: it runs with the restored settings, and this page connects again once it runs.");
	EXPECT_TRUE(browser.waitScript(QStringLiteral(
		"const e = document.getElementById('ended'); return !e.hidden && e.textContent === arguments[0]"
		" && document.getElementById('conn').textContent === 'ended';").replace(QLatin1String("arguments[0]"),
		QStringLiteral("'%1'").arg(said))))
		<< "the page says: " << browser.script(QStringLiteral("return document.getElementById('conn').textContent + ' / '"
			" + document.getElementById('main').textContent;")).value.toString().toStdString();
	EXPECT_EQ(browser.script(QStringLiteral(
		"return [...document.querySelectorAll('#toasts .toast.error')].map(t => t.textContent).join(' / ');")).value.toString(),
		QString()) << "an error shown for the restore";

	// started again, the page connects by itself and says no more that it ended
	daemon = start();
	EXPECT_TRUE(browser.waitScript(QStringLiteral(
		"return document.getElementById('conn').dataset.state === 'open' && document.getElementById('ended').hidden;")))
		<< "the page does not connect again: " << browser.script(QStringLiteral(
			"return document.getElementById('conn').textContent;")).value.toString().toStdString();
	daemon->signal(SIGTERM);
	EXPECT_TRUE(daemon->waitForFinished());
}

// A backup that the daemon repairs as it restores it (a smoothing type it
// does not know) ends as one taken as it was: the page says that the backup
// is in place and that Orvexium must be started again, and lists what was
// repaired. The notice is where the user is: on a phone the Backup card is
// at the end of a long page, and the notice shows on the screen, not at the
// top of the page above it. Before, the reply with the repairs left the page
// at "reconnecting" without the notice, and on a phone the notice of a
// restore was put 400 to 460 px above the screen.
class WebRestoreOnScreen : public WebRestore, public ::testing::WithParamInterface<QSize>
{};

void PrintTo(const QSize& size, std::ostream* out)
{
	*out << size.width() << "x" << size.height();
}

TEST_P(WebRestoreOnScreen, ARepairedBackupEndsWithTheSameNoticeAndItsRepairsOnTheScreen)
{
	std::unique_ptr<DaemonProcess> daemon = start();
	WebDriver browser(GetParam().width(), GetParam().height());
	ASSERT_TRUE(browser.started()) << browser.startError().toStdString();
	recordDownloads(browser);
	ASSERT_TRUE(browser.go(url(QStringLiteral("account"))));
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return document.getElementById('conn').dataset.state === 'open';")));
	signIn(browser);
	openSystemView(browser);

	QJsonObject backup = QJsonDocument::fromJson(downloadBackup(browser)).object();
	QJsonArray rows = backup.value("settings").toArray();
	bool changed = false;
	for (qsizetype i = 0; i < rows.size(); ++i)
	{
		QJsonObject row = rows.at(i).toObject();
		if (row.value("type") != "smoothing" || row.value("orvexium_instance") != 0)
			continue;
		QJsonObject smoothing = QJsonDocument::fromJson(row.value("config").toString().toUtf8()).object();
		smoothing["type"] = "no-such-smoothing";
		row["config"] = QString::fromUtf8(QJsonDocument(smoothing).toJson(QJsonDocument::Compact));
		rows[i] = row;
		changed = true;
	}
	ASSERT_TRUE(changed) << "no smoothing settings in the backup";
	backup["settings"] = rows;
	restore(browser, QJsonDocument(backup).toJson(QJsonDocument::Compact));
	ASSERT_TRUE(daemon->waitForFinished());
	EXPECT_EQ(daemon->exitCode(), 0) << daemon->err().toStdString();

	const QString said = QStringLiteral("The backup is in place and Orvexium has ended, as it does after a restore. Start Orvexium "
										"again: it runs with the restored settings, and this page connects again once it runs.");
	const QString saidText = QString::fromUtf8(QJsonDocument(QJsonArray{ said }).toJson(QJsonDocument::Compact));
	EXPECT_TRUE(browser.waitScript(QStringLiteral(
		"const e = document.getElementById('ended'); return !e.hidden && e.textContent === %1[0]"
		" && document.getElementById('conn').textContent === 'ended';").arg(saidText)))
		<< "the page says: " << browser.script(QStringLiteral("return document.getElementById('conn').textContent + ' / '"
			" + document.getElementById('restore-note').textContent;")).value.toString().toStdString();
	const QJsonArray repairs = browser.script(QStringLiteral(
		"return [...document.querySelectorAll('#ended-repairs:not([hidden]) li')].map(l => l.textContent);")).value.toArray();
	ASSERT_EQ(repairs.size(), 1) << QJsonDocument(repairs).toJson().toStdString();
	EXPECT_TRUE(repairs.first().toString().startsWith(
		"the 'smoothing' settings of instance 0: [root].smoothing.type: Correct unknown enum value: no-such-smoothing to: "))
		<< repairs.first().toString().toStdString();

	// the whole notice on the screen, wherever the page is scrolled
	const QJsonObject place = browser.script(QStringLiteral(
		"const r = document.getElementById('restore-note').getBoundingClientRect();"
		" const card = document.getElementById('load-db').getBoundingClientRect();"
		" return { top: r.top, bottom: r.bottom, height: innerHeight, scrolled: scrollY,"
		"  mainTop: document.getElementById('main').getBoundingClientRect().top, card: card.top };")).value.toObject();
	EXPECT_GE(place.value("top").toDouble(), 0) << QJsonDocument(place).toJson().toStdString();
	EXPECT_LE(place.value("bottom").toDouble(), place.value("height").toDouble()) << QJsonDocument(place).toJson().toStdString();
	EXPECT_EQ(browser.script(QStringLiteral(
		"return [...document.querySelectorAll('#toasts .toast.error')].map(t => t.textContent).join(' / ');")).value.toString(),
		QString()) << "an error shown for the restore";
}

INSTANTIATE_TEST_SUITE_P(Widths, WebRestoreOnScreen, ::testing::Values(QSize(1366, 900), QSize(390, 844)),
	[](const ::testing::TestParamInfo<QSize>& info) { return QStringLiteral("Width%1").arg(info.param.width()).toStdString(); });
