// The kernel's device calls, unchanged; the node list from /dev and the USB
// identity from sysfs.

#include <grabber/V4L2DeviceIo.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The sysfs files read here hold a few characters.
constexpr qint64 MAX_SYSFS_TEXT = 64;
// The USB device lies a few directories above the node's interface directory.
constexpr int MAX_SYSFS_LEVELS = 4;

// An unreadable file and an empty one both give an empty string, which usbId() takes as "no id at
// this level".
QString readSysfsText(const QString& path)
{
	QFile file(path);
	if (!file.open(QIODevice::ReadOnly))
		return QString();
	// Cuts the trailing newline and lowers the hex digits: "1A2B\n" becomes "1a2b".
	return QString::fromLatin1(file.read(MAX_SYSFS_TEXT)).trimmed().toLower();
}

class SystemV4L2DeviceIo : public V4L2DeviceIo
{
public:
	QStringList deviceNodes() override
	{
		const QDir dev(QStringLiteral("/dev"));
		// Device nodes are not regular files, so QDir::Files alone would leave them out;
		// QDir::System lets them in.
		QStringList names = dev.entryList({ QStringLiteral("video*") }, QDir::System | QDir::Files);
		// video2 before video10
		std::sort(names.begin(), names.end(), [](const QString& a, const QString& b) {
			// Skips the five letters of "video". A rest that is not a number counts as 0, and
			// names with equal numbers are then ordered as text.
			const int na = a.mid(5).toInt();
			const int nb = b.mid(5).toInt();
			return na != nb ? na < nb : a < b;
		});
		QStringList nodes;
		for (const QString& name : names)
			nodes << dev.filePath(name);
		return nodes;
	}

	QString usbId(const QString& node) override
	{
		const QString device = QStringLiteral("/sys/class/video4linux/%1/device").arg(QFileInfo(node).fileName());
		// The sysfs entry is a symbolic link; it is resolved first so that cdUp() climbs the real
		// device tree.
		QDir dir(QFileInfo(device).canonicalFilePath());
		// The device directory itself is the first level tried, so the search climbs three
		// directories at most. Both id files must be found in the same directory.
		for (int level = 0; level < MAX_SYSFS_LEVELS && !dir.isRoot(); ++level)
		{
			const QString vendor = readSysfsText(dir.filePath(QStringLiteral("idVendor")));
			const QString product = readSysfsText(dir.filePath(QStringLiteral("idProduct")));
			if (!vendor.isEmpty() && !product.isEmpty())
				return vendor + QLatin1Char(':') + product;
			if (!dir.cdUp())
				break;
		}
		return QString();
	}

	int open(const QString& node, int flags) override { return ::open(QFile::encodeName(node).constData(), flags); }

	int close(int fd) override { return ::close(fd); }

	int ioctl(int fd, unsigned long request, void* argument) override { return ::ioctl(fd, request, argument); }

	void* mmap(size_t length, int protection, int flags, int fd, off_t offset) override
	{
		// The null address leaves the choice of the mapping's place to the kernel.
		return ::mmap(nullptr, length, protection, flags, fd, offset);
	}

	int munmap(void* address, size_t length) override { return ::munmap(address, length); }

	int poll(pollfd* fds, nfds_t count, int timeoutMs) override { return ::poll(fds, count, timeoutMs); }
};

} // namespace

std::shared_ptr<V4L2DeviceIo> V4L2DeviceIo::createSystem()
{
	return std::make_shared<SystemV4L2DeviceIo>();
}
