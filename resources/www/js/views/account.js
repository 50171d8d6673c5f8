// Password, API tokens and token requests of other programs.

import { api } from '../api.js';
import { store } from '../store.js';
import { h, fill, fillRows, field, button, section, toast } from '../dom.js';

function passwordCard() {
	const current = h('input', { type: 'password', id: 'pw-current', autocomplete: 'current-password' });
	const next = h('input', { type: 'password', id: 'pw-new', autocomplete: 'new-password' });
	const again = h('input', { type: 'password', id: 'pw-again', autocomplete: 'new-password' });
	const message = h('p', { class: 'alert', role: 'alert', hidden: true });
	const form = h('form', { id: 'password-form', novalidate: true },
		field('Current password', current), field('New password', next, 'At least 8 characters.'), field('Repeat the new password', again),
		message, h('div', { class: 'actions' }, h('button', { type: 'submit', class: 'primary' }, 'Change password')));
	form.addEventListener('submit', async (ev) => {
		ev.preventDefault();
		const fail = (text) => {
			message.textContent = text;
			message.hidden = !text;
		};
		fail('');
		if (next.value.length < 8) return fail('The new password has at least 8 characters.');
		if (next.value !== again.value) return fail('The two new passwords differ.');
		try {
			await api.changePassword(current.value, next.value);
			toast('Password changed');
		} catch (e) {
			fail(e.message);
		} finally {
			current.value = next.value = again.value = '';
		}
	});
	return section('Password', form);
}

function tokensCard() {
	const comment = h('input', { type: 'text', id: 'token-comment', minlength: 5, placeholder: 'What the token is for' });
	const created = h('div', { class: 'created-token', id: 'created-token', hidden: true });
	const body = h('tbody');
	const create = h('form', { class: 'inline', id: 'token-form', novalidate: true }, field('Comment', comment), h('button', { type: 'submit' }, 'Create token'));
	create.addEventListener('submit', async (ev) => {
		ev.preventDefault();
		if (comment.value.trim().length < 5) return toast('A comment has at least 5 characters.', 'error');
		try {
			const reply = await api.request('authorize', { subcommand: 'createToken', comment: comment.value.trim() });
			comment.value = '';
			const token = reply.info.token;
			// a read-only field: the token can be selected and copied by hand
			// where the browser gives no clipboard (plain HTTP by host name)
			const tokenText = h('textarea', { class: 'token-copy', id: 'new-token', readonly: true, rows: 2, spellcheck: 'false',
				'aria-label': 'New token' });
			tokenText.value = token;
			const howTo = h('p', { class: 'hint', id: 'copy-by-hand', 'aria-live': 'polite' });
			const byHand = () => {
				tokenText.focus();
				tokenText.select();
				howTo.textContent = 'This browser does not let the page copy here (it needs HTTPS or this computer). '
					+ 'The token is selected: copy it with Ctrl+C (⌘C on a Mac), or press and hold it on a phone.';
			};
			const copy = button('Copy', () => {
				if (!window.isSecureContext || !navigator.clipboard) return byHand();
				navigator.clipboard.writeText(token).then(() => toast('Token copied'), byHand);
			}, 'small');
			copy.id = 'copy-token';
			fill(created, h('p', null, 'Your new token. Copy it now: it is not shown again.'), tokenText, howTo,
				h('div', { class: 'actions' }, copy, button('Done', () => {
					fill(created);
					created.hidden = true;
				}, 'small')));
			created.hidden = false;
			tokenText.select();
			loadTokens();
		} catch (e) {
			toast(e.message, 'error');
		}
	});
	// A row is kept by its token; its comment and last use are written onto it.
	const commentOf = (id) => store.get('tokens').find((t) => t.id === id)?.comment ?? '';
	const tokenRow = (id) => {
		const rename = button('Rename', () => {
			const text = prompt('New comment (at least 5 characters)', commentOf(id));
			if (text === null) return;
			if (text.trim().length < 5) return toast('A comment has at least 5 characters.', 'error');
			api.request('authorize', { subcommand: 'renameToken', id, comment: text.trim() }).then(loadTokens, (e) => toast(e.message, 'error'));
		}, 'small');
		const remove = button('Delete', () => {
			if (!confirm(`Delete the token "${commentOf(id)}"? Programs using it lose their access.`)) return;
			api.request('authorize', { subcommand: 'deleteToken', id }).then(loadTokens, (e) => toast(e.message, 'error'));
		}, 'small danger');
		return h('tr', { dataset: { id } }, h('td'), h('td', null, id), h('td'), h('td', null, h('div', { class: 'cell-actions' }, rename, remove)));
	};
	const draw = () => {
		fillRows(body, store.get('tokens').map((t) => [String(t.id), () => tokenRow(String(t.id)), (row) => {
			row.cells[0].textContent = t.comment;
			row.cells[2].textContent = t.last_use || '';
		}]));
	};
	const offTokens = store.on('tokens', draw);
	const loadTokens = () => api.request('authorize', { subcommand: 'getTokenList' }).then((r) => store.set({ tokens: r.info || [] })).catch(() => {});
	draw();
	loadTokens();
	// kept through a sign-in that ended: the list comes again after the next one
	const offAdmin = store.on('admin', (admin) => admin && loadTokens());
	return {
		el: section('API tokens', create, created, h('div', { class: 'scroll' }, h('table', { id: 'tokens' },
			h('thead', null, h('tr', null, h('th', null, 'Comment'), h('th', null, 'ID'), h('th', null, 'Last use'), h('th', null, ''))), body))),
		off: () => {
			offTokens();
			offAdmin();
		},
	};
}

function requestsCard() {
	const list = h('ul', { id: 'token-requests' });
	// a request leaves the list once its answer is stored; one the daemon could not store stays, with the reason
	const answer = (id, accept) => api.request('authorize', { subcommand: 'answerRequest', id, accept })
		.then(() => store.set({ pendingRequests: store.get('pendingRequests').filter((r) => r.id !== id) }),
			(e) => toast(e.message, 'error'));
	// a request is kept by its id: one coming or going takes no button of another away
	const draw = () => {
		const pending = store.get('pendingRequests');
		fillRows(list, pending.length ? pending.map((r) => [`request ${r.id}`, () => h('li', null, h('span'),
			button('Allow', () => answer(r.id, true), 'small'), button('Deny', () => answer(r.id, false), 'small danger')),
		(row) => { row.firstChild.textContent = `${r.comment} (${r.id})`; }])
			: [['none', () => h('li', { class: 'muted' }, 'No program asks for a token.')]]);
	};
	const load = () => api.request('authorize', { subcommand: 'getPendingTokenRequests' })
		.then((r) => store.set({ pendingRequests: r.info || [] })).catch(() => {});
	load();
	draw();
	const offs = [store.on('pendingRequests', draw), store.on('admin', (admin) => admin && load())];
	return { el: section('Token requests', list), off: () => offs.forEach((off) => off()) };
}

export function mount(root) {
	const tokens = tokensCard();
	const requests = requestsCard();
	const logout = button('Sign out', () => api.logout().catch(() => {}), 'danger');
	logout.id = 'logout';
	root.append(h('div', { class: 'title-row' }, h('h1', null, 'Account'), logout), h('div', { class: 'grid' }, passwordCard(), tokens.el, requests.el));
	return () => {
		tokens.off();
		requests.off();
	};
}
