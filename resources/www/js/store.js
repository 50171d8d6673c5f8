// One store for what the daemon told the page, with listeners per key.

const state = {
	connection: 'connecting', // connecting | open | reconnecting | refused | ended (after a restore)
	authorized: false,
	admin: false,
	tokenRequired: true,
	adminRequired: true,
	newPasswordRequired: false,
	// why the sign-in form shows: '', 'restarted' (a stored sign-in was refused)
	// or 'ended' (a new password set elsewhere ended this sign-in)
	signInReason: '',
	serverinfo: null,
	currentInstance: 0,
	instances: [],
	components: [],
	priorities: [],
	prioritiesAutoselect: true,
	activeEffects: [],
	adjustments: [],
	effects: [],
	lastError: '',
	config: null,
	schema: null,
	tokens: [],
	pendingRequests: [],
	// a backup sent to be restored, until the daemon took it or refused it
	restoring: false,
	// what the daemon repaired in the backup it restored, one line each
	restoreRepairs: [],
};

const listeners = new Map();

export const store = {
	get(key) {
		return state[key];
	},
	set(patch) {
		const changed = [];
		for (const [key, value] of Object.entries(patch)) {
			if (state[key] !== value) {
				state[key] = value;
				changed.push(key);
			}
		}
		for (const key of changed) this.emit(key);
	},
	emit(key) {
		for (const fn of listeners.get(key) || []) fn(state[key]);
		for (const fn of listeners.get('*') || []) fn(key);
	},
	// Calls fn on every change of one of the keys; returns the removal.
	on(keys, fn) {
		const list = Array.isArray(keys) ? keys : [keys];
		for (const key of list) {
			if (!listeners.has(key)) listeners.set(key, new Set());
			listeners.get(key).add(fn);
		}
		return () => list.forEach((key) => listeners.get(key).delete(fn));
	},
};
