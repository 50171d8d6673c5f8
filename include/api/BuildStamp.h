#pragma once

// What the "sysinfo" command tells of this build. The values come from the
// build description that CMake writes when the build is configured; only
// this header's source reads it, so a new description recompiles one file.

#include <QString>

namespace BuildStamp {

// "21.0.0.0"
QString version();
// The source revision and when the build was configured.
QString description();
// The address of the project's source repository.
QString gitRemote();
// When the build was configured, as the compiler writes its date and time:
// "Mar  9 2025 10:36:34".
QString time();

} // namespace BuildStamp
