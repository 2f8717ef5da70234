#!/usr/bin/env node
// DEVELOPMENT STAND-IN for the Corvella sidecar. This is NOT the real sidecar: it does not talk
// to the Corvella service and never prints anything. It speaks the same loopback interface as
// the real one so that the tray shell and its setup page can be run and tested on a development
// machine. Plain Node.js, no packages.
//
// What it does
//   - listens on 127.0.0.1 on a port the system chooses, with a random 256-bit token, then
//     prints one line: CVOR_IPC {"port":P,"token":"T"}
//   - answers only requests carrying "Authorization: Bearer <token>"; others get 401
//   - GET  /status  -> {"state":..., "server":...}
//   - POST /scan    -> {"ok":true,"scanning":true}
//   - POST /server  {"channel":"production"|"staging"|"local"} -> switches the backend address
//     and stores it as `server` in config.json
//   - POST /pair    {"code":"12345678"} -> any 8 digits not beginning with 0 pair: a `bridgeId`
//     is stored in config.json, the state is "reconnecting", then "online" about 1.5 s later.
//     Any other code is refused with a user-facing `error`.
//   - config.json lives in $ORVANE_DATA (created if missing) and is replaced atomically
//     (temporary file, then rename). At start, a stored bridgeId means "online", else "unpaired".
//   - exits when its standard input ends. The shell holds that pipe open for the sidecar's
//     life, so when the shell goes away, for whatever reason, the stand-in does not linger.
//     (Started by hand with stdin from /dev/null it therefore exits at once; use a terminal.)
//
// Forcing states for demonstrations
//   QUILLET_STANDIN_STATE=stopped              always report "stopped"
//   QUILLET_STANDIN_STATE=paired_disconnected  always report "paired_disconnected"
//   (also accepted: online, reconnecting, unpaired)
//   Setup code 99999990 pairs and then reports "paired_disconnected" instead of "online".
//   Setup code 99999991 pairs and then reports "stopped" instead of "online".
'use strict';

const crypto = require('node:crypto');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');

const SERVERS = {
  production: 'https://bridge.corvella.com',
  staging: 'https://bridge.staging.corvella.com',
  local: 'http://localhost:3000',
};
const STATES = ['unpaired', 'online', 'reconnecting', 'paired_disconnected', 'stopped'];
const FORCING_CODES = { '99999990': 'paired_disconnected', '99999991': 'stopped' };
const INVALID_CODE = 'That setup code isn\u2019t valid. Check it and try again.';
const MAX_BODY_BYTES = 64 * 1024;
const ONLINE_AFTER_MS = 1500;

const dataFolder = process.env.ORVANE_DATA || path.join('.', 'corvella-orvane');
const configPath = path.join(dataFolder, 'config.json');
const token = crypto.randomBytes(32).toString('hex');
const expectedAuthorization = Buffer.from(`Bearer ${token}`, 'utf8');

function log(line) {
  process.stdout.write(`standin: ${line}\n`);
}

function readConfig() {
  try {
    const value = JSON.parse(fs.readFileSync(configPath, 'utf8'));
    return value && typeof value === 'object' && !Array.isArray(value) ? value : {};
  } catch {
    return {};
  }
}

// A reader never sees a half-written file: write a private temporary file, then rename it over.
function writeConfig(changes) {
  const next = { ...readConfig(), ...changes };
  fs.mkdirSync(dataFolder, { recursive: true });
  const temporary = path.join(dataFolder, `.config.json.${process.pid}.${crypto.randomBytes(6).toString('hex')}`);
  try {
    const fd = fs.openSync(temporary, 'wx', 0o600);
    try {
      fs.writeSync(fd, JSON.stringify(next, null, 2) + '\n');
      fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
    fs.renameSync(temporary, configPath);
  } catch (error) {
    fs.rmSync(temporary, { force: true });
    throw error;
  }
}

function forcedFromEnvironment() {
  const forced = process.env.QUILLET_STANDIN_STATE;
  if (!forced) return null;
  if (STATES.includes(forced)) return forced;
  log(`ignoring unknown QUILLET_STANDIN_STATE "${forced}"`);
  return null;
}

const initial = readConfig();
let forcedState = forcedFromEnvironment();
let state = typeof initial.bridgeId === 'string' && initial.bridgeId !== '' ? 'online' : 'unpaired';
let server = typeof initial.server === 'string' && initial.server !== '' ? initial.server : SERVERS.production;
let onlineTimer = null;

function currentState() {
  return forcedState || state;
}

function authorized(request) {
  const given = Buffer.from(String(request.headers.authorization || ''), 'utf8');
  // timingSafeEqual needs equal lengths; compare against itself so a wrong length costs the same.
  if (given.length !== expectedAuthorization.length) {
    crypto.timingSafeEqual(expectedAuthorization, expectedAuthorization);
    return false;
  }
  return crypto.timingSafeEqual(given, expectedAuthorization);
}

function send(response, status, value) {
  const text = JSON.stringify(value);
  response.writeHead(status, {
    'Content-Type': 'application/json',
    'Content-Length': Buffer.byteLength(text),
    Connection: 'close',
  });
  response.end(text);
}

class RequestError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

// An oversized body is drained, not kept, so the 413 answer still reaches the client (closing
// on unread data would reset the connection); the server's request time-out bounds the drain.
function readBody(request) {
  return new Promise((resolve, reject) => {
    let chunks = [];
    let size = 0;
    request.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY_BYTES) chunks = null;
      else chunks.push(chunk);
    });
    request.on('end', () => {
      if (chunks === null) reject(new RequestError(413, 'request body too large'));
      else resolve(Buffer.concat(chunks).toString('utf8'));
    });
    request.on('error', reject);
  });
}

async function readJsonObject(request) {
  const text = await readBody(request);
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    throw new RequestError(400, 'request body is not valid JSON');
  }
  if (!value || typeof value !== 'object' || Array.isArray(value)) {
    throw new RequestError(400, 'request body must be a JSON object');
  }
  return value;
}

function pair(code) {
  const bridgeId = `standin-${crypto.randomBytes(8).toString('hex')}`;
  writeConfig({ bridgeId });
  state = 'reconnecting';
  clearTimeout(onlineTimer);
  onlineTimer = setTimeout(() => {
    state = 'online';
    if (FORCING_CODES[code]) forcedState = FORCING_CODES[code];
    log(`now ${currentState()}`);
  }, ONLINE_AFTER_MS);
  onlineTimer.unref();
  log('paired');
}

const routes = {
  'GET /status': async () => [200, { state: currentState(), server }],
  'POST /scan': async () => {
    log('scanning for printers');
    return [200, { ok: true, scanning: true }];
  },
  'POST /server': async (request) => {
    const { channel } = await readJsonObject(request);
    if (typeof channel !== 'string' || !Object.hasOwn(SERVERS, channel)) {
      throw new RequestError(400, 'channel must be "production", "staging" or "local"');
    }
    server = SERVERS[channel];
    writeConfig({ server });
    log(`server is now ${channel}`);
    return [200, { ok: true, server }];
  },
  'POST /pair': async (request) => {
    const { code } = await readJsonObject(request);
    if (typeof code !== 'string' || !/^[1-9][0-9]{7}$/.test(code)) return [400, { error: INVALID_CODE }];
    pair(code);
    return [200, { state: currentState() }];
  },
};

async function handle(request, response) {
  if (!authorized(request)) return send(response, 401, { error: 'unauthorized' });
  const route = routes[`${request.method} ${request.url}`];
  if (!route) {
    const known = Object.keys(routes).some((key) => key.endsWith(` ${request.url}`));
    return known ? send(response, 405, { error: 'method not allowed' }) : send(response, 404, { error: 'not found' });
  }
  const [status, value] = await route(request);
  send(response, status, value);
}

const httpServer = http.createServer((request, response) => {
  handle(request, response).catch((error) => {
    const status = error instanceof RequestError ? error.status : 500;
    if (status === 500) log(`internal error: ${error && error.message}`);
    if (!response.headersSent) send(response, status, { error: status === 500 ? 'internal error' : error.message });
  });
});
httpServer.keepAliveTimeout = 0;
httpServer.headersTimeout = 10_000;
httpServer.requestTimeout = 15_000;
httpServer.on('clientError', (error, socket) => {
  if (socket.writable) {
    const text = JSON.stringify({ error: 'bad request' });
    socket.end(
      `HTTP/1.0 400 Bad Request\r\nContent-Type: application/json\r\nContent-Length: ${text.length}\r\n` +
        `Connection: close\r\n\r\n${text}`,
    );
  } else {
    socket.destroy();
  }
});

httpServer.listen(0, '127.0.0.1', () => {
  const { port } = httpServer.address();
  process.stdout.write(`CVOR_IPC ${JSON.stringify({ port, token })}\n`);
  log(`data folder ${dataFolder}, state ${currentState()}`);
});

process.stdin.on('end', () => process.exit(0));
process.stdin.on('close', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
process.stdin.resume();
