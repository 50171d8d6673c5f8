// The preview of an LED layout: the picture in the middle with the LED areas
// on it, and around it one numbered button per LED on the side it lies on.
// The top and bottom rows run the whole width, the left and right columns lie
// between them, so no corner is shared and no LED covers another. The numbers
// get the largest of a few legible sizes at which every LED fits the box;
// when even the smallest does not fit, the preview grows and its box scrolls
// (a zoom for long strips on a phone).

import { h } from './dom.js';

const GAP = 4;
// sizes of the numbers in CSS pixels, largest first
const FONT_SIZES = [12, 11, 10];

// Where the LEDs of one side go along it, as shares of its length: their own
// areas when those do not overlap and leave room for the numbers, else one
// equal slot each in the order of their areas.
function spansOf(items, minAlong, length) {
	items.sort((p, q) => p.a + p.b - (q.a + q.b));
	const ownFit = items.every((p, k) => p.b > p.a && (p.b - p.a) * length >= minAlong && (k === 0 || items[k - 1].b <= p.a + 1e-6));
	if (ownFit) return items.map((p) => ({ i: p.i, a: p.a, b: p.b }));
	return items.map((p, k) => ({ i: p.i, a: k / items.length, b: (k + 1) / items.length }));
}

// Boxes in CSS pixels for a preview `width` wide: the whole, the picture and
// one cell per LED. `label` is the size of the longest number.
export function previewGeometry(leds, sides, width, label) {
	const ring = Math.ceil(Math.max(label.w, label.h) + 6);
	const inset = ring + GAP;
	// a number and the borders of its button
	const minAcross = Math.ceil(label.w + 3);
	const minDown = Math.ceil(label.h + 3);
	const bySide = { top: [], right: [], bottom: [], left: [] };
	leds.forEach((l, i) => {
		const side = bySide[sides[i]] ? sides[i] : 'top';
		const across = side === 'top' || side === 'bottom';
		const a = Math.max(0, Math.min(1, across ? l.hmin : l.vmin));
		const b = Math.max(0, Math.min(1, across ? l.hmax : l.vmax));
		bySide[side].push({ i, a, b });
	});
	// the rows take the whole width, the columns the height of the picture
	const rowLength = Math.max(width, minAcross * Math.max(bySide.top.length, bySide.bottom.length));
	const pictureWidth = rowLength - 2 * inset;
	const columnLength = Math.max(Math.round(pictureWidth * 9 / 16), minDown * Math.max(bySide.left.length, bySide.right.length));
	const total = { w: rowLength, h: columnLength + 2 * inset };
	const cells = new Array(leds.length);
	const place = (side, length, box) => {
		for (const s of spansOf(bySide[side], side === 'top' || side === 'bottom' ? minAcross : minDown, length)) {
			const from = Math.round(s.a * length);
			const to = Math.round(s.b * length);
			cells[s.i] = box(from, Math.max(1, to - from));
		}
	};
	place('top', rowLength, (at, size) => ({ x: at, y: 0, w: size, h: ring }));
	place('bottom', rowLength, (at, size) => ({ x: at, y: total.h - ring, w: size, h: ring }));
	place('left', columnLength, (at, size) => ({ x: 0, y: inset + at, w: ring, h: size }));
	place('right', columnLength, (at, size) => ({ x: total.w - ring, y: inset + at, w: ring, h: size }));
	return { total, picture: { x: inset, y: inset, w: pictureWidth, h: columnLength }, cells };
}

// The preview element; `onPick(index)` when the user picks an LED.
export function layoutPreview(onPick) {
	const areas = h('canvas', { class: 'areas', 'aria-hidden': 'true' });
	const picture = h('div', { class: 'picture' }, areas);
	const stage = h('div', { class: 'layout-stage' }, picture);
	const box = h('div', { class: 'layout-preview', id: 'layout-preview', role: 'group', 'aria-label': 'LEDs of the layout' }, stage);
	let leds = [];
	let sides = [];
	let picked = -1;
	let buttons = [];
	let width = 0;

	const labelSize = (text) => {
		const probe = h('span', { class: 'led-probe' }, text);
		stage.appendChild(probe);
		const r = probe.getBoundingClientRect();
		probe.remove();
		return { w: r.width, h: r.height };
	};

	const drawAreas = () => {
		const ratio = window.devicePixelRatio || 1;
		const w = areas.clientWidth;
		const hgt = areas.clientHeight;
		areas.width = Math.round(w * ratio);
		areas.height = Math.round(hgt * ratio);
		const ctx = areas.getContext('2d');
		ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
		ctx.clearRect(0, 0, w, hgt);
		const style = getComputedStyle(box);
		const faint = style.getPropertyValue('--area').trim() || 'rgba(120,130,150,0.25)';
		const strong = style.getPropertyValue('--accent').trim() || '#2563eb';
		leds.forEach((l, i) => {
			const x = l.hmin * w;
			const y = l.vmin * hgt;
			const lw = Math.max(1, (l.hmax - l.hmin) * w);
			const lh = Math.max(1, (l.vmax - l.vmin) * hgt);
			ctx.fillStyle = faint;
			ctx.fillRect(x, y, lw, lh);
			if (i === picked) {
				ctx.lineWidth = 2;
				ctx.strokeStyle = strong;
				ctx.strokeRect(x + 1, y + 1, lw - 2, lh - 2);
			}
		});
	};

	const layoutNow = () => {
		width = box.clientWidth;
		if (!width) return;
		const longest = String(Math.max(0, leds.length - 1)).replace(/\d/g, '8');
		let g = null;
		for (const size of FONT_SIZES) {
			stage.style.setProperty('--led-font', `${size}px`);
			g = previewGeometry(leds, sides, width, labelSize(longest));
			if (g.total.w <= width) break;
		}
		stage.style.width = `${g.total.w}px`;
		stage.style.height = `${g.total.h}px`;
		Object.assign(picture.style, { left: `${g.picture.x}px`, top: `${g.picture.y}px`, width: `${g.picture.w}px`, height: `${g.picture.h}px` });
		buttons.forEach((b, i) => {
			const c = g.cells[i];
			Object.assign(b.style, { left: `${c.x}px`, top: `${c.y}px`, width: `${c.w}px`, height: `${c.h}px` });
		});
		drawAreas();
	};

	const observer = new ResizeObserver(() => {
		if (box.clientWidth !== width) layoutNow();
	});
	observer.observe(box);

	const api = {
		el: box,
		show(nextLeds, nextSides) {
			leds = nextLeds;
			sides = nextSides;
			if (picked >= leds.length) picked = -1;
			buttons = leds.map((_, i) => {
				const b = h('button', { type: 'button', class: `led${i === 0 ? ' first' : ''}${i === picked ? ' picked' : ''}`,
					dataset: { index: String(i) }, 'aria-label': `LED ${i}`, 'aria-pressed': String(i === picked) }, String(i));
				b.addEventListener('click', () => onPick(i));
				return b;
			});
			stage.replaceChildren(picture, ...buttons);
			width = 0;
			layoutNow();
		},
		pick(index) {
			picked = index;
			buttons.forEach((b, i) => {
				b.classList.toggle('picked', i === index);
				b.setAttribute('aria-pressed', String(i === index));
			});
			drawAreas();
		},
		destroy() {
			observer.disconnect();
		},
	};
	return api;
}
