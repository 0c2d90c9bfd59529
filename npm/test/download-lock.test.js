'use strict';
// The download lock, between real threads of one process: an owner that
// keeps the lock's time fresh holds it, whatever its pid says; one that
// stops refreshing it (frozen, killed) loses it once a minute has passed,
// and its late release leaves the new owner's lock alone. Ages are set with
// fs.utimes, never waited for.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { Worker } = require('worker_threads');
const { acquireDownloadLock, STALE_AFTER_MS } = require('../lib/download/download-lock.js');
const { scratch, makeFifo } = require('./support.js');

// Runs in the owner's thread: takes the lock, says so, then freezes (alive,
// its event loop blocked: no refresh runs) or releases when asked.
const OWNER = `
const { parentPort, workerData } = require('worker_threads');
const fs = require('fs');
const { acquireDownloadLock } = require(workerData.module);
const gate = new Int32Array(workerData.gate);
acquireDownloadLock(fs, workerData.file, { version: '1.2.0', dir: workerData.dir, failure: (error) => error, refreshMs: workerData.refreshMs }).then(
  (release) => {
    parentPort.postMessage('held');
    parentPort.on('message', async (message) => {
      if (message === 'freeze') {
        parentPort.postMessage('frozen');
        Atomics.wait(gate, 0, 0);
      }
      if (message === 'release') {
        await release();
        parentPort.postMessage('released');
      }
    });
  },
  (error) => parentPort.postMessage({ error: error.code }),
);
`;

// The lock's owner in a worker thread of this process.
function ownerThread(t, file, { refreshMs } = {}) {
  const gate = new SharedArrayBuffer(4);
  const module = path.join(__dirname, '..', 'lib', 'download', 'download-lock.js');
  const worker = new Worker(OWNER, { eval: true, workerData: { module, file, dir: path.dirname(file), refreshMs, gate } });
  const thaw = () => {
    Atomics.store(new Int32Array(gate), 0, 1);
    Atomics.notify(new Int32Array(gate), 0);
  };
  t.after(async () => {
    thaw();
    await worker.terminate();
  });
  const messages = [];
  const waiting = [];
  worker.on('message', (message) => {
    messages.push(message);
    for (const wake of waiting.splice(0)) wake();
  });
  async function next(expected) {
    while (messages.length === 0) await new Promise((resolve) => waiting.push(resolve));
    assert.deepEqual(messages.shift(), expected);
  }
  return { send: (message) => worker.postMessage(message), next, thaw };
}

const acquire = (file) => acquireDownloadLock(fs, file, { version: '1.2.0', dir: path.dirname(file), failure: (error) => error });

async function refusedAsBusy(file) {
  await assert.rejects(acquire(file), { code: 'ERR_HANDOVER_BUSY' });
}

// Sets the lock's time `ms` into the past.
function age(file, ms) {
  const time = new Date(Date.now() - ms);
  fs.utimesSync(file, time, time);
}

async function until(condition, what) {
  for (let waited = 0; !condition(); waited += 20) {
    assert.ok(waited < 20000, what);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

test('a lock held by another thread of this process is not taken over; once its owner stops refreshing it for a minute, it is', async (t) => {
  const file = path.join(scratch(t), 'app-1.2.0.asar.lock');
  const owner = ownerThread(t, file);
  await owner.next('held');
  // The same pid and host as this thread's: still another owner.
  assert.equal(JSON.parse(fs.readFileSync(file, 'utf8')).pid, process.pid);
  await refusedAsBusy(file);

  // Alive, but its event loop blocked: the lock's time stands still.
  owner.send('freeze');
  await owner.next('frozen');
  age(file, STALE_AFTER_MS - 5000);
  await refusedAsBusy(file);
  age(file, STALE_AFTER_MS + 1000);
  const release = await acquire(file);
  const mine = fs.readFileSync(file, 'utf8');
  assert.notEqual(JSON.parse(mine).token, undefined);
  assert.deepEqual(fs.readdirSync(path.dirname(file)), ['app-1.2.0.asar.lock'], 'the stale lock moved aside is gone');

  // The earlier owner wakes and releases: the new lock is not its own.
  owner.thaw();
  owner.send('release');
  await owner.next('released');
  assert.equal(fs.readFileSync(file, 'utf8'), mine);
  await release();
  assert.equal(fs.existsSync(file), false);
});

test('an owner that works refreshes its lock: aged by hand, its time comes back, and it is not taken over', async (t) => {
  const file = path.join(scratch(t), 'app-1.2.0.asar.lock');
  const owner = ownerThread(t, file, { refreshMs: 20 });
  await owner.next('held');
  const text = fs.readFileSync(file, 'utf8');
  age(file, 10 * 60 * 1000);
  await until(() => Date.now() - fs.statSync(file).mtimeMs < STALE_AFTER_MS, 'the owner never refreshed its lock');
  await refusedAsBusy(file);
  assert.equal(fs.readFileSync(file, 'utf8'), text);
  owner.send('release');
  await owner.next('released');
  assert.equal(fs.existsSync(file), false);
});

test('a lock that is not a file (a FIFO, a folder) blocks nothing: held while fresh, taken over once stale', { timeout: 30000 }, async (t) => {
  const kinds = [
    ['a FIFO', (file) => makeFifo(t, file)],
    ['a folder', (file) => fs.mkdirSync(path.join(file, 'inside'), { recursive: true })],
  ];
  for (const [name, make] of kinds) {
    const file = path.join(scratch(t), 'app-1.2.0.asar.lock');
    make(file);
    await refusedAsBusy(file);
    age(file, STALE_AFTER_MS + 1000);
    const release = await acquire(file);
    assert.ok(fs.statSync(file).isFile(), name);
    await release();
    assert.deepEqual(fs.readdirSync(path.dirname(file)), [], name);
  }
});
