// The locale registry, translation lookup and locale-aware formatting. Nothing here touches the
// page at import time, so the formatting rules can be checked under node as well.

// The language picker's order. Only the codes whose dictionary ships in this build are offered.
export const LANGUAGES = [
  { code: 'ru', name: 'Русский' },
  { code: 'en', name: 'English' },
  { code: 'de', name: 'Deutsch' },
  { code: 'es', name: 'Español' },
  { code: 'fr', name: 'Français' },
  { code: 'it', name: 'Italiano' },
  { code: 'zh', name: '中文' },
];
export const SHIPPED = ['ru', 'en'];

const dicts = {};
let current = 'en';

export function registerLocale(code, dict) { dicts[code] = dict; }
export function hasLocale(code) { return SHIPPED.includes(code); }
export function locale() { return current; }
export function languages() { return LANGUAGES.filter((l) => SHIPPED.includes(l.code)); }

// Loads a shipped dictionary (and English, the fallback) once.
export async function loadLocale(code) {
  for (const c of code === 'en' ? ['en'] : ['en', code]) {
    if (!dicts[c] && SHIPPED.includes(c)) dicts[c] = (await import(`./locales/${c}.js`)).default;
  }
}

export function setLocale(code) { current = SHIPPED.includes(code) ? code : 'en'; }

// The stored choice when it is a shipped code; else the browser's primary subtag; else English.
export function pickLocale(stored, browserLanguage) {
  if (stored && SHIPPED.includes(stored)) return stored;
  const primary = String(browserLanguage || '').toLowerCase().split('-')[0];
  return SHIPPED.includes(primary) ? primary : 'en';
}

function lookup(dict, key) {
  let v = dict;
  for (const part of key.split('.')) {
    if (v == null || typeof v !== 'object') return undefined;
    v = v[part];
  }
  return v;
}

// The text of a dotted key in the current language, then English, else the key itself; each
// "%s" takes the next argument in order.
export function t(key, ...args) {
  let v = lookup(dicts[current], key);
  if (typeof v !== 'string') v = lookup(dicts.en, key);
  if (typeof v !== 'string') return key;
  let i = 0;
  return v.replace(/%s/g, () => (i < args.length ? String(args[i++]) : ''));
}

// Arrays and nested objects (the change lines of a release, for instance).
export function tv(key) {
  const v = lookup(dicts[current], key);
  return v !== undefined ? v : lookup(dicts.en, key);
}

export function has(key) { return typeof lookup(dicts[current], key) === 'string' || typeof lookup(dicts.en, key) === 'string'; }

// Re-translates every element below root that names its key.
export function translateTree(root) {
  for (const el of root.querySelectorAll('[data-i18n]')) el.textContent = t(el.dataset.i18n);
  for (const el of root.querySelectorAll('[data-i18n-title]')) el.title = t(el.dataset.i18nTitle);
  for (const el of root.querySelectorAll('[data-i18n-placeholder]')) el.placeholder = t(el.dataset.i18nPlaceholder);
  for (const el of root.querySelectorAll('[data-i18n-label]')) el.setAttribute('aria-label', t(el.dataset.i18nLabel));
}

const intl = () => (current === 'ru' ? 'ru-RU' : 'en-US');
const nf = new Map();
function numberFormat(opts) {
  const k = intl() + JSON.stringify(opts);
  if (!nf.has(k)) nf.set(k, new Intl.NumberFormat(intl(), opts));
  return nf.get(k);
}

const missing = (v) => v === undefined || v === null || (typeof v === 'number' && !Number.isFinite(v));

export function fmtInt(n) {
  if (missing(n)) return t('common.none');
  return numberFormat({ maximumFractionDigits: 0 }).format(Math.round(Number(n)));
}

// One decimal below 10, none from 10 on.
export function fmtRate(n) {
  if (missing(n)) return t('common.none');
  const v = Number(n);
  const d = Math.abs(v) < 10 ? 1 : 0;
  return numberFormat({ minimumFractionDigits: d, maximumFractionDigits: d }).format(v);
}

const BYTE_UNITS = ['bytes', 'kb', 'mb', 'gb', 'tb'];

// Binary steps of 1024, one decimal below 10 of a unit (whole bytes have none).
export function fmtBytes(n) {
  if (missing(n)) return t('common.none');
  let v = Math.max(0, Number(n));
  let u = 0;
  while (v >= 1024 && u < BYTE_UNITS.length - 1) { v /= 1024; u++; }
  const d = u > 0 && v < 10 ? 1 : 0;
  // 1023.96 KB rounds to "1024 KB"; the next unit reads better.
  if (u < BYTE_UNITS.length - 1 && Number(v.toFixed(d)) >= 1024) { v /= 1024; u++; }
  const dd = u > 0 && v < 10 ? 1 : 0;
  return `${numberFormat({ minimumFractionDigits: dd, maximumFractionDigits: dd }).format(v)} ${t('units.' + BYTE_UNITS[u])}`;
}

// At most two parts of days, hours and minutes; seconds only under a minute.
export function fmtDuration(seconds) {
  if (missing(seconds)) return t('common.none');
  let s = Math.max(0, Math.floor(Number(seconds)));
  if (s < 60) return `${s}${t('units.s')}`;
  const parts = [[Math.floor(s / 86400), 'd'], [Math.floor((s % 86400) / 3600), 'h'], [Math.floor((s % 3600) / 60), 'm']];
  const first = parts.findIndex(([v]) => v > 0);
  const out = [];
  for (const [v, u] of parts.slice(first, first + 2)) if (v > 0) out.push(`${v}${t('units.' + u)}`);
  return out.join(' ');
}

function toDate(v) {
  if (missing(v) || v === '') return null;
  if (typeof v === 'string' && v.startsWith('0001-')) return null;
  const d = v instanceof Date ? v : new Date(v);
  return Number.isNaN(d.getTime()) ? null : d;
}

const dfs = new Map();
function dateFormat(opts) {
  const k = intl() + JSON.stringify(opts);
  if (!dfs.has(k)) dfs.set(k, new Intl.DateTimeFormat(intl(), opts));
  return dfs.get(k);
}

// Day, month, year, hours and minutes in the viewer's time zone.
export function fmtDateTime(v) {
  const d = toDate(v);
  if (!d) return t('common.none');
  return dateFormat({ day: '2-digit', month: '2-digit', year: 'numeric', hour: '2-digit', minute: '2-digit' }).format(d);
}

export function fmtDate(v) {
  const d = toDate(v);
  if (!d) return t('common.none');
  return dateFormat({ day: '2-digit', month: '2-digit', year: 'numeric' }).format(d);
}

// Clock reading with seconds, for the streams.
export function fmtClock(v) {
  const d = toDate(v);
  if (!d) return t('common.none');
  return dateFormat({ hour: '2-digit', minute: '2-digit', second: '2-digit', hourCycle: current === 'ru' ? 'h23' : 'h12' }).format(d);
}

export function fmtAgo(v, now = Date.now()) {
  const d = toDate(v);
  if (!d) return t('common.none');
  const s = (now - d.getTime()) / 1000;
  if (s < 45) return t('common.justNow');
  return t('common.ago', fmtDuration(s));
}

export function fmtPercent(p) {
  if (missing(p)) return t('common.none');
  return current === 'ru' ? `${fmtRate(p)} %` : `${fmtRate(p)}%`;
}
