// Sign-in, the forced change of the initial password, and the refusal of a
// remote browser.

import { api, ApiError } from '../api.js';
import { store } from '../store.js';
import { h, field, toast } from '../dom.js';

// The password of this sign-in, held only until the initial one is replaced.
let signInPassword = '';

function alertBox() {
	return h('p', { class: 'alert', role: 'alert', hidden: true });
}

function showAlert(box, text) {
	box.textContent = text;
	box.hidden = !text;
}

// Opened by a name other than an address or "localhost": the daemon counts
// such a page as another computer's unless the name is this computer's own.
export function openedByName() {
	const host = location.hostname;
	if (host === '' || host.toLowerCase() === 'localhost' || host.startsWith('[') || /^\d{1,3}(\.\d{1,3}){3}$/.test(host)) return '';
	return host;
}

function nameNote() {
	const name = openedByName();
	if (!name) return null;
	const address = `${location.protocol}//127.0.0.1${location.port ? `:${location.port}` : ''}/`;
	return h('p', { class: 'note', id: 'opened-by-name' },
		`This page was opened by the name "${name}". Orvexium lets a browser on its own computer in without a sign-in only `
		+ 'when the page is opened by an address, by "localhost" or by the computer\'s own name: any other name counts as '
		+ 'another computer. On the computer Orvexium runs on you can open ', h('a', { href: address }, address), ' instead.');
}

// `keeps`: the view the sign-in ended in is kept, with what the user entered.
export function signInForm(reason, { keeps = false } = {}) {
	const password = h('input', { type: 'password', name: 'password', autocomplete: 'current-password', required: true, minlength: 8 });
	const stay = h('input', { type: 'checkbox', name: 'stay' });
	const message = alertBox();
	const submit = h('button', { type: 'submit', class: 'primary' }, 'Sign in');
	const why = store.get('signInReason');
	const form = h('form', { class: 'card narrow', id: 'signin', novalidate: true },
		h('h1', null, 'Sign in'),
		why === 'restarted' ? h('p', { class: 'note', id: 'signin-restarted', role: 'status' }, 'The daemon restarted: sign in again.') : null,
		why === 'ended' ? h('p', { class: 'note', id: 'signin-ended', role: 'status' },
			'The password was changed in another window or program, which ended this sign-in: sign in again with the new password.') : null,
		h('p', null, reason),
		keeps ? h('p', { class: 'hint', id: 'signin-keeps' }, api.parked.length
			? 'What you entered is kept, and what you asked for is done once you are signed in.'
			: 'What you entered is kept.') : null,
		store.get('authorized') ? null : nameNote(),
		field('Password', password),
		h('div', { class: 'check' }, stay, h('label', { for: (stay.id = 'stay-signed-in') }, 'Stay signed in')),
		message,
		h('div', { class: 'actions' }, submit),
		passwordHint());
	form.addEventListener('submit', async (ev) => {
		ev.preventDefault();
		showAlert(message, '');
		if (password.value.length < 8) {
			showAlert(message, 'The password has at least 8 characters.');
			return;
		}
		submit.disabled = true;
		try {
			signInPassword = password.value;
			await api.login(password.value, stay.checked);
			if (!store.get('newPasswordRequired')) signInPassword = '';
		} catch (e) {
			signInPassword = '';
			showAlert(message, e instanceof ApiError ? e.message : String(e));
		} finally {
			password.value = '';
			submit.disabled = false;
		}
	});
	queueMicrotask(() => password.focus());
	return form;
}

// Where the password comes from: the initial one until the user set their own.
function passwordHint() {
	if (store.get('newPasswordRequired')) {
		return h('p', { class: 'hint', id: 'initial-password-hint' }, 'First sign-in: the initial password is in the file "initial_password" '
			+ 'in Orvexium\'s user data directory (~/.orvexium, or the directory given with --userdata), '
			+ 'or it is the value of the environment variable ORVEXIUM_INITIAL_PASSWORD when Orvexium was started with it. '
			+ 'You choose a password of your own right after.');
	}
	return h('p', { class: 'hint', id: 'initial-password-hint' }, 'Forgot the password? Start Orvexium once with --resetPassword: '
		+ 'it writes a new initial password to the file "initial_password" in its user data directory.');
}

export function newPasswordForm() {
	const current = h('input', { type: 'password', autocomplete: 'current-password' });
	const next = h('input', { type: 'password', autocomplete: 'new-password', minlength: 8 });
	const again = h('input', { type: 'password', autocomplete: 'new-password', minlength: 8 });
	const message = alertBox();
	const known = signInPassword !== '';
	const form = h('form', { class: 'card narrow', id: 'new-password', novalidate: true },
		h('h1', null, 'Choose your own password'),
		h('p', null, 'Orvexium still has its initial password. Set a password of your own before you change settings.'),
		known ? null : field('Current password', current),
		field('New password', next, 'At least 8 characters.'),
		field('Repeat the new password', again),
		message,
		h('div', { class: 'actions' }, h('button', { type: 'submit', class: 'primary' }, 'Set password')));
	form.addEventListener('submit', async (ev) => {
		ev.preventDefault();
		showAlert(message, '');
		if (next.value.length < 8) return showAlert(message, 'The new password has at least 8 characters.');
		if (next.value !== again.value) return showAlert(message, 'The two new passwords differ.');
		const old = known ? signInPassword : current.value;
		if (old === next.value) return showAlert(message, 'Choose a password other than the initial one.');
		try {
			await api.changePassword(old, next.value);
			signInPassword = '';
			toast('Password changed');
			store.set({ newPasswordRequired: false });
		} catch (e) {
			showAlert(message, e.message);
		} finally {
			next.value = again.value = current.value = '';
		}
	});
	// the first field to fill: the current password only when it is not known
	queueMicrotask(() => (known ? next : current).focus());
	return form;
}

export function refusedScreen() {
	return h('section', { class: 'card narrow', id: 'refused' },
		h('h1', null, 'This browser was turned away'),
		h('p', null, 'Orvexium still has its initial password, and until it is changed only browsers in the local network may connect.'),
		nameNote(),
		h('p', null, 'Open the web interface from a computer in the local network and set a password of your own there. '
			+ 'The initial password is in the file "initial_password" in Orvexium\'s user data directory, '
			+ 'unless the environment variable ORVEXIUM_INITIAL_PASSWORD gave it.'),
		h('div', { class: 'actions' }, h('button', { type: 'button', onclick: () => location.reload() }, 'Try again')));
}
