#!/usr/bin/env node
// The broker settings endpoints as MQTT.js clients see them: a rewrite rule, an automatic
// subscription, a topic limit counting and holding, delayed messages listed, cancelled and
// cleared; and, as figures, the time of PUT /api/rewrites with 1 000 rules and the publish
// throughput with those rules against none.
// usage: node admin_mqttjs.js   (started by settings_test.py, which passes the addresses in the
// environment: MQTT_HOST, MQTT_PORT, WEB_PORT, MQTT_USERNAME, MQTT_PASSWORD, ADMIN_USER,
// ADMIN_PASSWORD). Exits 0 when every scenario passed, 1 naming the first failure.
'use strict';

const path = require('path');
const mqtt = require(path.join(__dirname, 'node_modules', 'mqtt'));

const HOST = process.env.MQTT_HOST;
const PORT = Number(process.env.MQTT_PORT);
const WEB = `http://${HOST}:${process.env.WEB_PORT}`;
const WAIT = 20000;

class Failure extends Error {}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
function check(cond, what) {
  if (!cond) throw new Failure(what);
}
async function waitUntil(cond, what, timeout = WAIT) {
  const deadline = Date.now() + timeout;
  while (Date.now() < deadline) {
    if (await cond()) return;
    await sleep(20);
  }
  throw new Failure('timed out waiting for ' + what);
}

let cookie = '';
async function api(method, p, body) {
  const headers = { 'Content-Type': 'application/json' };
  if (cookie) headers.Cookie = cookie;
  const r = await fetch(WEB + p, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  const set = r.headers.get('set-cookie');
  if (set && set.startsWith('qyl_session=')) cookie = set.split(';')[0];
  const text = await r.text();
  return { status: r.status, body: text ? JSON.parse(text) : null };
}
async function ok(method, p, body) {
  const r = await api(method, p, body);
  check(r.status === 200, `${method} ${p}: ${r.status} ${JSON.stringify(r.body)}`);
  return r.body;
}

function connect(clientId) {
  return new Promise((resolve, reject) => {
    const c = mqtt.connect({
      host: HOST, port: PORT, clientId, protocolVersion: 5, clean: true, reconnectPeriod: 0,
      connectTimeout: WAIT, username: process.env.MQTT_USERNAME, password: process.env.MQTT_PASSWORD,
    });
    c.got = [];
    c.on('message', (topic, payload) => c.got.push({ topic, payload: payload.toString() }));
    c.once('connect', () => resolve(c));
    c.once('error', reject);
  });
}
const subscribe = (c, f, qos = 0) => new Promise((res, rej) => c.subscribe(f, { qos }, (e) => (e ? rej(e) : res())));
const publish = (c, t, m, opts = {}) => new Promise((res, rej) => c.publish(t, m, opts, (e) => (e ? rej(e) : res())));
const end = (c) => new Promise((res) => c.end(false, {}, res));

async function throughput(pub, sub, n) {
  sub.got = [];
  const start = process.hrtime.bigint();
  // In batches of 20, the next one once the subscriber is no more than two behind: QoS 0 messages
  // that a slow reader cannot take are dropped by design, and would never arrive.
  for (let i = 0; i < n; i++) {
    if (i % 20 === 19) await waitUntil(() => sub.got.length >= i - 40, 'the subscriber to keep up', 60000);
    if (i % 20 === 19) await publish(pub, 'bench/x', 'm');
    else pub.publish('bench/x', 'm');
  }
  await waitUntil(() => sub.got.length >= n, `${n} bench messages (got ${sub.got.length})`, 120000);
  const s = Number(process.hrtime.bigint() - start) / 1e9;
  return n / s;
}

async function main() {
  await ok('POST', '/api/auth/login', { login: process.env.ADMIN_USER, password: process.env.ADMIN_PASSWORD });
  const sub = await connect('watcher');
  const pub = await connect('publisher');

  // A rewrite rule moves a publication to another topic.
  await ok('PUT', '/api/rewrites', { rewrites: [{ action: 'publish', filter: 'old/#', pattern: '^old/(.*)$', dest: 'new/$1' }] });
  await subscribe(sub, 'new/#', 1);
  await publish(pub, 'old/x', 'moved', { qos: 1 });
  await waitUntil(() => sub.got.some((m) => m.topic === 'new/x' && m.payload === 'moved'), 'the rewritten message');
  const tested = await ok('POST', '/api/rewrites/test', { topic: 'old/y' });
  check(tested.result === 'new/y' && tested.changed === true, 'rewrite test: ' + JSON.stringify(tested));

  // An automatic subscription with the client identifier in it.
  await ok('PUT', '/api/autosubs', { autoSubs: [{ topic: 'devices/%c/#', qos: 1 }] });
  const dev = await connect('dev1');
  await publish(pub, 'devices/dev1/temp', '21', { qos: 1 });
  await publish(pub, 'devices/dev2/temp', '22', { qos: 1 });
  await waitUntil(() => dev.got.some((m) => m.topic === 'devices/dev1/temp'), 'the auto-subscribed message');
  await sleep(200);
  check(!dev.got.some((m) => m.topic === 'devices/dev2/temp'), 'dev1 got another device\'s message');
  await end(dev);

  // A topic limit: one message a second passes, the latest of the rest is held.
  await ok('PUT', '/api/limits', { limits: [{ filter: 'lim/#', action: 'thin', rate: 0.2, scope: 'topic', enabled: true }] });
  await subscribe(sub, 'lim/#', 0);
  sub.got = [];
  for (let i = 0; i < 5; i++) await publish(pub, 'lim/a', 'v' + i, { qos: 1 });
  await waitUntil(async () => (await ok('GET', '/api/limits')).limits[0].matched >= 5, 'five matched messages');
  const counted = await ok('GET', '/api/limits');
  const view = counted.limits[0];
  check(view.passed >= 1 && view.passed < 5, 'limit counters: ' + JSON.stringify(view));
  check(counted.held >= 1 && view.pending === counted.held, 'held messages: ' + JSON.stringify(counted));
  check(sub.got.filter((m) => m.topic === 'lim/a').length === view.passed, 'subscriber saw ' + JSON.stringify(sub.got));
  const reset = await ok('POST', '/api/limits/reset');
  check(reset.limits[0].matched === 0 && reset.limits[0].passed === 0 && reset.limits[0].pending === counted.held,
        'after reset: ' + JSON.stringify(reset));
  await ok('PUT', '/api/limits', { limits: [] });

  // Delayed messages: listed, one cancelled, the rest cleared, none delivered.
  await subscribe(sub, 'later/#', 1);
  sub.got = [];
  await publish(pub, '$delayed/600/later/a', 'one', { qos: 1 });
  await publish(pub, '$delayed/300/later/b', 'two', { qos: 1 });
  await publish(pub, '$delayed/900/later/c', 'three', { qos: 1 });
  let list = await ok('GET', '/api/delayed');
  check(list.count === 3 && list.delayed[0].topic === 'later/b' && list.delayed[0].payload === 'two', 'delayed list: ' + JSON.stringify(list));
  check(list.delayed[0].seconds > 290 && list.delayed[0].seconds <= 300, 'seconds until due: ' + list.delayed[0].seconds);
  await ok('DELETE', '/api/delayed/' + list.delayed[0].id);
  const missing = await api('DELETE', '/api/delayed/' + list.delayed[0].id);
  check(missing.status === 404, 'cancelling twice: ' + missing.status);
  list = await ok('GET', '/api/delayed');
  check(list.count === 2, 'after cancel: ' + JSON.stringify(list));
  const cleared = await ok('DELETE', '/api/delayed');
  check(cleared.removed === 2, 'cleared: ' + JSON.stringify(cleared));
  check((await ok('GET', '/api/delayed')).count === 0, 'delayed messages left');
  check(sub.got.length === 0, 'a delayed message was delivered: ' + JSON.stringify(sub.got));

  // Figures: 1 000 rules, all under the first level the benchmark publishes to.
  await ok('PUT', '/api/rewrites', { rewrites: [] });
  const rules = [];
  for (let i = 0; i < 1000; i++) rules.push({ action: 'publish', filter: `bench/r${i}/#`, pattern: `^bench/r${i}/(.*)$`, dest: `out/${i}/$1` });
  const n = Number(process.env.BENCH_MESSAGES || 2000);
  await subscribe(sub, 'bench/#', 0);
  const none = await throughput(pub, sub, n);
  let start = process.hrtime.bigint();
  const stored = await ok('PUT', '/api/rewrites', { rewrites: rules });
  const putMs = Number(process.hrtime.bigint() - start) / 1e6;
  check(stored.rewrites.length === 1000, 'stored rules: ' + stored.rewrites.length);
  const withRules = await throughput(pub, sub, n);
  console.log(`admin_mqttjs: PUT /api/rewrites with 1000 rules: ${putMs.toFixed(0)} ms`);
  console.log(`admin_mqttjs: publish throughput (QoS 0, ${n} messages, one subscriber): no rules ${none.toFixed(0)} msg/s, 1000 rules ${withRules.toFixed(0)} msg/s`);
  await ok('PUT', '/api/rewrites', { rewrites: [] });

  await end(sub);
  await end(pub);
  console.log('admin_mqttjs: passed');
}

main().then(() => process.exit(0), (e) => {
  console.log('admin_mqttjs: FAILED: ' + (e instanceof Failure ? e.message : e.stack));
  process.exit(1);
});
