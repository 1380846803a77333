// Sessions: search, an online-only switch, a detail dialog with the subscriptions, and the
// disconnect and delete actions (each confirmed).

import { get, post, del, enc } from '../api.js';
import { t, fmtInt, fmtBytes, fmtDateTime, fmtAgo } from '../i18n.js';
import { h, icon, badge, keyedRows, emptyRow, coalescer, confirmDialog, modal, toast, switchInput } from '../ui.js';

const COLS = 8;

function mount(host, { scope, errorText }) {
  let q = '';
  let onlineOnly = false;
  const body = h('tbody');
  const count = h('span', { class: 'muted num' });
  const search = h('input', { type: 'search', class: 'input', placeholder: t('clients.search'), 'aria-label': t('clients.search'),
    oninput: () => { clearTimeout(typing); typing = setTimeout(() => { q = search.value.trim(); refresh.now(); }, 220); } });
  let typing = 0;
  scope.add(() => clearTimeout(typing));

  host.append(h('div', { class: 'card' },
    h('div', { class: 'toolbar' }, search, switchInput('clients.onlineOnly', false, (v) => { onlineOnly = v; refresh.now(); }), h('span', { class: 'spacer' }), count),
    h('div', { class: 'table-wrap' }, h('table', { class: 'table table-clients' },
      h('thead', null, h('tr', null,
        h('th', null, t('clients.status')), h('th', null, t('clients.clientId')), h('th', null, t('clients.username')),
        h('th', null, t('clients.remote')), h('th', { class: 'num' }, t('clients.subscriptions')), h('th', { class: 'num' }, t('clients.queued')),
        h('th', null, t('clients.lastSeen')), h('th', { class: 'actions-col' }, h('span', { class: 'sr-only' }, t('common.actions'))))),
      body))));

  function statusCell(c) {
    return h('td', null, h('span', { class: `status ${c.online ? 'status-on' : 'status-off'}` }, h('span', { class: 'dot', 'aria-hidden': 'true' }), t(c.online ? 'clients.online' : 'clients.offline')));
  }

  function row(c) {
    return [
      statusCell(c),
      h('td', { class: 'mono cell-id' }, h('button', { type: 'button', class: 'link', onclick: () => details(c.clientId) }, c.clientId)),
      h('td', null, c.username || t('common.none')),
      h('td', { class: 'mono' }, c.remote || '—'),
      h('td', { class: 'num' }, fmtInt(c.subscriptions)),
      h('td', { class: 'num' }, fmtInt(c.queued)),
      h('td', null, c.online ? t('clients.since', fmtAgo(c.lastConnect)) : fmtAgo(c.lastDisconnect)),
      h('td', { class: 'actions' },
        h('button', { type: 'button', class: 'btn btn-icon btn-ghost', title: t('clients.details'), 'aria-label': `${t('clients.details')}: ${c.clientId}`, onclick: () => details(c.clientId) }, icon('info')),
        c.online ? h('button', { type: 'button', class: 'btn btn-icon btn-ghost', dataset: { act: 'kick' }, title: t('clients.kick'), 'aria-label': `${t('clients.kick')}: ${c.clientId}`, onclick: () => kick(c.clientId) }, icon('kick')) : null,
        h('button', { type: 'button', class: 'btn btn-icon btn-ghost btn-danger-ghost', dataset: { act: 'delete' }, title: t('clients.delete'), 'aria-label': `${t('clients.delete')}: ${c.clientId}`, onclick: () => drop(c.clientId) }, icon('trash'))),
    ];
  }

  async function load() {
    const params = new URLSearchParams();
    if (q) params.set('q', q);
    if (onlineOnly) params.set('online', '1');
    const r = await get(`/api/clients${params.toString() ? `?${params}` : ''}`);
    if (!scope.alive) return;
    const list = r.clients || [];
    count.textContent = t('clients.count', fmtInt(list.length));
    if (!list.length) {
      body._qylRows = null;
      body.replaceChildren(emptyRow(COLS, q || onlineOnly ? t('clients.noMatch') : t('clients.none')));
      return;
    }
    if (!body._qylRows) body.replaceChildren();
    keyedRows(body, list, (c) => c.clientId, row, { rowAttrs: (c) => ({ 'data-online': c.online ? '1' : '0' }) });
  }
  const refresh = coalescer(load);
  scope.add(() => refresh.stop());

  async function kick(id) {
    if (!(await confirmDialog(t('clients.kickTitle'), t('clients.kickText', id), { confirm: t('clients.kick') }))) return;
    try {
      await post(`/api/clients/${enc(id)}/kick`);
      toast(t('clients.kicked', id), 'ok');
    } catch (e) { toast(errorText(e), 'error'); }
    refresh.now();
  }

  async function drop(id) {
    if (!(await confirmDialog(t('clients.deleteTitle'), t('clients.deleteText', id), { confirm: t('clients.delete') }))) return;
    try {
      await del(`/api/clients/${enc(id)}`);
      toast(t('clients.deleted', id), 'ok');
    } catch (e) { toast(errorText(e), 'error'); }
    refresh.now();
  }

  async function details(id) {
    let r;
    try { r = await get(`/api/clients/${enc(id)}`); } catch (e) { toast(errorText(e), 'error'); return; }
    const c = r.client;
    const dl = h('dl', { class: 'facts' },
      ...[
        ['clients.clientId', c.clientId], ['clients.username', c.username || t('common.none')],
        ['clients.status', t(c.online ? 'clients.online' : 'clients.offline')], ['clients.protocol', c.version === 5 ? 'MQTT 5.0' : c.version === 4 ? 'MQTT 3.1.1' : `MQTT (${c.version})`],
        ['clients.remote', c.remote || '—'], ['clients.listener', c.listener || '—'],
        ['clients.keepAlive', c.keepAlive ? `${fmtInt(c.keepAlive)} ${t('units.s')}` : '—'], ['clients.expiry', fmtInt(c.expiry)],
        ['clients.inflight', fmtInt(c.inflight)], ['clients.queued', fmtInt(c.queued)],
        ['clients.received', `${fmtInt(c.msgsReceived)} · ${fmtBytes(c.bytesReceived)}`], ['clients.sent', `${fmtInt(c.msgsSent)} · ${fmtBytes(c.bytesSent)}`],
        ['clients.created', fmtDateTime(c.created)], ['clients.lastConnect', fmtDateTime(c.lastConnect)],
        ['clients.lastDisconnect', fmtDateTime(c.lastDisconnect)], ['clients.expiresAt', fmtDateTime(c.expiresAt)],
        ['clients.will', t(c.hasWill ? 'common.yes' : 'common.no')],
      ].map(([k, v]) => h('div', { class: 'fact' }, h('dt', null, t(k)), h('dd', null, v))));
    const subs = r.subscriptions || [];
    const subTable = subs.length ? h('div', { class: 'table-wrap' }, h('table', { class: 'table' },
      h('thead', null, h('tr', null, h('th', null, t('topics.filter')), h('th', null, t('topics.qos')), h('th', null, t('topics.options')))),
      h('tbody', null, subs.map((sb) => h('tr', null, h('td', { class: 'mono' }, sb.display || sb.filter), h('td', null, badge(`QoS ${sb.qos}`, 'blue')), h('td', null, subOptions(sb)))))))
      : h('p', { class: 'empty-note' }, t('clients.noSubs'));
    modal({ title: c.clientId, wide: true, body: h('div', null, dl, h('h3', { class: 'section-title' }, t('clients.subscriptions')), subTable),
      actions: [{ label: t('common.close'), value: undefined }] });
  }

  scope.every(8000, () => refresh.schedule());
  for (const kind of ['event']) scope.on(kind, (ev) => { if (ev.kind === 'connect' || ev.kind === 'disconnect' || ev.kind === 'expired') refresh.schedule(); });
  body.replaceChildren(emptyRow(COLS, t('common.loading')));
  refresh.now();
  return {};
}

export function subOptions(sb) {
  const out = [];
  if (sb.shareGroup) out.push(badge(t('topics.shared', sb.shareGroup), 'blue'));
  if (sb.noLocal) out.push(badge(t('topics.noLocal'), 'neutral'));
  if (sb.retainAsPublished) out.push(badge(t('topics.rap'), 'neutral'));
  if (sb.retainHandling) out.push(badge(t('topics.rh', sb.retainHandling), 'neutral'));
  if (sb.identifier) out.push(badge(`#${sb.identifier}`, 'neutral'));
  return out.length ? out : '—';
}

export default { mount };
