// The LEDs' power and brightness, instances, component switches, priorities,
// active effects and the last error.

import { api } from '../api.js';
import { store } from '../store.js';
import { h, fill, fillRows, field, button, section, toast, rgbToHex } from '../dom.js';
import { componentTitle } from '../texts.js';
import { loadConfig, saveSections } from '../config.js';
import { profileBrightness, profileName } from '../profiles.js';

// the switches the daemon accepts; ALL is the power switch of its own card
const SWITCHABLE = new Set(['HDR', 'SMOOTHING', 'BLACKBORDER', 'FORWARDER', 'VIDEOGRABBER', 'SYSTEMGRABBER', 'LEDDEVICE']);
// the most brightness requests in any second, for all colour profiles together
const BRIGHTNESS_PER_SECOND = 4;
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

// Whether the colour profiles have brightness values of their own, now or
// as stored: one slider for all of them would make them equal.
function brightnessDiffers(profiles) {
	const differ = (values) => new Set(values.filter((v) => v !== null)).size > 1;
	return differ(profiles.map((p) => p.now)) || differ(profiles.map((p) => p.stored));
}

// Stores the brightness in the colour profiles of the "Image processing"
// settings, so that it is kept and the settings show it. Profiles that
// store values of their own are left as they are.
async function keepBrightness(brightness) {
	const config = await loadConfig();
	const color = config?.color;
	if (!color || !Array.isArray(color.channelAdjustment) || color.channelAdjustment.length === 0) return;
	const stored = new Set(color.channelAdjustment.map((p) => (Number.isFinite(p?.brightness) ? p.brightness : 100)));
	if (stored.size > 1 || stored.has(brightness)) return;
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
	const control = h('div', { class: 'field', id: 'brightness-field' },
		h('label', { for: slider.id }, 'Brightness'), h('div', { class: 'control' }, slider, shown));
	const kept = h('p', { class: 'hint', id: 'brightness-kept' });
	const differ = h('div', { class: 'note', id: 'brightness-differ', hidden: true });

	// Applied while the slider moves, by pointer or by keys. One position
	// takes one request per colour profile, and all of them together stay
	// within the paced rate: a position goes out whole when the requests of
	// the last second leave room for it, the newest one always goes out.
	// Until the daemon tells the last value sent (or a while after its last
	// reply), older values it tells do not move the slider back.
	const sentAt = [];
	let trailing = 0;
	let keepTimer = 0;
	let holdTimer = 0;
	let moving = false;
	let failed = false;
	let inFlight = 0;
	let expected = null;
	let holdUntil = 0;
	let changedHere = false;
	const profiles = () => profileBrightness();
	const brightnessNow = () => profiles().find((p) => p.now !== null)?.now ?? 100;
	const settled = () => profiles().every((p) => p.now === null || p.now === expected);
	const holding = () => moving || trailing !== 0 || inFlight > 0
		|| (expected !== null && !settled() && performance.now() < holdUntil);
	const targets = () => {
		const ids = store.get('adjustments').map((a) => a.id).filter((id) => typeof id === 'string');
		return ids.length ? ids : [undefined];
	};
	// How long a position of `size` requests waits for its turn: positions
	// keep an even pace (a quarter second per request of the one before) and
	// the requests of any second stay within the rate. A request counts from
	// the moment it has left, and a position goes only when, at the moment
	// it goes, the requests counted leave room for it: however late the page
	// runs, no second of what was sent holds more than the rate.
	let lastAt = -Infinity;
	let lastSize = 0;
	const waitFor = (size) => {
		const now = performance.now();
		while (sentAt.length && now - sentAt[0] >= 1000) sentAt.shift();
		const room = Math.max(BRIGHTNESS_PER_SECOND, size);
		const expire = sentAt.length + size - room;
		const pace = lastAt + (lastSize * 1000) / BRIGHTNESS_PER_SECOND - now;
		return Math.max(pace, expire > 0 ? sentAt[expire - 1] + 1000 - now : 0);
	};
	const send = () => {
		clearTimeout(trailing);
		trailing = 0;
		const ids = targets();
		const wait = waitFor(ids.length);
		if (wait > 0) {
			trailing = setTimeout(send, wait);
			return;
		}
		const brightness = Number(slider.value);
		expected = brightness;
		for (const id of ids) {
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
			sentAt.push(performance.now());
		}
		lastAt = performance.now();
		lastSize = ids.length;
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
		changedHere = true;
		shown.textContent = `${slider.value} %`;
		if (!trailing) send();
		keepSoon();
		drawKept();
	});
	// A key press ends with "change" at once: the waiting request keeps its
	// turn instead of going out early.
	slider.addEventListener('change', () => {
		moving = false;
		keepSoon();
	});

	const drawKept = () => {
		if (!store.get('admin')) {
			kept.textContent = changedHere ? 'Not kept after a restart of Orvexium: sign in to keep the brightness.'
				: 'A brightness set here without a sign-in is not kept after a restart of Orvexium.';
			return;
		}
		const stored = profiles().find((p) => p.stored !== null)?.stored ?? null;
		if (stored === null) kept.textContent = '';
		else if (stored === brightnessNow()) kept.textContent = 'Kept: the same value as "Brightness" in Settings, Image processing.';
		else kept.textContent = `Not kept: after a restart the LEDs run at ${stored} %, the brightness stored in Settings, Image processing.`;
	};
	// Profiles with brightness values of their own keep them: the card names
	// them and leads to where each one is set, instead of a slider.
	const drawDiffer = (list) => {
		const value = (p) => {
			if (p.now === null) return `${p.stored} % stored`;
			return p.stored === null || p.stored === p.now ? `${p.now} %` : `${p.now} % (${p.stored} % stored)`;
		};
		fill(differ,
			h('p', null, 'The colour profiles have a brightness of their own: ',
				list.map((p) => `${profileName(p)} ${value(p)}`).join(', '), '. ',
				'One slider would make them equal, so each one is set in Settings, Image processing.'),
			h('a', { href: '#/settings/color', class: 'button-link', id: 'brightness-profiles' }, 'Open Image processing'));
	};
	const draw = () => {
		power.checked = allEnabled();
		if (holding()) {
			drawKept();
			return;
		}
		expected = null;
		const list = profiles();
		const own = brightnessDiffers(list);
		control.hidden = own;
		kept.hidden = own;
		differ.hidden = !own;
		slider.disabled = own;
		if (own) {
			drawDiffer(list);
			return;
		}
		slider.value = String(brightnessNow());
		shown.textContent = `${slider.value} %`;
		drawKept();
	};
	draw();
	if (store.get('admin')) loadConfig().catch(() => {});
	const el = section('LEDs',
		h('div', { class: 'check power' }, power, h('label', { for: power.id }, 'LEDs on')),
		h('p', { class: 'hint' }, 'Switches the LEDs of every running instance off and on.'),
		control, kept, differ);
	el.id = 'leds-card';
	const offs = [store.on(['components', 'adjustments', 'config', 'admin'], draw),
		// signed in again: the settings tell what is stored
		store.on('admin', (admin) => admin && loadConfig().catch(() => {}))];
	return {
		el,
		off: () => {
			offs.forEach((off) => off());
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

	// A row is kept by its instance and the buttons it has; the name is
	// written onto it, so a rename elsewhere takes no button away.
	const draw = () => {
		const admin = store.get('admin');
		const current = store.get('currentInstance');
		fillRows(list, store.get('instances').map((inst) => [
			JSON.stringify([inst.instance, !!inst.running, inst.instance === current, admin]),
			() => instanceRow(inst.instance, !!inst.running, inst.instance === current, admin),
			(row) => { row.querySelector('.name').textContent = inst.friendly_name; }]));
		create.hidden = !admin;
	};

	// the instance as the page knows it when a button is used
	const named = (index) => store.get('instances').find((i) => i.instance === index)?.friendly_name ?? '';
	const instanceRow = (index, running, current, admin) => {
		const label = h('span', { class: 'name' });
		const state = h('span', { class: `state ${running ? 'on' : 'off'}` }, running ? 'running' : 'stopped');
		const actions = h('span', { class: 'row-actions' });
		if (current) {
			actions.appendChild(h('span', { class: 'tag' }, 'shown'));
		} else if (running) {
			actions.appendChild(button('Show', () => report(api.switchTo(index)), 'small'));
		}
		if (index !== 0) {
			if (running) actions.appendChild(button('Stop', () => report(api.request('instance', { subcommand: 'stopInstance', instance: index })), 'small'));
			else actions.appendChild(button('Start', () => report(api.request('instance', { subcommand: 'startInstance', instance: index }), 'Instance started'), 'small'));
		}
		if (admin) {
			actions.appendChild(button('Rename', () => rename(index), 'small'));
			if (index !== 0) {
				actions.appendChild(button('Delete', () => {
					if (confirm(`Delete the instance "${named(index)}" with all its settings?`)) {
						report(api.request('instance', { subcommand: 'deleteInstance', instance: index }), 'Instance deleted');
					}
				}, 'small danger'));
			}
		}
		return h('li', { dataset: { instance: String(index) }, class: current ? 'current' : '' }, label, state, actions);
	};

	const rename = (index) => {
		const text = prompt('New name (at least 5 characters)', named(index));
		if (text === null) return;
		if (text.trim().length < 5) return toast('An instance name has at least 5 characters.', 'error');
		if (text.trim().length > NAME_MAX) return toast(`An instance name has at most ${NAME_MAX} characters.`, 'error');
		report(api.request('instance', { subcommand: 'saveName', instance: index, name: text.trim() }), 'Renamed');
	};

	draw();
	return { el: section('Instances', list, create), off: store.on(['instances', 'currentInstance', 'admin'], draw) };
}

function componentsCard() {
	const list = h('div', { class: 'switches', id: 'components' });
	const draw = () => {
		const on = allEnabled();
		const shown = store.get('components').filter((c) => SWITCHABLE.has(c.name));
		// the state goes onto the switches as they are: the one in the user's hand keeps its focus
		fillRows(list, shown.map((c) => [c.name, () => {
			const box = h('input', { type: 'checkbox', role: 'switch', id: `component-${c.name}` });
			box.addEventListener('change', () => {
				report(api.request('componentstate', { componentstate: { component: c.name, state: box.checked } }));
			});
			return h('div', { class: 'check' }, box, h('label', { for: box.id }, componentTitle(c.name)));
		}, (row) => {
			const box = row.querySelector('input');
			box.checked = !!c.enabled;
			box.disabled = !on;
		}]));
	};
	draw();
	return { el: section('Components', list), off: store.on('components', draw) };
}

// An effect pauses while an input with a lower number is shown: it draws
// nothing until that one ends. The same word says so wherever it is listed.
function effectPausedBy(priority) {
	const shown = store.get('priorities').find((p) => p.visible);
	return shown && shown.priority < priority ? shown : null;
}

// One input of the muxer as a row that wraps: nothing of it is cut at any
// width. The row is made once per priority and source; drawPriority writes
// onto it what the input shows now.
const rowActions = new WeakMap();
function priorityRow(priority, componentId) {
	const action = button('Show', () => report(api.request('sourceselect', { priority })), 'small');
	action.setAttribute('aria-label', `Show priority ${priority}`);
	const row = h('li', { dataset: { priority: String(priority), component: componentId || '' } },
		h('span', { class: 'prio', title: 'Priority' }, String(priority)),
		h('span', { class: 'what' }),
		h('span', { class: 'origin' }),
		h('span', { class: 'act' }));
	rowActions.set(row, action);
	return row;
}

function drawPriority(row, p, chosen) {
	const source = h('span', { class: 'source' }, componentTitle(p.componentId));
	if (p.value?.RGB) {
		const hex = rgbToHex(p.value.RGB);
		const swatch = h('span', { class: 'swatch', title: hex, 'aria-hidden': 'true' });
		swatch.style.background = hex;
		source.append(' ', swatch, ` ${hex}`);
	}
	if (p.owner) source.append(h('span', { class: 'owner' }, ` ${p.owner}`));
	let state = null;
	if (p.componentId === 'EFFECT') {
		if (!p.visible && effectPausedBy(p.priority)) state = h('span', { class: 'tag' }, 'paused');
	} else if (p.active === false) {
		state = h('span', { class: 'tag' }, 'inactive');
	}
	row.className = p.visible ? 'visible' : '';
	fill(row.querySelector('.what'), source, p.visible ? h('span', { class: 'tag on' }, 'shown') : null, state);
	row.querySelector('.origin').textContent = p.origin || '';
	// the same button comes back: one pressed as it went and came is still the one released
	const act = row.querySelector('.act');
	const action = p.visible && chosen ? null : rowActions.get(row);
	if (act.firstChild !== action) fill(act, action);
}

function prioritiesCard() {
	const auto = h('input', { type: 'checkbox', id: 'priorities-auto' });
	auto.addEventListener('change', () => report(api.request('sourceselect', { auto: auto.checked })));
	const list = h('ul', { id: 'priorities', class: 'priorities' });
	const empty = h('p', { class: 'muted' }, 'No source is active.');
	const rule = h('p', { class: 'hint', id: 'priorities-rule' });
	const draw = () => {
		const automatic = store.get('prioritiesAutoselect');
		auto.checked = automatic;
		rule.textContent = automatic ? 'The lowest number is shown first.'
			: 'Chosen by hand: the source marked "shown" stays shown whatever its number, until it ends '
				+ 'or the source is chosen automatically again.';
		const inputs = store.get('priorities');
		empty.hidden = inputs.length > 0;
		// a row is kept by what it is: its colour, owner, time and state change on it
		fillRows(list, inputs.map((p) => [JSON.stringify([p.priority, p.componentId ?? '']),
			() => priorityRow(p.priority, p.componentId), (row) => drawPriority(row, p, !automatic)]));
	};
	draw();
	return {
		el: section('Priorities', h('div', { class: 'check' }, auto, h('label', { for: auto.id }, 'Choose the source automatically')),
			rule, list, empty),
		off: store.on(['priorities', 'prioritiesAutoselect'], draw),
	};
}

function effectsCard() {
	const list = h('ul', { id: 'active-effects', class: 'effects' });
	// a row per effect, kept while updates come; whether it runs is written onto it
	const draw = () => {
		const effects = store.get('activeEffects');
		fillRows(list, effects.length ? effects.map((e) => [JSON.stringify([e.priority, e.name]),
			() => h('li', { dataset: { priority: String(e.priority) } },
				h('span', { class: 'name' }, `${e.name} (priority ${e.priority})`), h('span', { class: 'tag' })),
			(row) => {
				const pausedBy = effectPausedBy(e.priority);
				const tag = row.querySelector('.tag');
				tag.classList.toggle('on', !pausedBy);
				tag.textContent = pausedBy ? 'paused' : 'running';
				if (pausedBy) tag.title = `Priority ${pausedBy.priority} is shown`;
				else tag.removeAttribute('title');
			}]) : [['none', () => h('li', { class: 'muted' }, 'None')]]);
	};
	draw();
	return { el: section('Effects', list), off: store.on(['activeEffects', 'priorities'], draw) };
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
