// The administrator's profile: language and theme, password change, the MQTT addresses to
// connect to, and the open browser sessions.

import { get, put } from '../api.js';
import { t, locale, languages, fmtDateTime, fmtAgo } from '../i18n.js';
import { h, field, toast, strengthMeter, badge, emptyRow, setText } from '../ui.js';

// An address that listens on every interface (":1883", "0.0.0.0:1883", "[::]:1883") is shown
// with the page's own host name.
export function connectAddress(address, pageHost) {
  const a = String(address || '');
  const i = a.lastIndexOf(':');
  if (i < 0) return a;
  const host = a.slice(0, i);
  const port = a.slice(i + 1);
  if (host === '' || host === '[::]' || host === '0.0.0.0' || host === '::') return `${pageHost}:${port}`;
  return a;
}

function mount(host, { scope, errorText, chooseLocale, applyTheme, state }) {
  const lang = h('select', { class: 'input', id: 'profile-locale' }, languages().map((l) => h('option', { value: l.code, lang: l.code }, l.name)));
  lang.value = locale();
  lang.addEventListener('change', () => chooseLocale(lang.value));
  const theme = h('select', { class: 'input', id: 'profile-theme' }, h('option', { value: 'dark' }, t('profile.dark')), h('option', { value: 'light' }, t('profile.light')));
  theme.value = document.documentElement.dataset.theme;
  theme.addEventListener('change', async () => {
    applyTheme(theme.value);
    try { localStorage.setItem('qyl.theme', theme.value); } catch { /* this page only */ }
    try { await put('/api/profile', { theme: theme.value }); } catch { /* stored locally anyway */ }
  });

  const current = h('input', { class: 'input', type: 'password', id: 'pw-current', autocomplete: 'current-password' });
  const next = h('input', { class: 'input', type: 'password', id: 'pw-new', autocomplete: 'new-password' });
  const again = h('input', { class: 'input', type: 'password', id: 'pw-again', autocomplete: 'new-password' });
  const pwResult = h('p', { class: 'result', role: 'status' });
  // The account name, hidden, lets password managers file the new password under it.
  const pwForm = h('form', { class: 'form', novalidate: true, onsubmit: changePassword },
    h('input', { type: 'text', name: 'username', autocomplete: 'username', value: state.user ? state.user.username : '', hidden: true, readonly: true, tabindex: '-1', 'aria-hidden': 'true' }),
    field(t('profile.currentPassword'), current), field(t('profile.newPassword'), next, t('profile.passwordRule')), strengthMeter(next),
    field(t('profile.repeatPassword'), again),
    h('div', { class: 'form-actions' }, h('button', { type: 'submit', class: 'btn btn-primary' }, t('profile.changePassword')), pwResult));

  const addrBody = h('tbody');
  const sessBody = h('tbody');

  host.append(h('div', { class: 'grid grid-2' },
    h('div', { class: 'card' }, h('h2', { class: 'card-title' }, t('profile.preferences')),
      h('p', { class: 'muted' }, t('profile.signedInAs', state.user ? state.user.username : '')),
      h('div', { class: 'form-grid' }, field(t('profile.language'), lang), field(t('profile.theme'), theme))),
    h('div', { class: 'card' }, h('h2', { class: 'card-title' }, t('profile.password')), pwForm),
    h('div', { class: 'card' }, h('h2', { class: 'card-title' }, t('profile.connect')), h('p', { class: 'muted' }, t('profile.connectHint')),
      h('div', { class: 'table-wrap' }, h('table', { class: 'table' },
        h('thead', null, h('tr', null, h('th', null, t('dash.listenerName')), h('th', null, t('dash.kind')), h('th', null, t('profile.address')))), addrBody))),
    h('div', { class: 'card' }, h('h2', { class: 'card-title' }, t('profile.sessions')),
      h('div', { class: 'table-wrap' }, h('table', { class: 'table' },
        h('thead', null, h('tr', null, h('th', null, t('profile.device')), h('th', null, t('profile.ip')), h('th', null, t('profile.lastSeen')), h('th', null, t('profile.expires')))), sessBody)))));

  async function changePassword(e) {
    e.preventDefault();
    pwResult.className = 'result';
    if ([...next.value].length < 8) { setText(pwResult, t('profile.tooShort')); pwResult.classList.add('result-error'); return; }
    if (next.value !== again.value) { setText(pwResult, t('profile.mismatch')); pwResult.classList.add('result-error'); return; }
    try {
      await put('/api/profile/password', { current: current.value, new: next.value });
      current.value = next.value = again.value = '';
      next.dispatchEvent(new Event('input'));
      setText(pwResult, t('profile.changed'));
      pwResult.classList.add('result-ok');
      loadSessions();
    } catch (ex) {
      setText(pwResult, ex.code === 'bad_credentials' ? t('profile.wrongCurrent') : errorText(ex));
      pwResult.classList.add('result-error');
    }
  }

  async function loadListeners() {
    try {
      const r = await get('/api/listeners');
      if (!scope.alive) return;
      const list = r.listeners || [];
      if (!list.length) { addrBody.replaceChildren(emptyRow(3, t('dash.noListeners'))); return; }
      addrBody.replaceChildren(...list.map((l) => h('tr', null, h('td', null, l.name), h('td', null, badge(l.tls ? `${l.kind} · TLS` : l.kind, l.tls ? 'green' : 'neutral')),
        h('td', { class: 'mono' }, connectAddress(l.address, location.hostname)))));
    } catch (e) { if (scope.alive) addrBody.replaceChildren(emptyRow(3, errorText(e))); }
  }

  async function loadSessions() {
    try {
      const r = await get('/api/profile/sessions');
      if (!scope.alive) return;
      const list = r.sessions || [];
      if (!list.length) { sessBody.replaceChildren(emptyRow(4, t('profile.noSessions'))); return; }
      sessBody.replaceChildren(...list.map((s) => h('tr', { class: s.current ? 'row-current' : '' },
        h('td', { class: 'cell-agent' }, h('span', { class: 'agent', title: s.userAgent }, s.userAgent || t('common.none')), s.current ? badge(t('profile.thisDevice'), 'green') : null),
        h('td', { class: 'mono' }, s.ip || '—'),
        h('td', null, fmtAgo(s.lastSeen)),
        h('td', null, fmtDateTime(s.expires)))));
    } catch (e) { if (scope.alive) sessBody.replaceChildren(emptyRow(4, errorText(e))); }
  }

  addrBody.replaceChildren(emptyRow(3, t('common.loading')));
  sessBody.replaceChildren(emptyRow(4, t('common.loading')));
  loadListeners();
  loadSessions();
  return {};
}

export default { mount };
