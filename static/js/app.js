// Boot, theme, locale, sign-in, routing, live-feed wiring and the update notice. Views are
// modules under views/, registered below; the side bar lists only the registered ones.

import { api, get, post, put, LiveFeed } from './api.js';
import { t, loadLocale, setLocale, locale, languages, pickLocale, translateTree, fmtDuration, fmtInt, fmtDateTime, SHIPPED } from './i18n.js';
import { h, icon, toast, setText, updateHref, errorText } from './ui.js';

// The views of this build, in side-bar order.
const VIEWS = [
  { name: 'dashboard', load: () => import('./views/dashboard.js') },
  { name: 'clients', load: () => import('./views/clients.js') },
  { name: 'topics', load: () => import('./views/topics.js') },
  { name: 'traffic', load: () => import('./views/traffic.js') },
  { name: 'publish', load: () => import('./views/publish.js') },
  { name: 'rules', load: () => import('./views/rules.js') },
  { name: 'users', load: () => import('./views/users.js') },
  { name: 'journal', load: () => import('./views/journal.js') },
  { name: 'profile', load: () => import('./views/profile.js') },
  { name: 'about', load: () => import('./views/about.js') },
];

const UPDATE_EVERY = 6 * 3600 * 1000;

const state = {
  user: null,
  config: null,
  view: null,
  viewName: '',
  stats: null,
  update: null,
  live: null,
};

const $ = (id) => document.getElementById(id);
const store = {
  get(k) { try { return localStorage.getItem(k); } catch { return null; } },
  set(k, v) { try { localStorage.setItem(k, v); } catch { /* storage off: the choice lasts this page */ } },
};

// ---- Theme and locale ---------------------------------------------------------------------

function applyTheme(theme) {
  document.documentElement.dataset.theme = theme === 'light' ? 'light' : 'dark';
  const btn = $('theme-btn');
  const light = theme === 'light';
  for (const b of [btn, $('signin-theme')]) if (b) b.replaceChildren(icon(light ? 'moon' : 'sun'));
}

function toggleTheme() {
  const next = document.documentElement.dataset.theme === 'light' ? 'dark' : 'light';
  applyTheme(next);
  store.set('qyl.theme', next);
  if (state.user) put('/api/profile', { theme: next }).catch(() => {});
}

async function applyLocale(code) {
  await loadLocale(code);
  setLocale(code);
  document.documentElement.lang = locale();
  translateTree(document);
  fillLocaleSelects();
  renderBrand();
  if (state.user) {
    renderUserMenu();
    setText($('feed-text'), t(state.live && state.live.open ? 'common.live' : 'common.offline'));
  }
}

async function chooseLocale(code) {
  await applyLocale(code);
  store.set('qyl.locale', locale());
  if (state.user) {
    put('/api/profile', { locale: locale() }).catch(() => {});
    buildNav();
    renderStats(state.stats);
    await navigate(state.viewName, true);
  }
}

function fillLocaleSelects() {
  for (const sel of [$('locale-select'), $('signin-locale')]) {
    sel.replaceChildren(...languages().map((l) => h('option', { value: l.code, lang: l.code }, l.name)));
    sel.value = locale();
  }
}

// ---- Brand, build lines, update notice ----------------------------------------------------

function renderBrand() {
  const cfg = state.config || {};
  const name = cfg.brokerName || 'QYL MQTT';
  for (const el of document.querySelectorAll('[data-brand]')) setText(el, name);
  document.title = `${name} — MQTT`;
  setText($('signin-version'), cfg.version || '');
  const b = cfg.build;
  let line = '', when = '';
  if (b && (b.version || b.build || b.builtAt)) {
    line = b.version || '';
    if (Number(b.build) > 0) line += ` · ${t('common.build', fmtInt(b.build))}`;
    when = b.builtAt && !String(b.builtAt).startsWith('0001-') ? fmtDateTime(b.builtAt) : '';
  }
  setText($('build-version'), line);
  setText($('build-time'), when);
}

function renderUpdate() {
  const link = $('update-link');
  const info = state.update;
  if (!info || !info.enabled || !info.available) { link.hidden = true; return; }
  link.href = updateHref(info);
  link.replaceChildren(icon('update'), h('span', null, t('about.updateAvailable', info.latest || '')));
  link.title = t('about.updateHint', info.latest || '', info.released || t('common.none'));
  link.hidden = false;
}

async function checkUpdate() {
  try {
    const r = await get('/api/update');
    state.update = r.update;
    renderUpdate();
  } catch { /* tried again at the next tick */ }
}

// ---- Navigation ---------------------------------------------------------------------------

function visibleViews() {
  const internal = !state.config || !state.config.authBackend || state.config.authBackend === 'internal';
  return VIEWS.filter((v) => v.name !== 'users' || internal);
}

function buildNav() {
  const nav = $('nav');
  nav.replaceChildren(...visibleViews().filter((v) => v.name !== 'profile').map((v) => h('a', {
    href: `#${v.name}`, class: 'nav-item', dataset: { view: v.name },
    'aria-current': v.name === state.viewName ? 'page' : null,
  }, icon(v.name), h('span', { class: 'nav-label' }, t(`nav.${v.name}`)),
  v.name === 'clients' ? h('span', { class: 'nav-count num', id: 'nav-clients' }, state.stats ? fmtInt(state.stats.connected) : '') : null)));
}

// Called by the settings view when the backend changes, so the entry shows without a reload.
export function setAuthBackend(name) {
  if (!state.config) state.config = {};
  state.config.authBackend = name;
  buildNav();
}

function makeScope(live) {
  const releases = [];
  let alive = true;
  return {
    get alive() { return alive; },
    // A polling timer: skipped while the page is hidden, run once when it shows again.
    every(ms, fn) {
      const id = setInterval(() => { if (!document.hidden) fn(); }, ms);
      const onVis = () => { if (!document.hidden) fn(); };
      document.addEventListener('visibilitychange', onVis);
      releases.push(() => { clearInterval(id); document.removeEventListener('visibilitychange', onVis); });
    },
    after(ms, fn) { const id = setTimeout(() => { if (alive) fn(); }, ms); releases.push(() => clearTimeout(id)); return id; },
    on(kind, fn) { releases.push(live.on(kind, fn)); },
    add(fn) { releases.push(fn); },
    release() { alive = false; for (const f of releases.splice(0).reverse()) { try { f(); } catch { /* keep releasing */ } } },
  };
}

let navToken = 0;
async function navigate(name, force = false) {
  const views = visibleViews();
  const entry = views.find((v) => v.name === name) || views[0];
  if (!force && state.view && state.viewName === entry.name) return;
  const token = ++navToken;
  const mod = await entry.load();
  if (token !== navToken || !state.user) return;
  if (state.view) { state.view.scope.release(); state.view.instance?.destroy?.(); state.view = null; }
  const host = $('view');
  host.replaceChildren();
  host.dataset.view = entry.name;
  state.viewName = entry.name;
  for (const a of $('nav').querySelectorAll('.nav-item')) {
    if (a.dataset.view === entry.name) a.setAttribute('aria-current', 'page'); else a.removeAttribute('aria-current');
  }
  setText($('view-title'), t(`nav.${entry.name}`));
  closeSidebar();
  const scope = makeScope(state.live);
  const ctx = { state, scope, errorText, navigate: (n) => { location.hash = n; }, setAuthBackend, applyTheme, chooseLocale, toggleTheme };
  let instance;
  try {
    instance = mod.default.mount(host, ctx) || {};
  } catch (e) {
    scope.release();
    throw e;
  }
  state.view = { scope, instance };
}

function onHash() {
  if (!state.user) return;
  navigate(location.hash.slice(1) || 'dashboard');
}

// ---- Side bar -----------------------------------------------------------------------------

function openSidebar() { document.body.classList.add('nav-open'); $('scrim').hidden = false; $('menu-btn').setAttribute('aria-expanded', 'true'); $('nav').querySelector('a')?.focus(); }
function closeSidebar() { document.body.classList.remove('nav-open'); $('scrim').hidden = true; $('menu-btn').setAttribute('aria-expanded', 'false'); }

function renderStats(st) {
  if (!st) return;
  setText($('uptime'), fmtDuration(st.uptime));
  const c = $('nav-clients');
  if (c) setText(c, fmtInt(st.connected));
}

function feedState(s) {
  const open = s === 'open';
  $('feed-state').dataset.state = open ? 'live' : 'offline';
  $('feed-text').dataset.i18n = open ? 'common.live' : 'common.offline';
  setText($('feed-text'), t(open ? 'common.live' : 'common.offline'));
}

// ---- Sign-in and entering -----------------------------------------------------------------

function renderUserMenu() {
  const name = state.user?.username || '';
  setText($('avatar'), (name[0] || '?').toUpperCase());
  $('avatar').setAttribute('aria-label', t('common.userMenu', name));
  setText($('user-menu-name'), name);
}

let updateTimer = null;
async function enter(user) {
  state.user = user;
  if (user.theme === 'dark' || user.theme === 'light') { applyTheme(user.theme); store.set('qyl.theme', user.theme); }
  if (user.locale && SHIPPED.includes(user.locale)) { await applyLocale(user.locale); store.set('qyl.locale', user.locale); }
  renderUserMenu();
  buildNav();
  $('signin').hidden = true;
  $('splash').hidden = true;
  $('shell').hidden = false;
  state.live = new LiveFeed();
  state.live.onState(feedState);
  state.live.on('stats', (st) => { state.stats = st; renderStats(st); });
  feedState('close');
  state.live.start();
  checkUpdate();
  updateTimer = setInterval(checkUpdate, UPDATE_EVERY);
  await navigate(location.hash.slice(1) || 'dashboard', true);
}

function showSignin() {
  $('splash').hidden = true;
  $('shell').hidden = true;
  $('signin').hidden = false;
  $('signin-login').focus();
}

async function signIn(e) {
  e.preventDefault();
  const err = $('signin-error');
  const btn = $('signin-submit');
  err.hidden = true;
  btn.disabled = true;
  try {
    const r = await post('/api/auth/login', { login: $('signin-login').value, password: $('signin-password').value });
    $('signin-password').value = '';
    await enter(r.user);
  } catch (ex) {
    setText(err, errorText(ex));
    err.hidden = false;
  } finally {
    btn.disabled = false;
  }
}

async function signOut() {
  $('user-menu').hidden = true;
  try { await post('/api/auth/logout'); } catch { /* signed out locally either way */ }
  if (state.live) { state.live.stop(); state.live = null; }
  clearInterval(updateTimer);
  state.user = null;
  if (state.view) { state.view.scope.release(); state.view.instance?.destroy?.(); state.view = null; }
  state.viewName = '';
  $('view').replaceChildren();
  showSignin();
}

// ---- Cookie notice ------------------------------------------------------------------------

function cookieNotice() {
  if (store.get('qyl.cookieConsent')) return;
  const box = $('cookie');
  box.hidden = false;
  $('cookie-accept').addEventListener('click', () => { store.set('qyl.cookieConsent', 'accepted'); box.hidden = true; });
  $('cookie-decline').addEventListener('click', () => {
    store.set('qyl.cookieConsent', 'declined');
    box.hidden = true;
    toast(t('cookie.declined'), 'warn', 8000);
  });
}

// ---- Boot ---------------------------------------------------------------------------------

function wire() {
  $('signin-form').addEventListener('submit', signIn);
  $('theme-btn').addEventListener('click', toggleTheme);
  $('signin-theme').addEventListener('click', toggleTheme);
  $('locale-select').addEventListener('change', (e) => chooseLocale(e.target.value));
  $('signin-locale').addEventListener('change', (e) => chooseLocale(e.target.value));
  $('menu-btn').replaceChildren(icon('menu'));
  $('menu-btn').addEventListener('click', () => (document.body.classList.contains('nav-open') ? closeSidebar() : openSidebar()));
  $('scrim').addEventListener('click', closeSidebar);
  $('signout-btn').replaceChildren(icon('logout'), h('span', { dataset: { i18n: 'auth.signOut' } }, t('auth.signOut')));
  $('signout-btn').addEventListener('click', signOut);
  const menu = $('user-menu');
  const avatar = $('avatar');
  const setMenu = (open) => { menu.hidden = !open; avatar.setAttribute('aria-expanded', String(open)); if (open) menu.querySelector('.menu-item')?.focus(); };
  avatar.addEventListener('click', () => setMenu(menu.hidden));
  menu.addEventListener('click', (e) => { if (e.target.closest('a')) setMenu(false); });
  document.addEventListener('click', (e) => { if (!menu.hidden && !e.target.closest('.user-menu')) setMenu(false); });
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    if (!menu.hidden) { setMenu(false); avatar.focus(); }
    if (document.body.classList.contains('nav-open')) { closeSidebar(); $('menu-btn').focus(); }
  });
  window.addEventListener('hashchange', onHash);
}

async function boot() {
  const storedTheme = store.get('qyl.theme');
  applyTheme(storedTheme === 'light' || storedTheme === 'dark' ? storedTheme
    : (matchMedia('(prefers-color-scheme: light)').matches ? 'light' : 'dark'));
  await applyLocale(pickLocale(store.get('qyl.locale'), navigator.language));
  wire();
  try {
    state.config = await get('/api/config');
  } catch {
    state.config = { brokerName: 'QYL MQTT' };
  }
  renderBrand();
  cookieNotice();
  try {
    const r = await api('GET', '/api/auth/me');
    await enter(r.user);
  } catch {
    showSignin();
  }
}

boot();
