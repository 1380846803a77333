// Starts and stops the real broker executable for the node tests, as qylbroker.py does for the
// Python ones: every listener on port 0, the bound ports read back from the broker's own log
// ("mqtt listener started", "dashboard started") once it reports "ready". The waits are bounds on
// a hang, not speed checks.

'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { spawn } = require('node:child_process');

const START_TIMEOUT = 60000;
const STOP_TIMEOUT = 30000;

const LISTENER = /msg="mqtt listener started".*?\bkind=(\w+).*?\baddr=(\S+)/;
const DASHBOARD = /msg="dashboard started".*?\burl=(https?):\/\/(\S+)/;

function portOf(addr) { return Number(String(addr).replace(/"/g, '').replace(/\/$/, '').split(':').pop()); }

// The ports of the last start recorded in a log text: {tcp, tls, http, https}.
function parsePorts(text) {
  const ports = {};
  for (const line of text.split('\n')) {
    if (line.startsWith('{')) {
      let rec;
      try { rec = JSON.parse(line); } catch { continue; }
      if (rec.msg === 'mqtt listener started' && rec.addr) ports[rec.kind || 'tcp'] = portOf(rec.addr);
      else if (rec.msg === 'dashboard started' && rec.url) {
        const [scheme, rest] = rec.url.split('://');
        ports[scheme] = portOf(rest);
      }
      continue;
    }
    let m = LISTENER.exec(line);
    if (m) { ports[m[1]] = portOf(m[2]); continue; }
    m = DASHBOARD.exec(line);
    if (m) ports[m[1]] = portOf(m[2]);
  }
  return ports;
}

function merge(base, extra) {
  const out = { ...base };
  for (const [k, v] of Object.entries(extra || {})) {
    out[k] = v && typeof v === 'object' && !Array.isArray(v) && base[k] && typeof base[k] === 'object' ? { ...base[k], ...v } : v;
  }
  return out;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

class Broker {
  // config: keys merged over the defaults (listeners on 127.0.0.1:0, no TLS, debug log).
  constructor(exe, workdir, { config = {}, name = 'broker' } = {}) {
    this.exe = path.resolve(exe);
    this.dir = path.join(workdir, name);
    fs.mkdirSync(this.dir, { recursive: true });
    this.data = path.join(this.dir, 'data');
    this.configPath = path.join(this.dir, 'config.json');
    this.logPath = path.join(this.dir, 'broker.log');
    this.host = '127.0.0.1';
    this.cfg = merge({ mqtt: { tcp: '127.0.0.1:0', tls: '' }, web: { addr: '127.0.0.1:0' }, logLevel: 'debug' }, config);
    fs.writeFileSync(this.configPath, JSON.stringify(this.cfg));
    this.proc = null;
  }

  get url() { return `http://${this.host}:${this.web}`; }

  log() { try { return fs.readFileSync(this.logPath, 'utf8'); } catch { return ''; } }

  async start(timeout = START_TIMEOUT) {
    const offset = fs.existsSync(this.logPath) ? fs.statSync(this.logPath).size : 0;
    const out = fs.openSync(this.logPath, 'a');
    this.proc = spawn(this.exe, ['-config', this.configPath, '-data', this.data], { cwd: this.dir, stdio: ['ignore', out, out] });
    fs.closeSync(out);
    let exited = null;
    this.proc.on('exit', (code, signal) => { exited = { code, signal }; });
    this.proc.on('error', (err) => { exited = { error: err.message }; this.proc = null; });
    const want = [];
    if (this.cfg.mqtt.tcp) want.push('tcp');
    if (this.cfg.web.addr) want.push('http');
    const deadline = Date.now() + timeout;
    for (;;) {
      if (exited) throw new Error(`broker exited (${JSON.stringify(exited)}) during start-up:\n${this.log().slice(-4000)}`);
      const text = this.log().slice(offset);
      if (text.includes(' ready') || text.includes('ready"')) {
        const ports = parsePorts(text);
        if (want.every((k) => ports[k])) {
          this.mqtt = ports.tcp;
          this.web = ports.http;
          return this;
        }
      }
      if (Date.now() > deadline) { this.kill(); throw new Error(`timed out waiting for the broker to start:\n${this.log().slice(-4000)}`); }
      await sleep(25);
    }
  }

  // SIGTERM, then the exit code (killed and an error after the timeout).
  async stop(timeout = STOP_TIMEOUT) {
    const p = this.proc;
    if (!p || !p.pid || p.exitCode !== null || p.signalCode !== null) return p ? p.exitCode : 0;
    const done = new Promise((r) => p.once('exit', (code, signal) => r(signal ? `killed by ${signal}` : code)));
    p.kill('SIGTERM');
    const t = setTimeout(() => p.kill('SIGKILL'), timeout);
    const code = await done;
    clearTimeout(t);
    return code;
  }

  kill() { if (this.proc && this.proc.exitCode === null) this.proc.kill('SIGKILL'); }
}

module.exports = { Broker, parsePorts, sleep };
