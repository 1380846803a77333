// Subscriptions (with a local search) and retained messages (server search, a $SYS switch, a
// payload preview and delete).

import { get, del, enc } from '../api.js';
import { t, fmtInt, fmtBytes, fmtDateTime } from '../i18n.js';
import { h, icon, badge, keyedRows, emptyRow, coalescer, confirmDialog, toast, switchInput, cut } from '../ui.js';
import { subOptions } from './clients.js';

const PREVIEW = 90;

function mount(host, { scope, errorText }) {
  let subs = [];
  let subQ = '';
  let retQ = '';
  let sys = false;
  const subBody = h('tbody');
  const retBody = h('tbody');
  const subCount = h('span', { class: 'muted num' });
  const retCount = h('span', { class: 'muted num' });
  let typing = 0;
  scope.add(() => clearTimeout(typing));

  const subSearch = h('input', { type: 'search', class: 'input', placeholder: t('topics.searchSubs'), 'aria-label': t('topics.searchSubs'),
    oninput: () => { subQ = subSearch.value.trim().toLowerCase(); drawSubs(); } });
  const retSearch = h('input', { type: 'search', class: 'input', placeholder: t('topics.searchRetained'), 'aria-label': t('topics.searchRetained'),
    oninput: () => { clearTimeout(typing); typing = setTimeout(() => { retQ = retSearch.value.trim(); retained.now(); }, 220); } });

  host.append(h('div', { class: 'grid grid-2' },
    h('div', { class: 'card' },
      h('h2', { class: 'card-title' }, t('topics.subscriptions')),
      h('div', { class: 'toolbar' }, subSearch, h('span', { class: 'spacer' }), subCount),
      h('div', { class: 'table-wrap' }, h('table', { class: 'table' },
        h('thead', null, h('tr', null, h('th', null, t('topics.filter')), h('th', null, t('topics.client')), h('th', null, t('topics.qos')), h('th', null, t('topics.options')))),
        subBody))),
    h('div', { class: 'card' },
      h('h2', { class: 'card-title' }, t('topics.retained')),
      h('div', { class: 'toolbar' }, retSearch, switchInput('topics.showSys', false, (v) => { sys = v; retained.now(); }), h('span', { class: 'spacer' }), retCount),
      h('div', { class: 'table-wrap' }, h('table', { class: 'table' },
        h('thead', null, h('tr', null, h('th', null, t('topics.topic')), h('th', null, t('topics.payload')), h('th', { class: 'num' }, t('topics.size')), h('th', null, t('topics.stored')), h('th', { class: 'actions-col' }, h('span', { class: 'sr-only' }, t('common.actions'))))),
        retBody)))));

  function drawSubs() {
    const list = subQ ? subs.filter((x) => `${x.display || x.filter} ${x.clientId}`.toLowerCase().includes(subQ)) : subs;
    subCount.textContent = t('topics.count', fmtInt(list.length));
    if (!list.length) { subBody._qylRows = null; subBody.replaceChildren(emptyRow(4, subs.length ? t('topics.noMatch') : t('topics.noSubs'))); return; }
    if (!subBody._qylRows) subBody.replaceChildren();
    keyedRows(subBody, list, (x) => `${x.clientId}\u0000${x.filter}`, (x) => [
      h('td', { class: 'mono cell-topic' }, x.display || x.filter),
      h('td', { class: 'mono' }, x.clientId),
      h('td', null, badge(`QoS ${x.qos}`, 'blue')),
      h('td', null, subOptions(x))]);
  }

  async function loadSubs() {
    const r = await get('/api/subscriptions');
    if (!scope.alive) return;
    subs = r.subscriptions || [];
    drawSubs();
  }

  async function loadRetained() {
    const p = new URLSearchParams();
    if (retQ) p.set('q', retQ);
    if (sys) p.set('sys', '1');
    const r = await get(`/api/retained${p.toString() ? `?${p}` : ''}`);
    if (!scope.alive) return;
    const list = r.retained || [];
    retCount.textContent = t('topics.count', fmtInt(list.length));
    if (!list.length) { retBody._qylRows = null; retBody.replaceChildren(emptyRow(5, retQ ? t('topics.noMatch') : t('topics.noRetained'))); return; }
    if (!retBody._qylRows) retBody.replaceChildren();
    keyedRows(retBody, list, (m) => m.topic, (m) => [
      h('td', { class: 'mono cell-topic' }, m.topic, m.isSystem ? badge('$SYS', 'neutral') : null),
      h('td', { class: 'mono cell-payload', title: cut(m.payload, 400) }, m.binary ? badge(t('traffic.binary'), 'neutral') : null, m.binary ? '' : cut(m.payload, PREVIEW)),
      h('td', { class: 'num' }, fmtBytes(m.size)),
      h('td', null, fmtDateTime(m.created)),
      h('td', { class: 'actions' }, m.isSystem ? null : h('button', { type: 'button', class: 'btn btn-icon btn-ghost btn-danger-ghost', title: t('topics.deleteRetained'), 'aria-label': `${t('topics.deleteRetained')}: ${m.topic}`, onclick: () => drop(m.topic) }, icon('trash')))]);
  }

  async function drop(topic) {
    if (!(await confirmDialog(t('topics.deleteTitle'), t('topics.deleteText', topic), { confirm: t('common.delete') }))) return;
    try {
      await del(`/api/retained?topic=${enc(topic)}`);
      toast(t('topics.deleted', topic), 'ok');
    } catch (e) { toast(errorText(e), 'error'); }
    retained.now();
  }

  const subscriptions = coalescer(loadSubs);
  const retained = coalescer(loadRetained);
  scope.add(() => { subscriptions.stop(); retained.stop(); });
  scope.every(10000, () => { subscriptions.schedule(); retained.schedule(); });
  scope.on('event', (ev) => { if (ev.kind === 'subscribe' || ev.kind === 'unsubscribe') subscriptions.schedule(); });
  subBody.replaceChildren(emptyRow(4, t('common.loading')));
  retBody.replaceChildren(emptyRow(5, t('common.loading')));
  subscriptions.now();
  retained.now();
  return {};
}

export default { mount };
