#pragma once

// The precomputed pixel lists of one LED layout for one picture size and one
// black border: for every LED the byte offsets of the pixels it averages, so
// that a frame costs only table lookups and additions. Built once per size,
// border, layout, mapping type and sparse setting; never edited afterwards.

#include <led-strip/LedLayout.h>
#include <utils/ColorRgb.h>
#include <utils/Image.h>

#include <cstdint>
#include <vector>

class Logger;

namespace orvexium {

class ImageColorAveraging
{
public:
	enum MappingType
	{
		MULTICOLOR_MEAN = 0,
		UNICOLOR_MEAN = 1,
		ADVANCED = 2,
		WEIGHTED = 3
	};

	// An area larger than this is sampled at every second pixel in both directions.
	static constexpr int64_t MAX_FULL_AREA = 1600;

	// Borders that would leave no picture between them are limited so that at
	// least one row and one column remain.
	ImageColorAveraging(Logger* log, int mappingType, bool sparseProcessing, unsigned width, unsigned height,
		int horizontalBorder, int verticalBorder, const std::vector<LedArea>& leds);

	unsigned width() const { return _width; }
	unsigned height() const { return _height; }
	int horizontalBorder() const { return _horizontalBorder; }
	int verticalBorder() const { return _verticalBorder; }
	int mappingType() const { return _mappingType; }
	size_t ledCount() const { return _groups.size(); }

	// Offsets of one LED (negated for the inner half of a weighted edge LED).
	const int32_t* ledOffsets(size_t led, size_t& count) const;

	// One colour per LED. `squares` holds i * i for i in 0..255. A picture of
	// another size than the one this was built for gives an empty list.
	void process(std::vector<ColorRgb>& ledColors, const Image<ColorRgb>& image, const uint16_t* squares) const;

private:
	enum class Edge
	{
		None,
		Left,
		Right,
		Top,
		Bottom
	};

	// The pixel rectangle of one LED and how it is sampled.
	struct LedRect
	{
		bool valid = false;
		int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
		int step = 1;
		Edge edge = Edge::None;

		// Number of offsets the LED gets (each half of a split area starts at
		// its own first row or column).
		size_t capacity() const
		{
			if (!valid)
				return 0;
			const int yMid = (y0 + y1) / 2;
			const int xMid = (x0 + x1) / 2;
			switch (edge)
			{
			case Edge::Top:
			case Edge::Bottom:
				return (count(y0, yMid) + count(yMid, y1)) * count(x0, x1);
			case Edge::Left:
			case Edge::Right:
				return count(y0, y1) * (count(x0, xMid) + count(xMid, x1));
			case Edge::None:
				break;
			}
			return count(y0, y1) * count(x0, x1);
		}

		size_t count(int begin, int end) const
		{
			return end > begin ? static_cast<size_t>((end - begin + step - 1) / step) : 0;
		}
	};

	// One rectangle of sampled pixels: `rows` rows of `rowBytes` bytes each,
	// `pitch` bytes apart, starting at byte `first`; within a row every
	// `step`-th pixel counts. An LED has one span, or two (outer and inner
	// half) for a weighted edge LED. Frames are summed span by span with whole
	// row runs, which is much cheaper than following the offset lists.
	struct Span
	{
		uint32_t first = 0;
		uint32_t rowBytes = 0;
		uint32_t pitch = 0;
		uint32_t rows = 0;
		uint32_t pixels = 0;
		uint8_t step = 1;
		bool inner = false;
	};

	LedRect planLed(size_t ledNumber, const LedArea& led, Logger* log) const;
	void fillLed(const LedRect& rect);
	void addSpan(int rowBegin, int rowEnd, int colBegin, int colEnd, int step, bool inner);
	void applyGroups(std::vector<ColorRgb>& ledColors) const;

	ColorRgb meanColor(const uint8_t* image, size_t led) const;
	ColorRgb rootMeanSquareColor(const uint8_t* image, size_t led, const uint16_t* squares) const;
	// The same results from the spans; squares are i * i.
	ColorRgb spanMeanColor(const uint8_t* image, size_t led) const;
	ColorRgb spanRootMeanSquareColor(const uint8_t* image, size_t led) const;
	ColorRgb wholePictureMean(const uint8_t* image) const;

	unsigned _width;
	unsigned _height;
	int _horizontalBorder;
	int _verticalBorder;
	int _mappingType;
	bool _sparseProcessing;

	// All pixel lists one after another; LED i owns [_starts[i], _starts[i + 1]).
	std::vector<int32_t> _offsets;
	std::vector<size_t> _starts;
	// The spans of all LEDs; LED i owns [_spanStarts[i], _spanStarts[i + 1]).
	std::vector<Span> _spans;
	std::vector<uint32_t> _spanStarts;
	std::vector<int> _groups;
	int _groupMin = -1;
	int _groupMax = -1;
	// LED indices of each group above 0, by ascending group number.
	std::vector<std::vector<size_t>> _groupMembers;
	size_t _reserved = 0;
};

} // namespace orvexium
