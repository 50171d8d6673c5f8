#pragma once

// The sound analysis of the music effects. The capture thread evaluates the
// eight band sums of every captured buffer into one process-wide record:
// band levels against adaptive maxima, falling peak levels, an overall level,
// a peak-weighted average colour and three colours that wander towards it at
// different speeds ("MULTI COLOR", "FAST" and "SLOW"). Every evaluation with
// usable levels increments resultIndex.
//
// Music animations poll the record with pollResult: under the analysis lock it
// hands out each new result once and, with smoothing on, up to two in-between
// steps of the colours. What it hands out is a copy (the animation's own
// snapshot), so an animation draws a whole frame from one evaluation while the
// capture thread goes on with the next buffer.
//
// Divisions are integer divisions that truncate towards zero.

#include <utils/ColorRgb.h>

#include <QMutex>

#include <cstddef>
#include <cstdint>

class AnimationBaseMusic;

// The colour state that every evaluation advances and that each music
// animation keeps between polls.
struct MusicColorState
{
	ColorRgb multiColor;
	ColorRgb fastColor;
	ColorRgb slowColor;
	// Per-channel step (red, green, blue) and how many more evaluations reuse it.
	int multiDelta[3] = {};
	int multiSteps = 0;
	int slowDelta[3] = {};
	int slowSteps = 0;
	int fastDelta[3] = {};
	int fastSteps = 0;
};

struct SoundCaptureResult
{
	static constexpr int BANDS = 8;

	SoundCaptureResult();

	// Everything back to its initial value; the band colours stay.
	void reset();
	void clearBandSums();
	// Adds one FFT magnitude to a band (0..7; others are ignored).
	void addToBand(int band, int magnitude);
	// Evaluates the band sums of one buffer, silent buffers included.
	void evaluate();

	// Level, largest peak and the colours; answers validData.
	bool getSummary(int& level, int& maxPeakLevel, ColorRgb& multiColor, ColorRgb* fastColor,
		ColorRgb* slowColor) const;
	// The first min(length, 8) peak levels.
	void copyPeakLevels(uint8_t* out, size_t length) const;
	// A band's colour; band 0's for a band above 7.
	ColorRgb getBandColor(uint8_t band) const;
	// The level moving from previousLevel to level in thirds (steps 2, 1), else level.
	int getLevelInThirds(int step) const;
	// The level in halves: step 2 the middle, step 1 the level, any other step -1.
	int getLevelInHalves(int step) const;
	// Raises the colour's HSV value to minimumValue, keeping hue and saturation.
	static void ensureMinimumValue(ColorRgb& color, int minimumValue);

	// Moves one colour of currentColors by half its step while it has steps
	// left; step 0 uses one of them up. False (and no change) without steps.
	bool stepMultiColor(int step);
	bool stepFastColor(int step);
	bool stepSlowColor(int step);

	// One poll of a music animation, for the sound capture to answer with its
	// record, analysis lock and smoothing setting. A result index the
	// animation has not seen yet gives the result with every requested flag
	// set and *smoothingStep 2; after that, with smoothing on, two in-between
	// steps of the requested colours (the flags tell which of them moved);
	// otherwise null. The answer is the animation's snapshot, copied under
	// the lock; each flag pointer may be null.
	static const SoundCaptureResult* pollResult(SoundCaptureResult& shared, QBasicMutex& analysisLock,
		bool smoothing, AnimationBaseMusic* animation, uint32_t& lastIndex, bool* newMulti, bool* newSlow,
		bool* newFast, int* smoothingStep);

	int peakSumMax = 0;
	bool validData = false;
	int resultIndex = 0;
	int bandSum[BANDS] = {};
	int previousBandSum[BANDS] = {};
	int bandMaximum[BANDS] = {};
	uint8_t bandLevel[BANDS] = {};
	uint8_t peakDecay[BANDS] = {};
	uint8_t peakLevel[BANDS] = {};
	ColorRgb bandColor[BANDS];
	int levelDecay = 10;
	ColorRgb averageColor;
	int level = 0;
	int previousLevel = 0;
	int maxPeakLevel = 0;
	// A copy of targetColors after every evaluation; the scratch space in
	// which a poll steps an animation's colours.
	MusicColorState currentColors;
	// The colour state every evaluation advances.
	MusicColorState targetColors;
};
