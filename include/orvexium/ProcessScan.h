#pragma once

// Finds running copies of a program by the file name of their executable.

#include <QString>
#include <QStringList>

namespace ProcessScan {

// The file name of the running program's own executable.
QString ownImageName();

// The ids (decimal texts) of every running process whose executable file name
// equals `imageName`, compared without regard to case; the calling process
// is included when it matches. Empty when the process list cannot be read.
// `procRoot` is the directory of the process list ("/proc"; tests pass their own).
QStringList collectProcessIds(const QString& imageName, const QString& procRoot = QStringLiteral("/proc"));

} // namespace ProcessScan
