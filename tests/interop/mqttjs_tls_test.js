#!/usr/bin/env node
// MQTT.js over mqtts:// against the broker's TLS listener, checking its self-signed certificate.
// usage: node mqttjs_tls_test.js 4|5   (MQTT_TLS_PORT and MQTT_CAFILE come from the harness)
'use strict';

const fs = require('fs');
const path = require('path');
const mqtt = require(path.join(__dirname, 'node_modules', 'mqtt'));

const version = Number(process.argv[2]);
const base = {
  protocolVersion: version, reconnectPeriod: 0, connectTimeout: 30000,
  ca: fs.readFileSync(process.env.MQTT_CAFILE), rejectUnauthorized: true,
  username: process.env.MQTT_USERNAME, password: process.env.MQTT_PASSWORD,
};
const url = 'mqtts://127.0.0.1:' + process.env.MQTT_TLS_PORT;

function connect(clientId) {
  return new Promise((resolve, reject) => {
    const c = mqtt.connect(url, { ...base, clientId });
    c.once('connect', () => resolve(c));
    c.once('error', reject);
  });
}

async function main() {
  const topic = `mqttjs-tls/${version}/${Date.now()}`;
  const sub = await connect(`js-tls-sub-${version}`);
  const pub = await connect(`js-tls-pub-${version}`);
  const got = [];
  sub.on('message', (t, payload, packet) => got.push([payload.toString(), packet.qos]));
  await sub.subscribeAsync(topic, { qos: 2 });
  for (const qos of [0, 1, 2]) await pub.publishAsync(topic, `m${qos}`, { qos });
  const deadline = Date.now() + 30000;
  while (got.length < 3 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));
  await pub.endAsync();
  await sub.endAsync();
  const want = JSON.stringify([['m0', 0], ['m1', 1], ['m2', 2]]);
  if (JSON.stringify(got) !== want) throw new Error(`got ${JSON.stringify(got)}, want ${want}`);
  console.log(`ok: MQTT.js over mqtts:// at level ${version}`);
}

main().catch((e) => {
  console.error(`FAIL (MQTT.js over TLS, level ${version}): ${e.message}`);
  process.exit(1);
});
