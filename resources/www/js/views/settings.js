// Every settings section through the schema form.

import { store } from '../store.js';
import { h, fill, field, toast, scrollBelowHeader } from '../dom.js';
import { buildForm, sameJson } from '../form.js';
import { GLOBAL_SECTIONS, loadSchema, loadConfig, saveSections } from '../config.js';
import { profileName } from '../profiles.js';

const LEVEL_KEY = 'orvexium-level';

export function currentLevel() {
	const level = localStorage.getItem(LEVEL_KEY);
	return ['basic', 'advanced', 'expert'].includes(level) ? level : 'basic';
}

export function levelSwitch(onChange) {
	const select = h('select', { id: 'access-level' },
		h('option', { value: 'basic' }, 'Basic'), h('option', { value: 'advanced' }, 'Advanced'), h('option', { value: 'expert' }, 'Expert'));
	select.value = currentLevel();
	select.addEventListener('change', () => {
		localStorage.setItem(LEVEL_KEY, select.value);
		onChange(select.value);
	});
	return field('Settings shown', select);
}

// The sections in groups, in the order a user needs them.
const GROUPS = [
	['LEDs', ['device', 'leds', 'ledConfig', 'color', 'smoothing']],
	['Capture', ['videoGrabber', 'systemGrabber', 'blackborderdetector', 'videoControl', 'systemControl', 'videoDetection', 'automaticToneMapping']],
	['Effects', ['foregroundEffect', 'backgroundEffect', 'soundEffect', 'effects']],
	['Network', ['network', 'webConfig', 'jsonServer', 'flatbufServer', 'protoServer', 'rawUdpServer', 'forwarder', 'mqtt']],
	['System', ['general', 'logger']],
];
// Sections edited in views of their own.
const OWN_VIEWS = { device: ['#/device', 'LED device'], leds: ['#/layout', 'LED layout'], ledConfig: ['#/layout', 'LED layout'] };
// Sections the daemon writes itself: shown as stored, never sent from here
// (the daemon refuses a save that would change them).
const WRITTEN_BY_DAEMON = {
	videoDetection: 'Written by the signal calibration of the video grabber each time it runs. '
		+ 'Shown here as stored: these values cannot be changed on this page.',
};

function groupsOf(names) {
	const known = new Set(GROUPS.flatMap(([, list]) => list));
	const groups = GROUPS.map(([title, list]) => [title, list.filter((n) => names.includes(n))]);
	const other = names.filter((n) => !known.has(n));
	if (other.length) groups.push(['Other', other]);
	return groups.filter(([, list]) => list.length);
}

// Lines under fields of a section, from what the page knows beside it.
function hintsFor(name, stored) {
	if (name !== 'general') return {};
	const current = store.get('instances').find((i) => i.instance === store.get('currentInstance'));
	if (!current || !stored || stored.name === current.friendly_name) return {};
	return { name: `The name this Orvexium announces on the network. The instance shown is named "${current.friendly_name}": `
		+ 'the dashboard lists and renames instances by that name.' };
}

// A section's form with its save button; `after` runs after a successful save.
export function sectionEditor(name, schema, stored, { level, after } = {}) {
	const problems = h('ul', { class: 'alert', role: 'alert', hidden: true });
	const note = h('p', { class: 'note', hidden: true }, 'These settings were changed elsewhere. ',
		h('button', { type: 'button', class: 'small', onclick: () => editor.reload() }, 'Show them'));
	// the brightness the LEDs run at, when a command changed it without storing it
	const brightnessNow = name === 'color' ? h('p', { class: 'note', id: 'brightness-now', hidden: true }) : null;
	const drawBrightnessNow = () => {
		if (!brightnessNow) return;
		const live = store.get('adjustments');
		const profiles = Array.isArray(stored?.channelAdjustment) ? stored.channelAdjustment : [];
		const moved = profiles.map((p, i) => ({ id: p?.id, leds: p?.leds, stored: Number.isFinite(p?.brightness) ? p.brightness : 100,
			now: Number.isFinite(live[i]?.brightness) ? live[i].brightness : null }))
			.filter((p) => p.now !== null && p.now !== p.stored);
		brightnessNow.hidden = moved.length === 0;
		if (moved.length === 0) brightnessNow.textContent = '';
		else if (profiles.length === 1) {
			brightnessNow.textContent = `The LEDs run at ${moved[0].now} % brightness now: a program changed it without storing it. `
				+ `The brightness stored below (${moved[0].stored} %) comes back after a restart, and when this section is saved.`;
		} else {
			brightnessNow.textContent = 'A program changed the brightness without storing it: '
				+ moved.map((p) => `${profileName(p)} runs at ${p.now} % now, ${p.stored} % stored`).join('; ')
				+ '. The brightness stored below comes back after a restart, and when this section is saved.';
		}
	};
	let form = buildForm(schema, stored, { name, level, hints: hintsFor(name, stored) });
	let pending = null;
	const writtenBy = WRITTEN_BY_DAEMON[name];
	// a section the daemon writes is shown in a disabled group, without a save
	const holder = writtenBy ? h('fieldset', { class: 'read-only', disabled: true }, form.el) : h('div', null, form.el);
	const save = writtenBy ? null : h('button', { type: 'submit', class: 'primary', id: `save-${name}` }, 'Save');
	const el = h('form', { class: 'card section-form', id: `section-${name}`, novalidate: true },
		h('h2', null, schema.title || name, GLOBAL_SECTIONS.has(name) ? h('span', { class: 'tag global', title: 'Applies to every instance' }, 'all instances') : null),
		writtenBy ? h('p', { class: 'note', id: `written-by-${name}` }, writtenBy) : null,
		note, brightnessNow, holder, problems, save ? h('div', { class: 'actions' }, save) : null);
	drawBrightnessNow();
	el.addEventListener('submit', async (ev) => {
		ev.preventDefault();
		if (!save) return;
		const result = form.collect();
		fill(problems, result.problems.map((p) => h('li', null, p)));
		problems.hidden = result.ok;
		if (!result.ok) return;
		save.disabled = true;
		pending = result.value;
		try {
			await saveSections({ [name]: result.value });
			if (pending) {
				stored = pending;
				pending = null;
				editor.reload();
			}
			toast(`${schema.title || name} saved`);
			after?.(result.value);
		} catch (e) {
			pending = null;
			toast(e.message, 'error');
		} finally {
			save.disabled = false;
		}
	});
	const editor = {
		el,
		setLevel: (next) => form.setLevel((level = next)),
		// new stored values: shown at once unless the user changed the form
		update(value) {
			if (sameJson(value, stored)) return;
			const ours = pending !== null && sameJson(value, pending);
			stored = value;
			if (ours) {
				pending = null;
				editor.reload();
			} else if (form.isChanged()) note.hidden = false;
			else editor.reload();
		},
		drawBrightnessNow,
		reload() {
			note.hidden = true;
			drawBrightnessNow();
			form = buildForm(schema, stored, { name, level, hints: hintsFor(name, stored) });
			fill(holder, form.el);
		},
	};
	return editor;
}

export function mount(root) {
	let alive = true;
	let editor = null;
	let shownName = '';
	const nav = h('nav', { class: 'sections', 'aria-label': 'Settings sections' });
	const pane = h('div', { class: 'section-pane' }, h('p', { class: 'muted' }, 'Loading…'));
	root.append(h('div', { class: 'title-row' }, h('h1', null, 'Settings'), levelSwitch((level) => editor?.setLevel(level))),
		h('div', { class: 'settings' }, nav, pane));

	// "ledConfig" is edited in the same view as "leds": one entry for both
	const sectionNames = (schema) => Object.keys(schema.properties || {}).filter((n) => n !== 'alldevices' && n !== 'ledConfig');
	// A section picked in the list is shown from its heading, just below the
	// header (which stays at the top on a phone), at every width: its form
	// may lie below the list (a phone), or above the screen after the page
	// was scrolled to the end of a longer section.
	const bringIntoView = () => scrollBelowHeader(pane);
	const show = (picked = false) => {
		const schema = store.get('schema');
		const config = store.get('config');
		if (!alive || !schema || !config) return;
		const names = sectionNames(schema);
		const groups = groupsOf(names);
		const first = groups[0][1].find((n) => !OWN_VIEWS[n]) || names[0];
		const wanted = location.hash.split('/')[2];
		const name = names.includes(wanted) ? wanted : first;
		const title = (n) => (OWN_VIEWS[n] ? OWN_VIEWS[n][1] : schema.properties[n].title || n);
		fill(nav, groups.map(([group, list]) => h('div', { class: 'section-group' }, h('h3', null, group), list.map((n) => h('a', {
			href: OWN_VIEWS[n] ? OWN_VIEWS[n][0] : `#/settings/${n}`, dataset: { section: n },
			'aria-current': n === name ? 'page' : null, class: GLOBAL_SECTIONS.has(n) ? 'global' : '' }, title(n))))),
		h('p', { class: 'legend' }, h('span', { class: 'global-mark', 'aria-hidden': 'true' }, '◆'),
			' Shared by all instances. The others belong to the instance shown.'));
		// the section shown already keeps its form (and what was typed into it)
		if (name !== shownName || !editor) {
			shownName = name;
			if (OWN_VIEWS[name]) {
				const [href, view] = OWN_VIEWS[name];
				editor = null;
				fill(pane, h('section', { class: 'card', id: `section-${name}` }, h('h2', null, schema.properties[name].title || name),
					h('p', null, `These settings have a view of their own: ${view}.`), h('a', { href, class: 'button-link' }, `Open ${view}`)));
			} else {
				editor = sectionEditor(name, schema.properties[name], config[name], { level: currentLevel() });
				fill(pane, editor.el);
			}
		}
		if (picked) bringIntoView();
	};
	// the entry of the section shown picked again changes no address: no hashchange comes
	nav.addEventListener('click', (ev) => {
		const link = ev.target.closest('a[data-section]');
		if (link && link.getAttribute('href') === location.hash) bringIntoView();
	});
	const onConfig = (config) => {
		if (editor && config && shownName in config) editor.update(config[shownName]);
	};
	const onHash = () => show(true);
	window.addEventListener('hashchange', onHash);
	const off = store.on('config', onConfig);
	const offAdjustments = store.on('adjustments', () => editor?.drawBrightnessNow());
	Promise.all([loadSchema(), loadConfig()]).then(() => show()).catch((e) => fill(pane, h('p', { class: 'alert', role: 'alert' }, e.message)));
	return () => {
		alive = false;
		off();
		offAdjustments();
		window.removeEventListener('hashchange', onHash);
	};
}
