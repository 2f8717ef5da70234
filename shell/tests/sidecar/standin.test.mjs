import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { afterEach, describe, test } from 'node:test';

import { rawRequest, readConfig, sleep, startStandin, tempDataFolder } from './standin_harness.mjs';

const PRODUCTION = 'https://bridge.corvella.com';
const STAGING = 'https://bridge.staging.corvella.com';
const LOCAL = 'http://localhost:3000';
const INVALID_CODE = 'That setup code isn\u2019t valid. Check it and try again.';

const running = [];
async function start(options) {
  const standin = await startStandin(options);
  running.push(standin);
  return standin;
}
afterEach(async () => {
  while (running.length) await running.pop().stop();
});

describe('handshake', () => {
  test('announces a loopback port and a fresh 256-bit token in the shell\'s form', async () => {
    const a = await start();
    const b = await start();
    assert.match(a.handshake, /^CVOR_IPC \{"port":[1-9][0-9]*,"token":"[0-9a-f]{64}"\}$/);
    assert.ok(a.port > 0 && a.port < 65536);
    assert.notEqual(a.token, b.token);
    assert.ok(!a.output.slice(1).some((line) => line.includes(a.token)), 'the token is printed once only');
  });

  test('exits when its standard input closes', async () => {
    const standin = await startStandin();
    standin.child.stdin.end();
    const outcome = await Promise.race([standin.exited, sleep(5000).then(() => 'still running')]);
    assert.deepEqual(outcome, { code: 0, signal: null });
  });
});

describe('authorisation', () => {
  const cases = [
    ['no header', null],
    ['wrong token of the same length', (t) => `Bearer ${'0'.repeat(t.length)}`],
    ['token prefix only', (t) => `Bearer ${t.slice(0, 10)}`],
    ['token with extra text', (t) => `Bearer ${t}x`],
    ['other scheme', (t) => `Basic ${t}`],
    ['lower-case scheme', (t) => `bearer ${t}`],
    ['non-ASCII header', () => 'Bearer \u00e9\u00e9'],
  ];
  for (const [name, header] of cases) {
    test(`refuses ${name} with 401 and a JSON error`, async () => {
      const standin = await start();
      const auth = header === null ? null : header(standin.token);
      const answer = await standin.request('GET', '/status', undefined, auth);
      assert.equal(answer.status, 401);
      assert.equal(typeof answer.json.error, 'string');
      assert.equal(answer.json.state, undefined);
    });
  }

  test('a refused request changes nothing', async () => {
    const standin = await start();
    const answer = await standin.request('POST', '/pair', { code: '12345678' }, 'Bearer nope');
    assert.equal(answer.status, 401);
    assert.equal(fs.existsSync(path.join(standin.dataFolder, 'config.json')), false);
  });
});

describe('status and config.json at start', () => {
  const cases = [
    ['no config.json', null, { state: 'unpaired', server: PRODUCTION }],
    ['paired on staging', { bridgeId: 'b-1', server: STAGING }, { state: 'online', server: STAGING }],
    ['empty bridgeId and server', { bridgeId: '', server: '' }, { state: 'unpaired', server: PRODUCTION }],
    ['not an object', [1, 2], { state: 'unpaired', server: PRODUCTION }],
    ['syntax error', '{"bridgeId":', { state: 'unpaired', server: PRODUCTION }],
  ];
  for (const [name, config, expected] of cases) {
    test(name, async () => {
      const dataFolder = tempDataFolder();
      if (config !== null) {
        const text = typeof config === 'string' ? config : JSON.stringify(config);
        fs.writeFileSync(path.join(dataFolder, 'config.json'), text);
      }
      const standin = await start({ dataFolder });
      const answer = await standin.request('GET', '/status');
      assert.equal(answer.status, 200);
      assert.deepEqual(answer.json, expected);
    });
  }

  test('creates a missing data folder when it first writes', async () => {
    const dataFolder = path.join(tempDataFolder(), 'nested', 'corvella-orvane');
    const standin = await start({ dataFolder });
    const answer = await standin.request('POST', '/server', { channel: 'local' });
    assert.equal(answer.status, 200);
    assert.equal(readConfig(dataFolder).server, LOCAL);
  });

  for (const forced of ['stopped', 'paired_disconnected']) {
    test(`QUILLET_STANDIN_STATE=${forced} forces the state`, async () => {
      const standin = await start({ env: { QUILLET_STANDIN_STATE: forced } });
      assert.equal((await standin.request('GET', '/status')).json.state, forced);
    });
  }
});

describe('pairing', () => {
  const refused = [
    ['leading zero', '01234567'],
    ['seven digits', '1234567'],
    ['nine digits', '123456789'],
    ['a letter', '1234567a'],
    ['blank inside', '1234 5678'],
    ['a number, not text', 12345678],
    ['missing', undefined],
  ];
  for (const [name, code] of refused) {
    test(`refuses a code with ${name}`, async () => {
      const standin = await start();
      const answer = await standin.request('POST', '/pair', code === undefined ? {} : { code });
      assert.equal(answer.json.error, INVALID_CODE);
      assert.equal(fs.existsSync(path.join(standin.dataFolder, 'config.json')), false);
      assert.equal((await standin.request('GET', '/status')).json.state, 'unpaired');
    });
  }

  test('a valid code stores a bridgeId, reconnects, then goes online', async () => {
    const standin = await start();
    const answer = await standin.request('POST', '/pair', { code: '12345678' });
    assert.deepEqual(answer.json, { state: 'reconnecting' });
    assert.match(readConfig(standin.dataFolder).bridgeId, /^.+$/);
    assert.equal((await standin.request('GET', '/status')).json.state, 'reconnecting');
    await sleep(1800);
    assert.equal((await standin.request('GET', '/status')).json.state, 'online');
    const leftovers = fs.readdirSync(standin.dataFolder).filter((name) => name !== 'config.json');
    assert.deepEqual(leftovers, [], 'no temporary file stays behind');
  });

  for (const [code, forced] of [['99999990', 'paired_disconnected'], ['99999991', 'stopped']]) {
    test(`code ${code} pairs into ${forced}`, async () => {
      const standin = await start();
      assert.equal((await standin.request('POST', '/pair', { code })).json.state, 'reconnecting');
      await sleep(1800);
      assert.equal((await standin.request('GET', '/status')).json.state, forced);
    });
  }
});

describe('server switch', () => {
  test('each channel sets the address, in status and in config.json, keeping other keys', async () => {
    const dataFolder = tempDataFolder();
    fs.writeFileSync(path.join(dataFolder, 'config.json'), JSON.stringify({ bridgeId: 'keep-me', other: 1 }));
    const standin = await start({ dataFolder });
    for (const [channel, address] of [['staging', STAGING], ['local', LOCAL], ['production', PRODUCTION]]) {
      const answer = await standin.request('POST', '/server', { channel });
      assert.equal(answer.status, 200, channel);
      assert.equal((await standin.request('GET', '/status')).json.server, address);
      assert.deepEqual(readConfig(dataFolder), { bridgeId: 'keep-me', other: 1, server: address });
    }
  });

  for (const channel of ['Staging', 'dev', '', 7, null]) {
    test(`refuses channel ${JSON.stringify(channel)}`, async () => {
      const standin = await start();
      const answer = await standin.request('POST', '/server', { channel });
      assert.equal(answer.status, 400);
      assert.equal(typeof answer.json.error, 'string');
      assert.equal((await standin.request('GET', '/status')).json.server, PRODUCTION);
    });
  }
});

describe('malformed requests', () => {
  const cases = [
    ['body not JSON', (s) => s.request('POST', '/pair', '{"code":'), 400],
    ['body an array', (s) => s.request('POST', '/server', '["local"]'), 400],
    ['unknown path', (s) => s.request('GET', '/nowhere'), 404],
    ['wrong method', (s) => s.request('GET', '/pair'), 405],
    ['body too large', (s) => s.request('POST', '/pair', JSON.stringify({ code: 'x'.repeat(100_000) })), 413],
    ['not HTTP at all', (s) => rawRequest(s.port, 'hello there\r\n\r\n'), 400],
  ];
  for (const [name, send, status] of cases) {
    test(`${name}: ${status} with a JSON error, and it keeps serving`, async () => {
      const standin = await start();
      const answer = await send(standin);
      assert.equal(answer.status, status, answer.raw);
      assert.equal(typeof answer.json.error, 'string');
      assert.equal((await standin.request('GET', '/status')).status, 200);
    });
  }

  test('scan answers ok', async () => {
    const standin = await start();
    assert.deepEqual((await standin.request('POST', '/scan')).json, { ok: true, scanning: true });
  });
});
