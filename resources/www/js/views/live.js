// The LED colours of the shown instance on its layout, over the live picture
// for admins. Pictures are decoded off the main thread; only the newest
// waits, older ones are dropped. Both streams stop when the view is left.

import { api } from '../api.js';
import { store } from '../store.js';
import { h, toast } from '../dom.js';
import { loadConfig } from '../config.js';
import { drawLedColors } from '../ledlayout.js';

export function mount(root) {
	let alive = true;
	let leds = [];
	const stats = { ledMessages: 0, ledMs: 0, pictures: 0, pictureMs: 0, dropped: 0 };
	const picture = h('canvas', { id: 'live-picture', width: 1280, height: 720, 'aria-hidden': 'true' });
	const ledCanvas = h('canvas', { id: 'live-leds', width: 1280, height: 720, role: 'img', 'aria-label': 'LED colours' });
	const note = h('p', { class: 'muted', id: 'live-note' });
	const statsText = h('p', { id: 'live-stats' });
	root.append(h('h1', null, 'Live'),
		h('section', { class: 'card' }, h('div', { class: 'live-box' }, picture, ledCanvas), note,
			h('details', null, h('summary', null, 'Drawing times'), statsText)));

	const showStats = () => {
		const avg = (ms, n) => (n ? (ms / n).toFixed(2) : '–');
		statsText.textContent = `LED messages: ${stats.ledMessages}, ${avg(stats.ledMs, stats.ledMessages)} ms each. `
			+ `Pictures drawn: ${stats.pictures}, ${avg(stats.pictureMs, stats.pictures)} ms each; dropped: ${stats.dropped}.`;
	};
	let statsTimer = setInterval(showStats, 1000);

	const onLeds = (message) => {
		const colors = message.result?.leds;
		if (!Array.isArray(colors) || leds.length === 0) return;
		const t0 = performance.now();
		drawLedColors(ledCanvas, leds, colors);
		stats.ledMs += performance.now() - t0;
		stats.ledMessages += 1;
	};

	// newest picture only: one decodes, the latest waiting one replaces older ones
	let decoding = false;
	let waiting = null;
	const pctx = picture.getContext('2d');
	const onPicture = (blob) => {
		if (decoding) {
			if (waiting) stats.dropped += 1;
			waiting = blob;
			return;
		}
		decodeAndDraw(blob);
	};
	const decodeAndDraw = async (blob) => {
		decoding = true;
		const t0 = performance.now();
		try {
			const bitmap = await createImageBitmap(blob);
			if (alive) {
				pctx.drawImage(bitmap, 0, 0, picture.width, picture.height);
				stats.pictures += 1;
				stats.pictureMs += performance.now() - t0;
			}
			bitmap.close();
		} catch (e) {
			stats.dropped += 1;
		}
		decoding = false;
		if (waiting && alive) {
			const next = waiting;
			waiting = null;
			decodeAndDraw(next);
		}
	};

	const offs = [api.on('ledcolors-ledstream-update', onLeds), api.on('picture', onPicture)];
	const start = async () => {
		const config = await loadConfig().catch(() => null);
		leds = Array.isArray(config?.leds) ? config.leds : store.get('serverinfo')?.leds || [];
		if (!alive) return;
		await api.request('ledcolors', { subcommand: 'ledstream-start', interval: 50 });
		if (store.get('admin')) {
			await api.request('ledcolors', { subcommand: 'imagestream-start' });
			note.textContent = 'The picture behind the LEDs is what the instance maps to them.';
		} else {
			note.textContent = 'Sign in to see the picture behind the LEDs.';
		}
	};
	// config needs admin; others draw the layout the server information gives
	if (!store.get('admin')) {
		leds = store.get('serverinfo')?.leds || [];
		api.request('ledcolors', { subcommand: 'ledstream-start', interval: 50 }).catch((e) => toast(e.message, 'error'));
		note.textContent = 'Sign in to see the picture behind the LEDs.';
	} else {
		start().catch((e) => toast(e.message, 'error'));
	}
	// The picture needs the admin right: it stops when a sign-in ends and
	// comes back with the next one.
	const offAdmin = store.on('admin', (admin) => {
		if (!admin) {
			note.textContent = 'Sign in to see the picture behind the LEDs.';
			return;
		}
		api.request('ledcolors', { subcommand: 'imagestream-start' }).then(() => {
			if (alive) note.textContent = 'The picture behind the LEDs is what the instance maps to them.';
		}, (e) => toast(e.message, 'error'));
	});
	return () => {
		alive = false;
		offAdmin();
		clearInterval(statsTimer);
		statsTimer = 0;
		offs.forEach((off) => off());
		api.send('ledcolors', { subcommand: 'ledstream-stop' });
		api.send('ledcolors', { subcommand: 'imagestream-stop' });
	};
}
