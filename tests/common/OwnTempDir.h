#pragma once

// Points $TMPDIR (and with it QDir::tempPath(), where local sockets live) at
// a directory of this test process alone, so that test programs running side
// by side never meet on a socket name. Removed when the process ends.

#include <QByteArray>
#include <QDir>
#include <QTemporaryDir>

#include <memory>

namespace testsupport {

inline QString useOwnTempDir()
{
	static const std::unique_ptr<QTemporaryDir> dir = [] {
		auto created = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/orvexium-test-XXXXXX"));
		qputenv("TMPDIR", QFile::encodeName(created->path()));
		return created;
	}();
	return dir->path();
}

} // namespace testsupport
