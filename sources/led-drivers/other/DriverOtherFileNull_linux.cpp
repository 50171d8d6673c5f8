/*
 * Names the Linux device that discards whatever is written to it.
 */
#include <led-drivers/other/DriverOtherFile.h>

QString DriverOtherFile::nullDevice()
{
	return QStringLiteral("/dev/null");
}
