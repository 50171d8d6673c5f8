// The LED layout from a few numbers ("ledConfig"): LEDs per side, the corner
// the strip starts in, its direction, the depth of the areas and a gap; the
// numbers read back from a stored layout; the side each LED lies on; and the
// drawing of LED colours on their areas for the live view.

export const LAYOUT_DEFAULTS = { top: 8, right: 5, bottom: 8, left: 5, start: 'top-left', direction: 'clockwise', depth: 8, gapStart: 0, gapLength: 0 };

export const SIDES = ['top', 'right', 'bottom', 'left'];

const round = (v) => Math.round(v * 10000) / 10000;

// LED i of the n on one side, clockwise along the side.
function sideLed(name, i, n, d) {
	const a = i / n;
	const b = (i + 1) / n;
	if (name === 'top') return { hmin: a, hmax: b, vmin: 0, vmax: d };
	if (name === 'right') return { hmin: 1 - d, hmax: 1, vmin: a, vmax: b };
	if (name === 'bottom') return { hmin: 1 - b, hmax: 1 - a, vmin: 1 - d, vmax: 1 };
	return { hmin: 0, hmax: d, vmin: 1 - b, vmax: 1 - a };
}

const CLOCKWISE_FROM = {
	'top-left': ['top', 'right', 'bottom', 'left'],
	'top-right': ['right', 'bottom', 'left', 'top'],
	'bottom-right': ['bottom', 'left', 'top', 'right'],
	'bottom-left': ['left', 'top', 'right', 'bottom'],
};

const count = (v, max) => Math.max(0, Math.min(max, Math.trunc(Number(v) || 0)));
const depthOf = (c) => Math.max(1, Math.min(50, Number(c.depth) || 8)) / 100;
const rounded = (l) => ({ hmin: round(l.hmin), hmax: round(l.hmax), vmin: round(l.vmin), vmax: round(l.vmax), group: 0 });

// The "leds" array of a layout with the side of each LED: clockwise the strip
// runs along the top from left to right; counterclockwise is the same way back.
export function generateLayout(config) {
	const c = { ...LAYOUT_DEFAULTS, ...config };
	const d = depthOf(c);
	const order = CLOCKWISE_FROM[c.start] || CLOCKWISE_FROM['top-left'];
	let placed = order.flatMap((name) => {
		const n = count(c[name], 1000);
		return Array.from({ length: n }, (_, i) => ({ led: sideLed(name, i, n, d), side: name }));
	});
	if (c.direction === 'counterclockwise') placed.reverse();
	const gapStart = count(c.gapStart, placed.length);
	placed.splice(gapStart, count(c.gapLength, placed.length));
	return { leds: placed.map((p) => rounded(p.led)), sides: placed.map((p) => p.side) };
}

export function generateLeds(config) {
	return generateLayout(config).leds;
}

const EDGES = ['hmin', 'hmax', 'vmin', 'vmax'];

// Equal layouts, edges compared to the four decimals the generator keeps.
export function sameLayout(a, b) {
	return Array.isArray(a) && Array.isArray(b) && a.length === b.length
		&& a.every((l, i) => EDGES.every((k) => Math.abs(Number(l?.[k]) - b[i][k]) < 0.00011));
}

// The numbers that generate this layout: the stored "ledConfig" when it
// does, else numbers read from the areas themselves (a layout without a
// gap); null when no numbers make it.
export function recogniseLayout(leds, ledConfig) {
	if (!Array.isArray(leds) || leds.length === 0) return null;
	const stored = { ...LAYOUT_DEFAULTS, ...(ledConfig || {}) };
	if (sameLayout(leds, generateLeds(stored))) return stored;
	for (const start of Object.keys(CLOCKWISE_FROM)) {
		for (const direction of ['clockwise', 'counterclockwise']) {
			const list = direction === 'counterclockwise' ? [...leds].reverse() : leds;
			for (let depth = 1; depth <= 50; depth++) {
				const counts = countSides(list, CLOCKWISE_FROM[start], depth / 100);
				if (!counts) continue;
				const config = { ...counts, start, direction, depth, gapStart: 0, gapLength: 0 };
				if (sameLayout(leds, generateLeds(config))) return config;
			}
		}
	}
	return null;
}

// LEDs per side when the list runs along the sides in this order with areas
// of this depth; null when it does not.
function countSides(list, order, d) {
	const counts = { top: 0, right: 0, bottom: 0, left: 0 };
	let at = 0;
	for (const name of order) {
		const first = list[at];
		if (!first) break;
		const along = name === 'top' || name === 'bottom' ? first.hmax - first.hmin : first.vmax - first.vmin;
		if (!(along > 0)) return null;
		const n = Math.round(1 / along);
		if (n < 1 || n > 1000 || at + n > list.length) continue;
		const fits = Array.from({ length: n }, (_, i) => sideLed(name, i, n, d))
			.every((want, i) => EDGES.every((k) => Math.abs(Number(list[at + i][k]) - round(want[k])) < 0.00011));
		if (!fits) continue;
		counts[name] = n;
		at += n;
	}
	return at === list.length ? counts : null;
}

// The side each LED of any layout lies on: the edge of the picture its area
// touches (a corner area goes with its neighbours along the strip), else the
// nearest edge.
export function sidesOf(leds) {
	const eps = 0.0001;
	const candidates = leds.map((l) => {
		const touched = [];
		if (l.vmin <= eps) touched.push('top');
		if (l.hmax >= 1 - eps) touched.push('right');
		if (l.vmax >= 1 - eps) touched.push('bottom');
		if (l.hmin <= eps) touched.push('left');
		if (touched.length) return touched;
		const gaps = { top: l.vmin, right: 1 - l.hmax, bottom: 1 - l.vmax, left: l.hmin };
		return [SIDES.reduce((best, s) => (gaps[s] < gaps[best] ? s : best), 'top')];
	});
	return leds.map((l, i) => {
		const own = candidates[i];
		if (own.length === 1) return own[0];
		// an area that runs the whole length of one of its edges lies on that one
		const whole = own.find((s) => (s === 'top' || s === 'bottom' ? l.hmax - l.hmin : l.vmax - l.vmin) >= 1 - eps
			&& (s === 'top' || s === 'bottom' ? l.vmax - l.vmin : l.hmax - l.hmin) < 1 - eps);
		if (whole) return whole;
		const n = leds.length;
		for (let k = 1; k <= n / 2; k++) {
			for (const j of [(i + k) % n, (i - k + n) % n]) {
				const other = candidates[j];
				if (other.length === 1 && own.includes(other[0])) return other[0];
			}
		}
		return own[0];
	});
}

// Draws the LED colours (flat r,g,b) on their areas.
export function drawLedColors(canvas, leds, colors) {
	const ctx = canvas.getContext('2d');
	const w = canvas.width;
	const h = canvas.height;
	ctx.clearRect(0, 0, w, h);
	for (let i = 0; i < leds.length; i++) {
		const l = leds[i];
		ctx.fillStyle = `rgb(${colors[3 * i] | 0},${colors[3 * i + 1] | 0},${colors[3 * i + 2] | 0})`;
		ctx.fillRect(l.hmin * w, l.vmin * h, Math.max(1, (l.hmax - l.hmin) * w), Math.max(1, (l.vmax - l.vmin) * h));
	}
}
