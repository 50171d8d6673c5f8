// The LED layout: "ledConfig" generates "leds", a preview shows the numbered
// areas, a table edits single LEDs; both sections are saved together.

import { store } from '../store.js';
import { h, fill, field, toast } from '../dom.js';
import { loadConfig, saveSections } from '../config.js';
import { LAYOUT_DEFAULTS, generateLeds, drawLayout } from '../ledlayout.js';

const CORNERS = [['top-left', 'Top left'], ['top-right', 'Top right'], ['bottom-right', 'Bottom right'], ['bottom-left', 'Bottom left']];
const DIRECTIONS = [['clockwise', 'Clockwise'], ['counterclockwise', 'Counterclockwise']];
const NUMBERS = [
	['top', 'LEDs at the top', 0, 1000], ['right', 'LEDs on the right', 0, 1000], ['bottom', 'LEDs at the bottom', 0, 1000],
	['left', 'LEDs on the left', 0, 1000], ['depth', 'Depth of the areas (% of the picture)', 1, 50],
	['gapStart', 'Gap starts at LED', 0, 4000], ['gapLength', 'LEDs missing in the gap', 0, 4000],
];

function select(id, options, value) {
	const el = h('select', { id }, options.map(([v, t]) => h('option', { value: v }, t)));
	el.value = value;
	return el;
}

export function mount(root) {
	let alive = true;
	let leds = [];
	let config = { ...LAYOUT_DEFAULTS };
	const inputs = {};
	const fields = NUMBERS.map(([key, label, min, max]) => {
		inputs[key] = h('input', { type: 'number', id: `layout-${key}`, min, max, step: 1 });
		return field(label, inputs[key]);
	});
	inputs.start = select('layout-start', CORNERS, 'top-left');
	inputs.direction = select('layout-direction', DIRECTIONS, 'clockwise');
	const canvas = h('canvas', { id: 'layout-preview', width: 960, height: 540, role: 'img', 'aria-label': 'Preview of the LED layout' });
	const summary = h('p', { id: 'layout-summary', class: 'muted' });
	const tableBody = h('tbody');
	const details = h('details', { id: 'led-table' }, h('summary', null, 'Edit single LEDs'),
		h('div', { class: 'scroll' }, h('table', null,
			h('thead', null, h('tr', null, h('th', null, 'LED'), h('th', null, 'Left'), h('th', null, 'Right'), h('th', null, 'Top'), h('th', null, 'Bottom'))),
			tableBody)));
	const problems = h('p', { class: 'alert', role: 'alert', hidden: true });
	const save = h('button', { type: 'submit', class: 'primary', id: 'save-layout' }, 'Save layout');
	const form = h('form', { class: 'card', id: 'layout-form', novalidate: true },
		h('div', { class: 'layout-fields' }, fields, field('Strip starts', inputs.start), field('Direction', inputs.direction)),
		problems, h('div', { class: 'actions' }, save));

	root.append(h('h1', null, 'LED layout'), h('div', { class: 'layout-grid' }, form,
		h('section', { class: 'card' }, h('h2', null, 'Preview'), h('div', { class: 'canvas-box' }, canvas), summary, details)));

	const draw = () => {
		drawLayout(canvas, leds);
		summary.textContent = `${leds.length} LEDs; LED 0 is marked blue.`;
		if (details.open) drawTable();
	};
	const drawTable = () => {
		fill(tableBody, leds.map((led, i) => h('tr', null, h('td', null, String(i)),
			['hmin', 'hmax', 'vmin', 'vmax'].map((key) => {
				const input = h('input', { type: 'number', min: 0, max: 1, step: 0.01, value: String(led[key]), 'aria-label': `LED ${i} ${key}` });
				input.addEventListener('change', () => {
					const v = Number(input.value);
					if (!(v >= 0 && v <= 1)) return toast('Edges lie between 0 and 1.', 'error');
					leds[i] = { ...leds[i], [key]: v };
					drawLayout(canvas, leds);
				});
				return h('td', null, input);
			}))));
	};
	details.addEventListener('toggle', () => details.open && drawTable());

	const read = () => {
		const next = { ...config };
		for (const [key, , min, max] of NUMBERS) {
			const v = Number(inputs[key].value);
			if (!Number.isInteger(v) || v < min || v > max) return { problem: `${key}: a whole number from ${min} to ${max}.` };
			next[key] = v;
		}
		next.start = inputs.start.value;
		next.direction = inputs.direction.value;
		return { config: next };
	};
	form.addEventListener('input', () => {
		const result = read();
		problems.textContent = result.problem || '';
		problems.hidden = !result.problem;
		if (result.problem) return;
		config = result.config;
		leds = generateLeds(config);
		draw();
	});
	form.addEventListener('submit', async (ev) => {
		ev.preventDefault();
		const result = read();
		if (result.problem) {
			problems.textContent = result.problem;
			problems.hidden = false;
			return;
		}
		if (leds.length === 0) {
			problems.textContent = 'The layout needs at least one LED.';
			problems.hidden = false;
			return;
		}
		try {
			await saveSections({ ledConfig: result.config, leds });
			toast('Layout saved');
		} catch (e) {
			toast(e.message, 'error');
		}
	});

	const show = (stored) => {
		config = { ...LAYOUT_DEFAULTS, ...(stored.ledConfig || {}) };
		for (const [key] of NUMBERS) inputs[key].value = String(config[key]);
		inputs.start.value = config.start;
		inputs.direction.value = config.direction;
		leds = Array.isArray(stored.leds) ? stored.leds.map((l) => ({ ...l })) : generateLeds(config);
		draw();
	};
	loadConfig().then((c) => alive && show(c)).catch((e) => toast(e.message, 'error'));
	return () => {
		alive = false;
	};
}
