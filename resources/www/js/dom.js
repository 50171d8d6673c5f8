// Elements built in code. Texts always become text nodes: nothing that comes
// from the daemon is ever parsed as HTML.

let nextId = 1;

// A fresh id for label/control pairs.
export function uid(prefix = 'f') {
	return `${prefix}-${nextId++}`;
}

// h('button', {class: 'x', onclick: fn, disabled: true}, 'text', child, ...)
export function h(tag, attrs, ...children) {
	const el = document.createElement(tag);
	if (attrs) {
		for (const [key, value] of Object.entries(attrs)) {
			if (value === undefined || value === null || value === false) continue;
			if (key.startsWith('on') && typeof value === 'function') {
				el.addEventListener(key.slice(2), value);
			} else if (key === 'class') {
				el.className = value;
			} else if (key === 'value' || key === 'checked' || key === 'selected' || key === 'textContent') {
				el[key] = value;
			} else if (key === 'dataset') {
				Object.assign(el.dataset, value);
			} else {
				el.setAttribute(key, value === true ? '' : String(value));
			}
		}
	}
	append(el, children);
	return el;
}

function append(el, children) {
	for (const child of children) {
		if (child === undefined || child === null || child === false) continue;
		if (Array.isArray(child)) append(el, child);
		else if (child instanceof Node) el.appendChild(child);
		else el.appendChild(document.createTextNode(String(child)));
	}
}

// Replaces the element's children.
export function fill(el, ...children) {
	el.replaceChildren();
	append(el, children);
	return el;
}

// A labelled control: the label names the control for screen readers and clicks.
export function field(label, control, hint) {
	if (!control.id) control.id = uid();
	return h('div', { class: 'field' },
		h('label', { for: control.id }, label),
		control,
		hint ? h('small', { class: 'hint' }, hint) : null);
}

export function button(text, onclick, cls = '') {
	return h('button', { type: 'button', class: cls, onclick }, text);
}

export function section(title, ...children) {
	return h('section', { class: 'card' }, h('h2', null, title), ...children);
}

// Short messages at the bottom of the page. A message that is shown already
// is not added a second time: it stays for the full time again.
// Offers `text` to the user as a file called `name`.
export function downloadFile(name, text, type = 'text/plain') {
	const url = URL.createObjectURL(new Blob([text], { type }));
	const link = h('a', { href: url, download: name });
	document.body.appendChild(link);
	link.click();
	link.remove();
	setTimeout(() => URL.revokeObjectURL(url), 10000);
}

export function toast(text, kind = 'info') {
	const box = document.getElementById('toasts');
	if (!box) return;
	const message = String(text);
	let el = [...box.children].find((t) => t.textContent === message && t.classList.contains(kind));
	if (el) clearTimeout(Number(el.dataset.timer));
	else box.appendChild((el = h('div', { class: `toast ${kind}` }, message)));
	el.dataset.timer = String(setTimeout(() => el.remove(), kind === 'error' ? 8000 : 4000));
}

// [r,g,b] <-> #rrggbb
export function rgbToHex(rgb) {
	return '#' + (rgb || [0, 0, 0]).slice(0, 3).map((v) => Math.max(0, Math.min(255, v | 0)).toString(16).padStart(2, '0')).join('');
}

export function hexToRgb(hex) {
	const m = /^#?([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(hex || '');
	return m ? [parseInt(m[1], 16), parseInt(m[2], 16), parseInt(m[3], 16)] : [0, 0, 0];
}
