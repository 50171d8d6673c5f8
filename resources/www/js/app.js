// The page: the shell around the views, the router and the screens that
// come before them (refused, sign-in, new password).

import { api } from './api.js';
import { store } from './store.js';
import { h, fill, holdPageEnd, releasePageEnd } from './dom.js';
import { signInForm, newPasswordForm, refusedScreen } from './views/signin.js';
import * as dashboard from './views/dashboard.js';
import * as remote from './views/remote.js';
import * as live from './views/live.js';
import * as device from './views/device.js';
import * as layout from './views/layout.js';
import * as settings from './views/settings.js';
import * as account from './views/account.js';
import * as system from './views/system.js';
import * as log from './views/log.js';

const views = {
	dashboard: { module: dashboard, title: 'Dashboard' },
	remote: { module: remote, title: 'Remote' },
	live: { module: live, title: 'Live' },
	device: { module: device, title: 'LED device', admin: true },
	layout: { module: layout, title: 'LED layout', admin: true },
	settings: { module: settings, title: 'Settings', admin: true },
	account: { module: account, title: 'Account', admin: true },
	system: { module: system, title: 'System' },
	log: { module: log, title: 'Log', admin: true },
};

const main = document.getElementById('main');
let shown = '';
// the mounted view: { name, root, unmount }; its root is hidden while the
// sign-in it lost is asked again, so that what the user entered is kept
let mounted = null;
// the admin view whose sign-in is being confirmed before it opens, and the one confirmed
let confirming = '';
let confirmed = '';

function route() {
	const name = (location.hash.replace(/^#\/?/, '').split('/')[0] || 'dashboard');
	return views[name] ? name : 'dashboard';
}

// What the page shows now, as one key: the view is mounted anew only when it changes.
function screenKey() {
	const connection = store.get('connection');
	if (connection === 'refused') return 'refused';
	if (connection !== 'open' && shown === '') return 'connecting';
	const name = route();
	if (!store.get('authorized')) return 'signin';
	if (views[name].admin && !store.get('admin')) return `signin-for:${name}`;
	if (views[name].admin && store.get('newPasswordRequired')) return 'new-password';
	return `view:${name}`;
}

function unmountView() {
	if (!mounted) return;
	mounted.unmount?.();
	mounted = null;
	// what waited for a sign-in belonged to this view
	api.dropParked();
}

function markRoute(name) {
	for (const link of document.querySelectorAll('#nav a')) {
		if (link.getAttribute('href') === `#/${name}`) link.setAttribute('aria-current', 'page');
		else link.removeAttribute('aria-current');
	}
	document.title = `${views[name].title} · Orvexium`;
}

function render(force = false) {
	const key = screenKey();
	if (key === shown && !force) return;
	if (key === 'connecting' && shown !== '') return;
	const name = route();
	const kept = mounted?.name === name;
	// An admin view opens only once the daemon confirmed the admin right: a
	// new password set elsewhere may have ended it without this page knowing.
	if (key === `view:${name}` && views[name].admin && !kept && confirmed !== key) {
		if (confirming === key) return;
		confirming = key;
		api.confirmAdmin().then(() => {
			if (confirming !== key) return;
			confirming = '';
			confirmed = key;
			render();
		});
		return;
	}
	confirming = '';
	confirmed = '';
	shown = key;
	markRoute(name);
	// the room a view held at its end is not the next screen's
	releasePageEnd();
	// The sign-in of an open admin view ended: the view stays as the user
	// left it, hidden behind the sign-in form, and comes back after it.
	if (key === `signin-for:${name}` && kept) {
		mounted.root.hidden = true;
		fill(gate, signInForm(`Sign in to go on with ${views[name].title}.`, { keeps: true }));
		gate.hidden = false;
		return;
	}
	gate.hidden = true;
	gate.replaceChildren();
	if (key === `view:${name}` && kept && mounted.root.hidden) {
		mounted.root.hidden = false;
		return;
	}
	unmountView();
	if (key === 'refused') fill(screen, refusedScreen());
	else if (key === 'connecting') fill(screen, h('p', { class: 'muted' }, 'Connecting to the daemon…'));
	else if (key === 'signin') fill(screen, signInForm('Sign in to use Orvexium.'));
	else if (key.startsWith('signin-for:')) fill(screen, signInForm(`Sign in to open ${views[name].title}.`));
	else if (key === 'new-password') fill(screen, newPasswordForm());
	else {
		const root = h('div', { class: 'view' });
		fill(screen, root);
		mounted = { name, root, unmount: views[name].module.mount(root) || null };
	}
}

// The sign-in form over a kept view, and the screen for everything else.
const gate = h('div', { hidden: true });
const screen = h('div');
// A restore, while the daemon takes the backup and after it has ended: what
// the user does next, and what the daemon repaired in the backup. Kept at
// the foot of the screen, where the user started it, whatever is scrolled
// (on a phone the Backup card is at the end of a long page).
const restoring = h('p', { id: 'restoring', hidden: true }, 'Restoring the backup: Orvexium ends when the backup is in place.');
const ended = h('p', { id: 'ended', hidden: true },
	'The backup is in place and Orvexium has ended, as it does after a restore. Start Orvexium again: it runs with the restored '
	+ 'settings, and this page connects again once it runs.');
const repairList = h('ul');
const repairs = h('div', { id: 'ended-repairs', hidden: true },
	h('p', null, 'Orvexium repaired the backup as it restored it, as a start repairs stored settings:'), repairList);
const restoreNote = h('div', { class: 'note restore-note', id: 'restore-note', role: 'status', hidden: true }, restoring, ended, repairs);
fill(main, gate, screen);
main.after(restoreNote);
api.keepsWork = () => !!mounted?.root.hidden;

function showRestore() {
	const state = store.get('connection');
	const lines = store.get('restoreRepairs');
	ended.hidden = state !== 'ended';
	restoring.hidden = !ended.hidden || !store.get('restoring');
	repairs.hidden = ended.hidden || lines.length === 0;
	fill(repairList, repairs.hidden ? [] : lines.map((line) => h('li', null, line)));
	restoreNote.hidden = ended.hidden && restoring.hidden;
	// the page can scroll its last lines above the notice; a room that
	// shrinks leaves the page where it is scrolled
	holdPageEnd();
	const room = restoreNote.hidden ? 0 : window.innerHeight - restoreNote.getBoundingClientRect().top;
	document.documentElement.style.setProperty('--note-room', `${Math.max(0, Math.ceil(room))}px`);
}
store.on(['connection', 'restoring', 'restoreRepairs'], showRestore);
window.addEventListener('resize', () => {
	if (!restoreNote.hidden) showRestore();
});
// running again: what was said of the restore is done with
store.on('connection', (state) => {
	if (state === 'open' && (store.get('restoring') || store.get('restoreRepairs').length)) {
		store.set({ restoring: false, restoreRepairs: [] });
	}
});

const connLabels = { connecting: 'connecting', open: 'connected', reconnecting: 'reconnecting', refused: 'refused', ended: 'ended' };
function showConnection() {
	const el = document.getElementById('conn');
	const state = store.get('connection');
	el.textContent = connLabels[state] || state;
	el.dataset.state = state;
}

function showInstance() {
	const badge = document.getElementById('instance-badge');
	const current = store.get('instances').find((i) => i.instance === store.get('currentInstance'));
	badge.textContent = current ? current.friendly_name : '';
	// whole where a phone's header cuts it short
	badge.title = badge.textContent;
}

store.on(['connection', 'authorized', 'admin', 'newPasswordRequired'], () => render());
store.on('connection', showConnection);
// a stored sign-in refused after a restart: the sign-in form says so
store.on('signInReason', () => {
	if (shown === 'signin' || shown.startsWith('signin-for:')) render(true);
});
// Back in this tab: a password changed in another one shows at once.
const confirmSignIn = () => {
	if (!document.hidden && store.get('connection') === 'open') api.confirmAdmin();
};
document.addEventListener('visibilitychange', confirmSignIn);
window.addEventListener('focus', confirmSignIn);
store.on(['instances', 'currentInstance'], showInstance);
window.addEventListener('hashchange', () => {
	render();
	closeMenu();
	main.focus({ preventScroll: true });
});
// after a reconnect the view is shown anew with what the daemon tells now
let lostConnection = false;
store.on('connection', (state) => {
	if (state === 'reconnecting' || state === 'ended') lostConnection = true;
});
// Signed out: the view goes with what it showed (a token just made is not
// kept behind the sign-in form, as the work of a sign-in that ended is).
api.on('signed-out', () => {
	unmountView();
	releasePageEnd();
	shown = 'signing-out';
	fill(screen, h('p', { class: 'muted' }, 'Signing out…'));
});
api.on('ready', () => {
	if (!lostConnection) return;
	lostConnection = false;
	render(true);
});

const toggle = document.getElementById('menu-toggle');
const nav = document.getElementById('nav');
function closeMenu() {
	nav.classList.remove('open');
	toggle.setAttribute('aria-expanded', 'false');
}
// a tap on the entry of the view shown changes nothing else: the menu closes all the same
nav.addEventListener('click', (ev) => {
	if (ev.target.closest('a')) closeMenu();
});
toggle.addEventListener('click', () => {
	const open = !nav.classList.contains('open');
	nav.classList.toggle('open', open);
	toggle.setAttribute('aria-expanded', String(open));
});

showConnection();
render();
api.start();
