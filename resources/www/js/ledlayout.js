// The LED layout from a few numbers ("ledConfig"): LEDs per side, the corner
// the strip starts in, its direction, the depth of the areas and a gap. And
// the drawing of a layout with numbered areas.

export const LAYOUT_DEFAULTS = { top: 8, right: 5, bottom: 8, left: 5, start: 'top-left', direction: 'clockwise', depth: 8, gapStart: 0, gapLength: 0 };

const round = (v) => Math.round(v * 10000) / 10000;

function side(name, n, d) {
	const leds = [];
	for (let i = 0; i < n; i++) {
		const a = i / n;
		const b = (i + 1) / n;
		if (name === 'top') leds.push({ hmin: a, hmax: b, vmin: 0, vmax: d });
		if (name === 'right') leds.push({ hmin: 1 - d, hmax: 1, vmin: a, vmax: b });
		if (name === 'bottom') leds.push({ hmin: 1 - b, hmax: 1 - a, vmin: 1 - d, vmax: 1 });
		if (name === 'left') leds.push({ hmin: 0, hmax: d, vmin: 1 - b, vmax: 1 - a });
	}
	return leds;
}

const CLOCKWISE_FROM = {
	'top-left': ['top', 'right', 'bottom', 'left'],
	'top-right': ['right', 'bottom', 'left', 'top'],
	'bottom-right': ['bottom', 'left', 'top', 'right'],
	'bottom-left': ['left', 'top', 'right', 'bottom'],
};

const count = (v, max) => Math.max(0, Math.min(max, Math.trunc(Number(v) || 0)));

// The "leds" array of a layout: clockwise the strip runs along the top from
// left to right; counterclockwise is the same way back.
export function generateLeds(config) {
	const c = { ...LAYOUT_DEFAULTS, ...config };
	const d = Math.max(1, Math.min(50, Number(c.depth) || 8)) / 100;
	const order = CLOCKWISE_FROM[c.start] || CLOCKWISE_FROM['top-left'];
	let leds = order.flatMap((name) => side(name, count(c[name], 1000), d));
	if (c.direction === 'counterclockwise') leds.reverse();
	const gapStart = count(c.gapStart, leds.length);
	leds.splice(gapStart, count(c.gapLength, leds.length));
	return leds.map((l) => ({ hmin: round(l.hmin), hmax: round(l.hmax), vmin: round(l.vmin), vmax: round(l.vmax), group: 0 }));
}

// Draws the layout: a frame for the picture, every LED area outlined and
// numbered, filled with its colour when `colors` (flat r,g,b) is given.
export function drawLayout(canvas, leds, colors) {
	const ctx = canvas.getContext('2d');
	const w = canvas.width;
	const h = canvas.height;
	ctx.clearRect(0, 0, w, h);
	const dark = matchMedia('(prefers-color-scheme: dark)').matches;
	if (!colors) {
		ctx.fillStyle = dark ? '#1b1f27' : '#e9edf3';
		ctx.fillRect(0, 0, w, h);
	}
	const fontSize = Math.max(9, Math.min(14, Math.round(w / 60)));
	ctx.font = `${fontSize}px system-ui, sans-serif`;
	ctx.textAlign = 'center';
	ctx.textBaseline = 'middle';
	// LED 0 last, so that the start of the strip shows where areas overlap in a corner
	for (let n = 1; n <= leds.length; n++) {
		const i = n % leds.length;
		const l = leds[i];
		const x = l.hmin * w;
		const y = l.vmin * h;
		const lw = Math.max(1, (l.hmax - l.hmin) * w);
		const lh = Math.max(1, (l.vmax - l.vmin) * h);
		if (colors) {
			ctx.fillStyle = `rgb(${colors[3 * i] | 0},${colors[3 * i + 1] | 0},${colors[3 * i + 2] | 0})`;
			ctx.fillRect(x, y, lw, lh);
		} else {
			ctx.fillStyle = i === 0 ? '#3b82f6' : dark ? '#3a4354' : '#c3ccd9';
			ctx.fillRect(x, y, lw, lh);
			ctx.strokeStyle = dark ? '#0d1016' : '#ffffff';
			ctx.strokeRect(x + 0.5, y + 0.5, lw - 1, lh - 1);
			if (lw > fontSize * 1.4 && lh > fontSize) {
				ctx.fillStyle = i === 0 ? '#ffffff' : dark ? '#e6e9ef' : '#1b1f27';
				ctx.fillText(String(i), x + lw / 2, y + lh / 2);
			}
		}
	}
}
