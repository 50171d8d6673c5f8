// The system information with labels a user reads, and the log view: the
// lines the daemon kept shown as the view opens, newest at the bottom, a
// level filter, and a download of the lines shown.

#include "WebUiSupport.h"

#include <utils/Logger.h>

#include <QDateTime>

#include <algorithm>

using namespace webui;

namespace {

[[maybe_unused]] const Environment* const gEnvironment = &Environment::get();

// The texts of the log lines the view shows.
QStringList shownLines(WebDriver& browser)
{
	QStringList lines;
	for (const QJsonValue& line : browser.script(QStringLiteral("return [...document.querySelectorAll('#log li')].map(l => l.textContent);")).value.toArray())
		lines.append(line.toString());
	return lines;
}

} // namespace

TEST_F(WebUiTest, TheSystemInformationIsLabelledWithoutEmptyRows)
{
	open(QStringLiteral("system"));
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return document.querySelectorAll('#sysinfo dt').length > 5;")));
	const QJsonArray rows = browser.script(QStringLiteral(
		"return [...document.querySelectorAll('#sysinfo dt')].map(dt => [dt.textContent, dt.nextElementSibling.textContent]);")).value.toArray();
	QStringList labels;
	for (const QJsonValue& row : rows)
	{
		const QString label = row.toArray().at(0).toString();
		const QString value = row.toArray().at(1).toString();
		labels.append(label);
		// a key of the daemon's answer ("kernelType", "cpu_model") is no label
		EXPECT_FALSE(label.contains(QRegularExpression(QStringLiteral("^[a-z]+([A-Z]|_)")))) << label.toStdString();
		EXPECT_FALSE(value.trimmed().isEmpty()) << label.toStdString() << " has no value";
	}
	EXPECT_TRUE(labels.contains(QStringLiteral("Operating system"))) << labels.join(", ").toStdString();
	EXPECT_TRUE(labels.contains(QStringLiteral("Version")));
	const int wordSize = labels.indexOf(QStringLiteral("Word size"));
	ASSERT_GE(wordSize, 0);
	EXPECT_TRUE(rows.at(wordSize).toArray().at(1).toString().endsWith(QLatin1String(" bit")));
	shot(QStringLiteral("system"));
}

// Lines logged before the view opens are its first lines: the view shows the
// daemon's history without waiting for anything new to be logged.
TEST_F(WebUiTest, TheLogViewShowsTheHistoryFiltersItAndDownloadsWhatItShows)
{
	const QString stamp = QString::number(QDateTime::currentMSecsSinceEpoch());
	const QString warning = QStringLiteral("web log warning %1").arg(stamp);
	const QString error = QStringLiteral("web log error %1").arg(stamp);
	Logger* log = Logger::getInstance(QStringLiteral("WEBUITEST"));
	Warning(log, "%s", QSTRING_CSTR(warning));
	Error(log, "%s", QSTRING_CSTR(error));

	// the page's downloads, read back as text
	const WebDriverResult capture = runOnEveryPage(browser,
		"window.downloads = []; const make = URL.createObjectURL;"
		" URL.createObjectURL = function (blob) { blob.text().then((t) => window.downloads.push(t)); return make.call(URL, blob); };");
	ASSERT_TRUE(done(capture));
	open(QStringLiteral("account"));
	signIn();
	navigate(QStringLiteral("log"));
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return [...document.querySelectorAll('#log li')].some(l => l.textContent.endsWith(arguments[0]));")
									   .replace(QLatin1String("arguments[0]"), QStringLiteral("'%1'").arg(error))))
		<< "the history does not show: " << textOf(QStringLiteral("#log-status")).toStdString();
	QStringList lines = shownLines(browser);
	const qsizetype warningAt = lines.indexOf(QRegularExpression(QStringLiteral(".* WARNING WEBUITEST: %1$").arg(warning)));
	const qsizetype errorAt = lines.indexOf(QRegularExpression(QStringLiteral(".* ERROR WEBUITEST: %1$").arg(error)));
	ASSERT_GE(warningAt, 0) << lines.join('\n').toStdString();
	EXPECT_GT(errorAt, warningAt) << "the newest line is not below";
	// scrolled to the newest line
	EXPECT_TRUE(browser.waitScript(QStringLiteral("const l = document.getElementById('log'); return l.scrollHeight - l.scrollTop - l.clientHeight < 2;")));
	shot(QStringLiteral("log"));

	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#log-level option[value=error]"))));
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return [...document.querySelectorAll('#log li')].every(l => / ERROR /.test(l.textContent));")));
	lines = shownLines(browser);
	EXPECT_TRUE(lines.last().endsWith(error));
	EXPECT_FALSE(lines.join('\n').contains(warning)) << "a warning shows among the errors";

	ASSERT_TRUE(done(browser.clickCss(QStringLiteral("#log-download"))));
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return window.downloads.length === 1;")));
	const QString downloaded = browser.script(QStringLiteral("return window.downloads[0];")).value.toString();
	EXPECT_EQ(downloaded, lines.join('\n') + '\n');
}

// A reader scrolled up in the log keeps the line under the pointer while new
// lines come and the oldest go past the view's cap of 2,000 lines; a reader
// at the end follows the new lines.
TEST_F(WebUiTest, TheLogKeepsTheReadersLinePastItsCapAndFollowsOnlyAtTheEnd)
{
	open(QStringLiteral("account"));
	signIn();
	navigate(QStringLiteral("log"));
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return document.querySelectorAll('#log li').length > 0;")))
		<< textOf(QStringLiteral("#log-status")).toStdString();

	// numbered lines, in bursts the page has shown before the next one goes
	Logger* log = Logger::getInstance(QStringLiteral("WEBUITEST"));
	const QString stamp = QString::number(QDateTime::currentMSecsSinceEpoch());
	const auto logLines = [&](int from, int to) {
		for (int first = from; first < to; first += 100)
		{
			const int end = std::min(first + 100, to);
			for (int line = first; line < end; ++line)
				Warning(log, "reader %s line %d", QSTRING_CSTR(stamp), line);
			ASSERT_TRUE(browser.waitScript(QStringLiteral("return [...document.querySelectorAll('#log li')].slice(-50).some(l => l.textContent.endsWith(arguments[0]));")
											   .replace(QLatin1String("arguments[0]"), QStringLiteral("' line %1'").arg(end - 1))))
				<< "line " << end - 1 << " is not shown";
		}
	};
	logLines(0, 1000);

	// scrolled up to line 700, a little into it; the pointer rests on the list's middle
	const QString underPointer = QStringLiteral(
		"const l = document.getElementById('log'); const box = l.getBoundingClientRect();"
		" const line = document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2);"
		" return line && line.closest('#log li') ? [line.textContent, line.getBoundingClientRect().top, l.scrollTop] : null;");
	ASSERT_TRUE(browser.script(QStringLiteral(
		"const l = document.getElementById('log');"
		" const line = [...l.children].find(li => li.textContent.endsWith(arguments[0]));"
		" l.scrollTop += line.getBoundingClientRect().top - l.getBoundingClientRect().top + 5; return true;"),
		QJsonArray{ QStringLiteral(" line 700") }).ok);
	const QJsonArray before = browser.script(underPointer).value.toArray();
	ASSERT_EQ(before.size(), 3);
	ASSERT_TRUE(before.at(0).toString().contains(QStringLiteral("reader %1 line 7").arg(stamp))) << before.at(0).toString().toStdString();

	// the view passes its cap: the history and the first of these lines go from the top
	logLines(1000, 2200);
	ASSERT_TRUE(browser.waitScript(QStringLiteral("return document.getElementById('log-status').textContent.endsWith(' of 2000 lines shown.');")))
		<< textOf(QStringLiteral("#log-status")).toStdString();
	const QJsonArray after = browser.script(underPointer).value.toArray();
	ASSERT_EQ(after.size(), 3);
	EXPECT_EQ(after.at(0).toString(), before.at(0).toString()) << "another line is under the pointer";
	EXPECT_NEAR(after.at(1).toDouble(), before.at(1).toDouble(), 1.0) << "the reader's line moved";

	// at the end, the view follows what comes
	ASSERT_TRUE(browser.script(QStringLiteral("const l = document.getElementById('log'); l.scrollTop = l.scrollHeight; return true;")).ok);
	logLines(2200, 2210);
	EXPECT_TRUE(browser.waitScript(QStringLiteral("const l = document.getElementById('log'); return l.scrollHeight - l.scrollTop - l.clientHeight < 2;")))
		<< "the newest line is not in view";
}
