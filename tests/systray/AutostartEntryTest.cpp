// The autostart file on its own: where it lives, how the program's path is
// quoted on its Exec line, and which files count as an entry of this program.

#include <systray/AutostartEntry.h>

#include <common/EnvironmentValue.h>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using testsupport::EnvironmentValue;

namespace {

// Makes the missing folders first, since opening a QFile does not, and replaces old content. A
// failed ASSERT returns from this helper only; the calling test goes on.
void writeFile(const QString& path, const QByteArray& bytes)
{
	QDir().mkpath(QFileInfo(path).absolutePath());
	QFile file(path);
	ASSERT_TRUE(file.open(QIODevice::WriteOnly));
	file.write(bytes);
}

} // namespace

TEST(AutostartEntry, ExecQuotesThePath)
{
	struct Case
	{
		QString program;
		QString exec;
	};
	// Two layers of escaping add up. A quote first becomes \" inside the quoted argument, then its
	// backslash is doubled for the file, giving \\". A single backslash thus ends as four. A
	// percent sign is doubled, a space needs only the quotes, and a real line break comes out as
	// the two characters \n, as the raw string shows.
	const Case cases[] = {
		{ "/usr/bin/orvexium", R"("/usr/bin/orvexium")" },
		{ "/opt/my apps/orvexium", R"("/opt/my apps/orvexium")" },
		{ R"(/opt/"quoted"/orvexium)", R"("/opt/\\"quoted\\"/orvexium")" },
		{ "/opt/$HOME/`x`/orvexium", R"("/opt/\\$HOME/\\`x\\`/orvexium")" },
		{ R"(/opt/back\slash/orvexium)", R"("/opt/back\\\\slash/orvexium")" },
		{ "/opt/100%/orvexium", R"("/opt/100%%/orvexium")" },
		{ "/opt/line\nbreak/orvexium", R"("/opt/line\nbreak/orvexium")" },
	};
	for (const Case& c : cases)
		EXPECT_EQ(AutostartEntry::execValue(c.program), c.exec) << c.program.toStdString();
}

TEST(AutostartEntry, DefaultPathFollowsXdgConfigHome)
{
	EnvironmentValue keep("XDG_CONFIG_HOME");
	qputenv("XDG_CONFIG_HOME", "/tmp/somewhere");
	EXPECT_EQ(AutostartEntry::defaultPath(), "/tmp/somewhere/autostart/orvexium.desktop");

	// Expected for a relative, an empty and an unset variable alike: only an absolute path
	// replaces ~/.config.
	const QString home = QDir::homePath() + QStringLiteral("/.config/autostart/orvexium.desktop");
	qputenv("XDG_CONFIG_HOME", "relative/path");
	EXPECT_EQ(AutostartEntry::defaultPath(), home);
	qputenv("XDG_CONFIG_HOME", "");
	EXPECT_EQ(AutostartEntry::defaultPath(), home);
	qunsetenv("XDG_CONFIG_HOME");
	EXPECT_EQ(AutostartEntry::defaultPath(), home);
}

TEST(AutostartEntry, OnlyOurExecInTheEntryGroupCounts)
{
	QTemporaryDir dir;
	const QString path = dir.filePath(QStringLiteral("autostart/orvexium.desktop"));
	const QString program = QStringLiteral("/opt/my apps/orvexium");
	// One object serves all cases while the file changes beneath it, so isEnabled has to look at
	// the file anew on each call.
	AutostartEntry entry(path);

	EXPECT_FALSE(entry.isEnabled(program)) << "no file";

	struct Case
	{
		const char* name;
		QByteArray text;
		bool enabled;
	};
	// The value must equal the quoted form exactly: the same path without quotes, or with an
	// argument behind it, does not count. Only the line ending may differ.
	const Case cases[] = {
		{ "ours", "[Desktop Entry]\nType=Application\nExec=\"/opt/my apps/orvexium\"\n", true },
		{ "ours with CRLF", "[Desktop Entry]\r\nExec=\"/opt/my apps/orvexium\"\r\n", true },
		{ "unquoted", "[Desktop Entry]\nExec=/opt/my apps/orvexium\n", false },
		{ "another program", "[Desktop Entry]\nExec=\"/usr/bin/orvexium\"\n", false },
		{ "in another group", "[Desktop Entry]\nName=x\n[Desktop Action x]\nExec=\"/opt/my apps/orvexium\"\n", false },
		{ "with arguments", "[Desktop Entry]\nExec=\"/opt/my apps/orvexium\" --service\n", false },
		{ "empty file", "", false },
	};
	for (const Case& c : cases)
	{
		writeFile(path, c.text);
		EXPECT_EQ(entry.isEnabled(program), c.enabled) << c.name;
	}

	// Starts from the empty file the last case left, so enable must also replace an existing file.
	ASSERT_TRUE(entry.enable(program)) << entry.error().toStdString();
	EXPECT_TRUE(entry.isEnabled(program));
	EXPECT_FALSE(entry.isEnabled(QStringLiteral("/usr/bin/orvexium")));
	ASSERT_TRUE(entry.disable());
	EXPECT_FALSE(QFile::exists(path));
	EXPECT_TRUE(entry.disable()) << "nothing to remove is no failure";
}
