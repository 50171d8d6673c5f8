// The LED layout: "ledConfig" generates "leds", a preview shows every LED
// numbered on its side and lets the user pick one (its edges, a blink on the
// device), a table edits single LEDs; both sections are saved together, with
// the LED device's count when the number of LEDs changed.

import { api } from '../api.js';
import { store } from '../store.js';
import { h, fill, field, button, toast, count } from '../dom.js';
import { loadConfig, loadSchema, saveSections } from '../config.js';
import { LAYOUT_DEFAULTS, generateLayout, recogniseLayout, sidesOf } from '../ledlayout.js';
import { layoutPreview } from '../layoutpreview.js';

const CORNERS = [['top-left', 'Top left'], ['top-right', 'Top right'], ['bottom-right', 'Bottom right'], ['bottom-left', 'Bottom left']];
const DIRECTIONS = [['clockwise', 'Clockwise'], ['counterclockwise', 'Counterclockwise']];
const NUMBERS = [
	['top', 'LEDs at the top', 0, 1000], ['right', 'LEDs on the right', 0, 1000], ['bottom', 'LEDs at the bottom', 0, 1000],
	['left', 'LEDs on the left', 0, 1000], ['depth', 'Depth of the areas (% of the picture)', 1, 50],
	['gapStart', 'Gap starts at LED', 0, 4000], ['gapLength', 'LEDs missing in the gap', 0, 4000],
];
const EDGES = [['hmin', 'Left edge'], ['hmax', 'Right edge'], ['vmin', 'Top edge'], ['vmax', 'Bottom edge']];
const SIDE_NAMES = { top: 'top', right: 'right side', bottom: 'bottom', left: 'left side' };

function select(id, options, value) {
	const el = h('select', { id }, options.map(([v, t]) => h('option', { value: v }, t)));
	el.value = value;
	return el;
}

export function mount(root) {
	let alive = true;
	let leds = [];
	let sides = [];
	let picked = -1;
	let config = { ...LAYOUT_DEFAULTS };
	const inputs = {};
	const fields = NUMBERS.map(([key, label, min, max]) => {
		inputs[key] = h('input', { type: 'number', id: `layout-${key}`, min, max, step: 1 });
		return field(label, inputs[key]);
	});
	inputs.start = select('layout-start', CORNERS, 'top-left');
	inputs.direction = select('layout-direction', DIRECTIONS, 'clockwise');

	const preview = layoutPreview((index) => pick(index));
	const summary = h('p', { id: 'layout-summary', class: 'muted' });
	const replace = button('Replace it with these numbers', () => regenerate(), 'small');
	replace.id = 'layout-replace';
	const unknown = h('div', { class: 'note', id: 'layout-unknown', hidden: true });

	const pickedTitle = h('h3', null);
	const pickedInputs = {};
	const pickedFields = EDGES.map(([key, label]) => {
		pickedInputs[key] = h('input', { type: 'number', id: `picked-${key}`, min: 0, max: 1, step: 0.01 });
		pickedInputs[key].addEventListener('change', () => setEdge(picked, key, pickedInputs[key]));
		return field(label, pickedInputs[key]);
	});
	const blink = button('Blink this LED', () => {
		const index = picked;
		api.request('leddevice', { subcommand: 'identify', ledDeviceType: 'blink', params: { blinkIndex: index } })
			.then(() => toast(`The LED device was asked to blink LED ${index} (of the saved layout).`))
			.catch((e) => toast(e.message, 'error'));
	}, 'small');
	blink.id = 'blink-led';
	const pickedPanel = h('div', { id: 'picked-led', class: 'picked-led', hidden: true }, pickedTitle,
		h('p', { class: 'hint' }, 'Edges are shares of the picture: 0 is its left or top edge, 1 its right or bottom edge.'),
		h('div', { class: 'edge-fields' }, pickedFields), h('div', { class: 'actions' }, blink));

	const tableBody = h('tbody');
	const details = h('details', { id: 'led-table' }, h('summary', null, 'Edit single LEDs'),
		h('div', { class: 'scroll' }, h('table', null,
			h('thead', null, h('tr', null, h('th', null, 'LED'), EDGES.map(([, label]) => h('th', null, label)))),
			tableBody)));
	const problems = h('p', { class: 'alert', role: 'alert', hidden: true });
	const save = h('button', { type: 'submit', class: 'primary', id: 'save-layout' }, 'Save layout');
	const form = h('form', { class: 'card', id: 'layout-form', novalidate: true },
		h('div', { class: 'layout-fields' }, fields, field('Strip starts', inputs.start), field('Direction', inputs.direction)),
		problems, h('div', { class: 'actions' }, save));

	// Nothing can be typed before the stored layout is shown: it would
	// replace what was typed.
	const usable = (on) => { for (const el of form.elements) el.disabled = !on; };
	usable(false);

	root.append(h('h1', null, 'LED layout'), h('div', { class: 'layout-grid' }, form,
		h('section', { class: 'card' }, h('h2', null, 'Preview'), unknown, preview.el, summary, pickedPanel, details)));

	const showProblem = (text) => {
		problems.textContent = text || '';
		problems.hidden = !text;
	};

	const draw = () => {
		preview.show(leds, sides);
		const counts = { top: 0, right: 0, bottom: 0, left: 0 };
		sides.forEach((s) => { counts[s] += 1; });
		summary.textContent = leds.length
			? `${count(leds.length, 'LED', 'LEDs')} (top ${counts.top}, right ${counts.right}, bottom ${counts.bottom}, left ${counts.left}). `
				+ 'LED 0, in blue, is where the strip starts. Pick an LED to see its area on the picture.'
			: 'No LEDs.';
		if (picked >= leds.length) pick(-1);
		else if (picked >= 0) pick(picked);
		if (details.open) drawTable();
	};

	const pick = (index) => {
		picked = index;
		preview.pick(index);
		pickedPanel.hidden = index < 0;
		if (index < 0) return;
		pickedTitle.textContent = `LED ${index}, ${SIDE_NAMES[sides[index]] || ''}`;
		for (const [key] of EDGES) pickedInputs[key].value = String(leds[index][key]);
		for (const row of tableBody.children) row.classList.toggle('picked', Number(row.dataset.index) === index);
	};

	const setEdge = (index, key, input) => {
		const v = Number(input.value);
		if (index < 0 || index >= leds.length) return;
		if (input.value.trim() === '' || !(v >= 0 && v <= 1)) {
			toast('Edges lie between 0 and 1.', 'error');
			input.value = String(leds[index][key]);
			return;
		}
		leds[index] = { ...leds[index], [key]: v };
		sides = sidesOf(leds);
		draw();
	};

	const drawTable = () => {
		fill(tableBody, leds.map((led, i) => h('tr', { dataset: { index: String(i) }, class: i === picked ? 'picked' : '' }, h('td', null, String(i)),
			EDGES.map(([key, label]) => {
				const input = h('input', { type: 'number', min: 0, max: 1, step: 0.01, value: String(led[key]), 'aria-label': `LED ${i} ${label.toLowerCase()}` });
				input.addEventListener('change', () => setEdge(i, key, input));
				return h('td', null, input);
			}))));
	};
	details.addEventListener('toggle', () => details.open && drawTable());

	const read = () => {
		const next = { ...config };
		for (const [key, label, min, max] of NUMBERS) {
			const text = inputs[key].value.trim();
			const v = Number(text);
			if (text === '' || !Number.isInteger(v) || v < min || v > max) return { problem: `${label}: a whole number from ${min} to ${max}.` };
			next[key] = v;
		}
		next.start = inputs.start.value;
		next.direction = inputs.direction.value;
		return { config: next };
	};

	// the layout the numbers make replaces the one shown
	const regenerate = () => {
		const result = read();
		showProblem(result.problem);
		if (result.problem) return;
		config = result.config;
		({ leds, sides } = generateLayout(config));
		unknown.hidden = true;
		draw();
	};
	form.addEventListener('input', regenerate);

	form.addEventListener('submit', async (ev) => {
		ev.preventDefault();
		const result = read();
		if (result.problem) return showProblem(result.problem);
		if (leds.length === 0) return showProblem('The layout needs at least one LED.');
		const most = store.get('schema')?.properties?.leds?.maxItems;
		if (Number.isInteger(most) && leds.length > most) return showProblem(`The layout has ${count(leds.length, 'LED', 'LEDs')}; at most ${count(most, 'LED is', 'LEDs are')} possible.`);
		showProblem('');
		save.disabled = true;
		try {
			const sections = { ledConfig: result.config, leds };
			// The daemon makes the LED device anew only when its own section
			// changes: with the new count there, the device drives every LED.
			const device = (await loadConfig()).device;
			if (device && device.hardwareLedCount !== leds.length) sections.device = { ...device, hardwareLedCount: leds.length };
			await saveSections(sections);
			toast('Layout saved');
		} catch (e) {
			toast(e.message, 'error');
		} finally {
			save.disabled = false;
		}
	});

	const show = (stored) => {
		const storedLeds = Array.isArray(stored.leds) ? stored.leds.map((l) => ({ ...l })) : [];
		const known = recogniseLayout(storedLeds, stored.ledConfig);
		config = { ...LAYOUT_DEFAULTS, ...(known || stored.ledConfig || {}) };
		for (const [key] of NUMBERS) inputs[key].value = String(config[key]);
		inputs.start.value = config.start;
		inputs.direction.value = config.direction;
		leds = storedLeds;
		sides = known ? generateLayout(config).sides : sidesOf(leds);
		fill(unknown, h('p', null, `The stored layout (${count(leds.length, 'LED', 'LEDs')}) was not made from LEDs per side, `
			+ 'so the numbers on the left do not describe it. The preview shows it as it is stored.'), replace);
		unknown.hidden = !!known || leds.length === 0;
		if (!known && leds.length === 0) ({ leds, sides } = generateLayout(config));
		draw();
		usable(true);
	};
	Promise.all([loadConfig(), loadSchema()]).then(([c]) => alive && show(c)).catch((e) => toast(e.message, 'error'));
	return () => {
		alive = false;
		preview.destroy();
	};
}
