// The colour profiles of the shown instance: the brightness each one runs
// at now and the one the "Image processing" settings store for it.

import { store } from './store.js';

const brightnessOf = (profile) => (Number.isFinite(profile?.brightness) ? profile.brightness : 100);

// [{ id, now, stored, leds }] in the order of the profiles; `now` is null
// before the daemon told it, `stored` and `leds` are null without the
// settings (they need a sign-in).
export function profileBrightness() {
	const live = store.get('adjustments');
	const kept = store.get('config')?.color?.channelAdjustment;
	const stored = Array.isArray(kept) ? kept : null;
	const count = Math.max(live.length, stored ? stored.length : 0);
	const list = [];
	for (let i = 0; i < count; i++) {
		list.push({
			id: String(live[i]?.id ?? stored?.[i]?.id ?? ''),
			now: i < live.length ? brightnessOf(live[i]) : null,
			stored: stored && i < stored.length ? brightnessOf(stored[i]) : null,
			leds: stored && typeof stored[i]?.leds === 'string' ? stored[i].leds : null,
		});
	}
	return list;
}

// A profile in words: its name, and the LEDs it covers unless all of them.
export function profileName(profile) {
	const name = profile.id ? `"${profile.id}"` : 'a profile without a name';
	return profile.leds && profile.leds.trim() !== '*' ? `${name} (LEDs ${profile.leds.trim()})` : name;
}
