#include <pixmill/pixmill.h>

#include "PngEncoding.h"

#include <QByteArray>
#include <QFile>
#include <QSaveFile>

#include <climits>

namespace pixmill {

bool savePng(const std::string& path, const Image<ColorRgb>& image)
{
	const uint64_t width = image.width();
	const uint64_t height = image.height();
	if (width * 3 > INT_MAX || height > INT_MAX)
		return false;

	std::vector<uint8_t> png;
	if (!detail::encodePng(image.rawData(), static_cast<int>(width), static_cast<int>(height), 3,
			static_cast<int>(width * 3), png))
		return false;

	// The file replaces the old one only once it is complete, so a failed
	// write leaves neither a partial picture nor a lost old one.
	QSaveFile file(QFile::decodeName(QByteArray::fromStdString(path)));
	return file.open(QIODevice::WriteOnly) &&
		file.write(reinterpret_cast<const char*>(png.data()), static_cast<qint64>(png.size())) ==
			static_cast<qint64>(png.size()) &&
		file.commit();
}

} // namespace pixmill
