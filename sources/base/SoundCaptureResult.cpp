/*
 * Turns the band sums of a sound buffer into band levels, decaying peaks, an overall level and
 * three colours that follow a mix of the band colours at different paces. For each buffer the sums
 * are cleared, filled with magnitudes and then evaluated, in that order. A usable evaluation
 * raises the result index, which pollResult() compares with the last one the animation saw. A new
 * result is copied into the animation's snapshot; between results, up to two half steps move the
 * animation's own colours on.
 */
#include <base/SoundCaptureResult.h>

#include <effects/AnimationBaseMusic.h>
#include <effects/ColorChannels.h>
#include <utils/ColorUtils.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

namespace {

constexpr ColorRgb DEFAULT_BAND_COLORS[SoundCaptureResult::BANDS] = { { 255, 0, 0 }, { 190, 0, 0 },
	{ 160, 160, 0 }, { 50, 190, 20 }, { 20, 255, 50 }, { 0, 212, 160 }, { 0, 120, 190 }, { 0, 0, 255 } };

uint8_t toByte(int value)
{
	return static_cast<uint8_t>(std::clamp(value, 0, 255));
}

// How far one colour moves towards the target per evaluation, and for how
// many further evaluations a step is reused.
struct Pace
{
	// Keeps the unit at 2 or more: 30 / 15, 16 / 8 and 22 / 11 all give 2, so the division by the
	// unit never meets zero.
	int minimumDistance;
	int divisor;
	bool fast;
};

constexpr Pace FAST_PACE{ 30, 15, true };
constexpr Pace SLOW_PACE{ 16, 8, false };
constexpr Pace MULTI_PACE{ 22, 11, false };

void moveTowards(ColorRgb& color, int (&delta)[3], int& steps, const ColorChannels& target, const Pace& pace)
{
	ColorChannels channels = channelsOf(color);
	// A step with repeats left is applied unchanged, even if the target has moved since.
	if (steps > 0)
	{
		--steps;
	}
	else
	{
		int difference[3];
		int squares = 0;
		for (int c = 0; c < 3; ++c)
		{
			difference[c] = target[c] - channels[c];
			squares += difference[c] * difference[c];
		}
		// From black to (100, 0, 0) at the slow pace, the distance is 100, the unit 100 / 8 = 12
		// and red moves by 100 / 12 = 8. That is at least 3, so the step is reused three more
		// times.
		const int distance = std::max(std::clamp(static_cast<int>(std::sqrt(squares)), 0, 255), pace.minimumDistance);
		const int unit = distance / pace.divisor;

		int largest = 0;
		for (int c = 0; c < 3; ++c)
		{
			// A difference smaller than the unit would divide to 0 and never close, so it moves by
			// 1 instead.
			if (difference[c] == 0)
				delta[c] = 0;
			else if (std::abs(difference[c]) < unit)
				delta[c] = difference[c] > 0 ? 1 : -1;
			else
				delta[c] = difference[c] / unit;
			largest = std::max(largest, std::abs(delta[c]));
		}

		if (pace.fast)
			steps = largest >= 2 ? 1 : 0;
		else
			steps = largest >= 3 ? 3 : (largest >= 2 ? 1 : 0);
	}

	for (int c = 0; c < 3; ++c)
		channels[c] += delta[c];
	color = colorOf(channels);
}

// Half a step of one colour while it has steps left.
bool halfStep(ColorRgb& color, const int (&delta)[3], int& steps, int step)
{
	// While steps are left, the next move of this colour adds the same delta, so half of it can be
	// shown early. The calls come with step 1 and then 0, and the count drops on the second: a
	// delta of 8 is shown as 4 and 4.
	if (steps < 1)
		return false;
	ColorChannels channels = channelsOf(color);
	for (int c = 0; c < 3; ++c)
		channels[c] += delta[c] / 2;
	color = colorOf(channels);
	if (step == 0)
		--steps;
	return true;
}

} // namespace

SoundCaptureResult::SoundCaptureResult()
{
	// Set only here: reset() leaves the band colours alone.
	std::copy(std::begin(DEFAULT_BAND_COLORS), std::end(DEFAULT_BAND_COLORS), bandColor);
	reset();
}

void SoundCaptureResult::reset()
{
	peakSumMax = 0;
	validData = false;
	// pollResult() looks for a different index, not a larger one, so an animation that saw a
	// higher index notices the restart.
	resultIndex = 0;
	std::fill(std::begin(bandSum), std::end(bandSum), 0);
	std::fill(std::begin(previousBandSum), std::end(previousBandSum), 0);
	std::fill(std::begin(bandMaximum), std::end(bandMaximum), 0);
	std::fill(std::begin(bandLevel), std::end(bandLevel), 0);
	std::fill(std::begin(peakDecay), std::end(peakDecay), 10);
	std::fill(std::begin(peakLevel), std::end(peakLevel), 0);
	levelDecay = 10;
	averageColor = ColorRgb::BLACK;
	level = 0;
	previousLevel = 0;
	maxPeakLevel = 0;
	currentColors = MusicColorState();
	targetColors = MusicColorState();
}

void SoundCaptureResult::clearBandSums()
{
	// The sums of the previous buffer stay in previousBandSum, which evaluate() still needs for
	// its averages.
	std::fill(std::begin(bandSum), std::end(bandSum), 0);
}

void SoundCaptureResult::addToBand(int band, int magnitude)
{
	if (band >= 0 && band < BANDS)
		bandSum[band] += magnitude;
}

void SoundCaptureResult::evaluate()
{
	validData = true;

	for (int i = 0; i < BANDS; ++i)
	{
		// A band's maximum follows its loudest average; the first one makes
		// this buffer unusable, and it lifts the quiet bands' maxima along.
		const int average = static_cast<int>((int64_t(previousBandSum[i]) + bandSum[i]) / 2);
		if (bandMaximum[i] <= average && average > 400)
		{
			// The remaining bands then skip their levels too, and the index stays put, so this
			// buffer is not announced as a new result.
			if (bandMaximum[i] == 0)
				validData = false;
			bandMaximum[i] = average;
			// An average of 2,000 lifts a maximum of 100 to 500, so faint noise in that band does
			// not read as full level.
			const int quarter = average / 4;
			for (int j = 0; j < BANDS; ++j)
				if (j != i && bandMaximum[j] < quarter && bandMaximum[j] < 400)
					bandMaximum[j] = quarter;
		}

		if (validData && bandMaximum[i] > 0)
		{
			// The maximum follows an average, so a single sum can exceed it: 1,000 and then 3,000
			// give a maximum of 2,000 and a value of 382, cut to 255.
			const int value = static_cast<int>(
				std::clamp<int64_t>(int64_t(bandSum[i]) * 255 / bandMaximum[i], 0, 255));
			bandLevel[i] = static_cast<uint8_t>(value);
			// The fall speeds up until it would pass the value. A peak of 200 with decay 20,
			// followed by silence, goes 180, 150, 105, 38, 0. The test also keeps the subtraction
			// below from going negative.
			if (value >= peakLevel[i] || peakLevel[i] - peakDecay[i] < value)
			{
				peakLevel[i] = static_cast<uint8_t>(value);
				peakDecay[i] = static_cast<uint8_t>(std::max(3, value / 10));
			}
			else
			{
				peakLevel[i] = static_cast<uint8_t>(peakLevel[i] - peakDecay[i]);
				peakDecay[i] = static_cast<uint8_t>(std::min(255, peakDecay[i] * 3 / 2));
			}
		}

		previousBandSum[i] = bandSum[i];
	}

	// Large maxima shrink slowly, so quieter sound regains its range after a loud passage.
	for (int& maximum : bandMaximum)
		if (maximum > 2000)
			maximum -= 2;

	if (validData)
	{
		int sum = 0;
		for (uint8_t peak : peakLevel)
			sum += peak;
		peakSumMax = std::max(peakSumMax, sum);

		// Stays 0 until some peak has been above 0, and the level below divides by it.
		if (peakSumMax > 0)
		{
			maxPeakLevel = *std::max_element(std::begin(peakLevel), std::end(peakLevel));

			// With a sum of 600, a reference of 1,200 and a largest peak of 200, the share is 127
			// and the level (127 + 200) / 2 = 163.
			int overall = std::min(255, sum * 255 / peakSumMax);
			overall = std::min(255, (overall + maxPeakLevel) / 2);

			// The level jumps up and falls in doubling steps.
			previousLevel = level;
			// From 140 with decay 10 and nothing to hold it up, the level goes 130, 110, 70 and
			// then straight to 0, as 70 - 80 would pass the target.
			if (overall < level && level - levelDecay >= overall)
			{
				level -= levelDecay;
				levelDecay = std::min(255, 2 * levelDecay);
			}
			else
			{
				level = overall;
				levelDecay = std::max(3, overall / 14);
			}

			// The bands whose peak is above four fifths of the largest mix their colours.
			ColorChannels mix = { 0, 0, 0 };
			if (maxPeakLevel > 0)
			{
				for (int j = 0; j < BANDS; ++j)
				{
					// The loudest band counts in full. A peak of 180 beside a largest of 200 gives
					// 900 - 800 = 100, so half its colour; negative weights are cut to 0 below.
					const int weight = 5 * peakLevel[j] - 4 * maxPeakLevel;
					const ColorChannels band = channelsOf(bandColor[j]);
					for (int c = 0; c < 3; ++c)
						mix[c] += std::max(0, band[c] * weight / maxPeakLevel);
				}
			}
			ColorChannels average = { 0, 0, 0 };
			const int largest = std::max({ mix[0], mix[1], mix[2] });
			// The strongest channel is stretched to 255 and all get 32 more, which pales the
			// colour, before the level dims them. Pure red at level 128 becomes (128, 16, 16).
			if (largest != 0)
			{
				for (int c = 0; c < 3; ++c)
					average[c] = std::min(255, std::max(0, mix[c] * 255 / largest + 32)) * level / 255;
			}

			// Two thirds of the target come from this buffer: 90 before and 180 now give 150. The
			// unblended average is stored for the next round.
			const ColorChannels previous = channelsOf(averageColor);
			ColorChannels target;
			for (int c = 0; c < 3; ++c)
				target[c] = (previous[c] + 2 * average[c]) / 3;
			averageColor = colorOf(average);

			MusicColorState& colors = targetColors;
			moveTowards(colors.fastColor, colors.fastDelta, colors.fastSteps, target, FAST_PACE);
			moveTowards(colors.slowColor, colors.slowDelta, colors.slowSteps, target, SLOW_PACE);
			moveTowards(colors.multiColor, colors.multiDelta, colors.multiSteps, target, MULTI_PACE);
		}

		// Lets the reference sink again after a loud passage, but not below 1,024.
		if (peakSumMax > 1024)
			peakSumMax -= 1;
	}

	currentColors = targetColors;
	if (validData)
		++resultIndex;
}

bool SoundCaptureResult::getSummary(int& outLevel, int& outMaxPeakLevel, ColorRgb& multiColor, ColorRgb* fastColor,
	ColorRgb* slowColor) const
{
	// The outputs are filled even when the return value is false.
	outLevel = level;
	outMaxPeakLevel = maxPeakLevel;
	multiColor = currentColors.multiColor;
	if (fastColor != nullptr)
		*fastColor = currentColors.fastColor;
	if (slowColor != nullptr)
		*slowColor = currentColors.slowColor;
	return validData;
}

void SoundCaptureResult::copyPeakLevels(uint8_t* out, size_t length) const
{
	// Entries of the output beyond the last band are left as they were.
	std::copy_n(peakLevel, std::min<size_t>(length, BANDS), out);
}

ColorRgb SoundCaptureResult::getBandColor(uint8_t band) const
{
	return band < BANDS ? bandColor[band] : bandColor[0];
}

int SoundCaptureResult::getLevelInThirds(int step) const
{
	// The step counts down from 2: a rise from 60 to 120 reads 80, 100 and then 120.
	if (step == 2)
		return std::clamp(previousLevel + (level - previousLevel) / 3, 0, 255);
	if (step == 1)
		return std::clamp(previousLevel + 2 * (level - previousLevel) / 3, 0, 255);
	return level;
}

int SoundCaptureResult::getLevelInHalves(int step) const
{
	// A rise from 60 to 120 reads 90 at step 2 and 120 at step 1. Other steps give -1, which a
	// caller must not take for a level.
	if (step == 2)
		return std::clamp((previousLevel + level) / 2, 0, 255);
	if (step == 1)
		return level;
	return -1;
}

void SoundCaptureResult::ensureMinimumValue(ColorRgb& color, int minimumValue)
{
	uint16_t hue;
	uint8_t saturation, value;
	ColorUtils::rgb2hsv(color.red, color.green, color.blue, hue, saturation, value);
	// Only darker colours are changed, keeping their hue and saturation.
	if (value < minimumValue)
		ColorUtils::hsv2rgb(hue, saturation, toByte(minimumValue), color.red, color.green, color.blue);
}

bool SoundCaptureResult::stepMultiColor(int step)
{
	return halfStep(currentColors.multiColor, currentColors.multiDelta, currentColors.multiSteps, step);
}

bool SoundCaptureResult::stepFastColor(int step)
{
	return halfStep(currentColors.fastColor, currentColors.fastDelta, currentColors.fastSteps, step);
}

bool SoundCaptureResult::stepSlowColor(int step)
{
	return halfStep(currentColors.slowColor, currentColors.slowDelta, currentColors.slowSteps, step);
}

const SoundCaptureResult* SoundCaptureResult::pollResult(SoundCaptureResult& shared, QBasicMutex& analysisLock,
	bool smoothing, AnimationBaseMusic* animation, uint32_t& lastIndex, bool* newMulti, bool* newSlow,
	bool* newFast, int* smoothingStep)
{
	if (animation == nullptr || smoothingStep == nullptr)
		return nullptr;

	// The animation's colours are stepped in its own snapshot: the shared
	// record is only read, so one animation's steps never reach another.
	MusicColorState& colors = animation->musicColorState();
	SoundCaptureResult& snapshot = animation->resultSnapshot();

	// Held until the copy is complete, so evaluate() cannot change the record halfway.
	std::lock_guard<QBasicMutex> lock(analysisLock);
	if (lastIndex != static_cast<uint32_t>(shared.resultIndex))
	{
		// A new result discards unfinished half steps: the colours restart from the shared ones,
		// and the step counter allows two more polls before null is returned.
		lastIndex = static_cast<uint32_t>(shared.resultIndex);
		colors = shared.targetColors;
		*smoothingStep = 2;
		for (bool* flag : { newMulti, newSlow, newFast })
			if (flag != nullptr)
				*flag = true;
		snapshot = shared;
		snapshot.currentColors = colors;
		return &snapshot;
	}

	if (*smoothingStep <= 0 || !smoothing)
		return nullptr;

	--*smoothingStep;
	// The shared record brings its own colours along, so the animation's are put back before
	// stepping and saved again afterwards; otherwise the second half step would lose the first.
	snapshot = shared;
	snapshot.currentColors = colors;
	if (newMulti != nullptr)
		*newMulti = snapshot.stepMultiColor(*smoothingStep);
	if (newSlow != nullptr)
		*newSlow = snapshot.stepSlowColor(*smoothingStep);
	if (newFast != nullptr)
		*newFast = snapshot.stepFastColor(*smoothingStep);
	colors = snapshot.currentColors;
	return &snapshot;
}
