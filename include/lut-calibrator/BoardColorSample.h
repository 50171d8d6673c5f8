#pragma once

// One colour of the 17 × 17 × 17 test grid: the RGB shown for it, the YUV
// pixels captured for it (as a histogram of distinct values), their average
// and most frequent values, and the RGB colours the LUT produced for those
// values. Copied by value; no locking.

#include <lut-calibrator/ColorSpaceMath.h>

#include <utility>
#include <vector>

class BoardColorSample
{
public:
	// Adds one captured Y, U, V pixel.
	void addColor(const byte3& yuv);
	// Derives the top colours and the average from the histogram; false (and
	// nothing changed) when it is empty or a channel spreads more than 16.
	bool computeFinal();
	// Adds every pixel of other's histogram, then computeFinal.
	bool merge(const BoardColorSample& other);

	// The RGB colour shown for this grid point; also sets its LCH.
	void setReference(const byte3& rgb);
	// The grid coordinates; also sets the colour class.
	void setPosition(int r, int g, int b);

	bool hasData() const { return _count > 0; }
	// Enough pixels for a final reading (more than three cells of nine).
	bool isComplete() const { return _count > 27; }

	int3 getReferenceRgb() const { return _referenceRgb; }
	// L, C, H of the reference colour and its colour class.
	std::pair<double3, int> getReferenceLch() const { return { _referenceLch, _colorClass }; }
	int getColorClass() const { return _colorClass; }
	byte3 getPosition() const { return _position; }
	int getCount() const { return _count; }
	byte3 getFinalYuv() const { return _finalYuv; }
	double3 getAverageYuv() const { return _averageYuv; }
	byte3 getMinYuv() const { return _minYuv; }
	byte3 getMaxYuv() const { return _maxYuv; }
	std::vector<byte3> getCorrectedColors() const { return _correctedColors; }
	std::vector<std::pair<byte3, int>> getTopColors() const { return _topColors; }
	std::vector<std::pair<double3, int>> getTopColorsNormalized() const { return _topColorsNormalized; }

	// Appended unless an equal colour is already there.
	void addCorrectedColor(const byte3& rgb);

	// How far `rgb` is from the reference colour (lower is better); the
	// squared distance, capped at 500000, weighted by the kind of colour and
	// the direction of a hue error.
	int errorScore(const int3& rgb) const;

	// The class of the grid point (r, g, b): 3 for the outer ring of
	// primaries and mixes, 1 and 2 for the rings at levels 8 and 12, else 0.
	static int colorClassOf(int r, int g, int b);

private:
	int _count = 0;
	int3 _referenceRgb;
	double3 _referenceLch;
	std::vector<byte3> _correctedColors;
	double3 _averageYuv;
	std::vector<std::pair<byte3, int>> _histogram;
	std::vector<std::pair<byte3, int>> _topColors;
	std::vector<std::pair<double3, int>> _topColorsNormalized;
	byte3 _minYuv;
	byte3 _maxYuv;
	byte3 _finalYuv;
	byte3 _position;
	int _colorClass = 0;
};
