// Colour, effects, clearing, smoothing, mapping type and HDR of the shown instance.

import { api } from '../api.js';
import { store } from '../store.js';
import { h, fill, field, button, section, toast, hexToRgb } from '../dom.js';

const MAPPING_TYPES = [
	['multicolor_mean', 'Mean colour per LED'],
	['unicolor_mean', 'One mean colour for all LEDs'],
	['advanced', 'Advanced'],
	['weighted', 'Weighted'],
];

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

	const color = h('input', { type: 'color', id: 'remote-color', value: '#ff0000' });
	const setColor = button('Show colour', () => {
		const target = readTarget();
		if (target) run(api.request('color', { color: hexToRgb(color.value), origin: 'Web interface', ...target }));
	}, 'primary');
	setColor.id = 'set-color';

	const effect = h('select', { id: 'remote-effect' });
	const drawEffects = () => {
		const keep = effect.value;
		fill(effect, store.get('effects').map((e) => h('option', { value: e.name }, e.name)));
		if (keep) effect.value = keep;
	};
	const startEffect = button('Start effect', () => {
		const target = readTarget();
		if (target && effect.value) run(api.request('effect', { effect: { name: effect.value }, origin: 'Web interface', ...target }));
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

	const smoothTime = numberInput(150, 25, 5000, 'smoothing-time');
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
	drawInfo();
	const offs = [store.on('effects', drawEffects), store.on('serverinfo', drawInfo)];
	root.append(
		h('h1', null, 'Remote'),
		h('div', { class: 'grid' },
			section('Target', field('Priority', priority, '1 is the highest, 253 the lowest.'), field('Duration', duration, 'Seconds; 0 shows it until cleared.')),
			section('Colour', field('Colour', color), h('div', { class: 'actions' }, setColor)),
			section('Effect', field('Effect', effect), h('div', { class: 'actions' }, startEffect)),
			section('Clear', h('div', { class: 'actions' }, clear, clearAll)),
			section('Processing',
				field('Settling time of the smoothing (ms)', smoothTime), h('div', { class: 'actions' }, smoothing),
				field('Mapping type', mapping),
				h('div', { class: 'check' }, hdr, h('label', { for: hdr.id }, 'HDR tone mapping')))));
	return () => offs.forEach((off) => off());
}
