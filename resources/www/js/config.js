// The settings schema and the shown instance's settings, fetched once and
// kept fresh by "settings-update".

import { api, ApiError } from './api.js';
import { sameJson } from './form.js';
import { store } from './store.js';

export const GLOBAL_SECTIONS = new Set(['jsonServer', 'protoServer', 'flatbufServer', 'network', 'webConfig', 'logger',
	'videoDetection', 'mqtt', 'automaticToneMapping']);

export async function loadSchema() {
	if (!store.get('schema')) {
		const reply = await api.request('config', { subcommand: 'getschema' });
		store.set({ schema: reply.info });
	}
	return store.get('schema');
}

export async function loadConfig(force = false) {
	if (force || !store.get('config')) {
		const reply = await api.request('config', { subcommand: 'getconfig' });
		store.set({ config: reply.info });
	}
	return store.get('config');
}

// Stores sections of the shown instance (one "setconfig"). Refused because
// the sign-in ended, the save waits for the next sign-in and is made then,
// unless the sections were changed elsewhere meanwhile: it would overwrite
// that change, so the user's values stay in the form to be checked first.
export async function saveSections(sections) {
	const base = store.get('config');
	const resume = async () => {
		const fresh = await loadConfig(true);
		const changed = base ? Object.keys(sections).filter((name) => !sameJson(base[name], fresh[name])) : [];
		if (changed.length) {
			throw new ApiError('Not saved: while you were signed out these settings were changed elsewhere. '
				+ 'Your changes are still in the form: check them and save again.');
		}
		return api.request('config', { subcommand: 'setconfig', config: sections });
	};
	await api.request('config', { subcommand: 'setconfig', config: sections }, { resume });
	const config = store.get('config');
	if (config) store.set({ config: { ...config, ...JSON.parse(JSON.stringify(sections)) } });
}
