#!/usr/bin/env node
// Interop scenarios with MQTT.js (npm `mqtt`, 5.x).
// usage: node mqttjs_test.js 4|5 [SCENARIO...]   (MQTT 3.1.1 or 5.0; the broker address comes from the
// environment; SCENARIO is qos, retained, will, session or shared, all of them by default)
// Exits 0 when every scenario run passed, 1 naming each one that failed.
'use strict';

const path = require('path');
const crypto = require('crypto');
const mqtt = require(path.join(__dirname, 'node_modules', 'mqtt'));

const HOST = process.env.MQTT_HOST || '127.0.0.1';
const PORT = Number(process.env.MQTT_PORT || 1883);
const USERNAME = process.env.MQTT_USERNAME || '';
const PASSWORD = process.env.MQTT_PASSWORD || '';
// Bounds on a hang, not speed checks: generous, so that a loaded machine does not fail by chance.
const WAIT = 30000;

class Failure extends Error {}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitUntil(cond, what, timeout = WAIT) {
  const deadline = Date.now() + timeout;
  while (Date.now() < deadline) {
    if (cond()) return;
    await sleep(10);
  }
  throw new Failure('timed out waiting for ' + what);
}

function withTimeout(promise, what, timeout = WAIT) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Failure('timed out waiting for ' + what)), timeout);
    }),
  ]).finally(() => clearTimeout(timer));
}

class Client {
  constructor(version, clientId, { clean = true, will = null, expiry = null } = {}) {
    this.version = version;
    this.clientId = clientId;
    this.opts = {
      host: HOST, port: PORT, protocolVersion: version, clientId, clean,
      reconnectPeriod: 0, connectTimeout: WAIT, keepalive: 30,
    };
    if (USERNAME) {
      this.opts.username = USERNAME;
      this.opts.password = PASSWORD;
    }
    if (will) this.opts.will = { topic: will.topic, payload: Buffer.from(will.payload), qos: will.qos, retain: false };
    if (version === 5 && expiry !== null) this.opts.properties = { sessionExpiryInterval: expiry };
    this.messages = [];
  }

  // Resolves with the CONNACK's session-present flag.
  async connect() {
    this.c = mqtt.connect(this.opts);
    this.c.on('message', (topic, payload, packet) => this.messages.push({ topic, payload: payload.toString(), qos: packet.qos, retain: packet.retain }));
    const ack = await withTimeout(new Promise((resolve, reject) => {
      this.c.once('connect', resolve);
      this.c.once('error', reject);
      this.c.once('close', () => reject(new Failure(this.clientId + ': connection closed before CONNACK')));
    }), 'CONNACK for ' + this.clientId);
    this.c.removeAllListeners('error');
    this.c.removeAllListeners('close');
    this.c.on('error', () => {});
    return Boolean(ack.sessionPresent);
  }

  async subscribe(topic, qos) {
    const granted = await withTimeout(this.c.subscribeAsync(topic, { qos }), 'SUBACK for ' + topic);
    if (!granted.length || granted[0].qos >= 0x80) throw new Failure('subscribe ' + topic + ' refused: ' + JSON.stringify(granted));
    return granted[0].qos;
  }

  async publish(topic, payload, qos, retain = false) {
    await withTimeout(this.c.publishAsync(topic, payload, { qos, retain }), `acknowledgement of a QoS ${qos} publish to ${topic}`);
  }

  async expect(count, what, timeout = WAIT) {
    try {
      await waitUntil(() => this.messages.length >= count, what, timeout);
    } catch (e) {
      throw new Failure(`${this.clientId}: expected ${count} message(s) for ${what}, got ${this.messages.length}`);
    }
    return this.messages.splice(0, count);
  }

  async expectNothing(what, quiet = 1500) {
    await sleep(quiet);
    if (this.messages.length) throw new Failure(`${this.clientId}: unexpected message on ${this.messages[0].topic} (${what})`);
  }

  async disconnect() {
    await withTimeout(this.c.endAsync(), 'a normal disconnect of ' + this.clientId);
  }

  // Loses the connection without a DISCONNECT.
  drop() {
    this.c.stream.destroy();
    this.c.end(true);
  }
}

const id = (prefix, name) => prefix.replace(/\//g, '-') + '-' + name;

async function scenarioQoS(v, prefix) {
  const sub = new Client(v, id(prefix, 'qsub'));
  const pub = new Client(v, id(prefix, 'qpub'));
  await sub.connect();
  await pub.connect();
  if (await sub.subscribe(prefix + '/qos/#', 2) !== 2) throw new Failure('QoS 2 subscription not granted QoS 2');
  for (const q of [0, 1, 2]) {
    await pub.publish(`${prefix}/qos/${q}`, 'm' + q, q);
    const [m] = await sub.expect(1, 'QoS ' + q);
    if (m.qos !== q || m.payload !== 'm' + q) throw new Failure(`QoS ${q} message arrived as QoS ${m.qos} with payload ${m.payload}`);
  }
  await sub.disconnect();
  await pub.disconnect();
}

async function scenarioRetained(v, prefix) {
  const pub = new Client(v, id(prefix, 'rpub'));
  await pub.connect();
  await pub.publish(prefix + '/ret', 'kept', 1, true);
  const sub = new Client(v, id(prefix, 'rsub'));
  await sub.connect();
  await sub.subscribe(prefix + '/ret', 1);
  const [m] = await sub.expect(1, 'the retained message');
  if (m.payload !== 'kept' || !m.retain) throw new Failure(`retained message arrived as ${m.payload} retain=${m.retain}`);
  await pub.publish(prefix + '/ret', '', 1, true);
  const late = new Client(v, id(prefix, 'rlate'));
  await late.connect();
  await late.subscribe(prefix + '/ret', 1);
  await late.expectNothing('a cleared retained message');
  for (const c of [pub, sub, late]) await c.disconnect();
}

async function scenarioWill(v, prefix) {
  const watcher = new Client(v, id(prefix, 'wwatch'));
  await watcher.connect();
  await watcher.subscribe(prefix + '/will/#', 1);
  const dropped = new Client(v, id(prefix, 'wdrop'), { will: { topic: prefix + '/will/dropped', payload: 'gone', qos: 1 } });
  await dropped.connect();
  const polite = new Client(v, id(prefix, 'wpolite'), { will: { topic: prefix + '/will/polite', payload: 'gone', qos: 1 } });
  await polite.connect();
  await polite.disconnect();
  dropped.drop();
  const [m] = await watcher.expect(1, 'the will of a dropped connection');
  if (m.topic !== prefix + '/will/dropped' || m.payload !== 'gone') throw new Failure(`wrong will: ${m.topic} ${m.payload}`);
  await watcher.expectNothing('a will after a normal DISCONNECT');
  await watcher.disconnect();
}

async function scenarioSession(v, prefix) {
  const cid = id(prefix, 'persist');
  const p = new Client(v, cid, { clean: false, expiry: 300 });
  await p.connect();
  await p.subscribe(prefix + '/sess', 1);
  await p.disconnect();
  const pub = new Client(v, id(prefix, 'spub'));
  await pub.connect();
  for (let i = 0; i < 3; i++) await pub.publish(prefix + '/sess', 'q' + i, 1);
  await pub.disconnect();
  const back = new Client(v, cid, { clean: false, expiry: 300 });
  if (!await back.connect()) throw new Failure('resuming a persistent session: session present not set');
  const got = (await back.expect(3, 'messages queued while offline')).map((m) => m.payload);
  if (got.join(',') !== 'q0,q1,q2') throw new Failure('queued messages arrived as ' + got.join(','));
  await back.disconnect();
  const clean = new Client(v, cid);
  await clean.connect();
  await clean.disconnect();
}

async function scenarioShared(v, prefix) {
  const members = [0, 1].map((i) => new Client(v, id(prefix, 'share' + i)));
  for (const m of members) {
    await m.connect();
    await m.subscribe('$share/grp/' + prefix + '/shared', 1);
  }
  const pub = new Client(v, id(prefix, 'shpub'));
  await pub.connect();
  const n = 10;
  for (let i = 0; i < n; i++) await pub.publish(prefix + '/shared', 's' + i, 1);
  await waitUntil(() => members.reduce((a, m) => a + m.messages.length, 0) >= n, n + ' shared messages');
  await sleep(300);
  const seen = [];
  for (const m of members) {
    if (!m.messages.length) throw new Failure('shared subscription: member ' + m.clientId + ' received nothing');
    seen.push(...m.messages.map((x) => x.payload));
  }
  const want = Array.from({ length: n }, (_, i) => 's' + i);
  if (seen.sort().join(',') !== want.sort().join(',')) throw new Failure('shared subscription delivered ' + seen.join(','));
  for (const c of [...members, pub]) await c.disconnect();
}

async function main() {
  const arg = process.argv[2];
  if (arg !== '4' && arg !== '5') {
    console.error('usage: mqttjs_test.js 4|5 [SCENARIO...]');
    return 2;
  }
  const v = Number(arg);
  const name = v === 5 ? '5.0' : '3.1.1';
  const prefix = `interop/mqttjs${v}/${crypto.randomBytes(4).toString('hex')}`;
  const scenarios = [['qos', scenarioQoS], ['retained', scenarioRetained], ['will', scenarioWill],
    ['session', scenarioSession], ['shared', scenarioShared]];
  const wanted = process.argv.slice(3);
  const unknown = wanted.filter((w) => !scenarios.some(([label]) => label === w));
  if (unknown.length) {
    console.error(`MQTT.js: unknown scenario ${unknown.join(', ')}`);
    return 2;
  }
  let status = 0;
  for (const [label, fn] of scenarios) {
    if (wanted.length && !wanted.includes(label)) continue;
    try {
      await fn(v, prefix);
    } catch (e) {
      console.error(`MQTT.js MQTT ${name}: ${label}: FAIL: ${e.message}`);
      status = 1;
      continue;
    }
    console.log(`MQTT.js MQTT ${name}: ${label}: ok`);
  }
  return status;
}

main().then((code) => process.exit(code), (e) => {
  console.error('MQTT.js: ' + (e && e.stack ? e.stack : e));
  process.exit(1);
});
