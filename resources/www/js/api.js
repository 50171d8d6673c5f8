// The one WebSocket to the daemon: requests matched to their replies by
// "tan", update messages handed to listeners, pictures as binary frames, and
// a reconnect with growing pauses that restores sign-in, subscriptions and
// the chosen instance.

import { store } from './store.js';

// The daemon answers a request that waits on an LED device or a host within
// 8 s of its arrival (with an error when it has not answered), and what this
// page sent behind it right after that: every reply comes within this wait.
// The daemon's figure for it is WaitBounds::WEB_REPLY_WAIT_MS, which its
// device requests' bound is checked against; a test holds the two equal.
const REPLY_TIMEOUT_MS = 10000;
const TOKEN_KEY = 'orvexium-token';

// Live updates the pages use. The LED and picture streams are started by the
// live view alone: "all" would start both on every page.
export const SUBSCRIPTIONS = [
	'components-update', 'sessions-update', 'priorities-update', 'imageToLedMapping-update',
	'grabberstate-update', 'adjustment-update', 'videomodehdr-update', 'settings-update', 'leds-update',
	'instance-update', 'token-update', 'benchmark-update',
];

// Requests whose success changes what serverinfo tells (priorities, active
// effects, components) without an update message in every case.
const REFRESHED_AFTER = new Set(['color', 'effect', 'clear', 'clearall', 'sourceselect', 'componentstate', 'image']);

export class ApiError extends Error {}

// A request refused because a new password set elsewhere ended this sign-in.
export class SignInEndedError extends ApiError {
	constructor() {
		super('Not done: the password was changed in another window or program, which ended this sign-in. '
			+ 'Sign in again (Account) and repeat it.');
	}
}

// The stored sign-in: per tab, or kept across browser restarts with "Stay signed in".
export const tokenStore = {
	get() {
		return sessionStorage.getItem(TOKEN_KEY) || localStorage.getItem(TOKEN_KEY) || '';
	},
	set(token, stay) {
		this.forget();
		(stay ? localStorage : sessionStorage).setItem(TOKEN_KEY, token);
	},
	forget() {
		sessionStorage.removeItem(TOKEN_KEY);
		localStorage.removeItem(TOKEN_KEY);
	},
};

class Connection {
	constructor() {
		this.ws = null;
		this.tan = 10;
		this.pending = new Map();
		this.listeners = new Map();
		this.pauseMs = 500;
		this.retryTimer = 0;
		this.reopenAtOnce = false;
		this.wantedInstance = 0;
		this.signInCheck = null;
		// requests refused because the sign-in ended, sent again after the next sign-in
		this.parked = [];
		// whether the page keeps what the user was doing for the sign-in (set by the shell)
		this.keepsWork = () => false;
		this.refreshing = false;
		this.refreshAgain = false;
	}

	start() {
		this.open();
	}

	open() {
		clearTimeout(this.retryTimer);
		const url = `${location.protocol === 'https:' ? 'wss:' : 'ws:'}//${location.host}/`;
		const ws = new WebSocket(url);
		ws.binaryType = 'blob';
		this.ws = ws;
		let heard = false;
		ws.onopen = () => {
			this.pauseMs = 500;
			// a connection that cannot be set up again is given up and made anew
			this.restore().catch((e) => {
				this.emit('error', e.message);
				if (this.ws === ws) ws.close(1000);
			});
		};
		ws.onmessage = (ev) => {
			heard = true;
			if (typeof ev.data === 'string') this.onText(ev.data);
			else this.emit('picture', ev.data);
		};
		ws.onclose = () => {
			if (this.ws !== ws) return;
			this.ws = null;
			const restored = this.settleRestore();
			this.failPending('Connection lost');
			if (this.reopenAtOnce) {
				this.reopenAtOnce = false;
				this.open();
				return;
			}
			// ended after a restore: so it stays until the daemon runs again
			const lost = restored || store.get('connection') === 'ended' ? 'ended' : 'reconnecting';
			if (heard || lost === 'ended') {
				store.set({ connection: lost });
				this.retryLater();
				return;
			}
			// Closed before the daemon answered: either it refuses this browser
			// (a remote one while the initial password is set), which it then
			// does to every request of this browser, or the connection failed.
			this.refusesThisBrowser().then((refused) => {
				if (this.ws) return;
				if (refused) store.set({ connection: 'refused', authorized: false, admin: false });
				else {
					store.set({ connection: 'reconnecting' });
					this.retryLater();
				}
			});
		};
	}

	// Whether the daemon turns this browser away: it answers a JSON-RPC
	// request of a refused browser with 403 Forbidden and nothing else.
	async refusesThisBrowser() {
		try {
			const reply = await fetch('json-rpc', {
				method: 'POST',
				cache: 'no-store',
				body: JSON.stringify({ command: 'authorize', subcommand: 'tokenRequired' }),
			});
			return reply.status === 403;
		} catch (e) {
			return false;
		}
	}

	async heartbeat() {
		try {
			const reply = await fetch('orvexium_heart_beat', { cache: 'no-store' });
			return reply.ok && (await reply.text()) === 'alive';
		} catch (e) {
			return false;
		}
	}

	// Waits for the heartbeat before the next attempt, pausing longer each time.
	retryLater() {
		clearTimeout(this.retryTimer);
		this.retryTimer = setTimeout(async () => {
			const alive = await this.heartbeat();
			if (alive) this.open();
			else this.retryLater();
		}, this.pauseMs);
		this.pauseMs = Math.min(this.pauseMs * 2, 8000);
	}

	// A new socket at once: after logout the daemon's local rule applies anew.
	reopen() {
		if (!this.ws) return this.open();
		this.reopenAtOnce = true;
		this.ws.close(1000);
	}

	// A restore is answered only when it is refused: with the backup in
	// place the daemon ends (it uses the backup from its next start), and
	// the connection closes unanswered. Answers whether one was waiting.
	settleRestore() {
		let restored = false;
		for (const [tan, entry] of this.pending) {
			if (entry.command !== 'load-db') continue;
			clearTimeout(entry.timer);
			this.pending.delete(tan);
			entry.resolve({ success: true, command: 'load-db', ended: true });
			restored = true;
		}
		return restored;
	}

	failPending(reason) {
		for (const entry of this.pending.values()) {
			clearTimeout(entry.timer);
			entry.reject(new ApiError(reason));
		}
		this.pending.clear();
	}

	onText(text) {
		let message;
		try {
			message = JSON.parse(text);
		} catch (e) {
			return;
		}
		if (message === null || typeof message !== 'object' || Array.isArray(message)) return;
		const command = typeof message.command === 'string' ? message.command : '';
		const entry = 'success' in message ? this.pending.get(message.tan) : undefined;
		// stream messages carry the tan of the request that started them
		const isStream = command.endsWith('-update');
		if (entry && !isStream && (command === '' || command === entry.command || command.startsWith(entry.command + '-'))) {
			this.pending.delete(message.tan);
			clearTimeout(entry.timer);
			if (message.success) {
				entry.resolve(message);
				// the daemon sends no update for every change of these (an
				// input behind the visible one, an effect): the page reads
				// the whole information again
				if (REFRESHED_AFTER.has(entry.command)) this.refreshAfterChange();
				return;
			}
			const error = String(message.error ?? 'Error');
			// refused because the admin right this request was sent with has ended
			if (error === 'No Authorization' && entry.asAdmin && entry.subcommand !== 'login') {
				this.parkUntilSignIn(entry);
				return;
			}
			entry.reject(new ApiError(error));
			return;
		}
		this.emit(command, message);
	}

	// Sends a request; its reply (rejected with the daemon's error text). A
	// request refused because this sign-in ended waits for the next sign-in
	// while the page keeps the user's work, and then runs `resume` (by
	// default: the same request again).
	request(command, fields = {}, { resume } = {}) {
		return new Promise((resolve, reject) => {
			if (!this.ws || this.ws.readyState !== WebSocket.OPEN) {
				reject(new ApiError('Not connected'));
				return;
			}
			this.tan = this.tan >= 2000000000 ? 10 : this.tan + 1;
			const tan = this.tan;
			const timer = setTimeout(() => {
				this.pending.delete(tan);
				reject(new ApiError(`No answer from the daemon within ${REPLY_TIMEOUT_MS / 1000} s`));
			}, REPLY_TIMEOUT_MS);
			this.pending.set(tan, { resolve, reject, timer, command, subcommand: fields.subcommand, asAdmin: store.get('admin'),
				resume: resume || (() => this.request(command, fields)) });
			this.ws.send(JSON.stringify({ command, ...fields, tan }));
		});
	}

	// Sends a request the daemon answers later or never.
	send(command, fields = {}) {
		if (!this.ws || this.ws.readyState !== WebSocket.OPEN) return false;
		this.tan = this.tan >= 2000000000 ? 10 : this.tan + 1;
		this.ws.send(JSON.stringify({ command, ...fields, tan: this.tan }));
		return true;
	}

	on(command, fn) {
		if (!this.listeners.has(command)) this.listeners.set(command, new Set());
		this.listeners.get(command).add(fn);
		return () => this.listeners.get(command).delete(fn);
	}

	emit(command, message) {
		for (const fn of this.listeners.get(command) || []) fn(message);
	}

	async authState() {
		const ask = (sub) => this.request('authorize', { subcommand: sub }).then((r) => r.info);
		const [token, admin, password] = await Promise.all([ask('tokenRequired'), ask('adminRequired'), ask('newPasswordRequired')]);
		return { tokenRequired: token.required, adminRequired: admin.adminRequired, newPasswordRequired: password.newPasswordRequired };
	}

	// After every (re)connect: sign-in, instance, subscriptions. The page
	// counts as connected only once it is subscribed and up to date.
	async restore() {
		let auth = await this.authState();
		const token = tokenStore.get();
		let signInReason = store.get('signInReason');
		if (token && auth.adminRequired) {
			try {
				await this.request('authorize', { subcommand: 'login', token });
				auth = await this.authState();
				signInReason = '';
			} catch (e) {
				if (e.message === 'Connection lost' || e.message.startsWith('No answer')) throw e;
				// user tokens are made anew at each start of the daemon
				tokenStore.forget();
				signInReason = 'restarted';
			}
		}
		if (!auth.tokenRequired) await this.subscribe();
		store.set({
			connection: 'open',
			tokenRequired: auth.tokenRequired,
			adminRequired: auth.adminRequired,
			authorized: !auth.tokenRequired,
			admin: !auth.adminRequired,
			newPasswordRequired: auth.newPasswordRequired,
			signInReason,
		});
		this.emit('ready', null);
	}

	// A new password set elsewhere ends this sign-in; the daemon then refuses
	// what needs it. The page asks whether it is still signed in and, if not,
	// shows the sign-in form with the reason. Answers whether it ended.
	checkSignInEnded() {
		if (!this.signInCheck) {
			this.signInCheck = this.askSignInEnded().finally(() => {
				this.signInCheck = null;
			});
		}
		return this.signInCheck;
	}

	async askSignInEnded() {
		if (!store.get('admin')) return store.get('signInReason') === 'ended';
		let auth;
		try {
			auth = await this.authState();
		} catch (e) {
			// the reconnect asks again
			return false;
		}
		if (!auth.adminRequired) return false;
		tokenStore.forget();
		store.set({
			signInReason: 'ended',
			tokenRequired: auth.tokenRequired,
			adminRequired: auth.adminRequired,
			authorized: !auth.tokenRequired,
			admin: false,
			config: null,
			tokens: [],
			pendingRequests: [],
		});
		return true;
	}

	// Whether the admin right of this page still holds, asked before an admin
	// view opens and when the tab comes to the front again: a new password
	// set elsewhere may have ended it without this page sending anything.
	async confirmAdmin() {
		if (!store.get('admin')) return false;
		try {
			const reply = await this.request('authorize', { subcommand: 'adminRequired' });
			if (!reply.info?.adminRequired) return true;
		} catch (e) {
			// unknown while the connection is away: the reconnect asks again
			return store.get('admin');
		}
		return !(await this.checkSignInEnded());
	}

	// A request refused for an ended sign-in waits for the next one while the
	// page keeps the user's work; otherwise it fails with a message that says why.
	parkUntilSignIn(entry) {
		const parked = { resume: entry.resume, resolve: entry.resolve, reject: entry.reject };
		this.parked.push(parked);
		this.checkSignInEnded().then((ended) => {
			if (ended && this.keepsWork()) return;
			const index = this.parked.indexOf(parked);
			if (index < 0) return;
			this.parked.splice(index, 1);
			parked.reject(ended ? new SignInEndedError() : new ApiError('No Authorization'));
		});
	}

	// After a sign-in: the waiting requests, in the order they were made.
	resumeParked() {
		const list = this.parked;
		this.parked = [];
		for (const parked of list) {
			Promise.resolve().then(parked.resume).then(parked.resolve, parked.reject);
		}
	}

	// The work they belonged to is gone: the waiting requests are dropped unanswered.
	dropParked() {
		this.parked = [];
	}

	async subscribe() {
		if (this.wantedInstance !== 0) {
			try {
				await this.request('instance', { subcommand: 'switchTo', instance: this.wantedInstance });
			} catch (e) {
				this.wantedInstance = 0;
			}
		}
		await this.request('serverinfo', { subscribe: SUBSCRIPTIONS });
		// The daemon answers before it subscribes: a change in between is
		// in the answer to a second request, later ones come as updates.
		await this.refreshServerinfo();
	}

	async refreshServerinfo() {
		const reply = await this.request('serverinfo');
		applyServerinfo(reply.info);
	}

	// A second read while one is on its way: the one on its way may have been
	// answered before the change. The instance runs queued orders in the order
	// they came, so a read sent after the reply sees what the order changed.
	refreshAfterChange() {
		if (this.refreshing) {
			this.refreshAgain = true;
			return;
		}
		this.refreshing = true;
		this.refreshServerinfo().catch(() => {}).finally(() => {
			this.refreshing = false;
			if (this.refreshAgain) {
				this.refreshAgain = false;
				this.refreshAfterChange();
			}
		});
	}

	async switchTo(index) {
		await this.request('instance', { subcommand: 'switchTo', instance: index });
		this.wantedInstance = index;
		store.set({ config: null });
		await this.refreshServerinfo();
	}

	// A new password ends the old token: the one in the reply takes its place.
	async changePassword(password, newPassword) {
		const reply = await this.request('authorize', { subcommand: 'newPassword', password, newPassword });
		if (reply.info?.token) tokenStore.set(reply.info.token, localStorage.getItem(TOKEN_KEY) !== null);
		return reply;
	}

	// Signs in with the password; the user token is kept for reloads.
	async login(password, stay) {
		let reply;
		try {
			reply = await this.request('authorize', { subcommand: 'login', password });
		} catch (e) {
			// the daemon refuses a wrong password with its general refusal
			throw new ApiError(e.message === 'No Authorization' ? 'Wrong password' : e.message);
		}
		tokenStore.set(reply.info.token, stay);
		store.set({ signInReason: '' });
		await this.afterSignIn();
		this.resumeParked();
	}

	async afterSignIn() {
		const auth = await this.authState();
		store.set({
			tokenRequired: auth.tokenRequired,
			adminRequired: auth.adminRequired,
			authorized: !auth.tokenRequired,
			admin: !auth.adminRequired,
			newPasswordRequired: auth.newPasswordRequired,
		});
		// settings and token updates are only given to admins: subscribe again
		await this.subscribe();
	}

	async logout() {
		tokenStore.forget();
		this.dropParked();
		// what only a signed-in user may see goes at once
		this.emit('signed-out', null);
		try {
			await this.request('authorize', { subcommand: 'logout' });
		} finally {
			store.set({ admin: false, config: null, tokens: [], pendingRequests: [] });
			this.reopen();
		}
	}
}

export const api = new Connection();

export function applyServerinfo(info) {
	if (!info) return;
	store.set({
		serverinfo: info,
		currentInstance: info.currentInstance ?? 0,
		instances: info.instance || [],
		components: info.components || [],
		priorities: info.priorities || [],
		prioritiesAutoselect: info.priorities_autoselect !== false,
		activeEffects: info.activeEffects || [],
		effects: info.effects || [],
		lastError: info.lastError || '',
		adjustments: Array.isArray(info.adjustment) ? info.adjustment : [],
	});
}

// Update messages into the store. What an update does not carry (the
// active effects, the last error) is read again a moment after it: one
// read for all updates within that moment, so while updates keep coming
// the page reads at most every REFRESH_MS, never only once they stop.
const REFRESH_MS = 250;
let refreshTimer = 0;
function refreshSoon() {
	if (refreshTimer) return;
	refreshTimer = setTimeout(() => {
		refreshTimer = 0;
		api.refreshAfterChange();
	}, REFRESH_MS);
}

api.on('components-update', (m) => {
	const data = m.data || {};
	const list = store.get('components').map((c) => (c.name === data.name ? { ...c, enabled: !!data.enabled } : c));
	if (!list.some((c) => c.name === data.name)) list.push({ name: data.name, enabled: !!data.enabled });
	store.set({ components: list });
});
api.on('priorities-update', (m) => {
	store.set({ priorities: m.data?.priorities || [], prioritiesAutoselect: m.data?.priorities_autoselect !== false });
	// the active effects and the last error come with the whole information
	refreshSoon();
});
api.on('instance-update', (m) => {
	const list = Array.isArray(m.data) ? m.data : [];
	store.set({ instances: list });
	const current = list.find((i) => i.instance === store.get('currentInstance'));
	if (store.get('currentInstance') !== 0 && (!current || !current.running)) {
		// the daemon moves a client whose instance stopped back to instance 0
		api.wantedInstance = 0;
		store.set({ currentInstance: 0, config: null });
		refreshSoon();
	}
});
api.on('settings-update', (m) => {
	const config = store.get('config');
	if (!config || !m.data) return;
	store.set({ config: { ...config, ...m.data } });
});
api.on('adjustment-update', (m) => store.set({ adjustments: Array.isArray(m.data) ? m.data : [] }));
api.on('imageToLedMapping-update', () => refreshSoon());
api.on('videomodehdr-update', () => refreshSoon());
api.on('token-update', (m) => store.set({ tokens: Array.isArray(m.data) ? m.data : [] }));
api.on('authorize-tokenRequest', (m) => {
	const info = m.info || {};
	const others = store.get('pendingRequests').filter((r) => r.id !== info.id);
	store.set({ pendingRequests: info.comment ? [...others, info] : others });
});
