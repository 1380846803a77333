// Product name, the running version and build, the main features and the release history.

import { t, tv, fmtInt, fmtDateTime, fmtDate } from '../i18n.js';
import { h } from '../ui.js';
import { RELEASES } from '../changelog.js';

function mount(host, { state }) {
  const cfg = state.config || {};
  const b = cfg.build || {};
  const facts = [
    [t('about.version'), b.version || cfg.version || t('common.none')],
    [t('about.build'), Number(b.build) > 0 ? fmtInt(b.build) : t('common.none')],
    [t('about.builtAt'), fmtDateTime(b.builtAt)],
  ];
  const features = ['protocols', 'live', 'security', 'storage'];
  host.append(h('div', { class: 'narrow about' },
    h('div', { class: 'card about-hero' },
      h('img', { src: '/img/favicon.svg', alt: '', width: 56, height: 56 }),
      h('div', null, h('h2', { class: 'about-name' }, 'QYL MQTT Broker'), h('p', { class: 'muted' }, t('about.tagline'))),
      h('dl', { class: 'facts facts-row' }, facts.map(([k, v]) => h('div', { class: 'fact' }, h('dt', null, k), h('dd', { class: 'num' }, v))))),
    h('ul', { class: 'features' }, features.map((f) => h('li', { class: 'card feature' },
      h('h3', null, t(`about.features.${f}.title`)), h('p', { class: 'muted' }, t(`about.features.${f}.text`))))),
    h('div', { class: 'card' }, h('h2', { class: 'card-title' }, t('about.history')),
      h('ol', { class: 'releases' }, RELEASES.map((r) => {
        const lines = tv(`about.changes.${r.key}`);
        return h('li', { class: 'release' },
          h('div', { class: 'release-head' }, h('strong', null, t('about.release', r.version)), h('span', { class: 'muted num' }, fmtDate(`${r.date}T12:00:00Z`))),
          h('ul', { class: 'release-lines' }, (Array.isArray(lines) ? lines : []).map((line) => h('li', null, line))));
      })))));
  return {};
}

export default { mount };
