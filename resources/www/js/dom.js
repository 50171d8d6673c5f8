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

// Draws a list row by row and keeps each row where it is for as long as it
// stands for the same thing. The daemon's updates come often, several a
// second while another program streams colours, and mostly change only what
// a row shows (a colour, a time, a name); a row drawn anew would take the
// control under the user's pointer or focus away, so a click pressed on it
// then would be lost and the keyboard would lose its place. `rows` are
// [key, build, show] triples: the key (a string) holds what the row is and
// what its controls do; build makes the row when the key is new; show, when
// given, writes what the row shows now onto it, new or kept. A row that
// goes leaves the rows the user sees where they are, also at the page's end
// (holdPageEnd, held before anything changes).
const drawnRows = new WeakMap();
export function fillRows(el, rows) {
	holdPageEnd();
	const before = drawnRows.get(el) || new Map();
	const now = new Map();
	const nodes = rows.map(([key, build, show]) => {
		let node = before.get(key);
		if (node) before.delete(key);
		else node = build();
		if (show) show(node);
		now.set(key, node);
		return node;
	});
	// rows that go are taken out first: the others are not moved for them
	const kept = new Set(nodes);
	for (const child of [...el.childNodes]) {
		if (!kept.has(child)) child.remove();
	}
	nodes.forEach((node, i) => {
		if (el.childNodes[i] !== node) el.insertBefore(node, el.childNodes[i] ?? null);
	});
	drawnRows.set(el, now);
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

// Offers `text` to the user as a file called `name`.
export function downloadFile(name, text, type = 'text/plain') {
	const url = URL.createObjectURL(new Blob([text], { type }));
	const link = h('a', { href: url, download: name });
	document.body.appendChild(link);
	link.click();
	link.remove();
	setTimeout(() => URL.revokeObjectURL(url), 10000);
}

// A count in a sentence: "1 entry", "3 entries".
export function count(n, one, many) {
	return `${n} ${n === 1 ? one : many}`;
}

// Short messages at the bottom of the page. A message that is shown already
// is not added a second time: it stays for the full time again. `about` are
// the elements the message is about (by default the control just used):
// where the messages would cover them, as on a phone, the page moves them
// up above the messages.
export function toast(text, kind = 'info', about = null) {
	const box = document.getElementById('toasts');
	if (!box) return;
	const message = String(text);
	let el = [...box.children].find((t) => t.textContent === message && t.classList.contains(kind));
	if (el) clearTimeout(Number(el.dataset.timer));
	else box.appendChild((el = h('div', { class: `toast ${kind}` }, message)));
	el.dataset.timer = String(setTimeout(() => {
		el.remove();
		makeRoomForToasts(box);
	}, kind === 'error' ? 8000 : 4000));
	makeRoomForToasts(box);
	const focused = document.activeElement;
	const targets = (about ? [about].flat() : [focused && focused !== document.body && focused.closest('main') ? focused : null])
		.filter((e) => e && e.isConnected && !e.hidden);
	if (targets.length) keepAboveToasts(box, targets);
}

// The page can scroll its last lines above the messages. A room that shrinks
// as a message goes leaves the page where it is scrolled (holdPageEnd).
function makeRoomForToasts(box) {
	const room = box.children.length ? window.innerHeight - box.getBoundingClientRect().top : 0;
	holdPageEnd();
	document.documentElement.style.setProperty('--toast-room', `${Math.max(0, Math.ceil(room))}px`);
}

// The page never gets shorter under the reader. Whatever goes below the
// screen's end (a row of a list that another program took away, a message,
// a note), the page keeps its room: a shorter page would be scrolled back
// as far as it got shorter, everything on the screen would move down, and a
// press made then would land on what was above the control aimed at. The
// page is held down to the screen's end as it is scrolled now: the room goes
// as the page is scrolled up (only what lies below the screen is given back)
// and when another view is shown (releasePageEnd).
let heldEnd = 0;
export function holdPageEnd() {
	const main = document.getElementById('main');
	if (!main) return;
	const page = document.scrollingElement || document.documentElement;
	// A page at its top has nothing to hold (and a held end then would let a
	// short page scroll by the fraction of a pixel). Scrolled, the end is held
	// up to the next whole pixel: the browser scrolls by whole pixels, and an
	// end a fraction short would take the page back a pixel, and the held end
	// with it, at every frame.
	const end = page.scrollTop > 0 ? Math.max(0, Math.ceil(page.clientHeight - main.getBoundingClientRect().top)) : 0;
	if (end === heldEnd) return;
	heldEnd = end;
	main.style.minHeight = end ? `${end}px` : '';
}

export function releasePageEnd() {
	const main = document.getElementById('main');
	heldEnd = 0;
	if (main) main.style.minHeight = '';
}
window.addEventListener('scroll', holdPageEnd, { passive: true });
window.addEventListener('resize', holdPageEnd, { passive: true });

// Scrolls the elements up until no message covers them, as far as the
// header (which stays at the top on a phone) leaves room.
function keepAboveToasts(box, elements) {
	const toasts = [...box.children].map((t) => t.getBoundingClientRect());
	const boxes = elements.map((e) => e.getBoundingClientRect());
	let needed = 0;
	for (const r of boxes) {
		for (const t of toasts) {
			if (r.right > t.left && r.left < t.right && r.bottom > t.top) needed = Math.max(needed, r.bottom + 8 - t.top);
		}
	}
	if (needed <= 0) return;
	const top = Math.min(...boxes.map((r) => r.top));
	window.scrollBy({ top: Math.min(needed, Math.max(0, top - stickyHeaderBottom() - 8)), behavior: 'instant' });
}

// Where the page's header ends on the screen while it stays at the top (on
// a phone); 0 where it scrolls away with the page.
export function stickyHeaderBottom() {
	const header = document.querySelector('header.top');
	return header && getComputedStyle(header).position === 'sticky' ? header.getBoundingClientRect().bottom : 0;
}

// Scrolls the page until the element's top is just below the header.
export function scrollBelowHeader(el) {
	window.scrollBy({ top: el.getBoundingClientRect().top - stickyHeaderBottom() - 8, behavior: 'instant' });
}

// [r,g,b] <-> #rrggbb
export function rgbToHex(rgb) {
	return '#' + (rgb || [0, 0, 0]).slice(0, 3).map((v) => Math.max(0, Math.min(255, v | 0)).toString(16).padStart(2, '0')).join('');
}

export function hexToRgb(hex) {
	const m = /^#?([0-9a-f]{2})([0-9a-f]{2})([0-9a-f]{2})$/i.exec(hex || '');
	return m ? [parseInt(m[1], 16), parseInt(m[2], 16), parseInt(m[3], 16)] : [0, 0, 0];
}
