#!/usr/bin/env node
// MQTT.js over ws:// and wss:// ("/mqtt" on the dashboard's HTTP and HTTPS addresses): every QoS,
// a payload spanning many frames, and pings during a session with a short keep-alive.
// usage: node mqttjs_ws_test.js 4|5 [ws|wss]   (both by default; the ports and MQTT_CAFILE come from
// the harness)
'use strict';

const fs = require('fs');
const path = require('path');
const mqtt = require(path.join(__dirname, 'node_modules', 'mqtt'));

const version = Number(process.argv[2]);
const base = {
  protocolVersion: version, reconnectPeriod: 0, connectTimeout: 30000, keepalive: 2,
  ca: fs.readFileSync(process.env.MQTT_CAFILE), rejectUnauthorized: true,
  username: process.env.MQTT_USERNAME, password: process.env.MQTT_PASSWORD,
};

function connect(url, clientId) {
  return new Promise((resolve, reject) => {
    const c = mqtt.connect(url, { ...base, clientId });
    c.once('connect', () => resolve(c));
    c.once('error', reject);
  });
}

async function run(url, tag) {
  const topic = `mqttjs-ws/${tag}/${version}/${Date.now()}`;
  const sub = await connect(url, `js-${tag}-sub-${version}`);
  const pub = await connect(url, `js-${tag}-pub-${version}`);
  const got = [];
  sub.on('message', (t, payload, packet) => got.push([payload.length > 20 ? payload.length : payload.toString(), packet.qos]));
  await sub.subscribeAsync(topic, { qos: 2 });
  for (const qos of [0, 1, 2]) await pub.publishAsync(topic, `m${qos}`, { qos });
  // MQTT.js hands a QoS 2 message over only when the broker's PUBREL comes: a later publication
  // at a lower QoS may reach the subscriber first. Wait for m2 before the next one.
  const arrived = async (n) => {
    const deadline = Date.now() + 30000;
    while (got.length < n && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));
  };
  await arrived(3);
  await pub.publishAsync(topic, Buffer.alloc(200000, 7), { qos: 1 });
  await arrived(4);
  const want = JSON.stringify([['m0', 0], ['m1', 1], ['m2', 2], [200000, 1]]);
  if (JSON.stringify(got) !== want) throw new Error(`${tag}: got ${JSON.stringify(got)}, want ${want}`);
  // Past the broker's keep-alive deadline (3 s for 2 s) with nothing else sent: the pings keep
  // both sessions.
  await new Promise((r) => setTimeout(r, 4000));
  if (!sub.connected || !pub.connected) throw new Error(`${tag}: a session ended while idle`);
  await pub.endAsync();
  await sub.endAsync();
}

async function main() {
  const urls = { ws: 'ws://127.0.0.1:' + process.env.MQTT_WS_PORT + '/mqtt',
    wss: 'wss://127.0.0.1:' + process.env.MQTT_WSS_PORT + '/mqtt' };
  const tags = process.argv.length > 3 ? process.argv.slice(3) : Object.keys(urls);
  for (const tag of tags) {
    if (!urls[tag]) throw new Error(`unknown scenario ${tag}`);
    await run(urls[tag], tag);
  }
  console.log(`ok: MQTT.js over ${tags.join(' and ')} at level ${version}`);
}

main().catch((e) => {
  console.error(`FAIL (MQTT.js over WebSocket, level ${version}): ${e.message}`);
  process.exit(1);
});
