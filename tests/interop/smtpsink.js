#!/usr/bin/env node
// An SMTP sink for the mail tests: npm smtp-server on 127.0.0.1 (or $SINK_HOST) port 0, every received message
// parsed with mailparser. Prints one JSON line per event on stdout, the first being
// {"event":"listening","port":N}; later ones "connect", "auth", "mail" (the parsed message) and
// "refused". Ends when stdin closes.
//
// usage: smtpsink.js MODE [USER PASSWORD]
//   plain       no TLS at all, AUTH offered in clear
//   starttls    STARTTLS offered, AUTH only after it
//   tls         implicit TLS from the first byte
//   nostarttls  plain, STARTTLS not offered
//   noauth      plain, no AUTH offered
//   refuse      plain, every MAIL FROM refused with 550
//   stall       TCP accepted, never a greeting
//   stalltls    TLS handshake completed, never a greeting
'use strict';

const net = require('net');
const tls = require('tls');
const { SMTPServer } = require('smtp-server');
const { simpleParser } = require('mailparser');
const tlsOptions = require('smtp-server/lib/tls-options');

const [mode, user, password] = process.argv.slice(2);
const say = (o) => process.stdout.write(JSON.stringify(o) + '\n');
const held = [];

function listen(server) {
  server.listen(0, process.env.SINK_HOST || '127.0.0.1', () => {
    const inner = server.server || server;  // an SMTPServer wraps a net.Server
    say({ event: 'listening', port: inner.address().port });
  });
}

if (mode === 'stall' || mode === 'stalltls') {
  const onSocket = (sock) => {
    held.push(sock);
    say({ event: 'connect', secure: mode === 'stalltls' });
    sock.on('error', () => {});
  };
  const server = mode === 'stall' ? net.createServer(onSocket) : tls.createServer(tlsOptions(), onSocket);
  listen(server);
} else {
  const disabled = [];
  if (mode !== 'starttls') disabled.push('STARTTLS');
  if (mode === 'noauth') disabled.push('AUTH');
  const server = new SMTPServer({
    secure: mode === 'tls',
    disabledCommands: disabled,
    authOptional: true,
    allowInsecureAuth: mode !== 'starttls',
    authMethods: ['PLAIN', 'LOGIN'],
    logger: false,
    onConnect(session, cb) {
      say({ event: 'connect', secure: mode === 'tls' });
      cb();
    },
    onAuth(auth, session, cb) {
      say({ event: 'auth', method: auth.method, username: auth.username, password: auth.password, secure: session.secure });
      if (user !== undefined && (auth.username !== user || auth.password !== password)) {
        return cb(new Error('Invalid username or password'));
      }
      cb(null, { user: auth.username });
    },
    onMailFrom(address, session, cb) {
      if (mode === 'refuse') {
        say({ event: 'refused', from: address.address });
        const err = new Error('sender refused');
        err.responseCode = 550;
        return cb(err);
      }
      cb();
    },
    onData(stream, session, cb) {
      const chunks = [];
      stream.on('data', (c) => chunks.push(c));
      stream.on('end', async () => {
        const raw = Buffer.concat(chunks).toString('utf8');
        try {
          const m = await simpleParser(raw);
          say({
            event: 'mail',
            secure: session.secure,
            user: session.user || null,
            envelopeFrom: session.envelope.mailFrom.address,
            envelopeTo: session.envelope.rcptTo.map((r) => r.address),
            from: m.from ? m.from.value : null,
            to: m.to ? m.to.text : null,
            subject: m.subject,
            messageId: m.messageId || null,
            date: m.date ? m.date.toISOString() : null,
            text: m.text,
            html: m.html,
            raw,
          });
        } catch (e) {
          say({ event: 'unparsable', error: String(e), raw });
        }
        cb();
      });
    },
  });
  server.on('error', (e) => say({ event: 'error', error: String(e) }));
  listen(server);
}

process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
