// The page's own queue of questions: at most PER_ORIGIN open to one origin
// at a time, the rest granted in order as connections are given back, and a
// question still queued when its league stops leaves the queue.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Clients } from './load.mjs';

const tick = () => new Promise((r) => setImmediate(r));

test('at most PER_ORIGIN connections to an origin, the rest in order', async () => {
  const granted = [];
  const gives = [];
  const N = Clients.PER_ORIGIN;
  for (let i = 0; i < N + 3; i++) {
    Clients.connection(`http://127.0.0.1:7001/bot-${i % 2}`).then((giveBack) => { granted.push(i); gives[i] = giveBack; });
  }
  // Another origin (another port) has connections of its own.
  let other = false;
  Clients.connection('http://127.0.0.1:7002/').then((giveBack) => { other = true; giveBack(); });
  await tick();
  assert.deepEqual(granted, [...Array(N).keys()]);
  assert.ok(other);
  gives[2]();
  gives[2]();   // given back twice: counted once
  await tick();
  assert.deepEqual(granted, [...Array(N + 1).keys()]);
  gives[0]();
  gives[1]();
  await tick();
  assert.deepEqual(granted, [...Array(N + 3).keys()]);
  gives.forEach((g) => g());
});

test('a queued question leaves the queue when its league stops', async () => {
  const N = Clients.PER_ORIGIN;
  const url = 'http://127.0.0.1:7003/';
  const gives = [];
  for (let i = 0; i < N; i++) gives.push(await Clients.connection(url));
  const stop = new AbortController();
  const stopped = Clients.connection(url, stop.signal);
  let after = null;
  Clients.connection(url).then((g) => { after = g; });
  stop.abort();
  await assert.rejects(stopped, (e) => e instanceof Clients.Stopped);
  gives[0]();
  await tick();
  assert.equal(typeof after, 'function', 'the next in the queue takes the connection the stopped one would have had');
  after();
  gives.slice(1).forEach((g) => g());
  // Already stopped: refused at once when it would have to wait.
  for (let i = 0; i < N; i++) gives[i] = await Clients.connection(url);
  await assert.rejects(Clients.connection(url, stop.signal), (e) => e instanceof Clients.Stopped);
  gives.forEach((g) => g());
});
