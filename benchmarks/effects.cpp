// One tick of the effects at their real sizes, each next to a baseline in the
// same program:
// - BM_Tick/"Rainbow swirl" (an 80 × 45 conical gradient) against
//   BM_Atan2fCanvas, the math library's atan2f over the canvas's 3,600 pixel
//   positions (target: at most 0.5 of it);
// - BM_LedTick/"Blue mood blobs" on 1,000 LEDs against BM_Sin1000, the same
//   1,000 std::sin calls (target: at most 1.2 of it);
// - "Double swirl", "Sea waves" and "Plasma" against BM_CloneCanvas, the copy
//   of the canvas the runtime sends every tick;
// - "Police Lights Solid" and "Candle" on 1,000 LEDs against BM_CopyLeds,
//   a copy of the 1,000-LED list.

#include "BenchMain.h"

#include <effects/AnimationBase.h>
#include <effects/EffectFactory.h>
#include <effects/Painter.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int WIDTH = 80;
constexpr int HEIGHT = 45;
constexpr int LEDS = 1000;

std::unique_ptr<AnimationBase> makeEffect(const std::string& name)
{
	for (const EffectDefinition& definition : EffectFactory::getAvailableEffects())
		if (definition.name == name)
			return definition.factory();
	return nullptr;
}

// A canvas animation: play() draws one frame.
void BM_Tick(benchmark::State& state, const std::string& name)
{
	std::unique_ptr<AnimationBase> animation = makeEffect(name);
	Painter painter(12, 10);
	animation->init(painter, 10);
	std::vector<ColorRgb> leds;
	for (auto _ : state)
	{
		animation->play(painter);
		benchmark::DoNotOptimize(animation->hasLedData(leds));
		benchmark::DoNotOptimize(painter.image().rawData());
	}
}
BENCHMARK_CAPTURE(BM_Tick, RainbowSwirl, std::string("Rainbow swirl"));
BENCHMARK_CAPTURE(BM_Tick, DoubleSwirl, std::string("Double swirl"));
BENCHMARK_CAPTURE(BM_Tick, SeaWaves, std::string("Sea waves"));
BENCHMARK_CAPTURE(BM_Tick, Plasma, std::string("Plasma"));

// An LED animation on 1,000 LEDs, past its set-up tick.
void BM_LedTick(benchmark::State& state, const std::string& name)
{
	std::unique_ptr<AnimationBase> animation = makeEffect(name);
	Painter painter(12, 10);
	animation->init(painter, 10);
	std::vector<ColorRgb> leds(LEDS);
	animation->play(painter);
	animation->hasLedData(leds);
	for (auto _ : state)
	{
		animation->play(painter);
		benchmark::DoNotOptimize(animation->hasLedData(leds));
		benchmark::DoNotOptimize(leds.data());
	}
}
BENCHMARK_CAPTURE(BM_LedTick, BlueMoodBlobs, std::string("Blue mood blobs"));
BENCHMARK_CAPTURE(BM_LedTick, PoliceLightsSolid, std::string("Police Lights Solid"));
BENCHMARK_CAPTURE(BM_LedTick, Candle, std::string("Candle"));

// Baseline: atan2f of every pixel position of the canvas, relative to its centre.
void BM_Atan2fCanvas(benchmark::State& state)
{
	for (auto _ : state)
	{
		float sum = 0;
		for (int i = 0; i < HEIGHT; ++i)
		{
			const float y = static_cast<float>(HEIGHT / 2 - i);
			for (int j = 0; j < WIDTH; ++j)
			{
				float x = static_cast<float>(j - WIDTH / 2);
				benchmark::DoNotOptimize(x);
				sum += std::atan2(y, x);
			}
		}
		benchmark::DoNotOptimize(sum);
	}
}
BENCHMARK(BM_Atan2fCanvas);

// Baseline: the 1,000 sines of one mood-blobs tick.
void BM_Sin1000(benchmark::State& state)
{
	double phase = 0;
	for (auto _ : state)
	{
		double sum = 0;
		for (int j = 0; j < LEDS; ++j)
			sum += std::sin(5 * 2 * M_PI * j / LEDS - phase);
		phase = std::fmod(phase + 0.0262, 2 * M_PI);
		benchmark::DoNotOptimize(sum);
	}
}
BENCHMARK(BM_Sin1000);

// Baseline: the copy of the canvas the runtime sends after a canvas tick.
void BM_CloneCanvas(benchmark::State& state)
{
	Painter painter(WIDTH, HEIGHT);
	for (auto _ : state)
	{
		Image<ColorRgb> copy = painter.image().clone();
		benchmark::DoNotOptimize(copy.rawData());
	}
}
BENCHMARK(BM_CloneCanvas);

// Baseline: a copy of the 1,000-LED list.
void BM_CopyLeds(benchmark::State& state)
{
	const std::vector<ColorRgb> leds(LEDS, ColorRgb(1, 2, 3));
	for (auto _ : state)
	{
		std::vector<ColorRgb> copy = leds;
		benchmark::DoNotOptimize(copy.data());
	}
}
BENCHMARK(BM_CopyLeds);

} // namespace

ORVEXIUM_BENCHMARK_MAIN()
