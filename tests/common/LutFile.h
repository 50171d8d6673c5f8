#pragma once

// A LUT file for tests ("lut_lin_tables.3d", three tables of 256 × 256 × 256
// RGB entries) whose entries tell which table they come from and what they
// were looked up with, so a test sees from a decoded pixel which table was
// used and that the lookup took place:
//   table 0 (RGB input, tone mapping):    (c0, 255 − c1, c2)
//   table 1 (YUV input, tone mapping):    (255 − c0, c1, c2)
//   table 2 (YUV input, no tone mapping): (c0, c1, 255 − c2)

#include <utils/ColorRgb.h>

#include <QDir>
#include <QFile>
#include <QString>

#include <cstdint>
#include <vector>

namespace testsupport {

inline const QString kLutFileName = QStringLiteral("lut_lin_tables.3d");

inline ColorRgb lutTableColor(int table, int c0, int c1, int c2)
{
	switch (table)
	{
		case 0:
			return ColorRgb(uint8_t(c0), uint8_t(255 - c1), uint8_t(c2));
		case 1:
			return ColorRgb(uint8_t(255 - c0), uint8_t(c1), uint8_t(c2));
		default:
			return ColorRgb(uint8_t(c0), uint8_t(c1), uint8_t(255 - c2));
	}
}

// Writes the file into `directory`; false when it could not be written whole.
inline bool writeLutFile(const QString& directory)
{
	QFile file(QDir(directory).filePath(kLutFileName));
	if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
		return false;

	// One plane of constant c2 at a time.
	std::vector<uint8_t> plane(256 * 256 * 3);
	for (int table = 0; table < 3; ++table)
	{
		for (int c2 = 0; c2 < 256; ++c2)
		{
			uint8_t* p = plane.data();
			for (int c1 = 0; c1 < 256; ++c1)
				for (int c0 = 0; c0 < 256; ++c0, p += 3)
				{
					const ColorRgb color = lutTableColor(table, c0, c1, c2);
					p[0] = color.red;
					p[1] = color.green;
					p[2] = color.blue;
				}
			if (file.write(reinterpret_cast<const char*>(plane.data()), qint64(plane.size())) != qint64(plane.size()))
				return false;
		}
	}
	return file.flush();
}

} // namespace testsupport
