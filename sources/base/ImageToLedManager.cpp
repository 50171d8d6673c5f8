/*
 * Turns pictures into LED colors through an ImageColorAveraging table built for one picture size,
 * mapping type, sparse setting, border and LED layout. The first picture with a nonzero size
 * creates the table; settings or layout changes before that are only stored. Later changes rebuild
 * it at its current size without a border. Callers use verifyBorder to update the border before
 * mapping, or map to reuse the table as long as the size fits.
 */
#include <base/ImageToLedManager.h>

#include <base/OrvexiumInstance.h>
#include <blackborder/BlackBorderProcessor.h>
#include <utils/Logger.h>

#include <QJsonObject>

using orvexium::BlackBorder;
using orvexium::BlackBorderProcessor;
using orvexium::ImageColorAveraging;

ImageToLedManager::ImageToLedManager(const LedLayout& ledLayout, OrvexiumInstance* instance)
	: QObject(instance)
	, _instanceIndex(instance != nullptr ? instance->getInstanceIndex() : 0)
	, _log(Logger::getInstance(QString("IMAGETOLED_MNG%1").arg(_instanceIndex)))
	, _ledLayout(ledLayout)
	, _borderProcessor(new BlackBorderProcessor(instance, this))
{
	// The signal reports only later changes, so the stored color settings are applied by hand
	// first. No table exists yet, so nothing is built here.
	if (instance != nullptr)
	{
		handleSettingsUpdate(settings::color, instance->getSetting(settings::color));
		connect(instance, &OrvexiumInstance::SignalInstanceSettingsChanged, this,
			&ImageToLedManager::handleSettingsUpdate);
	}

	// process() compares these values with its own i * i table and sums whole row runs when they
	// match; other values would make it follow the per-pixel offset lists. The largest square, 255
	// * 255 = 65025, fits 16 bits.
	for (size_t i = 0; i < _squares.size(); ++i)
		_squares[i] = static_cast<uint16_t>(i * i);

	Debug(_log, "ImageToLedManager initialized");
}

ImageToLedManager::~ImageToLedManager() = default;

int ImageToLedManager::mappingTypeToInt(const QString& mappingType)
{
	if (mappingType == QLatin1String("weighted"))
		return ImageColorAveraging::WEIGHTED;
	if (mappingType == QLatin1String("advanced"))
		return ImageColorAveraging::ADVANCED;
	if (mappingType == QLatin1String("unicolor_mean"))
		return ImageColorAveraging::UNICOLOR_MEAN;
	// Unknown names end here, and so does the empty string of a missing setting.
	return ImageColorAveraging::MULTICOLOR_MEAN;
}

QString ImageToLedManager::mappingTypeToStr(int mappingType)
{
	switch (mappingType)
	{
	case ImageColorAveraging::UNICOLOR_MEAN:
		return QStringLiteral("unicolor_mean");
	case ImageColorAveraging::ADVANCED:
		return QStringLiteral("advanced");
	case ImageColorAveraging::WEIGHTED:
		return QStringLiteral("weighted");
	default:
		return QStringLiteral("multicolor_mean");
	}
}

void ImageToLedManager::handleSettingsUpdate(settings::type type, const QJsonDocument& config)
{
	if (type != settings::color)
		return;

	const QJsonObject color = config.object();

	const int newMappingType = mappingTypeToInt(color.value(QLatin1String("imageToLedMappingType")).toString());
	if (newMappingType != _mappingType)
	{
		_mappingType = newMappingType;
		LogWithContext(_log, Logger::DEBUG, "ImageToLedManager::setLedMappingType", "Set LED mapping type to %s",
			QSTRING_CSTR(mappingTypeToStr(_mappingType)));
		rebuildWithoutBorder();
	}

	setSparseProcessing(color.value(QLatin1String("sparse_processing")).toBool(false));
}

void ImageToLedManager::setSparseProcessing(bool sparseProcessing)
{
	const bool changed = sparseProcessing != _sparseProcessing;
	_sparseProcessing = sparseProcessing;
	LogWithContext(_log, Logger::DEBUG, "ImageToLedManager::setSparseProcessing", "setSparseProcessing to %d",
		int(_sparseProcessing));

	if (changed)
		rebuildWithoutBorder();
}

// A number outside the known range is kept as it is; the log calls it multicolor_mean, and the
// table's constructor falls back to that same type.
void ImageToLedManager::setLedMappingType(int mappingType)
{
	const bool changed = mappingType != _mappingType;
	_mappingType = mappingType;
	Debug(_log, "Set LED mapping type to %s", QSTRING_CSTR(mappingTypeToStr(_mappingType)));

	if (changed)
		rebuildWithoutBorder();
}

void ImageToLedManager::setBlackbarDetectDisable(bool disable)
{
	_borderProcessor->setHardDisable(disable);
}

void ImageToLedManager::setLedLayout(const LedLayout& ledLayout)
{
	_ledLayout = ledLayout;
	rebuildWithoutBorder();
}

// The border in use is dropped too; it returns when verifyBorder next gets true from the processor
// with a known border.
void ImageToLedManager::rebuildWithoutBorder()
{
	if (_colorAveraging)
		rebuild(_colorAveraging->width(), _colorAveraging->height(), 0, 0);
}

void ImageToLedManager::rebuild(unsigned width, unsigned height, int horizontalBorder, int verticalBorder)
{
	// No table can exist for an empty picture; map then clears the colors.
	if (width == 0 || height == 0)
	{
		_colorAveraging.reset();
		return;
	}

	// The new table is complete before the old one goes.
	auto averaging = std::make_unique<ImageColorAveraging>(_log, _mappingType, _sparseProcessing, width, height,
		horizontalBorder, verticalBorder, _ledLayout.leds);
	_colorAveraging = std::move(averaging);
}

void ImageToLedManager::map(std::vector<ColorRgb>& ledColors, const Image<ColorRgb>& image)
{
	// A table of the right size is kept with its border, which is how the border set by
	// verifyBorder reaches process().
	if (!_colorAveraging || _colorAveraging->width() != image.width() || _colorAveraging->height() != image.height())
		rebuild(image.width(), image.height(), 0, 0);

	if (_colorAveraging)
		_colorAveraging->process(ledColors, image, _squares.data());
	else
		ledColors.clear();
}

void ImageToLedManager::verifyBorder(std::vector<ColorRgb>& ledColors, const Image<ColorRgb>& image)
{
	const unsigned width = image.width();
	const unsigned height = image.height();

	if (!_colorAveraging || _colorAveraging->width() != width || _colorAveraging->height() != height)
		rebuild(width, height, 0, 0);

	// Detection was switched off while the table still cuts a border. The rebuild sets both
	// borders to 0, so this branch does not run again for the next picture.
	if (!_borderProcessor->enabled() && _colorAveraging
		&& (_colorAveraging->horizontalBorder() != 0 || _colorAveraging->verticalBorder() != 0))
	{
		Debug(_log, "Reset border");
		_borderProcessor->process(image);
		rebuild(width, height, 0, 0);
	}

	// The table is rebuilt only when process() returns true, not for every picture.
	if (_borderProcessor->enabled() && _borderProcessor->process(image))
	{
		const BlackBorder border = _borderProcessor->getCurrentBorder();
		if (border.unknown)
			rebuild(width, height, 0, 0);
		else
			rebuild(width, height, border.horizontalSize, border.verticalSize);
	}

	map(ledColors, image);
}
