#pragma once

// Turns each visible picture of an instance into one colour per LED. Keeps
// the pixel lists of the LED layout for the present picture size and black
// border, and rebuilds them when the size, the border, the layout, the
// mapping type or the sparse setting changes.

#include <base/ImageColorAveraging.h>
#include <led-strip/LedLayout.h>
#include <utils/ColorRgb.h>
#include <utils/Image.h>
#include <utils/settings.h>

#include <QJsonDocument>
#include <QObject>
#include <QString>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

class Logger;
class OrvexiumInstance;

namespace orvexium {
class BlackBorderProcessor;
}

class ImageToLedManager : public QObject
{
	Q_OBJECT

public:
	ImageToLedManager(const LedLayout& ledLayout, OrvexiumInstance* instance);
	~ImageToLedManager() override;

	// Maps one picture; `ledColors` receives one colour per LED of the layout,
	// or stays empty for a picture that can not be mapped (no width or height).
	void verifyBorder(std::vector<ColorRgb>& ledColors, const Image<ColorRgb>& image);
	// Maps a picture with the pixel lists as they are (rebuilt without a
	// border when they were made for another picture size), not showing it
	// to the black-border detector: for a picture mapped before, once more
	// onto a new layout.
	void map(std::vector<ColorRgb>& ledColors, const Image<ColorRgb>& image);

	void setLedLayout(const LedLayout& ledLayout);
	int getLedMappingType() const { return _mappingType; }
	bool getSparseProcessing() const { return _sparseProcessing; }

	orvexium::BlackBorderProcessor* getBlackBorderProcessor() const { return _borderProcessor; }
	const orvexium::ImageColorAveraging* getColorAveraging() const { return _colorAveraging.get(); }

	static int mappingTypeToInt(const QString& mappingType);
	static QString mappingTypeToStr(int mappingType);

public slots:
	void handleSettingsUpdate(settings::type type, const QJsonDocument& config);
	void setLedMappingType(int mappingType);
	void setBlackbarDetectDisable(bool disable);

private:
	void setSparseProcessing(bool sparseProcessing);
	void rebuild(unsigned width, unsigned height, int horizontalBorder, int verticalBorder);
	void rebuildWithoutBorder();

	quint8 _instanceIndex;
	Logger* _log;
	LedLayout _ledLayout;
	orvexium::BlackBorderProcessor* _borderProcessor;
	std::unique_ptr<orvexium::ImageColorAveraging> _colorAveraging;
	int _mappingType = 0;
	bool _sparseProcessing = false;
	std::array<uint16_t, 256> _squares{};
};
