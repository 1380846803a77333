// The message and event streams, newest first, at most 250 rows each. Frames from the live feed
// are gathered and drawn a few times a second, so a busy broker never floods the page.

import { get } from '../api.js';
import { t, fmtInt, fmtBytes, fmtClock } from '../i18n.js';
import { h, icon, badge, eventTone, eventText, kindLabel, cut } from '../ui.js';

const KEEP = 250;
const BACKLOG = 200;
const FLUSH_MS = 250;

// An MQTT filter when it has wildcards, else a plain substring of the topic.
export function topicMatcher(filter) {
  const f = String(filter || '').trim();
  if (!f) return () => true;
  if (!f.includes('+') && !f.includes('#')) { const low = f.toLowerCase(); return (topic) => String(topic || '').toLowerCase().includes(low); }
  const fp = f.split('/');
  return (topic) => {
    const tp = String(topic || '').split('/');
    for (let i = 0; i < fp.length; i++) {
      if (fp[i] === '#') return true;
      if (i >= tp.length) return false;
      if (fp[i] !== '+' && fp[i] !== tp[i]) return false;
    }
    return fp.length === tp.length;
  };
}

const utf8 = new TextEncoder();

function mount(host, { scope, errorText }) {
  let match = () => true;
  let paused = false;
  let pendingMsgs = [];
  let pendingEvents = [];
  let flushTimer = 0;
  let loadSeq = 0;
  const msgList = h('ol', { class: 'stream', 'aria-label': t('traffic.messages') });
  const evList = h('ol', { class: 'stream', 'aria-label': t('traffic.events') });
  const msgEmpty = h('p', { class: 'empty-note' }, t('traffic.noMessages'));
  const evEmpty = h('p', { class: 'empty-note' }, t('traffic.noEvents'));
  const msgCount = h('span', { class: 'muted num' });
  const evCount = h('span', { class: 'muted num' });
  let typing = 0;
  const filter = h('input', { type: 'search', class: 'input mono', placeholder: t('traffic.filter'), 'aria-label': t('traffic.filter'),
    oninput: () => { clearTimeout(typing); typing = setTimeout(() => { match = topicMatcher(filter.value); backlog(); }, 220); } });
  const pauseBtn = h('button', { type: 'button', class: 'btn', 'aria-pressed': 'false', onclick: () => setPaused(!paused) });
  const clearBtn = h('button', { type: 'button', class: 'btn', onclick: () => { msgList.replaceChildren(); evList.replaceChildren(); pendingMsgs = []; pendingEvents = []; counts(); } },
    icon('trash'), h('span', null, t('traffic.clear')));

  function setPaused(p) {
    paused = p;
    pauseBtn.setAttribute('aria-pressed', String(p));
    pauseBtn.replaceChildren(icon(p ? 'play' : 'pause'), h('span', null, t(p ? 'traffic.resume' : 'traffic.pause')));
    pauseBtn.classList.toggle('btn-active', p);
  }
  setPaused(false);

  host.append(
    h('div', { class: 'card toolbar-card' }, h('div', { class: 'toolbar' }, filter, pauseBtn, clearBtn)),
    h('div', { class: 'grid grid-2' },
      h('div', { class: 'card' }, h('div', { class: 'card-head' }, h('h2', { class: 'card-title' }, t('traffic.messages')), msgCount), msgList, msgEmpty),
      h('div', { class: 'card' }, h('div', { class: 'card-head' }, h('h2', { class: 'card-title' }, t('traffic.events')), evCount), evList, evEmpty)));

  function messageRow(m) {
    const payload = m.payload || '';
    const truncated = payload && utf8.encode(payload).length < m.size;
    return h('li', { class: 'stream-row stream-msg' },
      h('time', { class: 'stream-time num' }, fmtClock(m.at)),
      badge(`QoS ${m.qos}`, m.qos ? 'blue' : 'neutral'),
      h('span', { class: 'stream-topic mono' }, m.topic),
      m.retain ? badge('RETAIN', 'amber') : null,
      h('span', { class: 'stream-meta num' }, `${fmtBytes(m.size)} · ${t('traffic.recipients', fmtInt(m.matched))}`),
      h('span', { class: 'stream-payload mono' }, !payload && m.size > 0 ? badge(t('traffic.binary'), 'neutral') : cut(payload, 200)),
      truncated ? badge(t('traffic.truncated'), 'neutral') : null);
  }

  function eventRow(ev) {
    return h('li', { class: 'stream-row' },
      h('time', { class: 'stream-time num' }, fmtClock(ev.at)),
      badge(kindLabel(ev.kind), eventTone(ev.kind, 'traffic')),
      h('span', { class: 'stream-text' }, eventText(ev)));
  }

  function counts() {
    msgCount.textContent = fmtInt(msgList.childElementCount);
    evCount.textContent = fmtInt(evList.childElementCount);
    msgEmpty.hidden = msgList.childElementCount > 0;
    evEmpty.hidden = evList.childElementCount > 0;
  }

  // Newest first: the batch (oldest first) goes in reversed at the top; the list is cut to 250.
  function prepend(list, items, build) {
    if (!items.length) return;
    const frag = document.createDocumentFragment();
    for (let i = items.length - 1; i >= Math.max(0, items.length - KEEP); i--) frag.append(build(items[i]));
    list.prepend(frag);
    while (list.childElementCount > KEEP) list.lastElementChild.remove();
  }

  function flush() {
    flushTimer = 0;
    const msgs = pendingMsgs, evs = pendingEvents;
    pendingMsgs = []; pendingEvents = [];
    prepend(msgList, msgs, messageRow);
    prepend(evList, evs, eventRow);
    counts();
  }
  function later() { if (!flushTimer) flushTimer = setTimeout(flush, FLUSH_MS); }
  scope.add(() => clearTimeout(flushTimer));
  scope.add(() => clearTimeout(typing));

  function keepLast(arr) { if (arr.length > KEEP) arr.splice(0, arr.length - KEEP); }

  scope.on('message', (m) => {
    if (paused || !match(m.topic)) return;
    pendingMsgs.push(m);
    keepLast(pendingMsgs);
    later();
  });
  scope.on('event', (ev) => {
    if (paused || (ev.topic && !match(ev.topic) && filter.value.trim())) return;
    pendingEvents.push(ev);
    keepLast(pendingEvents);
    later();
  });

  async function backlog() {
    const seq = ++loadSeq;
    try {
      const [m, e] = await Promise.all([get(`/api/messages?limit=${BACKLOG}`), get(`/api/events?limit=${BACKLOG}`)]);
      if (!scope.alive || seq !== loadSeq) return;
      const f = filter.value.trim();
      msgList.replaceChildren();
      evList.replaceChildren();
      prepend(msgList, (m.messages || []).filter((x) => match(x.topic)), messageRow);
      prepend(evList, (e.events || []).filter((x) => !f || !x.topic || match(x.topic)), eventRow);
      counts();
    } catch (err) {
      if (scope.alive) { counts(); host.dispatchEvent(new CustomEvent('qyl-error', { detail: errorText(err) })); }
    }
  }
  counts();
  backlog();
  return {};
}

export default { mount };
