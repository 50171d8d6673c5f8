// The LEDs' power and brightness, instances, component switches, priorities,
// active effects and the last error.

import { api } from '../api.js';
import { store } from '../store.js';
import { h, fill, field, button, section, toast, rgbToHex } from '../dom.js';
import { componentTitle } from '../texts.js';
import { loadConfig, saveSections } from '../config.js';

// the switches the daemon accepts; ALL is the power switch of its own card
const SWITCHABLE = new Set(['HDR', 'SMOOTHING', 'BLACKBORDER', 'FORWARDER', 'VIDEOGRABBER', 'SYSTEMGRABBER', 'LEDDEVICE']);
// the most brightness requests while the slider moves: one per this many ms
const BRIGHTNESS_INTERVAL_MS = 250;
// how long after the last reply older values from the daemon are not shown
const HOLD_MS = 1500;
// how long the slider rests before its value is stored
const KEEP_AFTER_MS = 800;
const NAME_MAX = 255;

function report(promise, done) {
	return promise.then(() => done && toast(done)).catch((e) => toast(e.message, 'error'));
}

function allEnabled() {
	const all = store.get('components').find((c) => c.name === 'ALL');
	return !all || all.enabled;
}

// The brightness the LEDs run at now: that of the first colour profile (the
// one "adjustment" changes without an id).
function brightnessNow() {
	const first = store.get('adjustments')[0];
	return Number.isFinite(first?.brightness) ? first.brightness : 100;
}

// The brightness the colour profiles store: the one value of the
// "Image processing" settings; null when the page does not know them.
function keptBrightness() {
	const profiles = store.get('config')?.color?.channelAdjustment;
	if (!Array.isArray(profiles) || profiles.length === 0) return null;
	const first = profiles[0]?.brightness;
	return Number.isFinite(first) ? first : 100;
}

// Stores the brightness in every colour profile of the "Image processing"
// settings, so that it is kept and the settings show it.
async function keepBrightness(brightness) {
	const config = await loadConfig();
	const color = config?.color;
	if (!color || !Array.isArray(color.channelAdjustment) || color.channelAdjustment.length === 0) return;
	if (color.channelAdjustment.every((p) => p?.brightness === brightness)) return;
	const profiles = color.channelAdjustment.map((p) => ({ ...p, brightness }));
	await saveSections({ color: { ...color, channelAdjustment: profiles } });
}

function ledsCard() {
	const power = h('input', { type: 'checkbox', role: 'switch', id: 'power' });
	power.addEventListener('change', () => {
		report(api.request('componentstate', { componentstate: { component: 'ALL', state: power.checked } }));
	});
	const slider = h('input', { type: 'range', id: 'brightness', min: 0, max: 100, step: 1 });
	const shown = h('output', { for: slider.id, id: 'brightness-value' });
	const kept = h('p', { class: 'hint', id: 'brightness-kept' });

	// Applied while the slider moves, by pointer or by keys, at most one
	// request per interval; the last position always goes out. Until the
	// daemon tells the last value sent (or a while after its last reply),
	// older values it tells do not move the slider back.
	let lastSent = 0;
	let trailing = 0;
	let keepTimer = 0;
	let holdTimer = 0;
	let moving = false;
	let failed = false;
	let inFlight = 0;
	let expected = null;
	let holdUntil = 0;
	const holding = () => moving || trailing !== 0 || inFlight > 0
		|| (expected !== null && brightnessNow() !== expected && performance.now() < holdUntil);
	const send = () => {
		clearTimeout(trailing);
		trailing = 0;
		lastSent = performance.now();
		const brightness = Number(slider.value);
		expected = brightness;
		const ids = store.get('adjustments').map((a) => a.id).filter((id) => typeof id === 'string');
		for (const id of ids.length ? ids : [undefined]) {
			inFlight += 1;
			api.request('adjustment', { adjustment: id === undefined ? { brightness } : { id, brightness } })
				.then(() => { failed = false; })
				.catch((e) => {
					// one message for a run of failures
					if (!failed) toast(e.message, 'error');
					failed = true;
				})
				.finally(() => {
					inFlight -= 1;
					if (inFlight > 0) return;
					holdUntil = performance.now() + HOLD_MS;
					clearTimeout(holdTimer);
					holdTimer = setTimeout(draw, HOLD_MS + 10);
					draw();
				});
		}
	};
	// the value is stored once the user let go of the slider for a moment
	const keepSoon = () => {
		clearTimeout(keepTimer);
		if (!store.get('admin')) return;
		keepTimer = setTimeout(() => {
			keepTimer = 0;
			keepBrightness(Number(slider.value)).catch((e) => toast(`The brightness is not kept: ${e.message}`, 'error'));
		}, KEEP_AFTER_MS);
	};
	slider.addEventListener('input', () => {
		moving = true;
		shown.textContent = `${slider.value} %`;
		const wait = BRIGHTNESS_INTERVAL_MS - (performance.now() - lastSent);
		if (wait <= 0) send();
		else if (!trailing) trailing = setTimeout(send, wait);
		keepSoon();
	});
	// A key press ends with "change" at once: the waiting request keeps its
	// turn instead of going out early.
	slider.addEventListener('change', () => {
		moving = false;
		keepSoon();
	});

	const drawKept = () => {
		const stored = keptBrightness();
		if (!store.get('admin')) kept.textContent = 'Not kept after a restart of Orvexium: sign in to keep the brightness.';
		else if (stored === null) kept.textContent = '';
		else if (stored === brightnessNow()) kept.textContent = 'Kept: the same value as "Brightness" in Settings, Image processing.';
		else kept.textContent = `Not kept: after a restart the LEDs run at ${stored} %, the brightness stored in Settings, Image processing.`;
	};
	const draw = () => {
		power.checked = allEnabled();
		if (!holding()) {
			expected = null;
			slider.value = String(brightnessNow());
			shown.textContent = `${slider.value} %`;
		}
		drawKept();
	};
	draw();
	if (store.get('admin')) loadConfig().catch(() => {});
	const el = section('LEDs',
		h('div', { class: 'check power' }, power, h('label', { for: power.id }, 'LEDs on')),
		h('p', { class: 'hint' }, 'Switches the LEDs of every running instance off and on.'),
		h('div', { class: 'field' }, h('label', { for: slider.id }, 'Brightness'), h('div', { class: 'control' }, slider, shown)),
		kept);
	el.id = 'leds-card';
	const off = store.on(['components', 'adjustments', 'config', 'admin'], draw);
	return {
		el,
		off: () => {
			off();
			clearTimeout(holdTimer);
			// a change the user made just before leaving is still kept
			if (keepTimer) {
				clearTimeout(keepTimer);
				keepBrightness(Number(slider.value)).catch(() => {});
			}
		},
	};
}

function instancesCard() {
	const list = h('ul', { class: 'instances', id: 'instances' });
	const name = h('input', { type: 'text', minlength: 5, maxlength: NAME_MAX, placeholder: 'At least 5 characters' });
	const create = h('form', { class: 'inline', id: 'create-instance', novalidate: true },
		field('New instance name', name),
		h('button', { type: 'submit' }, 'Create'));
	create.addEventListener('submit', (ev) => {
		ev.preventDefault();
		const text = name.value.trim();
		if (text.length < 5) return toast('An instance name has at least 5 characters.', 'error');
		report(api.request('instance', { subcommand: 'createInstance', name: text }), 'Instance created');
		name.value = '';
	});

	const draw = () => {
		const admin = store.get('admin');
		const current = store.get('currentInstance');
		fill(list, store.get('instances').map((inst) => {
			const label = h('span', { class: 'name' }, inst.friendly_name);
			const state = h('span', { class: `state ${inst.running ? 'on' : 'off'}` }, inst.running ? 'running' : 'stopped');
			const actions = h('span', { class: 'row-actions' });
			if (inst.instance === current) {
				actions.appendChild(h('span', { class: 'tag' }, 'shown'));
			} else if (inst.running) {
				actions.appendChild(button('Show', () => report(api.switchTo(inst.instance)), 'small'));
			}
			if (inst.instance !== 0) {
				if (inst.running) actions.appendChild(button('Stop', () => report(api.request('instance', { subcommand: 'stopInstance', instance: inst.instance })), 'small'));
				else actions.appendChild(button('Start', () => report(api.request('instance', { subcommand: 'startInstance', instance: inst.instance }), 'Instance started'), 'small'));
			}
			if (admin) {
				actions.appendChild(button('Rename', () => rename(inst), 'small'));
				if (inst.instance !== 0) {
					actions.appendChild(button('Delete', () => {
						if (confirm(`Delete the instance "${inst.friendly_name}" with all its settings?`)) {
							report(api.request('instance', { subcommand: 'deleteInstance', instance: inst.instance }), 'Instance deleted');
						}
					}, 'small danger'));
				}
			}
			return h('li', { dataset: { instance: String(inst.instance) }, class: inst.instance === current ? 'current' : '' }, label, state, actions);
		}));
		create.hidden = !admin;
	};

	const rename = (inst) => {
		const text = prompt('New name (at least 5 characters)', inst.friendly_name);
		if (text === null) return;
		if (text.trim().length < 5) return toast('An instance name has at least 5 characters.', 'error');
		if (text.trim().length > NAME_MAX) return toast(`An instance name has at most ${NAME_MAX} characters.`, 'error');
		report(api.request('instance', { subcommand: 'saveName', instance: inst.instance, name: text.trim() }), 'Renamed');
	};

	draw();
	return { el: section('Instances', list, create), off: store.on(['instances', 'currentInstance', 'admin'], draw) };
}

function componentsCard() {
	const list = h('div', { class: 'switches', id: 'components' });
	const draw = () => {
		const on = allEnabled();
		fill(list, store.get('components').filter((c) => SWITCHABLE.has(c.name)).map((c) => {
			const box = h('input', { type: 'checkbox', role: 'switch', id: `component-${c.name}`, checked: !!c.enabled, disabled: !on });
			box.addEventListener('change', () => {
				report(api.request('componentstate', { componentstate: { component: c.name, state: box.checked } }));
			});
			return h('div', { class: 'check' }, box, h('label', { for: box.id }, componentTitle(c.name)));
		}));
	};
	draw();
	return { el: section('Components', list), off: store.on('components', draw) };
}

// One input of the muxer as a row that wraps: nothing of it is cut at any width.
function priorityRow(p) {
	const source = h('span', { class: 'source' }, componentTitle(p.componentId));
	if (p.value?.RGB) {
		const hex = rgbToHex(p.value.RGB);
		source.append(' ', h('span', { class: 'swatch', title: hex, 'aria-hidden': 'true' }), ` ${hex}`);
		source.querySelector('.swatch').style.background = hex;
	}
	if (p.owner) source.append(h('span', { class: 'owner' }, ` ${p.owner}`));
	const chosen = !store.get('prioritiesAutoselect');
	let action = null;
	if (!(p.visible && chosen)) {
		action = button('Show', () => report(api.request('sourceselect', { priority: p.priority })), 'small');
		action.setAttribute('aria-label', `Show priority ${p.priority}`);
	}
	return h('li', { dataset: { priority: String(p.priority), component: p.componentId || '' }, class: p.visible ? 'visible' : '' },
		h('span', { class: 'prio', title: 'Priority' }, String(p.priority)),
		h('span', { class: 'what' }, source,
			p.visible ? h('span', { class: 'tag on' }, 'shown') : null,
			p.active === false ? h('span', { class: 'tag' }, 'inactive') : null),
		h('span', { class: 'origin' }, p.origin || ''),
		h('span', { class: 'act' }, action));
}

function prioritiesCard() {
	const auto = h('input', { type: 'checkbox', id: 'priorities-auto' });
	auto.addEventListener('change', () => report(api.request('sourceselect', { auto: auto.checked })));
	const list = h('ul', { id: 'priorities', class: 'priorities' });
	const empty = h('p', { class: 'muted' }, 'No source is active.');
	const draw = () => {
		auto.checked = store.get('prioritiesAutoselect');
		const inputs = store.get('priorities');
		empty.hidden = inputs.length > 0;
		fill(list, inputs.map(priorityRow));
	};
	draw();
	return {
		el: section('Priorities', h('div', { class: 'check' }, auto, h('label', { for: auto.id }, 'Choose the source automatically')),
			h('p', { class: 'hint' }, 'The lowest number is shown first.'), list, empty),
		off: store.on(['priorities', 'prioritiesAutoselect'], draw),
	};
}

function effectsCard() {
	const list = h('ul', { id: 'active-effects' });
	const draw = () => {
		const effects = store.get('activeEffects');
		fill(list, effects.length ? effects.map((e) => h('li', null, `${e.name} (priority ${e.priority})`)) : h('li', { class: 'muted' }, 'None'));
	};
	draw();
	return { el: section('Active effects', list), off: store.on('activeEffects', draw) };
}

function lastErrorCard() {
	const lastError = h('p', { id: 'last-error', class: 'muted' });
	const draw = () => {
		lastError.textContent = store.get('lastError') || 'No error since the start.';
	};
	draw();
	return { el: section('Last error', lastError), off: store.on('lastError', draw) };
}

export function mount(root) {
	const parts = [ledsCard(), instancesCard(), prioritiesCard(), componentsCard(), effectsCard(), lastErrorCard()];
	root.appendChild(h('h1', null, 'Dashboard'));
	root.appendChild(h('div', { class: 'grid' }, parts.map((p) => p.el)));
	return () => parts.forEach((p) => p.off());
}
