// The LED device: driver by group, its form with the fields it cannot work
// without, discovered devices, and identify for the drivers that can.

import { api } from '../api.js';
import { store } from '../store.js';
import { h, fill, field, button, toast } from '../dom.js';
import { buildForm } from '../form.js';
import { driverTitle, groupTitle, tr } from '../texts.js';
import { loadSchema, loadConfig, saveSections } from '../config.js';
import { currentLevel, levelSwitch } from './settings.js';

// The address a driver sends to: without it the device starts with no target.
const ADDRESS_FIELDS = ['host', 'output', 'homeAssistantHost'];

// The drivers that make their device show itself, with what each needs to
// know for it: one request per target (a lamp, a light, an orb).
const IDENTIFY = {
	cololight: (v) => (v.host ? [{ label: '', params: { host: v.host } }] : []),
	nanoleaf: (v) => (v.host ? [{ label: '', params: { host: v.host, token: v.token || '' } }] : []),
	philipshue: (v) => (Array.isArray(v.lightIds) ? v.lightIds : []).map((id) => ({
		label: `light ${id}`, params: { host: v.output || '', user: v.username || '', lightId: Number(id) || 0 } })),
	yeelight: (v) => (Array.isArray(v.lights) ? v.lights : []).filter((l) => l?.host).map((l) => ({
		label: l.name || l.host, params: { hostname: l.host, port: l.port ?? 55443 } })),
	zigbee2mqtt: (v) => (Array.isArray(v.lamps) ? v.lamps : []).filter((l) => l?.name).map((l) => ({
		label: l.name, params: { name: l.name, type: l.colorModel === 1 ? 'HSV' : 'RGB' } })),
	atmoorb: (v) => String(v.orbIds || '').split(/[\s,]+/).filter((id) => /^\d+$/.test(id)).map((id) => ({
		label: `orb ${id}`, params: { id: Number(id) } })),
};

// The defaults a driver's schema names, for a driver not yet stored.
function defaultsOf(schema) {
	const result = {};
	for (const [key, prop] of Object.entries(schema.properties || {})) {
		if (prop.default !== undefined) result[key] = JSON.parse(JSON.stringify(prop.default));
	}
	return result;
}

// The device section's own fields beside the driver's.
export function driverSchema(schema, type) {
	const general = { ...(schema.properties.device?.properties || {}) };
	delete general.type;
	const driver = schema.properties.alldevices?.[type] || { properties: {} };
	return { type: 'object', title: tr(driver.title), properties: { ...general, ...driver.properties } };
}

export function mount(root) {
	let alive = true;
	let form = null;
	let level = currentLevel();
	const titles = new Map();
	const type = h('select', { id: 'device-type' });
	const formHolder = h('div');
	const found = h('select', { id: 'discovered', hidden: true });
	const foundField = field('Devices found', found);
	foundField.hidden = true;
	const discover = button('Search for devices', () => search(), '');
	discover.id = 'discover';
	const use = button('Use this device', () => pick(), 'small');
	use.id = 'use-discovered';
	use.hidden = true;
	const identifyBox = h('div', { class: 'actions', id: 'identify-targets' });
	const problems = h('ul', { class: 'alert', role: 'alert', hidden: true });
	const save = h('button', { type: 'submit', class: 'primary', id: 'save-device' }, 'Save');
	const formEl = h('form', { class: 'card', id: 'device-form', novalidate: true },
		h('h2', null, 'Controller'), field('Controller type', type), formHolder,
		h('p', { class: 'hint' }, 'Fields marked * need a value.'),
		h('div', { class: 'actions' }, discover), identifyBox, foundField, h('div', { class: 'actions' }, use),
		problems, h('div', { class: 'actions' }, save));
	root.append(h('div', { class: 'title-row' }, h('h1', null, 'LED device'), levelSwitch((l) => form?.setLevel((level = l)))), formEl);

	const showProblems = (list) => {
		fill(problems, list.map((p) => h('li', null, p)));
		problems.hidden = list.length === 0;
	};

	// checks the form; the first field with a problem gets the focus
	const checked = () => {
		const result = form.collect();
		showProblems(result.problems);
		if (!result.ok) formHolder.querySelector('[aria-invalid="true"]')?.focus();
		return result;
	};

	const identify = (target) => {
		const name = titles.get(type.value) || type.value;
		api.request('leddevice', { subcommand: 'identify', ledDeviceType: type.value, params: target.params })
			.then(() => toast(`The daemon sent the identify request to the ${name} device${target.label ? ` (${target.label})` : ''}.`))
			.catch((e) => toast(e.message, 'error'));
	};

	// One button per target of the values in the form now. Buttons stay while
	// their targets do: a field's change event, fired as the pointer goes
	// down on a button, must not replace the button under it.
	let shownTargets = '';
	const drawIdentify = () => {
		const targetsOf = IDENTIFY[type.value];
		const targets = targetsOf && form ? targetsOf(form.value()) : null;
		const key = JSON.stringify([type.value, targets]);
		if (key === shownTargets) return;
		shownTargets = key;
		if (!targets) {
			fill(identifyBox);
			identifyBox.hidden = true;
			return;
		}
		identifyBox.hidden = false;
		if (targets.length === 0) {
			fill(identifyBox, h('p', { class: 'hint' }, 'Enter the device\'s address (or its lamps) to identify it.'));
			return;
		}
		fill(identifyBox, targets.map((target) => {
			const b = button(target.label ? `Identify ${target.label}` : 'Identify', () => identify(target));
			b.classList.add('identify');
			return b;
		}));
	};

	const showForm = () => {
		const schema = store.get('schema');
		const stored = store.get('config')?.device || {};
		const sub = driverSchema(schema, type.value);
		const base = stored.type === type.value ? stored : { ...defaultsOf(sub), type: type.value };
		const required = ADDRESS_FIELDS.filter((key) => key in (schema.properties.alldevices?.[type.value]?.properties || {}));
		form = buildForm(sub, base, { name: 'device', level, required, textRequired: true, onChange: drawIdentify });
		fill(formHolder, form.el);
		showProblems([]);
		found.hidden = true;
		foundField.hidden = true;
		use.hidden = true;
		drawIdentify();
	};

	const search = async () => {
		discover.disabled = true;
		try {
			const reply = await api.request('leddevice', { subcommand: 'discover', ledDeviceType: type.value, params: {} });
			const devices = reply.info?.devices || [];
			fill(found, devices.map((d) => h('option', { value: String(d.value ?? d.ip ?? d.host ?? '') }, String(d.name ?? d.value ?? ''))));
			found.hidden = foundField.hidden = use.hidden = devices.length === 0;
			if (!devices.length) toast('No device found');
		} catch (e) {
			toast(e.message, 'error');
		} finally {
			discover.disabled = false;
		}
	};

	const pick = () => {
		const target = formHolder.querySelector('#cfg-device-output') || formHolder.querySelector('#cfg-device-host');
		if (!target) return toast('This driver has no address to fill in.', 'error');
		target.value = found.value;
		target.dispatchEvent(new Event('input', { bubbles: true }));
	};

	formEl.addEventListener('submit', async (ev) => {
		ev.preventDefault();
		const result = checked();
		if (!result.ok) return;
		save.disabled = true;
		try {
			await saveSections({ device: { ...result.value, type: type.value } });
			toast('LED device saved');
		} catch (e) {
			toast(e.message, 'error');
		} finally {
			save.disabled = false;
		}
	});
	type.addEventListener('change', showForm);

	Promise.all([loadSchema(), loadConfig()]).then(() => {
		if (!alive) return;
		const available = store.get('serverinfo')?.ledDevices?.available || [];
		const groups = new Map();
		for (const d of available) {
			const g = groupTitle(d.group);
			titles.set(d.name, driverTitle(d.name, d.group));
			if (!groups.has(g)) groups.set(g, []);
			groups.get(g).push(d.name);
		}
		fill(type, [...groups.entries()].map(([g, names]) => h('optgroup', { label: g },
			names.sort((a, b) => titles.get(a).localeCompare(titles.get(b))).map((n) => h('option', { value: n }, titles.get(n))))));
		type.value = store.get('config').device?.type || 'file';
		showForm();
	}).catch((e) => toast(e.message, 'error'));
	return () => {
		alive = false;
	};
}
