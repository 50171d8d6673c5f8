// The settings schema and the shown instance's settings, fetched once and
// kept fresh by "settings-update".

import { api } from './api.js';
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

// Stores sections of the shown instance (one "setconfig").
export async function saveSections(sections) {
	await api.request('config', { subcommand: 'setconfig', config: sections });
	const config = store.get('config');
	if (config) store.set({ config: { ...config, ...JSON.parse(JSON.stringify(sections)) } });
}
