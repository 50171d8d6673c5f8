// System information, the log, and the settings backup.

import { api } from '../api.js';
import { store } from '../store.js';
import { h, fill, button, section, toast } from '../dom.js';

const MAX_LOG_LINES = 500;

function infoList(object) {
	return h('dl', { class: 'info' }, Object.entries(object || {}).flatMap(([k, v]) => [h('dt', null, k), h('dd', null, typeof v === 'object' ? JSON.stringify(v) : String(v))]));
}

function logCard() {
	const lines = h('ol', { class: 'log', id: 'log', 'aria-live': 'off' });
	let running = false;
	const toggle = button('Show the log', async () => {
		try {
			await api.request('logging', { subcommand: running ? 'stop' : 'start' });
			running = !running;
			toggle.textContent = running ? 'Stop the log' : 'Show the log';
		} catch (e) {
			toast(e.message, 'error');
		}
	});
	toggle.id = 'log-toggle';
	const off = api.on('logging-update', (m) => {
		for (const r of m.result?.messages || []) {
			const time = new Date(Number(r.utime) || 0).toLocaleTimeString();
			lines.appendChild(h('li', { class: `level-${String(r.levelString || '').toLowerCase()}` }, `${time} ${r.levelString} ${r.loggerName}: ${r.message}`));
		}
		while (lines.childElementCount > MAX_LOG_LINES) lines.firstElementChild.remove();
		lines.scrollTop = lines.scrollHeight;
	});
	return {
		el: section('Log', h('div', { class: 'actions' }, toggle), lines),
		stop: () => {
			off();
			if (running) api.send('logging', { subcommand: 'stop' });
		},
	};
}

function backupCard() {
	const download = button('Download a backup', async () => {
		try {
			const reply = await api.request('save-db');
			const blob = new Blob([JSON.stringify(reply.info, null, '\t')], { type: 'application/json' });
			const url = URL.createObjectURL(blob);
			const link = h('a', { href: url, download: `orvexium-backup-${new Date().toISOString().slice(0, 10)}.json` });
			document.body.appendChild(link);
			link.click();
			link.remove();
			setTimeout(() => URL.revokeObjectURL(url), 10000);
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
		api.request('load-db', { config: backup }).then(() => {}, (e) => toast(e.message, 'error'));
		toast('Restoring: Orvexium ends when the backup is in place.');
	}, 'danger');
	restore.id = 'load-db';
	return section('Backup', h('div', { class: 'actions' }, download),
		h('div', { class: 'field' }, h('label', { for: file.id }, 'Backup file'), file), h('div', { class: 'actions' }, restore));
}

export function mount(root) {
	const sys = h('div', { id: 'sysinfo' }, h('p', { class: 'muted' }, 'Loading…'));
	const admin = store.get('admin');
	const log = admin ? logCard() : null;
	root.append(h('h1', null, 'System'), h('div', { class: 'grid' }, section('Information', sys), log?.el, admin ? backupCard() : null,
		admin ? null : section('More', h('p', null, 'Sign in on the Account page to see the log and make backups.'))));
	api.request('sysinfo').then((r) => fill(sys, h('h3', null, 'System'), infoList(r.info.system), h('h3', null, 'Orvexium'), infoList(r.info.orvexium)))
		.catch((e) => fill(sys, h('p', { class: 'alert' }, e.message)));
	return () => log?.stop();
}
