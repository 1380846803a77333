// Element building (text nodes only: nothing from the server is ever parsed as markup), toasts,
// modals, confirmation dialogs, animated counters, the password-strength meter, drag-to-reorder
// lists, keyed table updates and the request coalescer. The pure decisions (strength score,
// counter plan, coalescing) are separate functions so that node can check them without a page.

import { t, has } from './i18n.js';

// h('div', {class: 'x', onclick: fn}, 'text', child) — strings become text nodes.
export function h(tag, attrs, ...children) {
  const el = document.createElement(tag);
  if (attrs) {
    for (const [k, v] of Object.entries(attrs)) {
      if (v === undefined || v === null || v === false) continue;
      if (k === 'class') el.className = v;
      else if (k === 'text') el.textContent = v;
      else if (k === 'dataset') Object.assign(el.dataset, v);
      else if (k.startsWith('on') && typeof v === 'function') el.addEventListener(k.slice(2), v);
      else if (k === 'value') el.value = v;
      else if (k === 'checked') el.checked = !!v;
      else el.setAttribute(k, v === true ? '' : String(v));
    }
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const c of children.flat(Infinity)) {
    if (c === undefined || c === null || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
}

export function clear(el) { el.replaceChildren(); return el; }
export function setText(el, text) { if (el.textContent !== text) el.textContent = text; }

// An SVG element by name, attributes set as attributes.
export function s(tag, attrs, ...children) {
  const el = document.createElementNS('http://www.w3.org/2000/svg', tag);
  for (const [k, v] of Object.entries(attrs || {})) if (v !== undefined && v !== null) el.setAttribute(k, String(v));
  append(el, children);
  return el;
}

export function icon(name) {
  const paths = ICONS[name] || ICONS.dot;
  return s('svg', { class: 'icon', viewBox: '0 0 24 24', 'aria-hidden': 'true', focusable: 'false' },
    ...paths.map((d) => s('path', { d })));
}

const ICONS = {
  dashboard: ['M4 13h6V4H4zM14 20h6v-9h-6zM14 4v4h6V4zM4 20h6v-4H4z'],
  clients: ['M16 19v-1.5a3.5 3.5 0 0 0-3.5-3.5h-5A3.5 3.5 0 0 0 4 17.5V19', 'M10 10.5a3 3 0 1 0 0-6 3 3 0 0 0 0 6z', 'M20 19v-1.5a3.5 3.5 0 0 0-2.5-3.3', 'M15.5 4.6a3 3 0 0 1 0 5.8'],
  topics: ['M4 6h16', 'M4 12h10', 'M4 18h6', 'M17 15l3 3-3 3'],
  traffic: ['M3 12h4l3-7 4 14 3-7h4'],
  publish: ['M4 12l16-8-6 16-2.5-6.5z', 'M11.5 13.5L20 4'],
  rules: ['M5 4h14', 'M5 4v16', 'M9 9h10', 'M9 14h6', 'M9 19h8'],
  journal: ['M6 3h10l3 3v15H6z', 'M9 9h7', 'M9 13h7', 'M9 17h4'],
  users: ['M12 12a4 4 0 1 0 0-8 4 4 0 0 0 0 8z', 'M5 20a7 7 0 0 1 14 0'],
  profile: ['M12 15.5a3.5 3.5 0 1 0 0-7 3.5 3.5 0 0 0 0 7z', 'M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.9 2.9l-.1-.1a1.7 1.7 0 0 0-2.8 1.2V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-2.8-1.2l-.1.1a2 2 0 1 1-2.9-2.9l.1-.1A1.7 1.7 0 0 0 3 14H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.2-2.8l-.1-.1a2 2 0 1 1 2.9-2.9l.1.1A1.7 1.7 0 0 0 10 3.1V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 2.8 1.2l.1-.1a2 2 0 1 1 2.9 2.9l-.1.1A1.7 1.7 0 0 0 21 10h.1a2 2 0 1 1 0 4H21a1.7 1.7 0 0 0-1.6 1z'],
  about: ['M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z', 'M12 11v5', 'M12 8h.01'],
  menu: ['M4 6h16', 'M4 12h16', 'M4 18h16'],
  sun: ['M12 17a5 5 0 1 0 0-10 5 5 0 0 0 0 10z', 'M12 1v2', 'M12 21v2', 'M4.2 4.2l1.4 1.4', 'M18.4 18.4l1.4 1.4', 'M1 12h2', 'M21 12h2', 'M4.2 19.8l1.4-1.4', 'M18.4 5.6l1.4-1.4'],
  moon: ['M21 12.8A9 9 0 1 1 11.2 3a7 7 0 0 0 9.8 9.8z'],
  logout: ['M9 21H5a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h4', 'M16 17l5-5-5-5', 'M21 12H9'],
  close: ['M18 6L6 18', 'M6 6l12 12'],
  refresh: ['M20 11a8 8 0 0 0-14.9-3.5L4 9', 'M4 4v5h5', 'M4 13a8 8 0 0 0 14.9 3.5L20 15', 'M20 20v-5h-5'],
  trash: ['M4 7h16', 'M10 11v6', 'M14 11v6', 'M6 7l1 13h10l1-13', 'M9 7V4h6v3'],
  kick: ['M18.4 5.6a9 9 0 1 1-12.8 0', 'M12 2v10'],
  info: ['M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z', 'M12 16v-5', 'M12 8h.01'],
  pause: ['M8 5v14', 'M16 5v14'],
  play: ['M7 4l13 8-13 8z'],
  plus: ['M12 5v14', 'M5 12h14'],
  edit: ['M4 20h4L19 9l-4-4L4 16z', 'M13.5 6.5l4 4'],
  update: ['M12 3v12', 'M7 10l5 5 5-5', 'M5 21h14'],
  globe: ['M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z', 'M3 12h18', 'M12 3a14 14 0 0 1 0 18', 'M12 3a14 14 0 0 0 0 18'],
  grip: ['M9 6h.01', 'M15 6h.01', 'M9 12h.01', 'M15 12h.01', 'M9 18h.01', 'M15 18h.01'],
  dot: ['M12 12h.01'],
};

// ---- Toasts -------------------------------------------------------------------------------

export function toast(text, kind = 'info', ms = 4200) {
  const area = document.getElementById('toasts');
  if (!area) return;
  const el = h('div', { class: `toast toast-${kind}`, role: kind === 'error' ? 'alert' : 'status' }, text);
  area.append(el);
  while (area.children.length > 4) area.firstElementChild.remove();
  setTimeout(() => { el.classList.add('leaving'); setTimeout(() => el.remove(), 240); }, ms);
}

// ---- Modals -------------------------------------------------------------------------------

// Opens a dialog; resolves with what close() is given (undefined when dismissed).
export function modal({ title, body, actions = [], wide = false }) {
  const root = document.getElementById('modal-root');
  const before = document.activeElement;
  let done;
  const result = new Promise((r) => { done = r; });
  const close = (value) => {
    document.removeEventListener('keydown', onKey, true);
    wrap.remove();
    if (before && before.focus) before.focus();
    done(value);
  };
  const titleId = `m${Math.random().toString(36).slice(2)}`;
  const card = h('div', { class: `modal${wide ? ' modal-wide' : ''}`, role: 'dialog', 'aria-modal': 'true', 'aria-labelledby': titleId },
    h('header', { class: 'modal-head' },
      h('h2', { id: titleId }, title),
      h('button', { class: 'btn btn-icon btn-ghost', type: 'button', 'aria-label': t('common.close'), title: t('common.close'), onclick: () => close(undefined) }, icon('close'))),
    h('div', { class: 'modal-body' }, body),
    actions.length ? h('footer', { class: 'modal-foot' }, actions.map((a) => h('button', {
      class: `btn ${a.kind ? 'btn-' + a.kind : ''}`, type: 'button', dataset: { action: a.id || '' },
      onclick: async () => { if (a.onclick) { const r = await a.onclick(); if (r === false) return; close(r === undefined ? a.value : r); } else close(a.value); },
    }, a.label))) : null);
  const wrap = h('div', { class: 'modal-wrap', onmousedown: (e) => { if (e.target === wrap) close(undefined); } }, card);
  function onKey(e) {
    if (e.key === 'Escape') { e.stopPropagation(); close(undefined); }
    if (e.key === 'Tab') {
      const f = [...card.querySelectorAll('button, input, select, textarea, a[href], [tabindex]:not([tabindex="-1"])')].filter((x) => !x.disabled);
      if (!f.length) return;
      if (e.shiftKey && document.activeElement === f[0]) { e.preventDefault(); f[f.length - 1].focus(); }
      else if (!e.shiftKey && document.activeElement === f[f.length - 1]) { e.preventDefault(); f[0].focus(); }
    }
  }
  document.addEventListener('keydown', onKey, true);
  root.append(wrap);
  const first = card.querySelector('.modal-body input, .modal-body select, .modal-body textarea') || card.querySelector('.modal-foot .btn-primary, .modal-foot .btn-danger, .modal-foot .btn');
  if (first) first.focus();
  return { result, close, card };
}

export function confirmDialog(title, text, { danger = true, confirm } = {}) {
  return modal({
    title,
    body: h('p', { class: 'confirm-text' }, text),
    actions: [
      { label: t('common.cancel'), value: false, id: 'cancel' },
      { label: confirm || t('common.confirm'), value: true, kind: danger ? 'danger' : 'primary', id: 'confirm' },
    ],
  }).result.then((v) => v === true);
}

// ---- Counters -----------------------------------------------------------------------------

// How a counter goes from one value to the next: a jump for changes under 2 or above 10^9, or
// when reduced motion is asked for; else an ease-out of 220 ms + 4 ms per unit, at most 700 ms.
export function counterPlan(from, to, reducedMotion = false) {
  const delta = Math.abs(Number(to) - Number(from));
  if (reducedMotion || !Number.isFinite(delta) || delta < 2 || delta > 1e9) return { animate: false, duration: 0 };
  return { animate: true, duration: Math.min(700, 220 + 4 * delta) };
}

const reduced = () => typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;

// Shows value in el through format, animating from what it showed before.
export function countTo(el, value, format) {
  const from = el._qylValue ?? value;
  el._qylValue = value;
  if (el._qylFrame) cancelAnimationFrame(el._qylFrame);
  const plan = counterPlan(from, value, reduced());
  if (!plan.animate || document.hidden) { setText(el, format(value)); return; }
  const start = performance.now();
  const step = (now) => {
    const k = Math.min(1, (now - start) / plan.duration);
    const eased = 1 - (1 - k) ** 3;
    setText(el, format(Math.round(from + (value - from) * eased)));
    el._qylFrame = k < 1 ? requestAnimationFrame(step) : 0;
  };
  el._qylFrame = requestAnimationFrame(step);
}

// ---- Password strength --------------------------------------------------------------------

export function strengthScore(pw) {
  const p = String(pw || '');
  const len = [...p].length;
  const classes = [/[a-zа-яё]/, /[A-ZА-ЯЁ]/, /[0-9]/, /[^A-Za-z0-9а-яёА-ЯЁ]/].filter((re) => re.test(p)).length;
  let score = 0;
  if (len >= 8) score++;
  if (len >= 12) score++;
  if (classes >= 2) score++;
  if (classes >= 3 && len >= 10) score++;
  return score;
}
export const STRENGTH_LABELS = ['weak', 'weak', 'fair', 'good', 'strong'];

// A meter under a password input, kept current as the user types.
export function strengthMeter(input) {
  const bar = h('span', { class: 'meter-bar' });
  const label = h('span', { class: 'meter-label' });
  const el = h('div', { class: 'meter', 'aria-live': 'polite' }, h('span', { class: 'meter-track' }, bar), label);
  const update = () => {
    const sc = strengthScore(input.value);
    el.dataset.score = input.value ? String(sc) : '';
    bar.style.width = input.value ? `${Math.max(8, sc * 25)}%` : '0%';
    setText(label, input.value ? t('common.strength.' + STRENGTH_LABELS[sc]) : '');
  };
  input.addEventListener('input', update);
  update();
  return el;
}

// ---- Keyed table updates ------------------------------------------------------------------

// Brings tbody's rows to items in order, keyed by key(item). A row whose signature is unchanged
// is left alone; a changed one gets its cells rebuilt by cells(item).
export function keyedRows(tbody, items, key, cells, { signature = (x) => JSON.stringify(x), rowAttrs } = {}) {
  const old = tbody._qylRows || new Map();
  const next = new Map();
  let cursor = tbody.firstElementChild;
  for (const item of items) {
    const k = key(item);
    const sig = signature(item);
    let rec = old.get(k);
    if (!rec) {
      rec = { tr: h('tr'), sig: null };
    }
    if (rec.sig !== sig) {
      rec.tr.replaceChildren(...cells(item).map((c) => (c instanceof Node && c.tagName === 'TD' ? c : h('td', null, c))));
      if (rowAttrs) for (const [a, v] of Object.entries(rowAttrs(item))) rec.tr.setAttribute(a, v);
      rec.sig = sig;
    }
    rec.tr.dataset.key = k;
    next.set(k, rec);
    if (rec.tr !== cursor) tbody.insertBefore(rec.tr, cursor);
    else cursor = cursor.nextElementSibling;
  }
  for (const [k, rec] of old) if (!next.has(k)) rec.tr.remove();
  tbody._qylRows = next;
  return next;
}

// ---- Request coalescer --------------------------------------------------------------------

// At most one run in flight; requests during it fold into one follow-up; scheduled runs are at
// least gap ms apart; now() (an explicit user action) runs at once, or right after the one in
// flight. Clock and timers can be given for tests.
export function coalescer(run, { gap = 900, clock = () => Date.now(), setTimer = setTimeout, clearTimer = clearTimeout } = {}) {
  let inflight = false, follow = false, followNow = false, timer = null, last = -Infinity, stopped = false;
  async function fire() {
    timer = null;
    if (stopped) return;
    inflight = true;
    last = clock();
    try { await run(); } catch { /* background refreshes fail silently */ }
    inflight = false;
    if (follow && !stopped) {
      const urgent = followNow;
      follow = followNow = false;
      if (urgent) fire(); else schedule();
    }
  }
  function schedule() {
    if (stopped) return;
    if (inflight) { follow = true; return; }
    if (timer !== null) return;
    timer = setTimer(fire, Math.max(0, last + gap - clock()));
  }
  function now() {
    if (stopped) return;
    if (inflight) { follow = true; followNow = true; return; }
    if (timer !== null) { clearTimer(timer); timer = null; }
    fire();
  }
  function stop() { stopped = true; if (timer !== null) clearTimer(timer); timer = null; }
  return { schedule, now, stop, get inflight() { return inflight; } };
}

// ---- Drag to reorder ----------------------------------------------------------------------

// Makes list's children reorderable by dragging their grip or with Alt+Up/Down; onChange gets
// the new order of the items' data-key values.
export function dragList(list, onChange) {
  let dragging = null;
  const keys = () => [...list.children].map((li) => li.dataset.key);
  list.addEventListener('dragstart', (e) => {
    dragging = e.target.closest('[data-key]');
    if (!dragging) return;
    dragging.classList.add('dragging');
    e.dataTransfer.effectAllowed = 'move';
  });
  list.addEventListener('dragover', (e) => {
    if (!dragging) return;
    e.preventDefault();
    const over = e.target.closest('[data-key]');
    if (!over || over === dragging) return;
    const r = over.getBoundingClientRect();
    list.insertBefore(dragging, e.clientY > r.top + r.height / 2 ? over.nextSibling : over);
  });
  list.addEventListener('dragend', () => {
    if (!dragging) return;
    dragging.classList.remove('dragging');
    dragging = null;
    onChange(keys());
  });
  list.addEventListener('keydown', (e) => {
    if (!e.altKey || (e.key !== 'ArrowUp' && e.key !== 'ArrowDown')) return;
    const li = e.target.closest('[data-key]');
    if (!li) return;
    e.preventDefault();
    if (e.key === 'ArrowUp' && li.previousElementSibling) list.insertBefore(li, li.previousElementSibling);
    else if (e.key === 'ArrowDown' && li.nextElementSibling) list.insertBefore(li.nextElementSibling, li);
    e.target.focus();
    onChange(keys());
  });
}

// ---- Small building blocks ----------------------------------------------------------------

export function badge(text, tone = 'neutral') { return h('span', { class: `badge badge-${tone}` }, text); }

export function emptyRow(colspan, text) {
  return h('tr', { class: 'empty' }, h('td', { colspan }, text));
}

export function switchInput(labelKey, checked, onchange) {
  const input = h('input', { type: 'checkbox', role: 'switch', checked, onchange: (e) => onchange(e.target.checked) });
  return h('label', { class: 'switch' }, input, h('span', { class: 'switch-track', 'aria-hidden': 'true' }), h('span', { class: 'switch-label' }, t(labelKey)));
}

export function field(labelText, control, hint) {
  return h('label', { class: 'field' }, h('span', { class: 'field-label' }, labelText), control, hint ? h('span', { class: 'field-hint' }, hint) : null);
}

// Cuts text to n characters with an ellipsis.
export function cut(text, n) {
  const chars = [...String(text ?? '')];
  return chars.length > n ? `${chars.slice(0, n).join('')}…` : chars.join('');
}

// ---- Stream rows (dashboard and traffic) --------------------------------------------------

const EVENT_TONES = {
  dashboard: { error: 'red', auth_fail: 'red', dropped: 'red', connect: 'green', publish: 'blue' },
  traffic: { error: 'red', auth_fail: 'red', dropped: 'red', bridge_error: 'red', connect: 'green', bridge_up: 'green', disconnect: 'amber', bridge_down: 'amber' },
};

export function eventTone(kind, where) { return EVENT_TONES[where][kind] || 'neutral'; }

// Client identifier, topic and detail joined by " · ", or "—".
export function eventText(ev) {
  const parts = [ev.clientId, ev.topic, ev.detail].filter((x) => x !== undefined && x !== null && x !== '');
  return parts.length ? parts.join(' · ') : '—';
}

export function kindLabel(kind) {
  const k = `traffic.kinds.${kind}`;
  const v = t(k);
  return v === k ? String(kind) : v;
}

// ---- Links from the server ----------------------------------------------------------------

// The last fallback of the update link.
export const DOWNLOAD_PAGE = 'https://qylmqtt.org/download';

// Only http(s) addresses are followed; anything else gives ''.
export function safeLink(url, base = typeof location !== 'undefined' ? location.href : 'http://localhost/') {
  if (typeof url !== 'string' || !url) return '';
  try {
    const u = new URL(url, base);
    return u.protocol === 'https:' || u.protocol === 'http:' ? u.href : '';
  } catch {
    return '';
  }
}

// The update notice links to "download", else "infoUrl", else the fixed page.
export function updateHref(info, base) {
  return safeLink(info.download, base) || safeLink(info.infoUrl, base) || DOWNLOAD_PAGE;
}

// The text shown for a failed request: the translation of its code, else the server's message.
export function errorText(err) {
  const code = err && err.code ? err.code : 'network';
  if (has(`errors.${code}`)) return t(`errors.${code}`);
  return err && err.message ? err.message : t('errors.network');
}
