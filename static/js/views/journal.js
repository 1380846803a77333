// The persistent event journal: kind groups, a time range, a text search and pages of 100 rows;
// the retention form and clearing. Without persistence the server answers "no_storage" and the
// view says so instead of showing an empty table.

import { get, put, del } from '../api.js';
import { t, fmtInt, fmtDateTime } from '../i18n.js';
import { h, icon, badge, emptyRow, confirmDialog, toast, field, eventTone, eventText, kindLabel, setText } from '../ui.js';

export const PAGE = 100;

// The kind groups; an empty list means every kind.
export const GROUPS = {
  all: [],
  security: ['auth_fail', 'blocked', 'banned'],
  connect: ['connect'],
  disconnect: ['disconnect'],
  errors: ['error', 'dropped'],
  session: ['will', 'expired'],
  bridges: ['bridge_up', 'bridge_down', 'bridge_error'],
};

export const RANGES = { all: 0, h1: 60, h24: 1440, d7: 10080 };

// The query of one page: "limit" and "offset" always, the rest only when set.
export function journalQuery({ group = 'all', range = 'all', q = '', page = 0 } = {}) {
  const p = new URLSearchParams({ limit: String(PAGE), offset: String(page * PAGE) });
  const kinds = GROUPS[group] || [];
  if (kinds.length) p.set('kind', kinds.join(','));
  if (RANGES[range]) p.set('sinceMinutes', String(RANGES[range]));
  if (q.trim()) p.set('q', q.trim());
  return `/api/journal?${p}`;
}

function tone(kind) {
  if (GROUPS.security.includes(kind) || GROUPS.errors.includes(kind) || kind === 'bridge_error') return 'red';
  if (kind === 'connect' || kind === 'bridge_up') return 'green';
  if (kind === 'disconnect' || kind === 'bridge_down' || kind === 'will' || kind === 'expired') return 'amber';
  return eventTone(kind, 'traffic');
}

function mount(host, { scope, errorText }) {
  const st = { group: 'all', range: 'all', q: '', page: 0 };
  let total = 0;
  let seq = 0;
  let typing = 0;
  scope.add(() => clearTimeout(typing));

  const groupSel = h('select', { class: 'input', id: 'jr-group', 'aria-label': t('journal.kind'), onchange: () => { st.group = groupSel.value; st.page = 0; load(); } },
    Object.keys(GROUPS).map((g) => h('option', { value: g }, t(`journal.group_${g}`))));
  const rangeSel = h('select', { class: 'input', id: 'jr-range', 'aria-label': t('journal.range'), onchange: () => { st.range = rangeSel.value; st.page = 0; load(); } },
    Object.keys(RANGES).map((r) => h('option', { value: r }, t(`journal.range_${r}`))));
  const search = h('input', { type: 'search', class: 'input', id: 'jr-search', placeholder: t('journal.search'), 'aria-label': t('journal.search'),
    oninput: () => { clearTimeout(typing); typing = setTimeout(() => { st.q = search.value; st.page = 0; load(); }, 250); } });
  const body = h('tbody');
  const pageInfo = h('span', { class: 'muted num', id: 'jr-page' });
  const prev = h('button', { type: 'button', class: 'btn btn-small', id: 'jr-prev', onclick: () => { st.page--; load(); } }, h('span', null, t('journal.prev')));
  const next = h('button', { type: 'button', class: 'btn btn-small', id: 'jr-next', onclick: () => { st.page++; load(); } }, h('span', null, t('journal.next')));
  const tableCard = h('div', { class: 'card' },
    h('div', { class: 'toolbar' }, search, groupSel, rangeSel,
      h('button', { type: 'button', class: 'btn', title: t('journal.refresh'), 'aria-label': t('journal.refresh'), onclick: () => load() }, icon('refresh')),
      h('span', { class: 'spacer' }),
      h('button', { type: 'button', class: 'btn btn-danger', id: 'jr-clear', onclick: clearAll }, icon('trash'), h('span', null, t('journal.clear')))),
    h('div', { class: 'table-wrap' }, h('table', { class: 'table' },
      h('thead', null, h('tr', null, h('th', null, t('journal.time')), h('th', null, t('journal.kind')), h('th', null, t('journal.client')), h('th', null, t('journal.remote')), h('th', null, t('journal.detail')))),
      body)),
    h('div', { class: 'pager' }, prev, pageInfo, next));
  const notice = h('div', { class: 'card notice', id: 'jr-nostorage', role: 'status', hidden: true },
    h('h2', { class: 'card-title' }, t('journal.noStorageTitle')), h('p', null, t('journal.noStorage')));

  const enabled = h('input', { type: 'checkbox', id: 'jr-enabled' });
  const keepDays = h('input', { class: 'input num', type: 'number', min: '0', id: 'jr-days' });
  const keepRows = h('input', { class: 'input num', type: 'number', min: '0', id: 'jr-rows' });
  const retention = h('div', { class: 'card' },
    h('h2', { class: 'card-title' }, t('journal.retention')),
    h('form', { class: 'form form-inline', onsubmit: (e) => { e.preventDefault(); saveRetention(); } },
      h('label', { class: 'check' }, enabled, h('span', null, t('journal.enabled'))),
      field(t('journal.keepDays'), keepDays, t('journal.zeroNoLimit')),
      field(t('journal.keepRows'), keepRows, t('journal.zeroNoLimit')),
      h('div', null, h('button', { type: 'submit', class: 'btn btn-primary', id: 'jr-save' }, h('span', null, t('common.save'))))));
  host.append(notice, tableCard, retention);

  function fillSettings(s) {
    if (!s || document.activeElement?.closest?.('form') === retention.querySelector('form')) return;
    enabled.checked = !!s.enabled;
    keepDays.value = String(s.keepDays ?? 0);
    keepRows.value = String(s.keepRows ?? 0);
  }

  function pager() {
    const pages = Math.max(1, Math.ceil(total / PAGE));
    setText(pageInfo, t('journal.pageOf', fmtInt(st.page + 1), fmtInt(pages), fmtInt(total)));
    prev.disabled = st.page <= 0;
    next.disabled = st.page + 1 >= pages;
  }

  let filled = false;
  async function load() {
    const mine = ++seq;
    try {
      const r = await get(journalQuery(st));
      if (!scope.alive || mine !== seq) return;
      notice.hidden = true;
      tableCard.hidden = false;
      total = Number(r.total) || 0;
      if (!filled) { fillSettings(r.settings); filled = true; }
      const events = r.events || [];
      body.replaceChildren(...(events.length ? events.map((ev) => h('tr', null,
        h('td', { class: 'num nowrap' }, fmtDateTime(ev.at)),
        h('td', null, badge(kindLabel(ev.kind), tone(ev.kind))),
        h('td', { class: 'mono' }, [ev.clientId, ev.username].filter(Boolean).join(' · ') || t('common.none')),
        h('td', { class: 'mono' }, ev.remote || t('common.none')),
        h('td', null, [ev.topic, ev.detail].filter(Boolean).join(' · ') || eventText({})))) : [emptyRow(5, t('journal.none'))]));
      pager();
    } catch (e) {
      if (!scope.alive || mine !== seq) return;
      if (e.code === 'no_storage') {
        notice.hidden = false;
        tableCard.hidden = true;
        retention.hidden = true;
        return;
      }
      body.replaceChildren(emptyRow(5, errorText(e)));
    }
  }

  async function saveRetention() {
    try {
      const r = await put('/api/settings/journal', { enabled: enabled.checked, keepDays: Number(keepDays.value) || 0, keepRows: Number(keepRows.value) || 0 });
      document.activeElement?.blur?.();
      fillSettings(r.journal);
      toast(t('journal.saved'), 'ok');
    } catch (e) { toast(errorText(e), 'error'); }
  }

  async function clearAll() {
    if (!(await confirmDialog(t('journal.clearTitle'), t('journal.clearText'), { confirm: t('journal.clear') }))) return;
    try {
      await del('/api/journal');
      toast(t('journal.cleared'), 'ok');
    } catch (e) { toast(errorText(e), 'error'); }
    st.page = 0;
    load();
  }

  // The retention settings come with the first page; without storage there is nothing to keep.
  body.replaceChildren(emptyRow(5, t('common.loading')));
  load();
  return {};
}

export default { mount };
