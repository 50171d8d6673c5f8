#pragma once

// The local socket of a server is a file named after it in the temporary
// directory (QDir::tempPath(), which follows $TMPDIR). A process that ended
// without closing its server leaves the file behind; and a server listening
// with access options replaces whatever file has the name, a live server's
// included. So the name is checked before listening.

#include <QString>

namespace LocalSocketFile {

// True when a server may listen on `name`: no file has the name, or it is a
// leftover (a socket of this user on which nobody answers), which is then
// removed. A live server, a file of another user or of another kind are
// left alone: false, and `reason` says why.
bool claim(const QString& name, QString& reason);

} // namespace LocalSocketFile
