// Starts the stand-in sidecar as the shell does (stdin a pipe, ORVANE_DATA set), reads its
// handshake, and talks to it with the shell's exact HTTP/1.0 request bytes.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const SCRIPT = process.env.QUILLET_STANDIN_SCRIPT || path.resolve(here, '../../../src/sidecar.js');

export function tempDataFolder() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'standin-'));
}

export async function startStandin({ dataFolder = tempDataFolder(), env = {} } = {}) {
  const child = spawn(process.execPath, [SCRIPT], {
    env: { ...process.env, ORVANE_DATA: dataFolder, ...env },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = readline.createInterface({ input: child.stdout });
  const output = [];
  const handshake = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('no handshake within 10 s')), 10_000);
    child.once('exit', (code) => reject(new Error(`stand-in exited (${code}) before its handshake`)));
    lines.on('line', (line) => {
      output.push(line);
      if (line.startsWith('CVOR_IPC ')) {
        clearTimeout(timer);
        resolve(line);
      }
    });
  });
  const { port, token } = JSON.parse(handshake.slice('CVOR_IPC '.length));
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return {
    child,
    dataFolder,
    handshake,
    port,
    token,
    output,
    exited,
    request: (method, urlPath, body, authorization = `Bearer ${token}`) =>
      rawRequest(port, requestBytes(method, urlPath, body, authorization)),
    async stop() {
      child.stdin.end();
      await exited;
    },
  };
}

export function requestBytes(method, urlPath, body, authorization) {
  const text = body === undefined ? '' : typeof body === 'string' ? body : JSON.stringify(body);
  const auth = authorization === null ? '' : `Authorization: ${authorization}\r\n`;
  return (
    `${method} ${urlPath} HTTP/1.0\r\nHost: 127.0.0.1\r\n${auth}Content-Type: application/json\r\n` +
    `Content-Length: ${Buffer.byteLength(text)}\r\nConnection: close\r\n\r\n${text}`
  );
}

// Sends raw bytes, reads to the end of the connection; returns the status and the JSON after
// the first blank line, as the shell reads it.
export function rawRequest(port, bytes) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1');
    const chunks = [];
    socket.setTimeout(10_000, () => socket.destroy(new Error('no answer within 10 s')));
    socket.on('connect', () => socket.write(bytes));
    socket.on('data', (chunk) => chunks.push(chunk));
    socket.on('error', reject);
    socket.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      const cut = text.indexOf('\r\n\r\n');
      const status = Number(text.split(' ')[1]);
      try {
        resolve({ status, json: JSON.parse(text.slice(cut + 4)), raw: text });
      } catch {
        resolve({ status, json: undefined, raw: text });
      }
    });
  });
}

export function readConfig(dataFolder) {
  return JSON.parse(fs.readFileSync(path.join(dataFolder, 'config.json'), 'utf8'));
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
