// The effect engine of an instance: its copy of the effect registry and the
// smoothing configurations it registers for the effects.

#include "InstanceTestSupport.h"

#include <effects/EffectFactory.h>

#include <set>

using namespace instance_test;

// Definitions without settings of their own share configuration 1 (200 ms,
// 25 Hz); those asking for the same settings share one: the music effects a
// pass-through configuration, "Rainbow swirl", "Sea waves" and "Warm mood
// blobs" configuration 1 again; "Candle" (500 ms, 20 Hz) has its own.
TEST_F(InstanceTest, EngineListsTheEffectsAndRegistersTheirSmoothing)
{
	OrvexiumInstance& instance = startInstance();
	const std::list<EffectDefinition> effects = instance.getEffects();
	const std::list<EffectDefinition>& registry = EffectFactory::getAvailableEffects();
	ASSERT_EQ(effects.size(), 54u);

	std::set<int> musicConfigs;
	int candleConfig = -1;
	auto registered = registry.begin();
	for (const EffectDefinition& definition : effects)
	{
		SCOPED_TRACE(definition.name);
		EXPECT_EQ(definition.name, (registered++)->name) << "registry order";
		if (definition.name.rfind("Music:", 0) == 0)
			musicConfigs.insert(definition.smoothingConfig);
		else if (definition.name == "Candle")
			candleConfig = definition.smoothingConfig;
		else
			EXPECT_EQ(definition.smoothingConfig, 1);
	}
	ASSERT_EQ(musicConfigs.size(), 1u);
	const int musicConfig = *musicConfigs.begin();
	EXPECT_NE(musicConfig, 1);
	EXPECT_NE(candleConfig, 1);
	EXPECT_NE(candleConfig, musicConfig);
	EXPECT_GT(candleConfig, 0);

	// The configurations exist in the instance's smoothing: asking for the
	// same settings again finds them.
	EXPECT_EQ(instance.updateSmoothingConfig(1000, 500, 20.0, false), static_cast<unsigned>(candleConfig));
	EXPECT_EQ(instance.updateSmoothingConfig(1000, 0, 0.0, true), static_cast<unsigned>(musicConfig));
	EXPECT_EQ(instance.updateSmoothingConfig(1000, 200, 25.0, false), 1u);

	// The registry keeps its own values.
	EXPECT_EQ(registry.front().smoothingConfig, 0);
}
