// Instances, component switches, priorities, active effects and the last error.

import { api } from '../api.js';
import { store } from '../store.js';
import { h, fill, field, button, section, toast, rgbToHex } from '../dom.js';

const COMPONENT_TITLES = {
	ALL: 'Orvexium (all)', HDR: 'HDR tone mapping', SMOOTHING: 'Smoothing', BLACKBORDER: 'Black border detection',
	FORWARDER: 'Forwarder', VIDEOGRABBER: 'USB capture', SYSTEMGRABBER: 'Desktop capture', COLOR: 'Colour', EFFECT: 'Effect',
	IMAGE: 'Image', LEDDEVICE: 'LED device', FLATBUFSERVER: 'Flatbuffers server', RAWUDPSERVER: 'Raw UDP server',
	CEC: 'CEC', PROTOSERVER: 'Protobuf server',
};
// the switches the daemon accepts
const SWITCHABLE = new Set(['ALL', 'HDR', 'SMOOTHING', 'BLACKBORDER', 'FORWARDER', 'VIDEOGRABBER', 'SYSTEMGRABBER', 'LEDDEVICE']);

function report(promise, done) {
	return promise.then(() => done && toast(done)).catch((e) => toast(e.message, 'error'));
}

function instancesCard() {
	const list = h('ul', { class: 'instances', id: 'instances' });
	const name = h('input', { type: 'text', minlength: 5, maxlength: 64, placeholder: 'At least 5 characters' });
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
		report(api.request('instance', { subcommand: 'saveName', instance: inst.instance, name: text.trim() }), 'Renamed');
	};

	draw();
	return { el: section('Instances', list, create), off: store.on(['instances', 'currentInstance', 'admin'], draw) };
}

function componentsCard() {
	const list = h('div', { class: 'switches', id: 'components' });
	const draw = () => {
		const all = store.get('components').find((c) => c.name === 'ALL');
		fill(list, store.get('components').filter((c) => SWITCHABLE.has(c.name)).map((c) => {
			const box = h('input', { type: 'checkbox', role: 'switch', id: `component-${c.name}`, checked: !!c.enabled,
				disabled: c.name !== 'ALL' && all && !all.enabled });
			box.addEventListener('change', () => {
				report(api.request('componentstate', { componentstate: { component: c.name, state: box.checked } }));
			});
			return h('div', { class: 'check' }, box, h('label', { for: box.id }, COMPONENT_TITLES[c.name] || c.name));
		}));
	};
	draw();
	return { el: section('Components', list), off: store.on('components', draw) };
}

function prioritiesCard() {
	const auto = h('input', { type: 'checkbox', id: 'priorities-auto' });
	auto.addEventListener('change', () => report(api.request('sourceselect', { auto: auto.checked })));
	const body = h('tbody');
	const table = h('div', { class: 'scroll' }, h('table', { id: 'priorities' },
		h('thead', null, h('tr', null, h('th', null, 'Priority'), h('th', null, 'Source'), h('th', null, 'Origin'), h('th', null, 'Shown'), h('th', null, ''))),
		body));
	const empty = h('p', { class: 'muted' }, 'No source is active.');
	const draw = () => {
		auto.checked = store.get('prioritiesAutoselect');
		const list = store.get('priorities');
		empty.hidden = list.length > 0;
		fill(body, list.map((p) => {
			const source = h('td', { class: 'source' }, p.componentId || '');
			if (p.value?.RGB) source.appendChild(h('span', { class: 'swatch', title: rgbToHex(p.value.RGB) }, '')).style.background = rgbToHex(p.value.RGB);
			if (p.owner) source.appendChild(h('span', { class: 'muted' }, ` ${p.owner}`));
			return h('tr', { dataset: { priority: String(p.priority) }, class: p.visible ? 'visible' : '' },
				h('td', null, String(p.priority)),
				source,
				h('td', null, p.origin || ''),
				h('td', null, p.visible ? 'yes' : ''),
				h('td', null, p.visible && !store.get('prioritiesAutoselect') ? '' : button('Show', () => report(api.request('sourceselect', { priority: p.priority })), 'small')));
		}));
	};
	draw();
	return {
		el: section('Priorities', h('div', { class: 'check' }, auto, h('label', { for: auto.id }, 'Choose the source automatically')), table, empty),
		off: store.on(['priorities', 'prioritiesAutoselect'], draw),
	};
}

function effectsCard() {
	const list = h('ul', { id: 'active-effects' });
	const lastError = h('p', { id: 'last-error', class: 'muted' });
	const draw = () => {
		const effects = store.get('activeEffects');
		fill(list, effects.length ? effects.map((e) => h('li', null, `${e.name} (priority ${e.priority})`)) : h('li', { class: 'muted' }, 'None'));
		lastError.textContent = store.get('lastError') || 'No error since the start.';
	};
	draw();
	return {
		el: h('div', null, section('Active effects', list), section('Last error', lastError)),
		off: store.on(['activeEffects', 'lastError'], draw),
	};
}

export function mount(root) {
	const parts = [instancesCard(), componentsCard(), prioritiesCard(), effectsCard()];
	root.appendChild(h('h1', null, 'Dashboard'));
	root.appendChild(h('div', { class: 'grid' }, parts.map((p) => p.el)));
	return () => parts.forEach((p) => p.off());
}
