// The dashboard in a real browser: Debian's chromium driven by playwright-core, against the real
// broker executable, with MQTT.js clients producing the traffic. One browser process serves every
// test; each test opens its own contexts.
//
// Environment: QYL_BROKER_EXE (the executable, set by CTest), QYL_CHROMIUM (else chromium found on
// PATH), QYL_BROWSER_SHOTS=<dir> (save a screenshot of every view in the matrix and the phone
// layout), QYL_BROWSER_SLOW=1 (also time the live feed's reconnect back-off, about a minute).
// Figures (first paint, memory, frame rate, run time) are printed as "figure:" lines.

'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const { spawnSync } = require('node:child_process');
const mqtt = require('mqtt');
const { chromium } = require('playwright-core');
const { Broker, sleep } = require('./qylbroker.js');

const EXE = process.env.QYL_BROKER_EXE || path.join(__dirname, '..', '..', 'build', 'qylmqttbroker');
const SHOTS = process.env.QYL_BROWSER_SHOTS || '';
const SLOW = process.env.QYL_BROWSER_SLOW === '1';
const PASSWORD = 'dash-admin-Pass-1';
const WAIT = 30000;
const VIEWS = ['dashboard', 'clients', 'topics', 'traffic', 'publish', 'rules', 'users', 'journal', 'profile', 'about'];
const RULE_TABS = ['rewrites', 'autosubs', 'limits', 'delayed'];
const DOWNLOAD_PAGE = 'https://qylmqtt.org/download';

const figure = (name, value) => console.log(`figure: ${name}: ${value}`);

function findChromium() {
  if (process.env.QYL_CHROMIUM) return process.env.QYL_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir, name);
      try { fs.accessSync(p, fs.constants.X_OK); return p; } catch { /* next */ }
    }
  }
  throw new Error('chromium is not on PATH (scripts/setup.sh installs it); set QYL_CHROMIUM to another one');
}

let browser, work, main, versionStub, versionHits = 0;
const runStart = Date.now();

// A version service that names links the dashboard must not follow.
function startVersionStub() {
  return new Promise((resolve) => {
    const srv = http.createServer((req, res) => {
      versionHits++;
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ version: '9.9.9', released: '2027-01-02', updateAvailable: true,
        downloads: { 'linux-armhf': 'javascript:alert(1)' }, infoUrl: 'data:text/html,<script>alert(2)</script>' }));
    });
    srv.listen(0, '127.0.0.1', () => resolve(srv));
  });
}

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'qyl-dash-'));
  versionStub = await startVersionStub();
  main = new Broker(EXE, work, { name: 'main', config: {
    auth: { password: PASSWORD }, persistence: true,
    updateEndpoint: `http://127.0.0.1:${versionStub.address().port}/api/version`,
  } });
  await main.start();
  const args = ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  browser = await chromium.launch({ executablePath: findChromium(), headless: true, args });
  if (SHOTS) fs.mkdirSync(SHOTS, { recursive: true });
});

after(async () => {
  if (browser) await browser.close();
  if (main) assert.equal(await main.stop(), 0, 'the broker exits cleanly');
  if (versionStub) versionStub.close();
  figure('browser run time', `${((Date.now() - runStart) / 1000).toFixed(1)} s`);
  fs.rmSync(work, { recursive: true, force: true });
});

// ---- Helpers ------------------------------------------------------------------------------

// A context whose page records every console error or warning, page error, CSP violation,
// failed request and error answer. allow(url, status) marks expected error answers.
async function open(broker, { viewport = { width: 1280, height: 800 }, locale = 'en-US', consent = true, userAgent, allow = () => false } = {}) {
  const ctx = await browser.newContext({ viewport, locale, userAgent, colorScheme: 'dark', reducedMotion: 'reduce' });
  if (consent) await ctx.addInitScript(() => { try { localStorage.setItem('qyl.cookieConsent', 'accepted'); } catch { /* first page */ } });
  await ctx.addInitScript(() => {
    window.__qyl = { csp: [], longtasks: [], dialogs: 0, intervals: new Set(), visibility: 0 };
    // Timers and visibility listeners still alive tell whether a view released its own.
    const si = window.setInterval, ci = window.clearInterval;
    window.setInterval = (...a) => { const id = si(...a); window.__qyl.intervals.add(id); return id; };
    window.clearInterval = (id) => { window.__qyl.intervals.delete(id); return ci(id); };
    const add = Document.prototype.addEventListener, remove = Document.prototype.removeEventListener;
    Document.prototype.addEventListener = function (type, ...rest) { if (type === 'visibilitychange') window.__qyl.visibility++; return add.call(this, type, ...rest); };
    Document.prototype.removeEventListener = function (type, ...rest) { if (type === 'visibilitychange') window.__qyl.visibility--; return remove.call(this, type, ...rest); };
    document.addEventListener('securitypolicyviolation', (e) => window.__qyl.csp.push(`${e.violatedDirective} ${e.blockedURI}`));
    try {
      new PerformanceObserver((l) => { for (const e of l.getEntries()) window.__qyl.longtasks.push(e.duration); }).observe({ type: 'longtask', buffered: true });
    } catch { /* no long-task timing */ }
  });
  const page = await ctx.newPage();
  const problems = [];
  page.on('console', (m) => {
    if (m.type() !== 'error' && m.type() !== 'warning') return;
    const loc = m.location();
    const st = /Failed to load resource: .*status of (\d+)/.exec(m.text());
    if (st && loc && loc.url && allow(new URL(loc.url), Number(st[1]))) return;
    problems.push(`console ${m.type()}: ${m.text()} (${loc && loc.url})`);
  });
  page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`));
  page.on('dialog', (d) => { problems.push(`dialog: ${d.message()}`); d.dismiss().catch(() => {}); });
  page.on('response', (r) => {
    if (r.status() < 400) return;
    const u = new URL(r.url());
    if (allow(u, r.status())) return;
    problems.push(`answer ${r.status()} for ${r.request().method()} ${u.pathname}${u.search}`);
  });
  page.on('requestfailed', (r) => {
    const u = new URL(r.url());
    // A feed that the broker closes, and requests cut short by leaving a view, are not faults.
    if (u.pathname === '/ws/live' || /ERR_ABORTED/.test(r.failure()?.errorText || '')) return;
    problems.push(`request failed: ${r.method()} ${u.pathname} ${r.failure()?.errorText}`);
  });
  return { ctx, page, problems, base: broker.url };
}

// Signs the context in through the API (the form has a test of its own).
async function apiSignIn(ctx, base) {
  const r = await ctx.request.post(`${base}/api/auth/login`, { data: { login: 'admin', password: PASSWORD } });
  assert.equal(r.status(), 200, await r.text());
}

async function apiCall(ctx, base, method, p, data) {
  const r = await ctx.request.fetch(`${base}${p}`, { method, data });
  const text = await r.text();
  assert.ok(r.ok(), `${method} ${p}: ${r.status()} ${text}`);
  return text ? JSON.parse(text) : undefined;
}

// A fresh page load (a goto that changes only the fragment would not reload).
async function load(page, url) {
  await page.goto('about:blank');
  await page.goto(url);
}

async function gotoView(page, base, view) {
  const current = await page.evaluate(() => location.href).catch(() => 'about:blank');
  if (!current.startsWith(base)) await page.goto(`${base}/#${view}`);
  else await page.evaluate((v) => { location.hash = v; }, view);
  await page.waitForSelector(`#view[data-view="${view}"]`, { timeout: WAIT });
  // Loaded: no "loading" row left in the view.
  await page.waitForFunction(() => ![...document.querySelectorAll('#view tr.empty td')].some((td) => /Loading|Загрузка/.test(td.textContent)), null, { timeout: WAIT });
}

// No "loading" row or note left in the view.
async function gotoViewLoaded(page) {
  await page.waitForFunction(() => ![...document.querySelectorAll('#view tr.empty td, #view .empty-note')].some((e) => /Loading|Загрузка/.test(e.textContent)), null, { timeout: WAIT });
}

// Texts that betray a missing key or a bad value anywhere on the page.
async function badTexts(page) {
  return page.evaluate(() => {
    const bad = [];
    const check = (text, where) => {
      const s = String(text || '').trim();
      if (!s) return;
      if (/^[a-z]+(\.[a-zA-Z_]+)+$/.test(s) || /%s|\bundefined\b|\bNaN\b|\[object /.test(s)) bad.push(`${where}: ${s}`);
    };
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (el && !el.closest('[hidden]')) check(n.nodeValue, el.tagName.toLowerCase());
    }
    for (const el of document.querySelectorAll('[title], [placeholder], [aria-label]')) {
      for (const a of ['title', 'placeholder', 'aria-label']) if (el.hasAttribute(a)) check(el.getAttribute(a), `@${a}`);
    }
    check(document.title, 'title');
    return bad;
  });
}

async function pageState(page) {
  return page.evaluate(() => ({ lang: document.documentElement.lang, theme: document.documentElement.dataset.theme, csp: window.__qyl.csp, dialogs: window.__qyl.dialogs }));
}

// Memory of the browser's whole process tree in MiB: proportional set size (shared pages split
// among the processes that share them), so the sum is not inflated by shared libraries.
function browserMemory() {
  const procs = new Map();
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${d}/stat`, 'utf8');
      const rest = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      procs.set(Number(d), { ppid: Number(rest[1]), comm });
    } catch { /* gone */ }
  }
  const kids = (pid) => [...procs].filter(([, p]) => p.ppid === pid).map(([k]) => k);
  let total = 0;
  const stack = kids(process.pid).filter((pid) => /chrom/i.test(procs.get(pid).comm));
  while (stack.length) {
    const pid = stack.pop();
    try {
      const m = /^Pss:\s+(\d+) kB/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'));
      if (m) total += Number(m[1]) * 1024;
    } catch { /* gone */ }
    stack.push(...kids(pid));
  }
  return total / 1048576;
}

function mqttConnect(broker, opts) {
  return new Promise((resolve, reject) => {
    const c = mqtt.connect({ host: broker.host, port: broker.mqtt, protocolVersion: 5, reconnectPeriod: 0, connectTimeout: WAIT, ...opts });
    c.once('connect', () => resolve(c));
    c.once('error', reject);
  });
}

const once = (emitter, name, pred = () => true) => new Promise((resolve, reject) => {
  const t = setTimeout(() => { emitter.removeListener(name, h); reject(new Error(`timed out waiting for ${name}`)); }, WAIT);
  function h(...args) { if (pred(...args)) { clearTimeout(t); emitter.removeListener(name, h); resolve(args); } }
  emitter.on(name, h);
});

// ---- Tests --------------------------------------------------------------------------------

test('every view in both themes and both languages is clean', async () => {
  const { ctx, page, problems, base } = await open(main);
  await apiSignIn(ctx, base);
  // Something to show: a user, a client with a subscription and a retained message.
  await apiCall(ctx, base, 'POST', '/api/users', { username: 'matrix', password: 'matrix-pass-1', acl: [{ filter: 'm/#', access: 'readwrite', allow: true }] });
  const c = await mqttConnect(main, { clientId: 'matrix-client', username: 'matrix', password: 'matrix-pass-1' });
  await c.subscribeAsync('m/#', { qos: 1 });
  await c.publishAsync('m/retained', 'kept', { retain: true, qos: 1 });
  // Rule lists with a row each; the delayed message waits long past the test and is cleared below.
  await apiCall(ctx, base, 'PUT', '/api/rewrites', { rewrites: [{ action: 'publish', filter: 'matrix/old/#', pattern: '^matrix/old/(.*)$', dest: 'matrix/new/$1' }] });
  await apiCall(ctx, base, 'PUT', '/api/limits', { limits: [{ filter: 'matrix/limited/#', action: 'thin', rate: 5, scope: 'topic', enabled: true }] });
  await c.publishAsync('$delayed/3600/m/later', 'later', { qos: 1 });
  let peak = 0;
  const heaps = [];
  const cdp = await ctx.newCDPSession(page);
  await cdp.send('Performance.enable');
  try {
    for (const theme of ['dark', 'light']) {
      for (const locale of ['en', 'ru']) {
        // The server's defaults win at sign-in, so they are what the test sets.
        await apiCall(ctx, base, 'PUT', '/api/profile', { theme, locale });
        await load(page, `${base}/#dashboard`);
        for (const view of VIEWS) {
          await gotoView(page, base, view);
          await sleep(view === 'dashboard' ? 700 : 100);
          const st = await pageState(page);
          assert.equal(st.lang, locale, `${view}: lang`);
          assert.equal(st.theme, theme, `${view}: theme`);
          assert.deepEqual(st.csp, [], `${view} ${theme} ${locale}: CSP violations`);
          assert.deepEqual(await badTexts(page), [], `${view} ${theme} ${locale}: bad texts`);
          assert.equal(await page.textContent('#view-title'), await page.evaluate((v) => document.querySelector(`.nav-item[data-view="${v}"] .nav-label`)?.textContent ?? document.querySelector('#user-menu a[href="#profile"]').textContent, view));
          if (SHOTS) await page.screenshot({ path: path.join(SHOTS, `${view}-${theme}-${locale}-1280.png`) });
          // The dialogs and folded parts of a view carry texts of their own.
          const extra = { clients: '#view tr[data-key="matrix-client"] .cell-id .link', users: '#view tr[data-key="matrix"] .actions .btn:first-child', publish: '#view details.advanced summary' }[view];
          if (extra) {
            await page.click(extra);
            if (view !== 'publish') await page.waitForSelector('.modal', { timeout: WAIT });
            assert.deepEqual(await badTexts(page), [], `${view} ${theme} ${locale}: bad texts in its dialog`);
            if (SHOTS) await page.screenshot({ path: path.join(SHOTS, `${view}-dialog-${theme}-${locale}-1280.png`) });
            if (view !== 'publish') { await page.keyboard.press('Escape'); await page.waitForSelector('.modal', { state: 'detached' }); }
          }
          if (view === 'rules') {
            for (const tab of RULE_TABS) {
              await page.click(`#tab-${tab}`);
              await page.waitForSelector(`#view .tab-panel[data-tab="${tab}"]`);
              await gotoViewLoaded(page);
              if (tab === 'delayed') await page.waitForSelector('#view .tab-panel tbody tr:not(.empty)', { timeout: WAIT });
              assert.deepEqual(await badTexts(page), [], `rules/${tab} ${theme} ${locale}: bad texts`);
              if (SHOTS) await page.screenshot({ path: path.join(SHOTS, `rules-${tab}-${theme}-${locale}-1280.png`), fullPage: true });
            }
            await page.click('#tab-rewrites');
            await page.click('#rw-add');
            await page.waitForSelector('.modal');
            assert.deepEqual(await badTexts(page), [], `rules ${theme} ${locale}: bad texts in its dialog`);
            await page.keyboard.press('Escape');
            await page.waitForSelector('.modal', { state: 'detached' });
          }
          if (view === 'about') {
            // Every view before it has been left: only the application's own update timer is left.
            const live = await page.evaluate(() => ({ intervals: window.__qyl.intervals.size, visibility: window.__qyl.visibility }));
            assert.deepEqual(live, { intervals: 1, visibility: 0 }, 'timers and listeners left behind by the views');
          }
          peak = Math.max(peak, browserMemory());
        }
        await cdp.send('HeapProfiler.collectGarbage');
        const m = await cdp.send('Performance.getMetrics');
        heaps.push(m.metrics.find((x) => x.name === 'JSHeapUsedSize').value / 1048576);
      }
    }
    assert.deepEqual(problems, []);
    await apiCall(ctx, base, 'DELETE', '/api/delayed');
    await apiCall(ctx, base, 'PUT', '/api/limits', { limits: [] });
    figure('browser memory during the matrix (all chromium processes, peak PSS)', `${peak.toFixed(0)} MiB`);
    figure('page JS heap after each theme/language pass (after a collection)', heaps.map((x) => `${x.toFixed(1)} MiB`).join(', '));
  } finally {
    c.end(true);
    await ctx.close();
  }
});

test('story: sign in, add a user, watch its client, publish, kick it and sign out', async () => {
  // Expected refusals: the session check before sign-in and the wrong password tried first.
  const { ctx, page, problems, base } = await open(main, { allow: (u, s) => (u.pathname === '/api/auth/me' || u.pathname === '/api/auth/login') && s === 401 });
  try {
    await page.goto(base);
    await page.waitForSelector('#signin:not([hidden])', { timeout: WAIT });
    await page.fill('#signin-login', 'admin');
    await page.fill('#signin-password', 'wrong-password');
    await page.click('#signin-submit');
    await page.waitForSelector('#signin-error:not([hidden])', { timeout: WAIT });
    const lang = await page.evaluate(() => document.documentElement.lang);
    assert.equal(await page.textContent('#signin-error'), lang === 'ru' ? 'Неверный логин или пароль.' : 'Wrong login or password.');
    await page.fill('#signin-password', PASSWORD);
    const t0 = Date.now();
    await page.click('#signin-submit');
    await page.waitForFunction(() => document.querySelector('#view[data-view="dashboard"] .tile-value')?.textContent !== '—', null, { timeout: WAIT });
    figure('time to first paint of the dashboard after sign-in (tiles filled)', `${Date.now() - t0} ms`);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
    await page.evaluate(() => { document.documentElement.dataset.theme = document.documentElement.dataset.theme; });
    // English from here, so the texts below can be compared.
    await page.selectOption('#locale-select', 'en');
    await page.waitForFunction(() => document.documentElement.lang === 'en');

    // A user made in the users view.
    await page.click('.nav-item[data-view="users"]');
    await page.waitForSelector('#view[data-view="users"] #user-new');
    await page.click('#user-new');
    await page.fill('#user-name', 'story');
    await page.fill('#user-password', 'story-Pass-12');
    assert.equal(await page.textContent('.modal .meter-label'), 'strong');
    await page.click('.modal [data-action="save"]');
    await page.waitForSelector('#view tr[data-key="story"]', { timeout: WAIT });

    // Its client connects and subscribes, and shows in the clients view.
    // A session that outlives its connection, so that the row stays and shows offline.
    const client = await mqttConnect(main, { clientId: 'story-client', username: 'story', password: 'story-Pass-12', clean: false, properties: { sessionExpiryInterval: 600 } });
    const got = once(client, 'message', (topic) => topic === 'story/a');
    await client.subscribeAsync('story/#', { qos: 1 });
    await page.click('.nav-item[data-view="clients"]');
    await page.waitForSelector('#view tr[data-key="story-client"][data-online="1"]', { timeout: WAIT });

    // Publish from the publish view.
    await page.click('.nav-item[data-view="publish"]');
    await page.fill('#pub-topic', 'story/a');
    await page.fill('#pub-payload', 'hello from the dashboard');
    await page.click('#pub-send');
    await page.waitForFunction(() => document.querySelector('#view .result')?.textContent.includes('matched'), null, { timeout: WAIT });
    assert.equal(await page.textContent('#view .result'), 'Published, matched 1 subscription(s).');
    assert.equal(await page.inputValue('#pub-payload'), '', 'the payload is cleared');
    assert.equal(await page.inputValue('#pub-topic'), 'story/a', 'the topic is kept');
    const [, payload] = await got;
    assert.equal(payload.toString(), 'hello from the dashboard');

    await page.click('.nav-item[data-view="traffic"]');
    await page.waitForFunction(() => [...document.querySelectorAll('#view .stream-msg .stream-topic')].some((e) => e.textContent === 'story/a'), null, { timeout: WAIT });

    // Kick with confirmation: the client is told 0x98 and the row turns offline.
    const gone = once(client, 'disconnect');
    await page.click('.nav-item[data-view="clients"]');
    await page.click('#view tr[data-key="story-client"] [data-act="kick"]');
    await page.waitForSelector('.modal [data-action="confirm"]');
    await page.click('.modal [data-action="confirm"]');
    const [packet] = await gone;
    assert.equal(packet.reasonCode, 0x98);
    await page.waitForSelector('#view tr[data-key="story-client"][data-online="0"]', { timeout: WAIT });
    client.end(true);

    await page.click('#avatar');
    await page.click('#signout-btn');
    await page.waitForSelector('#signin:not([hidden])', { timeout: WAIT });
    assert.equal(await page.evaluate(async () => (await fetch('/api/auth/me')).status), 401);
    assert.deepEqual(problems, []);
  } finally {
    await ctx.close();
  }
});

test('markup from clients, topics, users and user agents is shown as text', async () => {
  const ua = 'Mozilla/5.0 <img src=x onerror=alert(3)><b>agent</b>';
  const { ctx, page, problems, base } = await open(main, { userAgent: ua });
  const id = '<img src=x onerror=alert(1)>';
  const topic = 't/<i>x</i>';
  // User names are limited to letters, digits, dot, dash and underscore by the store.
  const uname = 'mk.user';
  await apiSignIn(ctx, base);
  await apiCall(ctx, base, 'PUT', '/api/profile', { locale: 'en', theme: 'dark' });
  await apiCall(ctx, base, 'POST', '/api/users', { username: uname, password: 'markup-pass-1', acl: [{ filter: '#', access: 'readwrite', allow: true }] });
  const ruleTopic = 'mk/<b>rule</b>';
  await apiCall(ctx, base, 'PUT', '/api/rewrites', { rewrites: [{ action: 'publish', filter: ruleTopic, pattern: '<i>(.*)</i>', dest: '<img src=x>' }] });
  const c = await mqttConnect(main, { clientId: id, username: uname, password: 'markup-pass-1' });
  try {
    await c.subscribeAsync(topic, { qos: 0 });
    await c.publishAsync(topic, '<script>alert(4)</script>', { retain: true });
    // The update notice names javascript: and data: links; the notice must link to the fixed page.
    await apiCall(ctx, base, 'POST', '/api/update/check');
    await load(page, `${base}/#dashboard`);
    const expect = { dashboard: [topic], clients: [id], topics: [id, topic, '<script>alert(4)</script>'], traffic: [topic, id], rules: [ruleTopic, '<i>(.*)</i> → <img src=x>'], users: [uname], profile: [ua] };
    for (const view of VIEWS) {
      await gotoView(page, base, view);
      if (view === 'dashboard') await page.waitForFunction((tp) => [...document.querySelectorAll('#view .bar-label')].some((e) => e.textContent === tp), topic, { timeout: WAIT });
      for (const text of expect[view] || []) {
        await page.waitForFunction((s) => document.querySelector('#view').textContent.includes(s), text, { timeout: WAIT });
      }
      const injected = await page.evaluate(() => ({
        img: document.querySelectorAll('img[src="x"], #view img:not([src^="/img/"])').length,
        i: document.querySelectorAll('#view i, #view b, #view u, #view script, .modal script').length,
      }));
      assert.deepEqual(injected, { img: 0, i: 0 }, `${view}: elements made from server text`);
    }
    // The detail dialog of that client shows its identifier literally too.
    await gotoView(page, base, 'clients');
    await page.click(`#view tr[data-online="1"] .cell-id .link`);
    await page.waitForSelector('.modal');
    assert.equal(await page.textContent('.modal-head h2'), id);
    assert.equal(await page.locator('.modal img, .modal i').count(), 0);
    await page.keyboard.press('Escape');

    await page.waitForSelector('#update-link:not([hidden])', { timeout: WAIT });
    assert.equal(await page.getAttribute('#update-link', 'href'), DOWNLOAD_PAGE);
    await apiCall(ctx, base, 'PUT', '/api/rewrites', { rewrites: [] });
    assert.ok(versionHits > 0, 'the version stub was asked');
    assert.deepEqual((await pageState(page)).csp, []);
    assert.deepEqual(problems, []);
  } finally {
    c.end(true);
    await ctx.close();
  }
});

test('the phone layout has no horizontal scroll and folds the side bar away', async () => {
  const { ctx, page, problems, base } = await open(main, { viewport: { width: 390, height: 844 } });
  try {
    await apiSignIn(ctx, base);
    for (const theme of ['dark', 'light']) {
      await apiCall(ctx, base, 'PUT', '/api/profile', { theme, locale: theme === 'dark' ? 'ru' : 'en' });
      await load(page, `${base}/#dashboard`);
      for (const view of VIEWS) {
        await gotoView(page, base, view);
        await sleep(200);
        const wide = await page.evaluate(() => {
          const vw = window.innerWidth;
          const out = [];
          if (document.documentElement.scrollWidth > vw) out.push(`page scrolls to ${document.documentElement.scrollWidth}`);
          for (const el of document.querySelectorAll('#shell *')) {
            if (el.closest('.table-wrap, .sidebar, .stream') || el.closest('[hidden]')) continue;
            const r = el.getBoundingClientRect();
            if (r.width && r.right > vw + 1) out.push(`${el.tagName.toLowerCase()}.${el.className} ends at ${Math.round(r.right)}`);
          }
          return out.slice(0, 5);
        });
        assert.deepEqual(wide, [], `${view} ${theme}`);
        assert.equal(await page.isVisible('.sidebar .nav'), false, 'the side bar is folded');
        if (SHOTS) await page.screenshot({ path: path.join(SHOTS, `${view}-${theme}-390.png`) });
      }
      // The menu button opens the side bar; Escape folds it again.
      await page.click('#menu-btn');
      await page.waitForSelector('.sidebar .nav-item[data-view="clients"]', { state: 'visible' });
      if (SHOTS) await page.screenshot({ path: path.join(SHOTS, `menu-${theme}-390.png`) });
      await page.keyboard.press('Escape');
      await page.waitForSelector('.sidebar .nav', { state: 'hidden' });
    }
    assert.deepEqual(problems, []);
  } finally {
    await ctx.close();
  }
});

test('every control is reachable by keyboard with a visible focus', async () => {
  const { ctx, page, problems, base } = await open(main);
  try {
    await apiSignIn(ctx, base);
    await apiCall(ctx, base, 'PUT', '/api/profile', { theme: 'light', locale: 'en' });
    await load(page, `${base}/#clients`);
    await gotoView(page, base, 'clients');
    const seen = new Set();
    let unfocusedLook = [];
    for (let i = 0; i < 40; i++) {
      await page.keyboard.press('Tab');
      const info = await page.evaluate(() => {
        const el = document.activeElement;
        if (!el || el === document.body) return null;
        const cs = getComputedStyle(el);
        const ring = cs.outlineStyle !== 'none' && parseFloat(cs.outlineWidth) > 0;
        const sw = el.closest('.switch');
        const track = sw ? getComputedStyle(sw.querySelector('.switch-track')) : null;
        return { key: el.dataset.view || el.id || el.getAttribute('aria-label') || el.textContent.trim().slice(0, 30), ring: ring || (track && track.outlineStyle !== 'none') };
      });
      if (!info) continue;
      seen.add(info.key);
      if (!info.ring) unfocusedLook.push(info.key);
    }
    for (const v of ['dashboard', 'clients', 'topics', 'traffic', 'publish', 'users', 'about']) assert.ok(seen.has(v), `side-bar entry ${v} reached`);
    for (const k of ['theme-btn', 'avatar', 'locale-select']) assert.ok(seen.has(k), `${k} reached`);
    assert.deepEqual(unfocusedLook, [], 'focused controls without a focus ring');
    assert.deepEqual(problems, []);
  } finally {
    await ctx.close();
  }
});

test('a first visit in German opens in English, then the server default wins and is stored', async () => {
  const { ctx, page, problems, base } = await open(main, { locale: 'de-DE', consent: false, allow: (u, s) => u.pathname === '/api/auth/me' && s === 401 });
  try {
    await page.goto(base);
    await page.waitForSelector('#signin:not([hidden])', { timeout: WAIT });
    assert.equal(await page.evaluate(() => navigator.language), 'de-DE');
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
    assert.equal(await page.textContent('#signin-submit'), 'Sign in');
    assert.equal(await page.isVisible('#cookie'), true, 'the cookie notice shows on a first visit');
    await page.click('#cookie-accept');
    assert.equal(await page.evaluate(() => localStorage.getItem('qyl.cookieConsent')), 'accepted');
    // The dashboard default is Russian here, set from another browser.
    const admin = await browser.newContext();
    await apiSignIn(admin, base);
    await apiCall(admin, base, 'PUT', '/api/profile', { locale: 'ru' });
    await admin.close();
    await page.fill('#signin-login', 'admin');
    await page.fill('#signin-password', PASSWORD);
    await page.click('#signin-submit');
    await page.waitForSelector('#shell:not([hidden])', { timeout: WAIT });
    assert.equal(await page.evaluate(() => document.documentElement.lang), 'ru');
    assert.equal(await page.evaluate(() => localStorage.getItem('qyl.locale')), 'ru');
    assert.equal(await page.textContent('.nav-item[data-view="clients"] .nav-label'), 'Клиенты');
    assert.deepEqual(problems, []);
  } finally {
    await ctx.close();
  }
});

test('the live feed shows offline when the broker stops and live when it is back', async () => {
  const b = new Broker(EXE, work, { name: 'feed', config: { auth: { password: PASSWORD }, persistence: true, updateEndpoint: 'http://127.0.0.1:1/api/version' } });
  await b.start();
  const { ctx, page, base } = await open(b);
  const attempts = [];
  page.on('websocket', (ws) => { if (ws.url().endsWith('/ws/live')) attempts.push(Date.now()); });
  try {
    await apiSignIn(ctx, base);
    await load(page, `${base}/#dashboard`);
    await page.waitForSelector('#feed-state[data-state="live"]', { timeout: WAIT });
    const port = b.web;
    assert.equal(await b.stop(), 0);
    await page.waitForSelector('#feed-state[data-state="offline"]', { timeout: WAIT });
    const offAt = Date.now();
    if (SLOW) {
      const from = attempts.length;
      while (attempts.length < from + 6) await sleep(200);
      const gaps = [offAt, ...attempts.slice(from)].map((tm, i, a) => (i ? (tm - a[i - 1]) / 1000 : null)).slice(1);
      figure('live feed reconnect gaps', gaps.map((g) => `${g.toFixed(1)} s`).join(', '));
      const want = [1, 2, 4, 8, 15, 15];
      gaps.slice(0, 6).forEach((g, i) => assert.ok(g >= want[i] * 0.8 && g <= want[i] * 1.3 + 0.5, `gap ${i + 1}: ${g} s, want ${want[i]} s`));
    }
    // Back on the same address, so the page's feed finds it.
    b.cfg.web.addr = `127.0.0.1:${port}`;
    fs.writeFileSync(b.configPath, JSON.stringify(b.cfg));
    await b.start();
    await page.waitForSelector('#feed-state[data-state="live"]', { timeout: WAIT });
  } finally {
    await ctx.close();
    await b.stop();
  }
});

test('the users entry is hidden while the MQTT backend is sqlite', async () => {
  const db = path.join(work, 'auth.db');
  const r = spawnSync('/usr/bin/python3', ['-c', `import sqlite3; d = sqlite3.connect(${JSON.stringify(db)}); d.executescript("CREATE TABLE mqtt_user (username TEXT, password TEXT); CREATE TABLE mqtt_acl (username TEXT, action TEXT, permission TEXT, topic TEXT);"); d.commit()`]);
  assert.equal(r.status, 0, String(r.stderr));
  const b = new Broker(EXE, work, { name: 'sqlite', config: { auth: { password: PASSWORD }, updateEndpoint: 'http://127.0.0.1:1/api/version', mqttAuth: { backend: 'sqlite', sql: { dsn: db, passwordHash: 'sha256' } } } });
  await b.start();
  const { ctx, page, problems, base } = await open(b);
  try {
    await apiSignIn(ctx, base);
    await load(page, `${base}/#users`);
    await page.waitForSelector('#view[data-view="dashboard"]', { timeout: WAIT });
    assert.equal(await page.locator('.nav-item[data-view="users"]').count(), 0);
    assert.equal(await page.locator('.nav-item[data-view="clients"]').count(), 1);
    assert.deepEqual(problems, []);
  } finally {
    await ctx.close();
    await b.stop();
  }
});

test('200 messages a second: the traffic view keeps 250 rows and the page stays responsive', async () => {
  const { ctx, page, problems, base } = await open(main);
  const pubs = [];
  let timer;
  try {
    await apiSignIn(ctx, base);
    await apiCall(ctx, base, 'PUT', '/api/profile', { theme: 'dark', locale: 'en' });
    await apiCall(ctx, base, 'POST', '/api/users', { username: 'load', password: 'load-pass-12', acl: [{ filter: 'load/#', access: 'readwrite', allow: true }] });
    for (let i = 0; i < 2; i++) pubs.push(await mqttConnect(main, { clientId: `load-${i}`, username: 'load', password: 'load-pass-12' }));
    await load(page, `${base}/#traffic`);
    await gotoView(page, base, 'traffic');
    await page.evaluate(() => { window.__qyl.longtasks.length = 0; });
    // 2 publishers × 20 messages every 200 ms = 200 messages a second.
    let sent = 0;
    timer = setInterval(() => {
      for (const [i, p] of pubs.entries()) for (let k = 0; k < 20; k++) { p.publish(`load/${i}/${k % 10}`, `{"n":${sent}}`); sent++; }
    }, 200);
    const t0 = Date.now();
    const sizes = [];
    while (Date.now() - t0 < 10000) {
      await sleep(1000);
      sizes.push(await page.evaluate(() => [document.querySelectorAll('#view .stream')[0].childElementCount, document.querySelectorAll('#view .stream')[1].childElementCount]));
    }
    const long = await page.evaluate(() => window.__qyl.longtasks.slice());
    figure('traffic view under load', `${sent} messages in ${((Date.now() - t0) / 1000).toFixed(1)} s; rows ${JSON.stringify(sizes[sizes.length - 1])}; longest task ${long.length ? Math.max(...long).toFixed(0) : 0} ms (${long.length} over 50 ms)`);
    for (const [m, e] of sizes) { assert.ok(m <= 250, `messages ${m}`); assert.ok(e <= 250, `events ${e}`); }
    assert.ok(sizes[sizes.length - 1][0] >= 200, 'the stream is full, not empty');
    // 200 ms is the responsiveness bound, asserted only on a machine given to this run
    // (QYL_BROWSER_SLOW=1); in CI other tests share the cores, so there it bounds a freeze.
    const bound = process.env.QYL_BROWSER_SLOW === '1' ? 200 : 2000;
    assert.ok(long.every((d) => d <= bound), `long tasks: ${long.map((d) => d.toFixed(0)).join(', ')}`);

    // The dashboard under the same load: frames drawn and CDP's task figures per second.
    await gotoView(page, base, 'dashboard');
    const cdp = await ctx.newCDPSession(page);
    await cdp.send('Performance.enable');
    const metrics = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
    await sleep(1000);
    const boxes = () => page.evaluate(() => [...document.querySelectorAll('#view .tile, #view .gauge, #view .chart-card, #view .card-title')].map((e) => {
      const r = e.getBoundingClientRect();
      return [Math.round(r.x), Math.round(r.y), Math.round(r.width), Math.round(r.height)].join(',');
    }));
    const before = await boxes();
    const m0 = await metrics();
    const frames = await page.evaluate(() => new Promise((resolve) => {
      let n = 0;
      const end = performance.now() + 5000;
      const step = (now) => { n++; if (now < end) requestAnimationFrame(step); else resolve(n); };
      requestAnimationFrame(step);
    }));
    const m1 = await metrics();
    assert.deepEqual(await boxes(), before, 'live figures moved the tiles, gauges or charts');
    const secs = m1.Timestamp - m0.Timestamp;
    const per = (k) => `${(((m1[k] - m0[k]) / secs) * 1000).toFixed(0)} ms/s`;
    figure('dashboard at 200 msg/s', `${(frames / 5).toFixed(0)} frames/s; task ${per('TaskDuration')}, script ${per('ScriptDuration')}, layout ${per('LayoutDuration')}, style ${per('RecalcStyleDuration')}; heap ${(m1.JSHeapUsedSize / 1048576).toFixed(1)} MiB; nodes ${m1.Nodes}`);
    assert.deepEqual(problems, []);
  } finally {
    clearInterval(timer);
    for (const p of pubs) p.end(true);
    await ctx.close();
  }
});

test('rules: rewrites reordered by dragging, the tester, an auto-subscription and a cancelled delayed message', async () => {
  const { ctx, page, problems, base } = await open(main);
  const clients = [];
  try {
    await apiSignIn(ctx, base);
    await apiCall(ctx, base, 'PUT', '/api/profile', { theme: 'dark', locale: 'en' });
    await apiCall(ctx, base, 'POST', '/api/users', { username: 'rules', password: 'rules-pass-12', acl: [{ filter: '#', access: 'readwrite', allow: true }] });
    const conn = async (clientId) => { const c = await mqttConnect(main, { clientId, username: 'rules', password: 'rules-pass-12' }); clients.push(c); return c; };
    const sub = await conn('rules-sub');
    await sub.subscribeAsync(['out/#', 'later/#'], { qos: 1 });
    const pub = await conn('rules-pub');
    await load(page, `${base}/#rules`);
    await gotoView(page, base, 'rules');

    // Two rules for the same topics: the upper one wins.
    for (const dest of ['out/a/$1', 'out/b/$1']) {
      await page.click('#rw-add');
      await page.selectOption('#rw-action', 'publish');
      await page.fill('#rw-filter', 'src/#');
      await page.fill('#rw-pattern', '^src/(.*)$');
      await page.fill('#rw-dest', dest);
      await page.click('.modal [data-action="ok"]');
      await page.waitForSelector('.modal', { state: 'detached' });
    }
    await page.click('#rw-save');
    await page.waitForSelector('#view .reorder-item + .reorder-item');
    await page.waitForFunction(() => document.querySelector('#view .badge-amber').hidden);
    const got = async (topic) => { const w = once(sub, 'message', (tp) => tp.startsWith('out/')); await pub.publishAsync(topic, 'x', { qos: 1 }); return (await w)[0]; };
    assert.equal(await got('src/one'), 'out/a/one');

    // The second rule dragged above the first, saved: now it rewrites.
    const items = page.locator('#view .reorder-item');
    await items.nth(1).locator('.grip').dragTo(items.nth(0), { targetPosition: { x: 30, y: 3 } });
    assert.deepEqual(await page.$$eval('#view .rw-map', (els) => els.map((e) => e.textContent)), ['^src/(.*)$ → out/b/$1', '^src/(.*)$ → out/a/$1']);
    assert.equal(await page.isVisible('#view .badge-amber'), true, 'unsaved changes are marked');
    await page.click('#rw-save');
    await page.waitForFunction(() => document.querySelector('#view .badge-amber').hidden);
    assert.deepEqual((await apiCall(ctx, base, 'GET', '/api/rewrites')).rewrites.map((r) => r.dest), ['out/b/$1', 'out/a/$1']);
    assert.equal(await got('src/two'), 'out/b/two');

    // The tester asks the running rewriter.
    await page.fill('#rw-test-topic', 'src/three');
    await page.click('#rw-test');
    await page.waitForFunction(() => document.querySelector('#rw-test-result').textContent !== '');
    assert.equal(await page.textContent('#rw-test-result'), 'src/three becomes out/b/three');
    await page.fill('#rw-test-topic', 'elsewhere/x');
    await page.click('#rw-test');
    await page.waitForFunction(() => /unchanged/.test(document.querySelector('#rw-test-result').textContent));

    // An automatic subscription with the client placeholder reaches a client that never subscribed.
    await page.click('#tab-autosubs');
    await page.click('#as-add');
    await page.fill('#view tr.edit-row input[name="topic"]', 'auto/%c/#');
    await page.selectOption('#view tr.edit-row select >> nth=0', '1');
    await page.click('#as-save');
    // Stored once the save's answer is in: the button is enabled again only then.
    await page.waitForFunction(async () => (await (await fetch('/api/autosubs')).json()).autoSubs.length === 1, null, { timeout: WAIT });
    await page.waitForSelector('#as-save:not([disabled])');
    assert.deepEqual((await apiCall(ctx, base, 'GET', '/api/autosubs')).autoSubs.map((r) => [r.topic, r.qos]), [['auto/%c/#', 1]]);
    const fresh = await conn('rules-auto');
    const autoGot = once(fresh, 'message', (tp) => tp === 'auto/rules-auto/ping');
    await pub.publishAsync('auto/rules-auto/ping', 'hi', { qos: 1 });
    assert.equal((await autoGot)[1].toString(), 'hi');

    // Topic limits: counters rise under a flood while an unsaved edit in the row stays as typed.
    await page.click('#tab-limits');
    await page.click('#lim-add');
    await page.fill('#view tr.edit-row input[name="filter"]', 'flood/#');
    await page.fill('#view tr.edit-row input[name="rate"]', '2');
    await page.click('#lim-save');
    await page.waitForSelector('#view tr[data-stored="flood/#"]');
    await page.fill('#view tr[data-stored="flood/#"] input[name="rate"]', '7');
    for (let i = 0; i < 40; i++) pub.publish('flood/a', String(i));
    await page.waitForFunction(() => Number(document.querySelector('#view tr[data-stored="flood/#"] [data-counter="matched"]').textContent.replace(/\D/g, '')) >= 40, null, { timeout: WAIT });
    assert.equal(await page.inputValue('#view tr[data-stored="flood/#"] input[name="rate"]'), '7', 'the refresh kept the unsaved edit');
    await page.click('#lim-reset');
    await page.waitForFunction(() => document.querySelector('#view tr[data-stored="flood/#"] [data-counter="matched"]').textContent === '0');

    // A delayed message is listed, cancelled and gone from the store; clear all asks first.
    await page.click('#tab-delayed');
    await pub.publishAsync('$delayed/30/later/x', 'never', { qos: 1 });
    await page.waitForFunction(() => [...document.querySelectorAll('#view tbody td.mono')].some((td) => td.textContent === 'later/x'), null, { timeout: WAIT });
    await page.click('#view tbody tr:not(.empty) .actions .btn');
    await page.waitForSelector('#view tbody tr.empty', { timeout: WAIT });
    assert.equal((await apiCall(ctx, base, 'GET', '/api/delayed')).count, 0);
    await pub.publishAsync('$delayed/30/later/y', 'never', { qos: 1 });
    await page.waitForSelector('#view tbody tr:not(.empty)', { timeout: WAIT });
    await page.click('#dl-clear');
    await page.click('.modal [data-action="cancel"]');
    assert.equal((await apiCall(ctx, base, 'GET', '/api/delayed')).count, 1, 'cancelling the dialog keeps the message');
    await page.click('#dl-clear');
    await page.click('.modal [data-action="confirm"]');
    await page.waitForSelector('#view tbody tr.empty', { timeout: WAIT });
    assert.equal((await apiCall(ctx, base, 'GET', '/api/delayed')).count, 0);
    assert.deepEqual(problems, []);
  } finally {
    for (const c of clients) c.end(true);
    await apiCall(ctx, base, 'PUT', '/api/rewrites', { rewrites: [] });
    await apiCall(ctx, base, 'PUT', '/api/autosubs', { autoSubs: [] });
    await apiCall(ctx, base, 'PUT', '/api/limits', { limits: [] });
    await ctx.close();
  }
});

test('journal: a wrong MQTT password under security, search, pages of 100, retention and clear', async () => {
  const { ctx, page, problems, base } = await open(main);
  const rowsText = () => page.$$eval('#view tbody tr:not(.empty)', (trs) => trs.map((tr) => tr.children[2].textContent));
  try {
    await apiSignIn(ctx, base);
    await apiCall(ctx, base, 'PUT', '/api/profile', { theme: 'light', locale: 'en' });
    await apiCall(ctx, base, 'POST', '/api/users', { username: 'jr', password: 'journal-pass-1', acl: [{ filter: '#', access: 'readwrite', allow: true }] });
    await assert.rejects(mqttConnect(main, { clientId: 'jr-bad', username: 'jr', password: 'not-the-password' }));
    // 250 connections of their own, so paging has a known total.
    for (let i = 0; i < 250; i += 25) {
      const batch = await Promise.all(Array.from({ length: 25 }, (_, k) => mqttConnect(main, { clientId: `jrp-${String(i + k).padStart(3, '0')}`, username: 'jr', password: 'journal-pass-1' })));
      for (const c of batch) c.end(true);
    }
    await load(page, `${base}/#journal`);
    await gotoView(page, base, 'journal');

    // The writer flushes every 2 s: refresh until the failure is there, under "security" only.
    await page.selectOption('#jr-group', 'security');
    const deadline = Date.now() + WAIT;
    const securityShown = () => page.evaluate(() => {
      const rows = [...document.querySelectorAll('#view tbody tr:not(.empty)')];
      return rows.some((tr) => tr.children[2].textContent.startsWith('jr-bad'))
        && rows.every((tr) => ['auth failed', 'blocked', 'banned'].includes(tr.querySelector('.badge').textContent));
    });
    while (!(await securityShown())) {
      assert.ok(Date.now() < deadline, 'the failed sign-in reached the journal');
      await sleep(500);
      await page.click('#view .toolbar .btn[aria-label="Refresh"]');
    }
    await page.selectOption('#jr-group', 'all');
    await page.fill('#jr-search', 'jr-bad');
    await page.waitForFunction(() => { const r = [...document.querySelectorAll('#view tbody tr:not(.empty)')]; return r.length >= 1 && r.every((tr) => tr.textContent.includes('jr-bad')); }, null, { timeout: WAIT });

    // Pages of 100 over the 250 connects.
    await page.selectOption('#jr-group', 'connect');
    await page.fill('#jr-search', 'jrp-');
    while ((await apiCall(ctx, base, 'GET', '/api/journal?kind=connect&q=jrp-&limit=1')).total < 250) {
      assert.ok(Date.now() < deadline + WAIT, 'the 250 connects reached the journal');
      await sleep(500);
    }
    await page.click('#view .toolbar .btn[aria-label="Refresh"]');
    await page.waitForFunction(() => document.querySelector('#jr-page').textContent === 'Page 1 of 3 · 250 events', null, { timeout: WAIT });
    const seen = new Set();
    for (const [n, want] of [[1, 100], [2, 100], [3, 50]]) {
      if (n > 1) {
        await page.click('#jr-next');
        await page.waitForFunction((x) => document.querySelector('#jr-page').textContent.startsWith(`Page ${x} `), n, { timeout: WAIT });
      }
      const ids = await rowsText();
      assert.equal(ids.length, want, `rows on page ${n}`);
      for (const id of ids) { assert.match(id, /^jrp-\d{3}/); seen.add(id); }
    }
    assert.equal(seen.size, 250, 'the pages do not overlap');
    assert.equal(await page.isDisabled('#jr-next'), true);
    await page.click('#jr-prev');
    await page.waitForFunction(() => document.querySelector('#jr-page').textContent.startsWith('Page 2 '), null, { timeout: WAIT });

    // Retention is stored and handed to the writer.
    await page.fill('#jr-days', '12');
    await page.click('#jr-save');
    await page.waitForFunction(async () => (await (await fetch('/api/journal?limit=1')).json()).settings.keepDays === 12, null, { timeout: WAIT });
    await page.fill('#jr-days', '30');
    await page.click('#jr-save');
    await page.waitForFunction(async () => (await (await fetch('/api/journal?limit=1')).json()).settings.keepDays === 30, null, { timeout: WAIT });

    // Clear asks first; dismissed, nothing goes.
    await page.click('#jr-clear');
    await page.click('.modal [data-action="cancel"]');
    assert.equal((await apiCall(ctx, base, 'GET', '/api/journal?kind=connect&q=jrp-&limit=1')).total, 250);
    await page.click('#jr-clear');
    await page.click('.modal [data-action="confirm"]');
    await page.waitForSelector('#view tbody tr.empty', { timeout: WAIT });
    assert.equal((await apiCall(ctx, base, 'GET', '/api/journal?kind=connect&q=jrp-&limit=1')).total, 0);
    assert.deepEqual(problems, []);
  } finally {
    await ctx.close();
  }
});

test('journal: without persistence the view says so instead of a table', async () => {
  const b = new Broker(EXE, work, { name: 'nostore', config: { auth: { password: PASSWORD }, persistence: false, updateEndpoint: 'http://127.0.0.1:1/api/version' } });
  await b.start();
  const { ctx, page, problems, base } = await open(b, { allow: (u, s) => u.pathname === '/api/journal' && s === 503 });
  try {
    await apiSignIn(ctx, base);
    await apiCall(ctx, base, 'PUT', '/api/profile', { theme: 'dark', locale: 'ru' });
    await load(page, `${base}/#journal`);
    await page.waitForSelector('#jr-nostorage:not([hidden])', { timeout: WAIT });
    assert.equal(await page.textContent('#jr-nostorage .card-title'), 'Журнал недоступен');
    assert.equal(await page.locator('#view table').isVisible(), false);
    assert.deepEqual(await badTexts(page), []);
    if (SHOTS) await page.screenshot({ path: path.join(SHOTS, 'journal-nostorage-dark-ru-1280.png') });
    assert.deepEqual(problems, []);
  } finally {
    await ctx.close();
    await b.stop();
  }
});
