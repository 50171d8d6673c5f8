// The LED device: driver by group, its form, discovered devices and identify.

import { api } from '../api.js';
import { store } from '../store.js';
import { h, fill, field, button, toast } from '../dom.js';
import { buildForm } from '../form.js';
import { groupTitle, tr } from '../texts.js';
import { loadSchema, loadConfig, saveSections } from '../config.js';
import { currentLevel, levelSwitch } from './settings.js';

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
	const identify = button('Identify', () => {
		const result = form.collect();
		api.request('leddevice', { subcommand: 'identify', ledDeviceType: type.value, params: result.value })
			.then(() => toast('The device should blink now'))
			.catch((e) => toast(e.message, 'error'));
	});
	identify.id = 'identify';
	const problems = h('ul', { class: 'alert', role: 'alert', hidden: true });
	const save = h('button', { type: 'submit', class: 'primary', id: 'save-device' }, 'Save');
	const formEl = h('form', { class: 'card', id: 'device-form', novalidate: true },
		h('h2', null, 'Controller'), field('Controller type', type), formHolder,
		h('div', { class: 'actions' }, discover, identify), foundField, h('div', { class: 'actions' }, use),
		problems, h('div', { class: 'actions' }, save));
	root.append(h('div', { class: 'title-row' }, h('h1', null, 'LED device'), levelSwitch((l) => form?.setLevel((level = l)))), formEl);

	const showForm = () => {
		const schema = store.get('schema');
		const stored = store.get('config')?.device || {};
		const sub = driverSchema(schema, type.value);
		const base = stored.type === type.value ? stored : { ...defaultsOf(sub), type: type.value };
		form = buildForm(sub, base, { name: 'device', level });
		fill(formHolder, form.el);
		found.hidden = true;
		foundField.hidden = true;
		use.hidden = true;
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
		const result = form.collect();
		fill(problems, result.problems.map((p) => h('li', null, p)));
		problems.hidden = result.ok;
		if (!result.ok) return;
		try {
			await saveSections({ device: { ...result.value, type: type.value } });
			toast('LED device saved');
		} catch (e) {
			toast(e.message, 'error');
		}
	});
	type.addEventListener('change', showForm);

	Promise.all([loadSchema(), loadConfig()]).then(() => {
		if (!alive) return;
		const available = store.get('serverinfo')?.ledDevices?.available || [];
		const groups = new Map();
		for (const d of available) {
			const g = groupTitle(d.group);
			if (!groups.has(g)) groups.set(g, []);
			groups.get(g).push(d.name);
		}
		fill(type, [...groups.entries()].map(([g, names]) => h('optgroup', { label: g }, names.sort().map((n) => h('option', { value: n }, n)))));
		type.value = store.get('config').device?.type || 'file';
		showForm();
	}).catch((e) => toast(e.message, 'error'));
	return () => {
		alive = false;
	};
}
