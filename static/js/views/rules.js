// The broker's rule lists in four tabs: topic rewrites (ordered, dragged into place, with a tester),
// automatic subscriptions, topic rate limits with their live counters, and the delayed messages
// waiting to be published. Lists are edited locally and stored with one save; the counters and the
// delayed list are polled only while their tab is open.

import { get, post, put, del } from '../api.js';
import { t, fmtInt, fmtBytes } from '../i18n.js';
import { h, icon, badge, emptyRow, confirmDialog, modal, toast, field, dragList, keyedRows, cut, setText } from '../ui.js';

const TABS = ['rewrites', 'autosubs', 'limits', 'delayed'];
const LIMITS_EVERY = 5000;
const DELAYED_EVERY = 2000;

function iconButton(name, label, onclick, extra = '') {
  return h('button', { type: 'button', class: `btn btn-icon btn-ghost ${extra}`, title: label, 'aria-label': label, onclick }, icon(name));
}

function select(label, values, value, text) {
  const el = h('select', { class: 'input', 'aria-label': label }, values.map((v) => h('option', { value: String(v) }, text(v))));
  el.value = String(value);
  return el;
}

// ---- Rewrites -----------------------------------------------------------------------------

function rewritesTab(panel, { errorText, scope }) {
  let rules = [];
  let seq = 0;
  const list = h('ol', { class: 'reorder', 'aria-label': t('rules.rewrites') });
  const empty = h('p', { class: 'empty-note' }, t('common.loading'));
  const dirty = h('span', { class: 'badge badge-amber', hidden: true }, t('rules.unsaved'));
  const saveBtn = h('button', { type: 'button', class: 'btn btn-primary', id: 'rw-save', onclick: save }, h('span', null, t('common.save')));
  const testTopic = h('input', { class: 'input mono', id: 'rw-test-topic', placeholder: 'sensors/a/temp', 'aria-label': t('rules.testTopic'), spellcheck: 'false' });
  const testAction = select(t('rules.action'), ['publish', 'subscribe'], 'publish', (a) => t(`rules.action_${a}`));
  const testResult = h('p', { class: 'result', id: 'rw-test-result', 'aria-live': 'polite' });

  panel.append(
    h('div', { class: 'card' },
      h('div', { class: 'toolbar' },
        h('p', { class: 'muted toolbar-text' }, t('rules.rewritesIntro')), dirty,
        h('button', { type: 'button', class: 'btn', id: 'rw-add', onclick: () => edit(null) }, icon('plus'), h('span', null, t('rules.addRewrite'))),
        saveBtn),
      list, empty,
      h('p', { class: 'field-hint' }, t('rules.dragHint'))),
    h('div', { class: 'card' },
      h('h2', { class: 'card-title' }, t('rules.tester')),
      h('form', { class: 'toolbar', onsubmit: (e) => { e.preventDefault(); runTest(); } },
        testTopic, testAction,
        h('button', { type: 'submit', class: 'btn', id: 'rw-test' }, h('span', null, t('rules.test')))),
      testResult));

  function markDirty(on) { dirty.hidden = !on; }

  function draw() {
    empty.hidden = rules.length > 0;
    setText(empty, t('rules.noRewrites'));
    list.replaceChildren(...rules.map((r, i) => h('li', { class: 'reorder-item', draggable: 'true', tabindex: '0', dataset: { key: r.key }, 'aria-label': t('rules.ruleN', i + 1) },
      h('span', { class: 'grip', 'aria-hidden': 'true', title: t('rules.drag') }, icon('grip')),
      h('span', { class: 'reorder-num num' }, String(i + 1)),
      badge(t(`rules.action_${r.action}`), r.action === 'all' ? 'blue' : 'neutral'),
      h('span', { class: 'reorder-body' },
        h('span', { class: 'mono rw-filter' }, r.filter),
        h('span', { class: 'mono muted rw-map' }, `${r.pattern} → ${r.dest}`)),
      h('span', { class: 'actions' },
        iconButton('edit', `${t('common.edit')}: ${r.filter}`, () => edit(r)),
        iconButton('trash', `${t('common.delete')}: ${r.filter}`, () => { rules = rules.filter((x) => x !== r); markDirty(true); draw(); }, 'btn-danger-ghost')))));
  }

  // The items are already where they were dropped: only the numbers follow.
  dragList(list, (keys) => {
    const byKey = new Map(rules.map((r) => [r.key, r]));
    rules = keys.map((k) => byKey.get(k)).filter(Boolean);
    markDirty(true);
    [...list.children].forEach((li, i) => {
      setText(li.querySelector('.reorder-num'), String(i + 1));
      li.setAttribute('aria-label', t('rules.ruleN', i + 1));
    });
  });

  const withKeys = (arr) => (arr || []).map((r) => ({ action: r.action, filter: r.filter, pattern: r.pattern, dest: r.dest, key: `r${++seq}` }));
  const plain = () => rules.map(({ action, filter, pattern, dest }) => ({ action, filter, pattern, dest }));

  async function load() {
    try {
      const r = await get('/api/rewrites');
      if (!scope.alive) return;
      rules = withKeys(r.rewrites);
      markDirty(false);
      draw();
    } catch (e) { if (scope.alive) setText(empty, errorText(e)); }
  }

  async function save() {
    saveBtn.disabled = true;
    try {
      const r = await put('/api/rewrites', { rewrites: plain() });
      if (!scope.alive) return;
      rules = withKeys(r.rewrites);
      markDirty(false);
      draw();
      toast(t('rules.saved'), 'ok');
    } catch (e) { toast(errorText(e), 'error'); } finally { saveBtn.disabled = false; }
  }

  function edit(rule) {
    const action = select(t('rules.action'), ['publish', 'subscribe', 'all'], rule ? rule.action : 'publish', (a) => t(`rules.action_${a}`));
    action.id = 'rw-action';
    const filter = h('input', { class: 'input mono', id: 'rw-filter', spellcheck: 'false', placeholder: 'old/#', value: rule ? rule.filter : '' });
    const pattern = h('input', { class: 'input mono', id: 'rw-pattern', spellcheck: 'false', placeholder: '^old/(.*)$', value: rule ? rule.pattern : '' });
    const dest = h('input', { class: 'input mono', id: 'rw-dest', spellcheck: 'false', placeholder: 'new/$1', value: rule ? rule.dest : '' });
    const error = h('p', { class: 'form-error', role: 'alert', hidden: true });
    const body = h('form', { class: 'form', onsubmit: (e) => { e.preventDefault(); m.card.querySelector('[data-action="ok"]').click(); } },
      field(t('rules.action'), action), field(t('rules.filter'), filter, t('rules.filterHint')),
      field(t('rules.pattern'), pattern, t('rules.patternHint')), field(t('rules.dest'), dest, t('rules.destHint')), error);
    const m = modal({
      title: rule ? t('rules.editRewrite') : t('rules.addRewrite'), body,
      actions: [
        { label: t('common.cancel'), value: false },
        { label: t('rules.apply'), kind: 'primary', id: 'ok', onclick: () => {
          const next = { action: action.value, filter: filter.value.trim(), pattern: pattern.value, dest: dest.value.trim() };
          if (!next.filter || !next.pattern || !next.dest) { error.textContent = t('rules.fillAll'); error.hidden = false; return false; }
          if (rule) Object.assign(rule, next); else rules.push({ ...next, key: `r${++seq}` });
          markDirty(true);
          draw();
          return true;
        } },
      ],
    });
  }

  async function runTest() {
    testResult.className = 'result';
    try {
      const r = await post('/api/rewrites/test', { topic: testTopic.value, action: testAction.value });
      if (!scope.alive) return;
      testResult.classList.add(r.changed ? 'result-ok' : 'muted');
      setText(testResult, r.changed ? t('rules.testChanged', r.topic, r.result) : t('rules.testSame', r.topic));
    } catch (e) {
      testResult.classList.add('result-error');
      setText(testResult, errorText(e));
    }
  }

  load();
  return { stop() {} };
}

// ---- Automatic subscriptions --------------------------------------------------------------

function autosubsTab(panel, { errorText, scope }) {
  const body = h('tbody');
  const saveBtn = h('button', { type: 'button', class: 'btn btn-primary', id: 'as-save', onclick: save }, h('span', null, t('common.save')));
  panel.append(h('div', { class: 'card' },
    h('div', { class: 'toolbar' },
      h('p', { class: 'muted toolbar-text' }, t('rules.autosubsIntro')),
      h('button', { type: 'button', class: 'btn', id: 'as-add', onclick: () => { if (body.querySelector('tr.empty')) body.replaceChildren(); body.append(row()); body.lastElementChild.querySelector('input').focus(); } },
        icon('plus'), h('span', null, t('rules.addAutosub'))),
      saveBtn),
    h('div', { class: 'table-wrap' }, h('table', { class: 'table' },
      h('thead', null, h('tr', null, h('th', null, t('rules.topic')), h('th', null, 'QoS'), h('th', null, t('rules.noLocal')), h('th', null, t('rules.rap')), h('th', null, t('rules.retainHandling')), h('th', { class: 'actions-col' }, h('span', { class: 'sr-only' }, t('common.actions'))))),
      body)),
    h('p', { class: 'field-hint' }, t('rules.placeholders'))));

  function row(r = { topic: '', qos: 0, noLocal: false, retainAsPublished: false, retainHandling: 0 }) {
    const tr = h('tr', { class: 'edit-row' },
      h('td', null, h('input', { class: 'input mono', name: 'topic', spellcheck: 'false', placeholder: 'devices/%c/#', 'aria-label': t('rules.topic'), value: r.topic })),
      h('td', null, select('QoS', [0, 1, 2], r.qos, String)),
      h('td', null, h('input', { type: 'checkbox', name: 'noLocal', 'aria-label': t('rules.noLocal'), checked: r.noLocal })),
      h('td', null, h('input', { type: 'checkbox', name: 'rap', 'aria-label': t('rules.rap'), checked: r.retainAsPublished })),
      h('td', null, select(t('rules.retainHandling'), [0, 1, 2], r.retainHandling, (v) => t(`rules.rh${v}`))),
      h('td', { class: 'actions' }, iconButton('trash', t('common.remove'), () => tr.remove(), 'btn-danger-ghost')));
    return tr;
  }
  function values() {
    return [...body.querySelectorAll('tr.edit-row')].map((tr) => {
      const [qos, rh] = tr.querySelectorAll('select');
      return { topic: tr.querySelector('[name="topic"]').value.trim(), qos: Number(qos.value), noLocal: tr.querySelector('[name="noLocal"]').checked,
        retainAsPublished: tr.querySelector('[name="rap"]').checked, retainHandling: Number(rh.value) };
    }).filter((r) => r.topic);
  }
  function draw(list) { body.replaceChildren(...(list.length ? list.map((r) => row(r)) : [emptyRow(6, t('rules.noAutosubs'))])); }

  async function load() {
    body.replaceChildren(emptyRow(6, t('common.loading')));
    try {
      const r = await get('/api/autosubs');
      if (scope.alive) draw(r.autoSubs || []);
    } catch (e) { if (scope.alive) body.replaceChildren(emptyRow(6, errorText(e))); }
  }
  async function save() {
    saveBtn.disabled = true;
    try {
      const r = await put('/api/autosubs', { autoSubs: values() });
      if (scope.alive) draw(r.autoSubs || []);
      toast(t('rules.saved'), 'ok');
    } catch (e) { toast(errorText(e), 'error'); } finally { saveBtn.disabled = false; }
  }
  load();
  return { stop() {} };
}

// ---- Topic limits -------------------------------------------------------------------------

function limitsTab(panel, { errorText, scope }) {
  const body = h('tbody');
  const held = h('span', { class: 'muted num', id: 'lim-held' });
  const saveBtn = h('button', { type: 'button', class: 'btn btn-primary', id: 'lim-save', onclick: save }, h('span', null, t('common.save')));
  panel.append(h('div', { class: 'card' },
    h('div', { class: 'toolbar' },
      h('p', { class: 'muted toolbar-text' }, t('rules.limitsIntro')), held,
      h('button', { type: 'button', class: 'btn', id: 'lim-add', onclick: () => { if (body.querySelector('tr.empty')) body.replaceChildren(); body.append(row()); body.lastElementChild.querySelector('input').focus(); } },
        icon('plus'), h('span', null, t('rules.addLimit'))),
      h('button', { type: 'button', class: 'btn', id: 'lim-reset', onclick: reset }, icon('refresh'), h('span', null, t('rules.resetCounters'))),
      saveBtn),
    h('div', { class: 'table-wrap' }, h('table', { class: 'table' },
      h('thead', null, h('tr', null, h('th', null, t('rules.filter')), h('th', null, t('rules.limitAction')), h('th', null, t('rules.rate')), h('th', null, t('rules.scope')), h('th', null, t('rules.enabled')),
        h('th', { class: 'num' }, t('rules.matched')), h('th', { class: 'num' }, t('rules.passed')), h('th', { class: 'num' }, t('rules.dropped')), h('th', { class: 'num' }, t('rules.pending')),
        h('th', { class: 'actions-col' }, h('span', { class: 'sr-only' }, t('common.actions'))))),
      body))));

  // A row keeps the filter it was stored with, so fresh counters find it while its inputs are edited.
  function row(r = { filter: '', action: 'thin', rate: 10, scope: 'topic', enabled: true }, stored = false) {
    const cell = (k) => h('td', { class: 'num', dataset: { counter: k } }, stored ? fmtInt(r[k] || 0) : '—');
    const tr = h('tr', { class: 'edit-row', dataset: stored ? { stored: r.filter } : {} },
      h('td', null, h('input', { class: 'input mono', name: 'filter', spellcheck: 'false', placeholder: 'sensors/#', 'aria-label': t('rules.filter'), value: r.filter })),
      h('td', null, select(t('rules.limitAction'), ['thin', 'ignore'], r.action, (a) => t(`rules.limit_${a}`))),
      h('td', null, h('input', { class: 'input num', name: 'rate', type: 'number', min: '0', step: 'any', 'aria-label': t('rules.rate'), value: String(r.rate) })),
      h('td', null, select(t('rules.scope'), ['topic', 'client'], r.scope, (s) => t(`rules.scope_${s}`))),
      h('td', null, h('input', { type: 'checkbox', name: 'enabled', 'aria-label': t('rules.enabled'), checked: r.enabled })),
      cell('matched'), cell('passed'), cell('dropped'), cell('pending'),
      h('td', { class: 'actions' }, iconButton('trash', t('common.remove'), () => tr.remove(), 'btn-danger-ghost')));
    return tr;
  }
  function values() {
    return [...body.querySelectorAll('tr.edit-row')].map((tr) => {
      const [action, sc] = tr.querySelectorAll('select');
      return { filter: tr.querySelector('[name="filter"]').value.trim(), action: action.value, rate: Number(tr.querySelector('[name="rate"]').value) || 0, scope: sc.value, enabled: tr.querySelector('[name="enabled"]').checked };
    }).filter((r) => r.filter);
  }
  function draw(r) {
    const list = r.limits || [];
    body.replaceChildren(...(list.length ? list.map((x) => row(x, true)) : [emptyRow(10, t('rules.noLimits'))]));
    setText(held, t('rules.held', fmtInt(r.held || 0)));
  }
  // Only the counter cells change; inputs (edited or not) are never touched.
  function counters(r) {
    const byFilter = new Map();
    for (const x of r.limits || []) if (!byFilter.has(x.filter)) byFilter.set(x.filter, x);
    for (const tr of body.querySelectorAll('tr[data-stored]')) {
      const x = byFilter.get(tr.dataset.stored);
      if (!x) continue;
      for (const td of tr.querySelectorAll('[data-counter]')) setText(td, fmtInt(x[td.dataset.counter] || 0));
    }
    // The reset's answer has no "held"; the next refresh brings it.
    if (r.held !== undefined) setText(held, t('rules.held', fmtInt(r.held)));
  }

  async function load() {
    body.replaceChildren(emptyRow(10, t('common.loading')));
    try {
      const r = await get('/api/limits');
      if (scope.alive) draw(r);
    } catch (e) { if (scope.alive) body.replaceChildren(emptyRow(10, errorText(e))); }
  }
  async function refresh() {
    try {
      const r = await get('/api/limits');
      if (scope.alive && timer) counters(r);
    } catch { /* the next tick tries again */ }
  }
  async function save() {
    saveBtn.disabled = true;
    try {
      const r = await put('/api/limits', { limits: values() });
      if (scope.alive) draw(await get('/api/limits').catch(() => r));
      toast(t('rules.saved'), 'ok');
    } catch (e) { toast(errorText(e), 'error'); } finally { saveBtn.disabled = false; }
  }
  async function reset() {
    try {
      const r = await post('/api/limits/reset');
      if (scope.alive) counters(r);
      toast(t('rules.countersReset'), 'ok');
    } catch (e) { toast(errorText(e), 'error'); }
  }
  load();
  let timer = setInterval(() => { if (!document.hidden) refresh(); }, LIMITS_EVERY);
  return { stop() { clearInterval(timer); timer = 0; } };
}

// ---- Delayed messages ---------------------------------------------------------------------

function delayedTab(panel, { errorText, scope }) {
  const body = h('tbody');
  const count = h('span', { class: 'muted num', id: 'dl-count' });
  panel.append(h('div', { class: 'card' },
    h('div', { class: 'toolbar' },
      h('p', { class: 'muted toolbar-text' }, t('rules.delayedIntro')), count,
      h('button', { type: 'button', class: 'btn btn-danger', id: 'dl-clear', onclick: clearAll }, icon('trash'), h('span', null, t('rules.clearDelayed')))),
    h('div', { class: 'table-wrap' }, h('table', { class: 'table' },
      h('thead', null, h('tr', null, h('th', null, t('rules.topic')), h('th', null, t('rules.source')), h('th', null, 'QoS'), h('th', { class: 'num' }, t('rules.size')), h('th', null, t('rules.payload')), h('th', { class: 'num' }, t('rules.dueIn')), h('th', { class: 'actions-col' }, h('span', { class: 'sr-only' }, t('common.actions'))))),
      body))));

  let seq = 0;
  async function load() {
    const mine = ++seq;
    try {
      const r = await get('/api/delayed');
      if (!scope.alive || !timer || mine !== seq) return;
      const list = r.delayed || [];
      setText(count, t('rules.delayedCount', fmtInt(r.count ?? list.length)));
      if (!list.length) { body._qylRows = null; body.replaceChildren(emptyRow(7, t('rules.noDelayed'))); return; }
      if (!body._qylRows) body.replaceChildren();
      keyedRows(body, list, (d) => String(d.id), (d) => [
        h('td', { class: 'mono' }, d.topic, d.retain ? [' ', badge('RETAIN', 'amber')] : null),
        h('td', { class: 'mono' }, d.source || t('common.none')),
        h('td', null, String(d.qos)),
        h('td', { class: 'num' }, fmtBytes(d.size)),
        h('td', { class: 'mono' }, d.binary ? badge(t('traffic.binary'), 'neutral') : cut(d.payload || '', 60)),
        h('td', { class: 'num' }, d.seconds > 0 ? t('rules.seconds', fmtInt(d.seconds)) : t('rules.dueNow')),
        h('td', { class: 'actions' }, iconButton('close', `${t('rules.cancelDelayed')}: ${d.topic}`, () => cancel(d), 'btn-danger-ghost'))]);
    } catch (e) { if (scope.alive && timer) { body._qylRows = null; body.replaceChildren(emptyRow(7, errorText(e))); } }
  }
  async function cancel(d) {
    try {
      await del(`/api/delayed/${encodeURIComponent(String(d.id))}`);
      toast(t('rules.cancelled', d.topic), 'ok');
    } catch (e) { toast(errorText(e), 'error'); }
    load();
  }
  async function clearAll() {
    if (!(await confirmDialog(t('rules.clearDelayedTitle'), t('rules.clearDelayedText'), { confirm: t('rules.clearDelayed') }))) return;
    try {
      const r = await del('/api/delayed');
      toast(t('rules.cleared', fmtInt(r.removed || 0)), 'ok');
    } catch (e) { toast(errorText(e), 'error'); }
    load();
  }
  body.replaceChildren(emptyRow(7, t('common.loading')));
  let timer = setInterval(() => { if (!document.hidden) load(); }, DELAYED_EVERY);
  load();
  return { stop() { clearInterval(timer); timer = 0; } };
}

// ---- The view -----------------------------------------------------------------------------

const BUILD = { rewrites: rewritesTab, autosubs: autosubsTab, limits: limitsTab, delayed: delayedTab };

function mount(host, ctx) {
  const tabs = h('div', { class: 'tabs', role: 'tablist', 'aria-label': t('nav.rules') });
  const panel = h('div', { class: 'tab-panel', role: 'tabpanel' });
  host.append(tabs, panel);
  let current = null;
  function open(name) {
    if (current) current.stop();
    panel.replaceChildren();
    for (const b of tabs.children) {
      const on = b.dataset.tab === name;
      b.setAttribute('aria-selected', String(on));
      b.tabIndex = on ? 0 : -1;
    }
    panel.dataset.tab = name;
    current = BUILD[name](panel, ctx);
  }
  tabs.append(...TABS.map((name) => h('button', { type: 'button', role: 'tab', class: 'tab', id: `tab-${name}`, dataset: { tab: name }, onclick: () => open(name),
    onkeydown: (e) => {
      if (e.key !== 'ArrowRight' && e.key !== 'ArrowLeft') return;
      const i = (TABS.indexOf(name) + (e.key === 'ArrowRight' ? 1 : TABS.length - 1)) % TABS.length;
      open(TABS[i]);
      tabs.children[i].focus();
    } }, t(`rules.tab_${name}`))));
  ctx.scope.add(() => { if (current) current.stop(); });
  open('rewrites');
  return {};
}

export default { mount };
