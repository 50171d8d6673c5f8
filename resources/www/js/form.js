// A form built from a settings schema: objects, arrays, texts, passwords,
// numbers, switches, choices and colours, with the schema's defaults,
// dependencies between fields, access levels and checks. Collecting an
// untouched form gives back the stored value unchanged: keys the schema does
// not name, hidden fields and fields of a higher access level keep their
// stored values.

import { h, uid, rgbToHex, hexToRgb, count } from './dom.js';
import { tr } from './texts.js';

const LEVELS = ['basic', 'advanced', 'expert'];

function clone(v) {
	return v === undefined ? undefined : JSON.parse(JSON.stringify(v));
}

function sortedProperties(schema) {
	return Object.entries(schema.properties || {}).sort(([, a], [, b]) => (a.propertyOrder ?? 999) - (b.propertyOrder ?? 999));
}

function emptyFor(schema) {
	if (schema.default !== undefined) return clone(schema.default);
	switch (schema.type) {
	case 'boolean': return false;
	case 'integer': case 'number': return schema.minimum ?? 0;
	case 'array': return [];
	case 'object': return {};
	default: return '';
	}
}

// A new entry as the form shows it: every field at its default.
function filledFor(schema) {
	if (schema.default !== undefined) return clone(schema.default);
	if (schema.type === 'object' || (schema.properties && schema.type === undefined)) {
		return Object.fromEntries(Object.entries(schema.properties || {}).map(([key, prop]) => [key, filledFor(prop)]));
	}
	return emptyFor(schema);
}

function labelOf(schema, key) {
	return tr(schema.title) || key;
}

function idFor(path) {
	return `cfg-${path.join('-')}`.replace(/[^A-Za-z0-9_-]/g, '_');
}

// One field: label (marked when a value is needed), control, unit, hint, error text.
function wrap(schema, key, control, extra, opts = {}) {
	const error = h('small', { class: 'error', hidden: true, 'aria-live': 'polite' });
	const unit = schema.append ? h('span', { class: 'unit' }, tr(schema.append)) : null;
	const label = h('label', { for: control.id }, labelOf(schema, key), opts.needed ? h('span', { class: 'req', 'aria-hidden': 'true' }, ' *') : null);
	const hint = opts.hint ? h('small', { class: 'hint', id: uid('hint') }, opts.hint) : null;
	const el = h('div', { class: 'field' }, label, h('div', { class: 'control' }, extra?.before, control, extra?.after, unit), hint, error);
	control.setAttribute('aria-describedby', [(error.id = uid('err')), hint?.id].filter(Boolean).join(' '));
	if (opts.needed) control.setAttribute('aria-required', 'true');
	return { el, error };
}

function setError(node, text) {
	node.error.textContent = text || '';
	node.error.hidden = !text;
	if (text) node.control.setAttribute('aria-invalid', 'true');
	else node.control.removeAttribute('aria-invalid');
}

// `opts`: needed (an empty text is refused), hint (a line under the field).
function primitive(schema, key, stored, path, opts = {}) {
	const id = idFor(path);
	const value = stored === undefined ? emptyFor(schema) : stored;
	const node = { schema, key, changed: false, stored };
	const mark = () => { node.changed = true; };
	const enumValues = schema.enum;
	const titles = schema.options?.enum_titles || schema.enum_titles;

	if (schema.format === 'colorpicker' || (schema.type === 'array' && schema.format === 'colorpicker')) {
		node.control = h('input', { type: 'color', id, value: rgbToHex(Array.isArray(value) ? value : [0, 0, 0]) });
		node.get = () => (node.changed ? hexToRgb(node.control.value) : clone(value));
		node.check = () => '';
	} else if (schema.type === 'boolean') {
		node.control = h('input', { type: 'checkbox', id, checked: value === true });
		node.get = () => node.control.checked;
		node.check = () => '';
		const { el, error } = wrap(schema, key, node.control, null, opts);
		el.classList.add('check-field');
		node.el = el;
		node.error = error;
	} else if (Array.isArray(enumValues)) {
		node.control = h('select', { id }, enumValues.map((v, i) => h('option', { value: String(v) }, tr(titles?.[i] ?? String(v)))));
		node.control.value = String(value);
		if (!enumValues.map(String).includes(String(value))) {
			// a stored value the schema does not list stays selectable
			node.control.appendChild(h('option', { value: String(value) }, String(value)));
			node.control.value = String(value);
		}
		node.get = () => {
			if (!node.changed) return clone(value);
			const picked = enumValues.find((v) => String(v) === node.control.value);
			return picked === undefined ? node.control.value : picked;
		};
		node.check = () => '';
	} else if (schema.type === 'integer' || schema.type === 'number') {
		node.control = h('input', { type: 'number', id, value: value === '' || value === null ? '' : String(value),
			min: schema.minimum, max: schema.maximum, step: schema.step ?? (schema.type === 'integer' ? 1 : 'any') });
		node.get = () => (node.changed ? Number(node.control.value) : clone(value));
		node.check = () => {
			const text = node.control.value.trim();
			if (text === '') return 'A value is needed.';
			const v = Number(text);
			if (!Number.isFinite(v)) return 'Not a number.';
			if (schema.type === 'integer' && !Number.isInteger(v)) return 'A whole number is needed.';
			if (schema.minimum !== undefined && v < schema.minimum) return `At least ${schema.minimum}.`;
			if (schema.maximum !== undefined && v > schema.maximum) return `At most ${schema.maximum}.`;
			return '';
		};
		if (schema.format === 'stepper') {
			const step = (dir) => () => {
				const s = Number(schema.step ?? 1);
				let v = Number(node.control.value || 0) + dir * s;
				if (schema.minimum !== undefined) v = Math.max(schema.minimum, v);
				if (schema.maximum !== undefined) v = Math.min(schema.maximum, v);
				node.control.value = String(Math.round(v * 1e6) / 1e6);
				node.control.dispatchEvent(new Event('input', { bubbles: true }));
			};
			const { el, error } = wrap(schema, key, node.control, {
				before: h('button', { type: 'button', class: 'small', 'aria-label': `Less ${labelOf(schema, key)}`, onclick: step(-1) }, '−'),
				after: h('button', { type: 'button', class: 'small', 'aria-label': `More ${labelOf(schema, key)}`, onclick: step(1) }, '+'),
			}, opts);
			node.el = el;
			node.error = error;
		}
	} else if (schema.format === 'password') {
		// never shown: an empty field keeps the stored password
		node.control = h('input', { type: 'password', id, autocomplete: 'new-password', placeholder: stored ? 'unchanged' : '',
			maxlength: schema.maxLength });
		node.get = () => (node.control.value !== '' ? node.control.value : clone(value));
		node.check = () => (opts.needed && node.control.value === '' && !stored ? 'a value is needed.' : '');
	} else if (schema.type === 'string' || schema.type === undefined) {
		node.control = h('input', { type: 'text', id, value: typeof value === 'string' ? value : JSON.stringify(value), spellcheck: 'false',
			maxlength: schema.maxLength });
		node.get = () => (node.changed ? node.control.value : clone(value));
		node.check = () => {
			const v = node.control.value;
			if (opts.needed && v.trim() === '') return 'a value is needed.';
			if (schema.minLength !== undefined && v.length < schema.minLength) return `At least ${count(schema.minLength, 'character', 'characters')}.`;
			if (schema.maxLength !== undefined && v.length > schema.maxLength) return `At most ${count(schema.maxLength, 'character', 'characters')}.`;
			return '';
		};
	}
	if (!node.control) return null;
	if (!node.el) {
		const { el, error } = wrap(schema, key, node.control, null, opts);
		node.el = el;
		node.error = error;
	}
	node.control.addEventListener('input', mark);
	node.control.addEventListener('change', mark);
	node.validate = () => {
		const problem = node.check();
		setError(node, problem);
		return problem ? [`${labelOf(schema, key)}: ${problem}`] : [];
	};
	node.value = () => (schema.type === 'boolean' ? node.control.checked : node.get());
	return node;
}

function arrayNode(schema, key, stored, path, ctx) {
	const items = Array.isArray(stored) ? stored : Array.isArray(schema.default) ? clone(schema.default) : [];
	const itemSchema = schema.items || { type: 'string' };
	const list = h('div', { class: 'array-items' });
	const addButton = h('button', { type: 'button', class: 'small' }, `Add ${tr(itemSchema.title) || 'entry'}`);
	const node = { schema, key, stored, changed: false, children: [] };
	// a list the daemon keeps at least one entry in (the colour profiles): it refuses an empty one
	const min = schema.minItems ?? ('required' in itemSchema && !('allowEmptyArray' in itemSchema) ? 1 : 0);
	const max = schema.maxItems ?? Infinity;

	const refreshButtons = () => {
		addButton.disabled = node.children.length >= max;
		for (const child of node.children) child.removeButton.disabled = node.children.length <= min;
	};
	const addItem = (value, index) => {
		const child = build(itemSchema, String(index), value, [...path, String(index)], ctx, { needed: isNeeded(itemSchema, null, ctx, false) });
		if (!child) return;
		child.removeButton = h('button', { type: 'button', class: 'small danger', 'aria-label': `Remove entry ${index + 1}` }, 'Remove');
		child.row = h('div', { class: 'array-item' }, child.el, child.removeButton);
		child.removeButton.addEventListener('click', () => {
			node.children.splice(node.children.indexOf(child), 1);
			child.row.remove();
			node.changed = true;
			refreshButtons();
			ctx.refresh();
		});
		node.children.push(child);
		list.appendChild(child.row);
	};
	items.forEach((v, i) => addItem(v, i));
	// Entries named by an id (the colour profiles) are found by it: a new one
	// gets an id no other entry has.
	const hasId = itemSchema.type === 'object' && itemSchema.properties?.id?.type === 'string';
	const idLabel = hasId ? (tr(itemSchema.properties.id.title) || 'id').toLowerCase() : '';
	// an entry without an id is read with the schema's default one
	const idOf = (child) => child.value()?.id ?? itemSchema.properties.id.default ?? '';
	const freeId = () => {
		const taken = new Set(node.children.map(idOf));
		const first = itemSchema.properties.id.default ?? '';
		if (first !== '' && !taken.has(first)) return first;
		const base = tr(itemSchema.title) || 'entry';
		let n = node.children.length + 1;
		while (taken.has(`${base} ${n}`)) n += 1;
		return `${base} ${n}`;
	};
	addButton.addEventListener('click', () => {
		const fresh = filledFor(itemSchema);
		addItem(hasId ? { ...fresh, id: freeId() } : fresh, node.children.length);
		node.changed = true;
		refreshButtons();
		ctx.refresh();
	});
	refreshButtons();

	node.el = h('fieldset', { class: 'array', id: idFor(path) }, h('legend', null, labelOf(schema, key)), list, h('div', { class: 'actions' }, addButton));
	node.value = () => node.children.map((c) => c.value());
	node.isChanged = () => node.changed || node.children.some((c) => (c.isChanged ? c.isChanged() : c.changed));
	node.validate = () => {
		const problems = node.children.flatMap((c) => c.validate());
		if (node.children.length < min) problems.push(`${labelOf(schema, key)}: at least ${count(min, 'entry', 'entries')}.`);
		if (node.children.length > max) problems.push(`${labelOf(schema, key)}: at most ${count(max, 'entry', 'entries')}.`);
		// entries named by an id are told apart by it: each id once
		if (hasId) {
			const ids = node.children.map(idOf);
			for (const id of new Set(ids.filter((v, i) => ids.indexOf(v) !== i))) {
				problems.push(`${labelOf(schema, key)}: the ${idLabel} "${id}" is used more than once; each entry needs one of its own.`);
			}
		}
		return problems;
	};
	node.refresh = () => node.children.forEach((c) => c.refresh && c.refresh());
	return node;
}

function objectNode(schema, key, stored, path, ctx, top = false) {
	const base = stored && typeof stored === 'object' && !Array.isArray(stored) ? stored : {};
	const node = { schema, key, stored, children: [] };
	const body = h('div', { class: 'object-fields' });
	for (const [childKey, childSchema] of sortedProperties(schema)) {
		if (childSchema.options?.hidden === true || childSchema.hidden === true) continue;
		const child = build(childSchema, childKey, base[childKey], [...path, childKey], ctx,
			{ needed: isNeeded(childSchema, childKey, ctx, top), hint: top ? ctx.hints?.[childKey] : undefined });
		if (!child) continue;
		child.access = childSchema.access || 'basic';
		child.dependsOn = childSchema.options?.dependencies;
		node.children.push(child);
		body.appendChild(child.el);
	}
	node.el = top ? body : h('fieldset', { class: 'object', id: idFor(path) }, h('legend', null, labelOf(schema, key)), body);

	const siblingValue = (name) => {
		const sibling = node.children.find((c) => c.key === name);
		return sibling ? sibling.value() : base[name];
	};
	node.shown = (child) => {
		if (LEVELS.indexOf(child.access) > LEVELS.indexOf(ctx.level)) return false;
		for (const [name, want] of Object.entries(child.dependsOn || {})) {
			const have = siblingValue(name);
			if (Array.isArray(want) ? !want.includes(have) : have !== want) return false;
		}
		return true;
	};
	node.refresh = () => {
		for (const child of node.children) {
			child.el.hidden = !node.shown(child);
			if (child.refresh) child.refresh();
		}
	};
	node.isChanged = () => node.children.some((c) => (c.isChanged ? c.isChanged() : c.changed));
	// the stored object with what the user changed on top
	node.value = () => {
		const result = clone(base);
		for (const child of node.children) {
			const changed = child.isChanged ? child.isChanged() : child.changed;
			if (child.key in base || changed) result[child.key] = child.value();
		}
		return result;
	};
	node.validate = () => node.children.filter((c) => !c.el.hidden).flatMap((c) => c.validate());
	return node;
}

// Whether an empty text is refused: a field the form names as needed, or
// with `textRequired` a text the schema requires and gives no default for.
function isNeeded(schema, key, ctx, top) {
	if (top && ctx.required?.includes(key)) return true;
	return !!ctx.textRequired && schema.type === 'string' && schema.required === true && schema.default === undefined && !schema.enum;
}

function build(schema, key, stored, path, ctx, opts) {
	if (schema.type === 'object' || (schema.properties && schema.type === undefined)) return objectNode(schema, key, stored, path, ctx);
	if (schema.type === 'array' && schema.format !== 'colorpicker') return arrayNode(schema, key, stored, path, ctx);
	return primitive(schema, key, stored, path, opts);
}

// The form of one settings section (or another object schema). `required`
// names top-level fields that need a value, `textRequired` makes every text
// the schema requires without a default one of them, `hints` adds a line
// under top-level fields.
export function buildForm(schema, stored, { name, level = 'basic', onChange, required = [], textRequired = false, hints = {} } = {}) {
	const ctx = { level, required, textRequired, hints, refresh: () => root.refresh() };
	const top = schema.type === 'array' ? arrayNode(schema, name, stored, [name], ctx) : objectNode(schema, name, stored, [name], ctx, true);
	const root = top;
	const el = h('div', { class: 'schema-form' }, top.el);
	el.addEventListener('input', () => {
		root.refresh();
		onChange?.();
	});
	el.addEventListener('change', () => {
		root.refresh();
		onChange?.();
	});
	root.refresh();
	return {
		el,
		setLevel(next) {
			ctx.level = next;
			root.refresh();
		},
		isChanged: () => (root.isChanged ? root.isChanged() : false),
		// the value as the form holds it now, unchecked
		value: () => root.value(),
		// {ok, value, problems}: nothing is sent while a check fails
		collect() {
			const problems = root.validate();
			return { ok: problems.length === 0, value: root.value(), problems };
		},
	};
}

// Equal as JSON values, whatever the order of object keys.
export function sameJson(a, b) {
	if (a === b) return true;
	if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
	if (Array.isArray(a) !== Array.isArray(b)) return false;
	const ka = Object.keys(a);
	const kb = Object.keys(b);
	return ka.length === kb.length && ka.every((k) => Object.prototype.hasOwnProperty.call(b, k) && sameJson(a[k], b[k]));
}
