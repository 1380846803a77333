// The overview: six counter tiles with sparklines, host gauges, rate and connection charts, the
// busiest topics, the listeners and the recent events, kept current by the live feed.

import { get } from '../api.js';
import { t, fmtInt, fmtRate, fmtBytes, fmtClock, fmtPercent } from '../i18n.js';
import { h, setText, countTo, badge, eventTone, eventText, kindLabel, keyedRows, emptyRow } from '../ui.js';
import { timeChart, sparkline, gauge } from '../charts.js';

const TILES = [
  { key: 'connected', label: 'dash.connected', sample: 'connected' },
  { key: 'total', label: 'dash.sessions' },
  { key: 'subscriptions', label: 'dash.subscriptions', sample: 'subs' },
  { key: 'retained', label: 'dash.retained', sample: 'retained' },
  { key: 'inflight', label: 'dash.inflight', sample: 'inflight' },
  { key: 'errors', label: 'dash.errors' },
];
const SPARK_KEEP = 60;
const EVENTS_KEEP = 40;
const TOPICS_TRACKED = 400;
const TOPICS_SHOWN = 8;

function mount(host, { scope }) {
  const tiles = TILES.map((tile, i) => {
    const value = h('span', { class: 'tile-value num' }, '—');
    const spark = sparkline([], { cls: `series-${(i % 4) + 1}` });
    const el = h('div', { class: 'card tile', dataset: { tile: tile.key } },
      h('span', { class: 'tile-label' }, t(tile.label)), value, spark);
    return { ...tile, el, value, spark, values: [] };
  });

  const memFact = h('dd', { class: 'num' }, '—');
  const diskFact = h('dd', { class: 'num' }, '—');
  const hostFacts = h('dl', { class: 'facts host-facts' },
    h('div', { class: 'fact' }, h('dt', null, t('dash.memoryUsed')), memFact),
    h('div', { class: 'fact' }, h('dt', null, t('dash.diskUsed')), diskFact));
  const cpu = gauge(t('dash.cpu'));
  const mem = gauge(t('dash.memory'));
  const disk = gauge(t('dash.disk'));

  const rateChart = h('div', { class: 'card chart-card' }, h('h2', { class: 'card-title' }, t('dash.messageRate')));
  const byteChart = h('div', { class: 'card chart-card' }, h('h2', { class: 'card-title' }, t('dash.byteRate')));
  const connChart = h('div', { class: 'card chart-card' }, h('h2', { class: 'card-title' }, t('dash.connections')));

  const topicList = h('ol', { class: 'bars' });
  const topicsEmpty = h('p', { class: 'empty-note' }, t('dash.noTopics'));
  const listenerBody = h('tbody');
  const eventList = h('ul', { class: 'stream stream-compact' });
  const eventsEmpty = h('p', { class: 'empty-note' }, t('dash.noEvents'));

  host.append(
    h('div', { class: 'tiles' }, tiles.map((x) => x.el)),
    h('div', { class: 'grid grid-dash' },
      h('div', { class: 'card gauges-card' }, h('h2', { class: 'card-title' }, t('dash.host')), h('div', { class: 'gauges' }, cpu, mem, disk), hostFacts),
      rateChart, byteChart, connChart,
      h('div', { class: 'card' }, h('h2', { class: 'card-title' }, t('dash.topTopics')), topicList, topicsEmpty),
      h('div', { class: 'card' }, h('h2', { class: 'card-title' }, t('dash.listeners')),
        h('div', { class: 'table-wrap' }, h('table', { class: 'table' },
          h('thead', null, h('tr', null, h('th', null, t('dash.listenerName')), h('th', null, t('dash.address')), h('th', { class: 'num' }, t('dash.clientsCol')))),
          listenerBody))),
      h('div', { class: 'card card-events' }, h('h2', { class: 'card-title' }, t('dash.recentEvents')), eventList, eventsEmpty)));

  const rate = timeChart(rateChart, { series: [{ key: 'msgIn', label: t('dash.in') }, { key: 'msgOut', label: t('dash.out') }], format: (v) => `${fmtRate(v)}/${t('units.s')}`, label: t('dash.messageRate'), floor: 4 });
  const bytes = timeChart(byteChart, { series: [{ key: 'bytesIn', label: t('dash.in') }, { key: 'bytesOut', label: t('dash.out') }], format: (v) => `${fmtBytes(v)}/${t('units.s')}`, label: t('dash.byteRate'), floor: 1024 });
  const conns = timeChart(connChart, { series: [{ key: 'connected', label: t('dash.connected') }], format: (v) => fmtInt(v), label: t('dash.connections'), floor: 4 });
  scope.add(() => { rate.destroy(); bytes.destroy(); conns.destroy(); });

  function showTiles(st) {
    for (const tile of tiles) {
      const v = Number(st[tile.key]) || 0;
      countTo(tile.value, v, fmtInt);
      tile.values.push(v);
      if (tile.values.length > SPARK_KEEP) tile.values.shift();
      tile.spark.update(tile.values);
    }
  }

  function showSystem(sys) {
    if (!sys) return;
    cpu.update(sys.cpuPercent, sys.cpuAvailable ? fmtPercent(sys.cpuPercent) : t('common.none'), t('dash.cores', fmtInt(sys.cpuCores)));
    const memPct = sys.memTotal ? (sys.memUsed / sys.memTotal) * 100 : 0;
    mem.update(memPct, fmtPercent(memPct), t('dash.processMem', fmtBytes(sys.processMem)));
    const diskPct = sys.diskTotal ? (sys.diskUsed / sys.diskTotal) * 100 : 0;
    setText(memFact, t('dash.ofTotal', fmtBytes(sys.memUsed), fmtBytes(sys.memTotal)));
    setText(diskFact, t('dash.ofTotal', fmtBytes(sys.diskUsed), fmtBytes(sys.diskTotal)));
    disk.update(diskPct, fmtPercent(diskPct), t('dash.diskFree', fmtBytes(Math.max(0, (sys.diskTotal || 0) - (sys.diskUsed || 0)))));
  }

  // Topic ranking: one count per message; above 400 topics the 200 lowest are dropped.
  const counts = new Map();
  function countTopic(topic) {
    counts.set(topic, (counts.get(topic) || 0) + 1);
    if (counts.size > TOPICS_TRACKED) {
      const sorted = [...counts].sort((a, b) => a[1] - b[1]);
      for (const [k] of sorted.slice(0, TOPICS_TRACKED / 2)) counts.delete(k);
    }
  }
  function drawTopics() {
    const top = [...counts].sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : 1)).slice(0, TOPICS_SHOWN);
    topicsEmpty.hidden = top.length > 0;
    const max = top.length ? top[0][1] : 1;
    topicList.replaceChildren(...top.map(([topic, n]) => h('li', { class: 'bar' },
      h('span', { class: 'bar-label', title: topic }, topic),
      h('span', { class: 'bar-count num' }, fmtInt(n)),
      h('span', { class: 'bar-track' }, h('span', { class: 'bar-fill', style: `width:${Math.max(4, (n / max) * 100).toFixed(1)}%` })))));
  }

  function eventItem(ev) {
    return h('li', { class: 'stream-row' },
      h('time', { class: 'stream-time num' }, fmtClock(ev.at)),
      badge(kindLabel(ev.kind), eventTone(ev.kind, 'dashboard')),
      h('span', { class: 'stream-text' }, eventText(ev)));
  }
  function addEvent(ev) {
    eventList.prepend(eventItem(ev));
    while (eventList.children.length > EVENTS_KEEP) eventList.lastElementChild.remove();
    eventsEmpty.hidden = true;
  }

  async function loadListeners() {
    try {
      const r = await get('/api/listeners');
      const list = r.listeners || [];
      if (!list.length) { listenerBody._qylRows = null; listenerBody.replaceChildren(emptyRow(3, t('dash.noListeners'))); return; }
      if (!listenerBody._qylRows) listenerBody.replaceChildren();
      keyedRows(listenerBody, list, (l) => l.name + l.address, (l) => [
        h('td', null, h('span', { class: 'listener-name' }, l.name, badge(l.tls ? `${l.kind} · TLS` : l.kind, l.tls ? 'green' : 'neutral'))),
        h('td', { class: 'mono' }, l.address), h('td', { class: 'num' }, fmtInt(l.clients))]);
    } catch { /* next tick */ }
  }

  // First paint: the gauges and tiles from /api/stats, then history, events and messages.
  get('/api/stats').then((st) => {
    if (!scope.alive) return;
    showSystem(st.system);
    showTiles({ connected: st.clientsConnected, total: st.clientsTotal, subscriptions: st.subscriptions, retained: st.retained, inflight: st.inflight, errors: st.errors });
  }).catch(() => {});
  get('/api/stats/history').then((r) => {
    if (!scope.alive) return;
    const samples = r.samples || [];
    rate.set(samples); bytes.set(samples); conns.set(samples);
    for (const tile of tiles) {
      if (tile.sample && samples.length) tile.values = samples.slice(-SPARK_KEEP).map((sm) => Number(sm[tile.sample]) || 0);
      tile.spark.update(tile.values);
    }
  }).catch(() => {});
  get('/api/events?limit=40').then((r) => {
    if (!scope.alive) return;
    const evs = r.events || [];
    eventList.replaceChildren(...evs.slice().reverse().slice(0, EVENTS_KEEP).map(eventItem));
    eventsEmpty.hidden = evs.length > 0;
  }).catch(() => {});
  get('/api/messages?limit=400').then((r) => {
    if (!scope.alive) return;
    for (const m of r.messages || []) countTopic(m.topic);
    drawTopics();
  }).catch(() => {});
  loadListeners();
  drawTopics();

  scope.every(15000, loadListeners);
  scope.every(3000, drawTopics);
  scope.on('stats', (st) => {
    showTiles(st);
    showSystem(st.system);
    const last = (st.samples || [])[st.samples.length - 1];
    if (last) { rate.push(last); bytes.push(last); conns.push(last); }
  });
  scope.on('event', addEvent);
  scope.on('message', (m) => countTopic(m.topic));

  return {};
}

export default { mount };
