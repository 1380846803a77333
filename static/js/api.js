// The API client (JSON in and out, same-origin cookie) and the live-feed client (one WebSocket to
// /ws/live, frames dispatched by kind, reconnecting after 1 s and doubling up to 15 s).

export class ApiError extends Error {
  constructor(code, message, status) {
    super(message || code);
    this.code = code;
    this.status = status;
  }
}

export async function api(method, path, body) {
  const init = { method, credentials: 'same-origin', headers: { Accept: 'application/json' } };
  if (body !== undefined || method === 'POST' || method === 'PUT' || method === 'PATCH') {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body === undefined ? {} : body);
  }
  let res;
  try {
    res = await fetch(path, init);
  } catch (e) {
    throw new ApiError('network', String(e && e.message ? e.message : e), 0);
  }
  if (res.status === 204) return undefined;
  let data;
  try {
    data = await res.json();
  } catch {
    data = undefined;
  }
  if (!res.ok) {
    const err = data && data.error ? data.error : {};
    throw new ApiError(err.code || 'internal', err.message || `${res.status} ${res.statusText}`, res.status);
  }
  return data;
}

export const get = (path) => api('GET', path);
export const post = (path, body) => api('POST', path, body);
export const put = (path, body) => api('PUT', path, body);
export const patch = (path, body) => api('PATCH', path, body);
export const del = (path) => api('DELETE', path);

export const enc = encodeURIComponent;

export const BACKOFF_FIRST = 1000;
export const BACKOFF_MAX = 15000;

// The wait before the next attempt after one that failed.
export function nextBackoff(wait) { return Math.min(BACKOFF_MAX, wait * 2); }

export class LiveFeed {
  constructor(url) {
    this.url = url || `${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ws/live`;
    this.handlers = new Map();
    this.stateHandlers = new Set();
    this.ws = null;
    this.timer = null;
    this.wait = BACKOFF_FIRST;
    this.running = false;
    this.open = false;
  }

  // Registers a handler for frames of one kind; returns its release.
  on(kind, fn) {
    if (!this.handlers.has(kind)) this.handlers.set(kind, new Set());
    this.handlers.get(kind).add(fn);
    return () => this.handlers.get(kind)?.delete(fn);
  }

  onState(fn) {
    this.stateHandlers.add(fn);
    return () => this.stateHandlers.delete(fn);
  }

  start() {
    if (this.running) return;
    this.running = true;
    this.wait = BACKOFF_FIRST;
    this.connect();
  }

  stop() {
    this.running = false;
    clearTimeout(this.timer);
    this.timer = null;
    if (this.ws) {
      const ws = this.ws;
      this.ws = null;
      ws.onopen = ws.onclose = ws.onmessage = ws.onerror = null;
      try { ws.close(); } catch { /* already closed */ }
    }
    this.setOpen(false);
  }

  setOpen(open) {
    if (this.open === open) return;
    this.open = open;
    for (const fn of this.stateHandlers) fn(open ? 'open' : 'close');
  }

  connect() {
    this.timer = null;
    if (!this.running) return;
    let ws;
    try {
      ws = new WebSocket(this.url);
    } catch {
      this.retry();
      return;
    }
    this.ws = ws;
    ws.onopen = () => {
      this.wait = BACKOFF_FIRST;
      this.setOpen(true);
    };
    ws.onmessage = (e) => {
      let frame;
      try { frame = JSON.parse(e.data); } catch { return; }
      if (!frame || typeof frame.kind !== 'string') return;
      const set = this.handlers.get(frame.kind);
      if (set) for (const fn of [...set]) {
        try { fn(frame.data); } catch (err) { setTimeout(() => { throw err; }); }
      }
    };
    ws.onclose = () => {
      if (this.ws !== ws) return;
      this.ws = null;
      this.setOpen(false);
      this.retry();
    };
  }

  // The wait was reset by the last successful open, so the first retry after a lost feed comes
  // after 1 s and each failed attempt doubles it up to 15 s.
  retry() {
    if (!this.running) return;
    const wait = this.wait;
    this.wait = nextBackoff(this.wait);
    this.timer = setTimeout(() => this.connect(), wait);
  }
}
