// The dashboard's pure decisions under node, without a browser: number, byte, duration and date
// formatting in both shipped languages, the password-strength score, the counter plan, the
// request coalescer, the live feed's back-off and the update link's scheme check.

'use strict';

process.env.TZ = 'UTC';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const js = (name) => path.join(__dirname, '..', '..', 'static', 'js', name);
const load = (name) => import(js(name));

test('formatting follows the language', async () => {
  const i18n = await load('i18n.js');
  await i18n.loadLocale('ru');
  const cases = [
    // [function, input, en, ru]
    ['fmtInt', 1234567, '1,234,567', '1\u00a0234\u00a0567'],
    ['fmtInt', 0, '0', '0'],
    ['fmtInt', undefined, '—', '—'],
    ['fmtRate', 3.456, '3.5', '3,5'],
    ['fmtRate', 9.96, '10.0', '10,0'],
    ['fmtRate', 12.6, '13', '13'],
    ['fmtRate', 0, '0.0', '0,0'],
    ['fmtBytes', 512, '512 B', '512 Б'],
    ['fmtBytes', 1536, '1.5 KB', '1,5 КБ'],
    ['fmtBytes', 10 * 1024, '10 KB', '10 КБ'],
    ['fmtBytes', 1023.99 * 1024, '1.0 MB', '1,0 МБ'],
    ['fmtBytes', 5 * 1024 ** 3, '5.0 GB', '5,0 ГБ'],
    ['fmtBytes', 3 * 1024 ** 4, '3.0 TB', '3,0 ТБ'],
    ['fmtDuration', 45, '45s', '45с'],
    ['fmtDuration', 90, '1m', '1м'],
    ['fmtDuration', 3700, '1h 1m', '1ч 1м'],
    ['fmtDuration', 90061, '1d 1h', '1д 1ч'],
    ['fmtDuration', 86400 + 59, '1d', '1д'],
    ['fmtDateTime', '2026-12-19T19:08:31.5Z', '12/19/2026, 07:08 PM', '19.12.2026, 19:08'],
    ['fmtDateTime', '0001-01-01T00:00:00Z', '—', '—'],
    ['fmtDateTime', null, '—', '—'],
    ['fmtClock', '2026-12-19T19:08:31.5Z', '07:08:31 PM', '19:08:31'],
    ['fmtDate', '2026-12-19T19:08:31.5Z', '12/19/2026', '19.12.2026'],
  ];
  for (const [lang, col] of [['en', 2], ['ru', 3]]) {
    i18n.setLocale(lang);
    for (const c of cases) {
      const got = i18n[c[0]](c[1]).replace(/\u202f/g, ' ');
      assert.equal(got, c[col], `${lang} ${c[0]}(${c[1]})`);
    }
  }
  const now = Date.parse('2026-12-19T19:10:00Z');
  i18n.setLocale('en');
  assert.equal(i18n.fmtAgo('2026-12-19T19:09:20Z', now), 'just now');
  assert.equal(i18n.fmtAgo('2026-12-19T19:08:00Z', now), '2m ago');
  assert.equal(i18n.fmtAgo('0001-01-01T00:00:00Z', now), '—');
  i18n.setLocale('ru');
  assert.equal(i18n.fmtAgo('2026-12-19T17:05:00Z', now), '2ч 5м назад');
});

test('translation falls back to English, then to the key, and fills %s in order', async () => {
  const i18n = await load('i18n.js');
  await i18n.loadLocale('ru');
  i18n.registerLocale('xx-test', {});
  i18n.setLocale('ru');
  assert.equal(i18n.t('publish.matched', 3), 'Опубликовано, совпало подписок: 3.');
  assert.equal(i18n.t('dash.ofTotal', 'a', 'b'), 'a из b');
  assert.equal(i18n.t('no.such.key'), 'no.such.key');
  // A code without a dictionary falls back to English.
  i18n.setLocale('de');
  assert.equal(i18n.locale(), 'en');
  assert.equal(i18n.pickLocale(null, 'de-DE'), 'en');
  assert.equal(i18n.pickLocale(null, 'ru-RU'), 'ru');
  assert.equal(i18n.pickLocale('en', 'ru-RU'), 'en');
  assert.equal(i18n.pickLocale('xx', 'fr'), 'en');
});

test('both dictionaries have the same keys, all 19 sections and every error code', async () => {
  const en = (await load('locales/en.js')).default;
  const ru = (await load('locales/ru.js')).default;
  const keys = (o, p = '') => Object.entries(o).flatMap(([k, v]) => (v && typeof v === 'object' && !Array.isArray(v) ? keys(v, `${p}${k}.`) : [`${p}${k}`]));
  assert.deepEqual(keys(ru).sort(), keys(en).sort());
  assert.deepEqual(Object.keys(en), ['common', 'units', 'auth', 'nav', 'dash', 'clients', 'topics', 'traffic', 'publish', 'journal', 'access', 'geo', 'users', 'settings', 'profile', 'cookie', 'errors', 'rules', 'about']);
  const codes = ['bad_request', 'invalid_input', 'invalid_topic', 'invalid_qos', 'bad_payload', 'no_storage', 'unauthorized', 'bad_credentials',
    'read_only', 'bad_origin', 'blocked', 'forbidden', 'not_found', 'duplicate', 'busy', 'reserved', 'body_too_large', 'rate_limited',
    'internal', 'unsupported', 'auth_backend_failed', 'smtp_failed', 'unavailable', 'network'];
  assert.deepEqual(Object.keys(en.errors).sort(), codes.sort());
  for (const [k, v] of Object.entries(ru.errors)) assert.notEqual(v, en.errors[k], `errors.${k} is not translated`);
  const kinds = ['connect', 'disconnect', 'subscribe', 'unsubscribe', 'publish', 'will', 'expired', 'dropped', 'error', 'auth_fail', 'blocked', 'banned', 'bridge_up', 'bridge_down', 'bridge_error'];
  assert.deepEqual(Object.keys(ru.traffic.kinds).sort(), kinds.sort());
  const { RELEASES } = await load('changelog.js');
  for (const r of RELEASES) for (const d of [en, ru]) assert.ok(Array.isArray(d.about.changes[r.key]) && d.about.changes[r.key].length, r.key);
});

test('a failed request shows the translated code, else the server message', async () => {
  const i18n = await load('i18n.js');
  const { errorText } = await load('ui.js');
  const { ApiError } = await load('api.js');
  await i18n.loadLocale('ru');
  i18n.setLocale('ru');
  assert.equal(errorText(new ApiError('rate_limited', 'too many attempts, try again later', 429)), 'Слишком много попыток. Повторите через минуту.');
  assert.equal(errorText(new ApiError('brand_new_code', 'the server says why', 418)), 'the server says why');
  assert.equal(errorText(new ApiError('network', 'Failed to fetch', 0)), 'Сервер недоступен.');
  i18n.setLocale('en');
});

test('password strength scores and labels', async () => {
  const { strengthScore, STRENGTH_LABELS } = await load('ui.js');
  const cases = [
    ['', 0], ['abc', 0], ['abcdefg', 0], ['abcdefgh', 1], ['abcdefgH', 2], ['abcdefghijkl', 2],
    ['abcdefgH1', 2], ['abcdefgH1x', 3], ['Abcdefgh1234', 4], ['пароль-Длинный1', 4], ['12345678', 1],
  ];
  for (const [pw, want] of cases) assert.equal(strengthScore(pw), want, pw);
  assert.deepEqual(STRENGTH_LABELS, ['weak', 'weak', 'fair', 'good', 'strong']);
});

test('counters jump for tiny and huge changes and ease otherwise', async () => {
  const { counterPlan } = await load('ui.js');
  assert.deepEqual(counterPlan(10, 11), { animate: false, duration: 0 });
  assert.deepEqual(counterPlan(10, 10), { animate: false, duration: 0 });
  assert.deepEqual(counterPlan(0, 2), { animate: true, duration: 228 });
  assert.deepEqual(counterPlan(5, 3), { animate: true, duration: 228 });
  assert.deepEqual(counterPlan(0, 100), { animate: true, duration: 620 });
  assert.deepEqual(counterPlan(0, 1000), { animate: true, duration: 700 });
  assert.deepEqual(counterPlan(0, 1e9), { animate: true, duration: 700 });
  assert.deepEqual(counterPlan(0, 1e9 + 1), { animate: false, duration: 0 });
  assert.deepEqual(counterPlan(0, 100, true), { animate: false, duration: 0 });
});

// A hand-driven clock and timer queue for the coalescer.
function fakeTime() {
  let now = 0;
  const timers = [];
  return {
    clock: () => now,
    setTimer: (fn, ms) => { const tm = { at: now + ms, fn }; timers.push(tm); return tm; },
    clearTimer: (tm) => { const i = timers.indexOf(tm); if (i >= 0) timers.splice(i, 1); },
    async advance(ms) {
      const end = now + ms;
      for (;;) {
        timers.sort((a, b) => a.at - b.at);
        if (!timers.length || timers[0].at > end) break;
        const tm = timers.shift();
        now = tm.at;
        tm.fn();
        await new Promise((r) => setImmediate(r));
      }
      now = end;
    },
    pending: () => timers.length,
  };
}

test('the coalescer keeps one request in flight, folds the rest and spaces scheduled ones', async () => {
  const { coalescer } = await load('ui.js');
  const time = fakeTime();
  const starts = [];
  let release;
  const run = () => { starts.push(time.clock()); return new Promise((r) => { release = r; }); };
  const c = coalescer(run, { gap: 900, clock: time.clock, setTimer: time.setTimer, clearTimer: time.clearTimer });

  c.now(); // a user action runs at once
  assert.deepEqual(starts, [0]);
  c.schedule(); c.schedule(); c.now(); c.schedule(); // all during the one in flight
  assert.equal(starts.length, 1);
  await time.advance(100);
  release(); await new Promise((r) => setImmediate(r));
  // The folded follow-up included a user action, so it runs right after the first.
  assert.deepEqual(starts, [0, 100]);
  release(); await new Promise((r) => setImmediate(r));

  // Scheduled refreshes: at least 900 ms after the previous start, and only one per window.
  c.schedule(); c.schedule(); c.schedule();
  assert.equal(time.pending(), 1);
  await time.advance(2000);
  assert.deepEqual(starts, [0, 100, 1000]);
  release(); await new Promise((r) => setImmediate(r));
  await time.advance(2000);
  c.schedule();
  await time.advance(0);
  assert.deepEqual(starts, [0, 100, 1000, 4100]); // long enough since the last one: at once
  release(); await new Promise((r) => setImmediate(r));

  c.schedule();
  c.stop();
  await time.advance(5000);
  assert.equal(starts.length, 4, 'a stopped coalescer runs nothing');
});

test('the live feed waits 1, 2, 4, 8 and then 15 s between attempts', async () => {
  const { nextBackoff, BACKOFF_FIRST } = await load('api.js');
  const waits = [BACKOFF_FIRST];
  while (waits.length < 7) waits.push(nextBackoff(waits[waits.length - 1]));
  assert.deepEqual(waits, [1000, 2000, 4000, 8000, 15000, 15000, 15000]);
});

test('update links follow only http and https', async () => {
  const { updateHref, DOWNLOAD_PAGE } = await load('ui.js');
  const base = 'http://broker.local:8567/';
  const cases = [
    [{ download: 'https://example.org/qyl.deb', infoUrl: 'https://example.org/' }, 'https://example.org/qyl.deb'],
    [{ download: 'javascript:alert(1)', infoUrl: 'https://example.org/notes' }, 'https://example.org/notes'],
    [{ download: 'javascript:alert(1)', infoUrl: 'data:text/html,<b>x</b>' }, DOWNLOAD_PAGE],
    [{ download: ' JAVASCRIPT:alert(1)' }, DOWNLOAD_PAGE],
    [{ download: 'file:///etc/passwd' }, DOWNLOAD_PAGE],
    [{ download: 'http://[bad' }, DOWNLOAD_PAGE],
    [{}, DOWNLOAD_PAGE],
  ];
  for (const [info, want] of cases) assert.equal(updateHref(info, base), want, JSON.stringify(info));
});

test('MQTT filters and plain text both select topics in the traffic view', async () => {
  const { topicMatcher } = await load('views/traffic.js');
  const cases = [
    ['sensors/#', 'sensors/a/b', true], ['sensors/#', 'sensors', true], ['sensors/+/t', 'sensors/a/t', true],
    ['sensors/+/t', 'sensors/a/b/t', false], ['+', 'a/b', false], ['temp', 'room/TEMP/1', true], ['', 'x', true], ['x', 'y', false],
  ];
  for (const [f, topic, want] of cases) assert.equal(topicMatcher(f)(topic), want, `${f} ${topic}`);
});

test('addresses on every interface are shown with the page host', async () => {
  const { connectAddress } = await load('views/profile.js');
  assert.equal(connectAddress(':1883', 'broker.lan'), 'broker.lan:1883');
  assert.equal(connectAddress('[::]:8883', 'broker.lan'), 'broker.lan:8883');
  assert.equal(connectAddress('0.0.0.0:1883', 'broker.lan'), 'broker.lan:1883');
  assert.equal(connectAddress('127.0.0.1:1883', 'broker.lan'), '127.0.0.1:1883');
});

test('the journal asks for pages of 100 and sends kind, range and text only when set', async () => {
  const { journalQuery } = await load('views/journal.js');
  const cases = [
    [{}, { limit: '100', offset: '0' }],
    [{ group: 'security', page: 2 }, { limit: '100', offset: '200', kind: 'auth_fail,blocked,banned' }],
    [{ group: 'errors', range: 'h24', q: '  client 7 ' }, { limit: '100', offset: '0', kind: 'error,dropped', sinceMinutes: '1440', q: 'client 7' }],
    [{ range: 'd7', q: '   ' }, { limit: '100', offset: '0', sinceMinutes: '10080' }],
    [{ group: 'nonsense', range: 'h1' }, { limit: '100', offset: '0', sinceMinutes: '60' }],
  ];
  for (const [st, want] of cases) {
    const u = new URL(journalQuery(st), 'http://x');
    assert.equal(u.pathname, '/api/journal');
    assert.deepEqual(Object.fromEntries(u.searchParams), want, JSON.stringify(st));
  }
});
