// The page: the shell around the views, the router and the screens that
// come before them (refused, sign-in, new password).

import { api } from './api.js';
import { store } from './store.js';
import { h, fill } from './dom.js';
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
let unmount = null;
let shown = '';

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

function render(force = false) {
	const key = screenKey();
	if (key === shown && !force) return;
	if (key === 'connecting' && shown !== '') return;
	if (unmount) unmount();
	unmount = null;
	shown = key;
	const name = route();
	for (const link of document.querySelectorAll('#nav a')) {
		if (link.getAttribute('href') === `#/${name}`) link.setAttribute('aria-current', 'page');
		else link.removeAttribute('aria-current');
	}
	document.title = `${views[name].title} · Orvexium`;
	if (key === 'refused') fill(main, refusedScreen());
	else if (key === 'connecting') fill(main, h('p', { class: 'muted' }, 'Connecting to the daemon…'));
	else if (key === 'signin') fill(main, signInForm('Sign in to use Orvexium.'));
	else if (key.startsWith('signin-for:')) fill(main, signInForm(`Sign in to open ${views[name].title}.`));
	else if (key === 'new-password') fill(main, newPasswordForm());
	else {
		const root = h('div', { class: 'view' });
		fill(main, root);
		unmount = views[name].module.mount(root) || null;
	}
}

const connLabels = { connecting: 'connecting', open: 'connected', reconnecting: 'reconnecting', refused: 'refused' };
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
}

store.on(['connection', 'authorized', 'admin', 'newPasswordRequired'], () => render());
store.on('connection', showConnection);
// a stored sign-in refused after a restart: the sign-in form says so
store.on('signInReason', () => {
	if (shown === 'signin' || shown.startsWith('signin-for:')) render(true);
});
store.on(['instances', 'currentInstance'], showInstance);
window.addEventListener('hashchange', () => {
	render();
	closeMenu();
	main.focus({ preventScroll: true });
});
// after a reconnect the view is shown anew with what the daemon tells now
let lostConnection = false;
store.on('connection', (state) => {
	if (state === 'reconnecting') lostConnection = true;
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
toggle.addEventListener('click', () => {
	const open = !nav.classList.contains('open');
	nav.classList.toggle('open', open);
	toggle.setAttribute('aria-expanded', String(open));
});

showConnection();
render();
api.start();
