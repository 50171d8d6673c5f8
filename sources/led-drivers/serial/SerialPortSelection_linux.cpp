// Linux: pseudo-terminals and other device nodes that udev does not describe
// are missing from the port enumeration; a character device node is accepted.

#include <led-drivers/serial/SerialPortSelection.h>

#include <QFile>

#include <sys/stat.h>

namespace serialport {

bool isCharacterDevice(const QString& portName)
{
	if (portName.isEmpty())
		return false;
	const QByteArray path = QFile::encodeName(systemLocationOf(portName));
	struct stat st {};
	// stat follows symbolic links, so a link to a pty counts as its target
	if (::stat(path.constData(), &st) != 0)
		return false;
	return S_ISCHR(st.st_mode);
}

} // namespace serialport
