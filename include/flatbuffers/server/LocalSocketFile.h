#pragma once

// The local socket of a server is a file named after it in the temporary
// directory (QDir::tempPath(), which follows $TMPDIR). A process that ended
// without closing its server leaves the file behind, and listening on the
// name then fails until it is removed.

#include <QString>

namespace LocalSocketFile {

// Removes the socket file of `name` when it is a leftover: a socket that
// belongs to this user and on which nobody answers. A file of another user,
// another kind of file or a live server is left alone. True when removed;
// otherwise `reason` says why not.
bool removeStale(const QString& name, QString& reason);

} // namespace LocalSocketFile
