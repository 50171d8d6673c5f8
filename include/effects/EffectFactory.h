#pragma once

// The registry of the built-in effects: 54 definitions in a fixed order, the
// music effects (names beginning with "Music:") first. It is filled from one
// list on first use and does not change afterwards; every instance's effect
// engine keeps a copy of it.

#include <effects/EffectDefinition.h>

#include <list>

class EffectFactory
{
public:
	// Appends a copy of the definition; always true.
	static bool registerEffect(const EffectDefinition& definition);

	// The registry, after appending a copy of the definition when one is given.
	static const std::list<EffectDefinition>& getAvailableEffects(const EffectDefinition* definition = nullptr);
};
