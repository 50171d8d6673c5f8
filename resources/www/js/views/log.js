// The daemon's log: the lines it kept come at once when the view opens, new
// ones as they are logged, newest at the bottom; a level filter, and a
// download of the lines shown. The stream ends when the view is left.

import { api } from '../api.js';
import { store } from '../store.js';
import { h, fill, button, toast, downloadFile, count } from '../dom.js';

// The most records the view keeps (the daemon sends up to 500 at the start).
const MAX_RECORDS = 2000;
const LEVELS = [['debug', 'Everything'], ['info', 'Information and above'], ['warning', 'Warnings and errors'], ['error', 'Errors only']];
const RANK = { debug: 0, info: 1, warning: 2, error: 3 };

function rankOf(record) {
	return RANK[String(record.levelString || '').toLowerCase()] ?? 1;
}

function timeOf(record) {
	const t = new Date(Number(record.utime) || 0);
	const two = (v) => String(v).padStart(2, '0');
	return `${two(t.getHours())}:${two(t.getMinutes())}:${two(t.getSeconds())}.${String(t.getMilliseconds()).padStart(3, '0')}`;
}

function lineOf(record) {
	return `${timeOf(record)} ${String(record.levelString || '').toUpperCase()} ${record.loggerName || ''}: ${record.message || ''}`;
}

export function mount(root) {
	const records = [];
	const level = h('select', { id: 'log-level' }, LEVELS.map(([v, t]) => h('option', { value: v }, t)));
	level.value = 'debug';
	const lines = h('ol', { class: 'log', id: 'log', 'aria-live': 'off', tabindex: '0', 'aria-label': 'Log lines' });
	const status = h('p', { class: 'muted', id: 'log-status' }, 'Loading the log…');
	const download = button('Download these lines', () => {
		const text = shownRecords().map(lineOf).join('\n') + '\n';
		downloadFile(`orvexium-log-${new Date().toISOString().slice(0, 19).replace(/:/g, '-')}.txt`, text);
	});
	download.id = 'log-download';

	const shownRecords = () => records.filter((r) => rankOf(r) >= RANK[level.value]);
	const item = (r) => h('li', { class: `level-${String(r.levelString || '').toLowerCase()}` }, lineOf(r));
	const atBottom = () => lines.scrollHeight - lines.scrollTop - lines.clientHeight < 24;
	const countText = () => {
		const shown = shownRecords().length;
		status.textContent = records.length === 0 ? 'No log lines yet.'
			: `${shown} of ${count(records.length, 'line', 'lines')} shown.`;
	};
	const redraw = () => {
		fill(lines, shownRecords().map(item));
		lines.scrollTop = lines.scrollHeight;
		countText();
	};
	level.addEventListener('change', redraw);

	// The line at the top of the list as the reader sees it, and how far it
	// is scrolled past the top; found by halving, the lines being in order.
	// While the reader has not scrolled since the list put it back, it is
	// the line and place the reader left: the list scrolls by whole pixels,
	// and a place measured anew each time would take up the rounding of each
	// step, moving the reader's line a little with every line that goes.
	let reading = null;
	const lineAtTop = () => {
		if (reading && reading.line.isConnected && lines.scrollTop === reading.scrollTop) return reading;
		const top = lines.getBoundingClientRect().top + lines.clientTop;
		const all = lines.children;
		let low = 0;
		let high = all.length - 1;
		while (low < high) {
			const mid = (low + high) >> 1;
			if (all[mid].getBoundingClientRect().bottom > top) high = mid;
			else low = mid + 1;
		}
		const line = all[low];
		return line ? { line, offset: line.getBoundingClientRect().top - top } : null;
	};
	// Puts that line back where it was; when it went itself, the reader is
	// at the oldest line kept.
	const keepAtTop = (kept) => {
		reading = null;
		if (!kept) return;
		if (!kept.line.isConnected) {
			lines.scrollTop = 0;
			return;
		}
		const top = lines.getBoundingClientRect().top + lines.clientTop;
		lines.scrollTop += kept.line.getBoundingClientRect().top - top - kept.offset;
		reading = { ...kept, scrollTop: lines.scrollTop };
	};

	const off = api.on('logging-update', (m) => {
		const incoming = Array.isArray(m.result?.messages) ? m.result.messages : [];
		// newest at the bottom, unless the user scrolled up to read: the
		// line the reader is at then stays where it is
		const follow = atBottom();
		const kept = follow ? null : lineAtTop();
		for (const r of incoming) {
			if (!r || typeof r !== 'object') continue;
			records.push(r);
			if (rankOf(r) >= RANK[level.value]) lines.appendChild(item(r));
		}
		// past the cap the oldest lines go, from the top of the list
		const extra = records.length - MAX_RECORDS;
		if (extra > 0) {
			let shown = records.splice(0, extra).filter((r) => rankOf(r) >= RANK[level.value]).length;
			for (; shown > 0; --shown) lines.firstElementChild.remove();
		}
		if (follow) lines.scrollTop = lines.scrollHeight;
		keepAtTop(kept);
		countText();
	});

	let started = false;
	const start = () => api.request('logging', { subcommand: 'start' }).then(() => {
		started = true;
		if (records.length === 0) countText();
	}, (e) => {
		status.textContent = e.message;
		toast(e.message, 'error');
	});
	start();
	// A sign-in that ended stopped the stream; after the next one the daemon
	// sends its kept lines again from the start.
	const offAdmin = store.on('admin', (admin) => {
		if (!admin || !started) return;
		records.length = 0;
		redraw();
		start();
	});

	root.append(h('h1', null, 'Log'), h('section', { class: 'card' },
		h('div', { class: 'log-tools' }, h('div', { class: 'field' }, h('label', { for: level.id }, 'Show'), level), download),
		status, lines));
	return () => {
		off();
		offAdmin();
		if (started) api.send('logging', { subcommand: 'stop' });
	};
}
