// What the shown instance shows now; colour (with the colours used last),
// effects, clearing, smoothing, mapping type and HDR.

import { api } from '../api.js';
import { store } from '../store.js';
import { h, fill, field, button, section, toast, hexToRgb, rgbToHex } from '../dom.js';
import { componentTitle } from '../texts.js';
import { loadConfig } from '../config.js';

const MAPPING_TYPES = [
	['multicolor_mean', 'Mean colour per LED'],
	['unicolor_mean', 'One mean colour for all LEDs'],
	['advanced', 'Advanced'],
	['weighted', 'Weighted'],
];
const RECENT_KEY = 'orvexium-recent-colours';
const RECENT_MAX = 8;

function numberInput(value, min, max, id) {
	return h('input', { type: 'number', id, value: String(value), min, max, step: 1, inputmode: 'numeric' });
}

// A whole number within the bounds, or null.
function readInt(input, min, max) {
	const v = Number(input.value);
	return Number.isInteger(v) && v >= min && v <= max ? v : null;
}

function run(promise, done) {
	return promise.then(() => done && toast(done)).catch((e) => toast(e.message, 'error'));
}

// The colours shown last from this browser, newest first.
function recentColours() {
	try {
		const list = JSON.parse(localStorage.getItem(RECENT_KEY) || '[]');
		return Array.isArray(list) ? list.filter((c) => /^#[0-9a-f]{6}$/.test(c)).slice(0, RECENT_MAX) : [];
	} catch (e) {
		return [];
	}
}

function rememberColour(hex) {
	const list = [hex, ...recentColours().filter((c) => c !== hex)].slice(0, RECENT_MAX);
	localStorage.setItem(RECENT_KEY, JSON.stringify(list));
}

const isMusic = (name) => /^music:/i.test(name);

// The visible input of the instance in words.
function visibleNow() {
	const all = store.get('components').find((c) => c.name === 'ALL');
	if (all && !all.enabled) return [h('strong', null, 'The LEDs are switched off'), ' (Dashboard, "LEDs on").'];
	const shown = store.get('priorities').find((p) => p.visible);
	if (!shown) return ['Nothing: the LEDs are black.'];
	const parts = [h('strong', null, componentTitle(shown.componentId))];
	if (shown.value?.RGB) {
		const hex = rgbToHex(shown.value.RGB);
		const swatch = h('span', { class: 'swatch', 'aria-hidden': 'true' });
		swatch.style.background = hex;
		parts.push(' ', swatch, ` ${hex}`);
	}
	if (shown.owner) parts.push(` "${shown.owner}"`);
	parts.push(` at priority ${shown.priority}`);
	if (shown.origin) parts.push(h('span', { class: 'muted' }, `, from ${shown.origin}`));
	return parts;
}

// What became of an input set here, in the words the LEDs bear out: shown,
// or behind the input that is. A colour is behind any other input shown; an
// effect waits (paused) only behind a lower number, and otherwise starts
// showing with its first picture.
function placedText(what, priority, verbs) {
	const all = store.get('components').find((c) => c.name === 'ALL');
	const shown = store.get('priorities').find((p) => p.visible);
	const at = `${what} ${verbs.done} at priority ${priority}`;
	if (all && !all.enabled) return `${what} ${verbs.set} at priority ${priority}; the LEDs are switched off`;
	if (!shown || shown.priority === priority) return shown ? at : `${what} ${verbs.set} at priority ${priority}`;
	if (verbs.effect && shown.priority > priority) return at;
	if (!store.get('prioritiesAutoselect')) return `${what} ${verbs.set} at priority ${priority}, not shown: priority ${shown.priority} is chosen by hand`;
	return `${what} ${verbs.set} at priority ${priority}, ${verbs.effect ? 'paused ' : ''}behind priority ${shown.priority}, which is shown`;
}

// The toast once the page has read what the instance shows after the request.
function tellPlaced(what, priority, verbs) {
	return api.refreshServerinfo().catch(() => {}).then(() => toast(placedText(what, priority, verbs)));
}

const COLOUR_VERBS = { done: 'shown', set: 'set' };
const EFFECT_VERBS = { done: 'started', set: 'started', effect: true };

export function mount(root) {
	const priority = numberInput(50, 1, 253, 'remote-priority');
	const duration = numberInput(0, 0, 86400, 'remote-duration');
	const readTarget = () => {
		const p = readInt(priority, 1, 253);
		const d = readInt(duration, 0, 86400);
		if (p === null) toast('The priority is a whole number from 1 to 253.', 'error');
		else if (d === null) toast('The duration is a whole number of seconds from 0 (endless) to 86400.', 'error');
		return p === null || d === null ? null : { priority: p, duration: d === 0 ? -1 : d * 1000 };
	};

	const visible = h('p', { id: 'remote-visible', 'aria-live': 'polite' });
	const drawVisible = () => fill(visible, visibleNow());

	const color = h('input', { type: 'color', id: 'remote-color', value: '#ff0000' });
	const recent = h('div', { class: 'recent-colours', id: 'recent-colours', role: 'group', 'aria-label': 'Colours used last' });
	const showColour = (hex) => {
		const target = readTarget();
		if (!target) return;
		api.request('color', { color: hexToRgb(hex), origin: 'Web interface', ...target }).then(() => {
			rememberColour(hex);
			drawRecent();
			return tellPlaced(`Colour ${hex}`, target.priority, COLOUR_VERBS);
		}, (e) => toast(e.message, 'error'));
	};
	const drawRecent = () => {
		const list = recentColours();
		fill(recent, list.map((hex) => {
			const b = h('button', { type: 'button', class: 'recent-colour', title: hex, 'aria-label': `Show ${hex}`, dataset: { colour: hex } });
			b.style.background = hex;
			b.addEventListener('click', () => {
				color.value = hex;
				showColour(hex);
			});
			return b;
		}));
		recent.hidden = list.length === 0;
	};
	const setColor = button('Show colour', () => showColour(color.value), 'primary');
	setColor.id = 'set-color';

	const effect = h('select', { id: 'remote-effect' });
	// The list comes with every read of the whole information, several a
	// second while updates stream: it is drawn again only when it changed,
	// so a list the user has open stays open.
	let drawnEffects = null;
	const drawEffects = () => {
		const keep = effect.value;
		const names = store.get('effects').map((e) => e.name);
		if (drawnEffects === JSON.stringify(names)) return;
		drawnEffects = JSON.stringify(names);
		const plain = names.filter((n) => !isMusic(n));
		const music = names.filter(isMusic);
		fill(effect,
			plain.length ? h('optgroup', { label: 'Effects' }, plain.map((n) => h('option', { value: n }, n))) : null,
			music.length ? h('optgroup', { label: 'Music effects (need sound capture)' }, music.map((n) => h('option', { value: n }, n))) : null);
		if (keep && names.includes(keep)) effect.value = keep;
	};
	// A music effect without sound capture would only keep the LEDs black.
	const soundOn = () => store.get('serverinfo')?.sound?.active === true;
	const NEEDS_SOUND = 'Music effects need sound capture, which is off: they would keep the LEDs black.';
	const soundNote = h('p', { class: 'note', id: 'effect-needs-sound', hidden: true }, NEEDS_SOUND,
		' To turn it on, choose an audio device in ', h('a', { href: '#/settings/soundEffect' }, 'Settings, Sound capture'),
		' (signed in) and save.');
	const drawSoundNote = () => {
		soundNote.hidden = !isMusic(effect.value) || soundOn();
	};
	effect.addEventListener('change', drawSoundNote);
	const startEffect = button('Start effect', () => {
		const target = readTarget();
		const name = effect.value;
		if (!target || !name) return;
		if (isMusic(name) && !soundOn()) {
			drawSoundNote();
			toast(`"${name}" is not started. ${NEEDS_SOUND} Turn it on in Settings, Sound capture.`, 'error', [soundNote, startEffect]);
			return;
		}
		api.request('effect', { effect: { name }, origin: 'Web interface', ...target })
			.then(() => tellPlaced(`Effect "${name}"`, target.priority, EFFECT_VERBS), (e) => toast(e.message, 'error'));
	});
	startEffect.id = 'start-effect';

	const clear = button('Clear this priority', () => {
		const p = readInt(priority, 1, 253);
		if (p === null) return toast('The priority is a whole number from 1 to 253.', 'error');
		run(api.request('clear', { priority: p }), 'Cleared');
	});
	clear.id = 'clear';
	const clearAll = button('Clear all', () => run(api.request('clearall'), 'All cleared'), 'danger');
	clearAll.id = 'clear-all';

	// starts from the stored settling time (known to a signed-in user)
	const smoothTime = numberInput('', 25, 5000, 'smoothing-time');
	smoothTime.placeholder = '25 to 5000';
	let smoothTouched = false;
	smoothTime.addEventListener('input', () => { smoothTouched = true; });
	const drawSmoothing = () => {
		const stored = store.get('config')?.smoothing?.time_ms;
		if (!smoothTouched && Number.isInteger(stored)) smoothTime.value = String(stored);
	};
	if (store.get('admin')) loadConfig().catch(() => {});
	const smoothing = button('Set settling time', () => {
		const t = readInt(smoothTime, 25, 5000);
		if (t === null) return toast('The settling time is from 25 to 5000 ms.', 'error');
		run(api.request('smoothing', { subcommand: 'single', time: t }), 'Smoothing set');
	});

	const mapping = h('select', { id: 'mapping-type' }, MAPPING_TYPES.map(([v, t]) => h('option', { value: v }, t)));
	mapping.addEventListener('change', () => run(api.request('processing', { mappingType: mapping.value })));
	const hdr = h('input', { type: 'checkbox', role: 'switch', id: 'hdr' });
	hdr.addEventListener('change', () => run(api.request('videomodehdr', { HDR: hdr.checked ? 1 : 0 })));
	const drawInfo = () => {
		const info = store.get('serverinfo') || {};
		if (info.imageToLedMappingType) mapping.value = info.imageToLedMappingType;
		hdr.checked = !!info.videomodehdr;
	};

	drawEffects();
	drawSoundNote();
	drawSmoothing();
	drawInfo();
	drawRecent();
	drawVisible();
	const offs = [store.on('effects', () => { drawEffects(); drawSoundNote(); }), store.on('serverinfo', () => { drawInfo(); drawSoundNote(); }),
		store.on('config', drawSmoothing), store.on(['priorities', 'components'], drawVisible)];
	root.append(
		h('h1', null, 'Remote'),
		h('div', { class: 'grid' },
			section('Visible now', visible),
			section('Target', field('Priority', priority, '1 is the highest, 253 the lowest.'), field('Duration', duration, 'Seconds; 0 shows it until cleared.')),
			section('Colour', h('div', { class: 'field' }, h('label', { for: color.id }, 'Colour'), h('div', { class: 'colour-row' }, color, recent)),
				h('div', { class: 'actions' }, setColor)),
			section('Effect', field('Effect', effect), soundNote, h('div', { class: 'actions' }, startEffect)),
			section('Clear', h('div', { class: 'actions' }, clear, clearAll)),
			section('Processing',
				field('Settling time of the smoothing (ms)', smoothTime), h('div', { class: 'actions' }, smoothing),
				field('Mapping type', mapping),
				h('div', { class: 'check' }, hdr, h('label', { for: hdr.id }, 'HDR tone mapping')))));
	return () => offs.forEach((off) => off());
}
