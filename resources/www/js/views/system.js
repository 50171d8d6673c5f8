// System information and the settings backup.

import { api } from '../api.js';
import { store } from '../store.js';
import { h, fill, button, section, toast, downloadFile } from '../dom.js';
import { keyLabel } from '../texts.js';

// Labels of the information the daemon gives, in the order shown.
const SYSTEM_LABELS = [
	['prettyName', 'Operating system'], ['productType', 'Operating system type'], ['productVersion', 'Operating system version'],
	['kernelType', 'Kernel'], ['kernelVersion', 'Kernel version'], ['architecture', 'Architecture'], ['wordSize', 'Word size'],
	['cpuModelName', 'CPU model'], ['cpuHardware', 'CPU hardware'], ['cpuRevision', 'CPU revision'],
	['hostName', 'Host name'], ['domainName', 'Domain'], ['qtVersion', 'Qt version'], ['openssl', 'TLS library'],
];
const ORVEXIUM_LABELS = [
	['version', 'Version'], ['build', 'Build'], ['time', 'Built on'], ['gitremote', 'Source code'], ['id', 'Installation ID'],
	['readOnlyMode', 'Settings read-only'],
];

// Keys whose values mean nothing to a user (the CPU's model number of its family).
const HIDDEN_KEYS = new Set(['cpuModelType']);

function shownValue(key, value) {
	if (typeof value === 'boolean') return value ? 'yes' : 'no';
	if (value === null || value === undefined) return '';
	if (typeof value === 'object') return JSON.stringify(value);
	const text = String(value).trim();
	// what the build or the system could not tell is left out
	if (/^unknown$/i.test(text)) return '';
	return key === 'wordSize' && /^\d+$/.test(text) ? `${text} bit` : text;
}

// Labelled rows of what has a value; keys the page has no label for come last, made readable.
function infoList(object, labels) {
	const known = new Set(labels.map(([key]) => key));
	const rows = [...labels, ...Object.keys(object || {}).filter((k) => !known.has(k) && !HIDDEN_KEYS.has(k)).map((k) => [k, keyLabel(k)])]
		.map(([key, label]) => [label, shownValue(key, object?.[key])])
		.filter(([, value]) => value !== '');
	return h('dl', { class: 'info' }, rows.flatMap(([label, value]) => [h('dt', null, label), h('dd', null, value)]));
}

function backupCard() {
	const download = button('Download a backup', async () => {
		try {
			const reply = await api.request('save-db');
			downloadFile(`orvexium-backup-${new Date().toISOString().slice(0, 10)}.json`,
				JSON.stringify(reply.info, null, '\t'), 'application/json');
		} catch (e) {
			toast(e.message, 'error');
		}
	});
	download.id = 'save-db';
	const file = h('input', { type: 'file', id: 'backup-file', accept: '.json,application/json' });
	const restore = button('Restore the backup', async () => {
		const chosen = file.files?.[0];
		if (!chosen) return toast('Choose a backup file first.', 'error');
		if (chosen.size > 32 * 1024 * 1024) return toast('This file is too large for a backup.', 'error');
		let backup;
		try {
			backup = JSON.parse(await chosen.text());
		} catch (e) {
			return toast('The file is no JSON backup.', 'error');
		}
		if (!confirm('Replace all settings with the backup? Orvexium ends afterwards and uses the backup at its next start.')) return;
		// The page says it is restoring until the daemon took the backup or
		// refused it. A backup taken as it was is not answered (the daemon
		// ends); one the daemon repaired is answered with its repairs, and
		// the daemon ends right after: either way the backup is in place.
		store.set({ restoring: true, restoreRepairs: [] });
		api.request('load-db', { config: backup }).then((r) => {
			const repairs = Array.isArray(r?.info?.repairs) ? r.info.repairs.map(String) : [];
			store.set({ restoreRepairs: repairs, restoring: false, connection: 'ended' });
		}, (e) => {
			store.set({ restoring: false });
			toast(e.message, 'error');
		});
	}, 'danger');
	restore.id = 'load-db';
	return section('Backup', h('div', { class: 'actions' }, download),
		h('div', { class: 'field' }, h('label', { for: file.id }, 'Backup file'), file), h('div', { class: 'actions' }, restore));
}

export function mount(root) {
	const sys = h('div', { id: 'sysinfo' }, h('p', { class: 'muted' }, 'Loading…'));
	const admin = store.get('admin');
	root.append(h('h1', null, 'System'), h('div', { class: 'grid' }, section('Information', sys), admin ? backupCard() : null,
		admin ? null : section('More', h('p', null, 'Sign in on the Account page to make backups and read the log.'))));
	api.request('sysinfo').then((r) => fill(sys, h('h3', null, 'Computer'), infoList(r.info.system, SYSTEM_LABELS),
		h('h3', null, 'Orvexium'), infoList(r.info.orvexium, ORVEXIUM_LABELS)))
		.catch((e) => fill(sys, h('p', { class: 'alert' }, e.message)));
}
