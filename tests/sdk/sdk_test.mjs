// The official OpenAI Node client through the proxy, in front of
// tools/mock-upstream: it must read plain and streamed replies, the same with
// the compression notice in them, replies replayed from the response cache and
// replies of coalesced requests.
//
//   node sdk_test.mjs MOCK_UPSTREAM_BINARY KEVO_PROXY_BINARY
//
// Run by ctest (make test installs the pinned client with npm ci first).

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { copyFileSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createConnection, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

let OpenAI;
try {
  ({ default: OpenAI } = await import('openai'));
} catch (e) {
  console.error('the openai package is missing: run "npm ci" in tests/sdk (make test does)');
  process.exit(1);
}

const [mockBin, proxyBin] = process.argv.slice(2);
if (!mockBin || !proxyBin) {
  console.error('usage: node sdk_test.mjs MOCK_UPSTREAM_BINARY KEVO_PROXY_BINARY');
  process.exit(2);
}

const children = [];
let dir;
let mockURL;
let client;

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Starts the mock and resolves with its port from "listening on HOST:PORT".
function startMock() {
  return new Promise((resolve, reject) => {
    const p = spawn(mockBin, ['--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
    children.push(p);
    let out = '';
    p.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/listening on [^\s]+:(\d+)/);
      if (m) resolve(Number(m[1]));
    });
    p.on('exit', (code) => reject(new Error(`mock-upstream exited (${code})`)));
  });
}

async function waitListening(port) {
  for (let i = 0; i < 500; i++) {
    const up = await new Promise((resolve) => {
      const c = createConnection({ port, host: '127.0.0.1' }, () => {
        c.destroy();
        resolve(true);
      });
      c.on('error', () => resolve(false));
    });
    if (up) return;
    await sleep(20);
  }
  throw new Error('the proxy did not start listening');
}

async function mockStats() {
  const r = await fetch(`${mockURL}/_mock/stats`);
  return r.json();
}

async function waitFor(cond) {
  for (let i = 0; i < 1000; i++) {
    if (await cond()) return;
    await sleep(10);
  }
  throw new Error('condition not reached');
}

before(async () => {
  const mockPort = await startMock();
  mockURL = `http://127.0.0.1:${mockPort}`;
  const port = await freePort();
  // The program keeps config.json beside itself: a directory of its own.
  dir = mkdtempSync(join(tmpdir(), 'kevo-sdk-'));
  copyFileSync(proxyBin, join(dir, 'kevo-proxy'));
  writeFileSync(
    join(dir, 'config.json'),
    JSON.stringify({
      host: '127.0.0.1',
      port,
      upstreams: { default: mockURL },
      responseCache: true,
      // Small enough that a long conversation is summarized on its first request.
      compressThreshold: 200,
      compressEvery: 4,
      keepRecent: 2,
      pruneArchive: false,
    }),
  );
  const proxy = spawn(join(dir, 'kevo-proxy'), ['--headless'], { cwd: dir, stdio: 'ignore' });
  children.push(proxy);
  await waitListening(port);
  client = new OpenAI({ apiKey: 'sk-test', baseURL: `http://127.0.0.1:${port}/v1`, maxRetries: 0 });
});

after(() => {
  for (const c of children) c.kill('SIGTERM');
  if (dir) rmSync(dir, { recursive: true, force: true });
});

const ask = (text) => ({ model: 'mock-model', messages: [{ role: 'user', content: text }] });

test('a plain reply is read', async () => {
  const c = await client.chat.completions.create(ask('plain'));
  assert.equal(c.choices[0].message.content, 'Hello from mock');
  assert.equal(c.choices[0].finish_reason, 'stop');
  assert.equal(c.usage.completion_tokens, 7);
});

test('a streamed reply is read event by event', async () => {
  const stream = await client.chat.completions.create({ ...ask('streamed'), stream: true });
  let text = '';
  let finish = null;
  for await (const chunk of stream) {
    const choice = chunk.choices[0];
    if (choice?.delta?.content) text += choice.delta.content;
    if (choice?.finish_reason) finish = choice.finish_reason;
  }
  assert.equal(text, 'Hello from mock tok1 tok2 tok3 tok4');
  assert.equal(finish, 'stop');
});

// A conversation long enough to be summarized, so that its reply carries the notice.
function longConversation(tag) {
  const messages = [{ role: 'system', content: 'be brief' }];
  for (let i = 0; i < 4; i++) {
    messages.push({ role: 'user', content: `${tag} question ${i} ${'q'.repeat(200)}` });
    messages.push({ role: 'assistant', content: `answer ${i} ${'a'.repeat(200)}` });
  }
  messages.push({ role: 'user', content: 'go on' });
  return { model: 'mock-model', messages };
}
const noticePrefix = '[KEVO-proxy: context compressed';

test('a plain reply with the compression notice is read', async () => {
  const { data, response } = await client.chat.completions
    .create(longConversation('sdk-notice-plain'))
    .withResponse();
  assert.equal(response.headers.get('x-kevo-compressed'), '8');
  const message = data.choices[0].message;
  assert.equal(message.content, 'Hello from mock');
  assert.ok(message.reasoning_content.startsWith(noticePrefix), message.reasoning_content);
  assert.equal(data.usage.completion_tokens, 7);
});

test('a streamed reply with the compression notice is read', async () => {
  const stream = await client.chat.completions.create({
    ...longConversation('sdk-notice-stream'),
    stream: true,
  });
  let text = '';
  let reasoning = '';
  let chunks = 0;
  for await (const chunk of stream) {
    chunks++;
    const delta = chunk.choices[0]?.delta ?? {};
    if (delta.content) text += delta.content;
    if (delta.reasoning_content) reasoning += delta.reasoning_content;
  }
  assert.ok(reasoning.startsWith(noticePrefix), reasoning);
  assert.equal(text, 'Hello from mock tok1 tok2 tok3 tok4');
  assert.ok(chunks >= 7);
});

test('a reply replayed from the cache is read like the first', async () => {
  const first = await client.chat.completions.create(ask('cached')).withResponse();
  assert.equal(first.response.headers.get('x-kevo-cache'), null);
  const again = await client.chat.completions.create(ask('cached')).withResponse();
  assert.equal(again.response.headers.get('x-kevo-cache'), 'hit');
  assert.deepEqual(again.data, first.data);
});

test('requests that coalesce with one in flight read its reply', async () => {
  const gate = `sdk-${Date.now()}`;
  const before = (await mockStats()).chat_requests;
  const leader = client.chat.completions
    .create(ask('coalesced'), { headers: { 'X-Mock-Gate': gate } })
    .withResponse();
  await waitFor(async () => (await mockStats()).gated === 1);
  // The same request headers as the leader's: they are part of the cache key
  // (the SDK's own telemetry headers are not).
  const followers = [1, 2, 3].map(() =>
    client.chat.completions
      .create(ask('coalesced'), { headers: { 'X-Mock-Gate': gate } })
      .withResponse(),
  );
  // Give the followers a moment to reach the proxy; one that comes later is a
  // cache hit, which reads the same.
  await sleep(200);
  await fetch(`${mockURL}/_mock/gate?open=${gate}`, { method: 'POST' });
  const led = await leader;
  assert.equal(led.data.choices[0].message.content, 'Hello from mock');
  for (const f of await Promise.all(followers)) {
    assert.equal(f.response.headers.get('x-kevo-cache'), 'hit');
    assert.deepEqual(f.data, led.data);
  }
  assert.equal((await mockStats()).chat_requests - before, 1);
});
