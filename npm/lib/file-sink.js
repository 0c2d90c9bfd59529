'use strict';
// Where a download's bytes go: a file, written through Node's own threads
// and hashed (SHA-512) on a worker thread, so that the main thread only
// receives and copies. On a fast connection the hash costs about as much CPU
// as the transfer itself; done beside it rather than in turns with it, the
// download keeps the speed of a plain fetch to a file.
//
// The bytes pass through a ring of SLOTS slots of SLOT_BYTES in memory shared
// with the worker: the main thread copies into a free slot, names it to the
// worker and writes it to the file at its place; the slot is free again once
// both are done with it. Nothing is allocated per slot, and at most the
// ring's 8 MiB wait, however slow the disk or the hash is.

const { Worker } = require('worker_threads');

const SLOT_BYTES = 1024 * 1024;
const SLOTS = 8;

// Evaluated, not loaded from a file: a packaged app's own files are inside
// its archive, where a worker's script cannot be read from.
const HASHER = `
const { parentPort, workerData } = require('worker_threads');
const crypto = require('crypto');
const memory = new Uint8Array(workerData.memory);
let hash = crypto.createHash('sha512');
parentPort.on('message', ({ slot, length, digest }) => {
  if (digest) {
    parentPort.postMessage({ digest: hash.digest('base64') });
    hash = crypto.createHash('sha512');
    return;
  }
  const start = slot * workerData.slotBytes;
  hash.update(memory.subarray(start, start + length));
  parentPort.postMessage({ slot });
});
`;

// Starting a thread takes tens of milliseconds, far more on a busy machine:
// as long as a whole loopback download of a big archive. One hashing thread
// with its ring is kept for IDLE_MS after use, not holding the process
// open, so that a check that found an update can start it before the
// download, and a resumed download finds it ready.
const IDLE_MS = 30000;
let idle = null;

function startHasher() {
  const memory = new SharedArrayBuffer(SLOT_BYTES * SLOTS);
  const worker = new Worker(HASHER, { eval: true, workerData: { memory, slotBytes: SLOT_BYTES } });
  const hasher = { worker, memory, timer: null, ended: false };
  // A thread that ended while it waited is never handed out again.
  const ended = () => {
    hasher.ended = true;
    if (idle === hasher) idle = null;
  };
  worker.on('error', ended);
  worker.on('exit', ended);
  return hasher;
}

function takeHasher() {
  const hasher = idle !== null && !idle.ended ? idle : startHasher();
  idle = null;
  clearTimeout(hasher.timer);
  hasher.worker.ref();
  return hasher;
}

// A hasher whose last digest was read goes back for the next download.
function keepHasher(hasher) {
  if (idle !== null) {
    hasher.worker.terminate().catch(() => {});
    return;
  }
  hasher.worker.unref();
  hasher.timer = setTimeout(() => {
    if (idle === hasher) idle = null;
    hasher.worker.terminate().catch(() => {});
  }, IDLE_MS);
  hasher.timer.unref();
  idle = hasher;
}

// Starts the hashing thread ahead of a download that is likely to follow.
function prepareHashing() {
  keepHasher(takeHasher());
}

// A sink writing to `file` from byte `offset` on (0: the file is made anew),
// whose hash covers the file's first `offset` bytes too, read back first.
// `fs` is Node's fs module (original-fs in Electron).
async function openFileSink(fs, file, offset) {
  const handle = await fs.promises.open(file, offset > 0 ? 'r+' : 'w');
  const hasher = takeHasher();
  const { worker } = hasher;
  const memory = new Uint8Array(hasher.memory);
  const free = Array.from({ length: SLOTS }, (_, i) => i);
  // Per slot in use: how many of the hash and the write still need it.
  const users = new Map();
  // The writes under way.
  const writes = new Set();
  let slot = null;
  let filled = 0;
  let position = offset;
  let failure = null;
  let wake = null;
  let digested = null;

  const settle = () => {
    const resolve = wake;
    wake = null;
    if (resolve) resolve();
  };
  const fail = (error) => {
    failure ??= error;
    settle();
    digested?.reject(failure);
  };
  const release = (used) => {
    const left = users.get(used) - 1;
    if (left > 0) {
      users.set(used, left);
      return;
    }
    users.delete(used);
    free.push(used);
    settle();
  };
  const onMessage = (message) => {
    if (message.digest !== undefined) digested?.resolve(message.digest);
    else release(message.slot);
  };
  const onExit = () => fail(new Error('the hashing thread ended'));
  worker.on('message', onMessage);
  worker.on('error', fail);
  worker.on('exit', onExit);

  async function until(condition) {
    while (!condition() && !failure) await new Promise((resolve) => (wake = resolve));
  }

  // Hands the filled slot to the hash and, unless `hashOnly`, to the file.
  function send(hashOnly = false) {
    if (slot === null || filled === 0) return;
    const [used, length, at] = [slot, filled, position];
    users.set(used, hashOnly ? 1 : 2);
    worker.postMessage({ slot: used, length });
    if (!hashOnly) {
      const written = handle.write(memory, used * SLOT_BYTES, length, at).then(
        ({ bytesWritten }) => {
          if (bytesWritten !== length) fail(Object.assign(new Error('short write'), { code: 'EIO', syscall: 'write' }));
          release(used);
        },
        (error) => {
          fail(error);
          release(used);
        },
      );
      writes.add(written);
      written.then(() => writes.delete(written));
      position += length;
    }
    slot = null;
    filled = 0;
  }

  // Copies `chunk` into the ring; resolves once it is there.
  async function take(chunk, hashOnly) {
    if (failure) throw failure;
    for (let at = 0; at < chunk.length; ) {
      if (slot === null) {
        await until(() => free.length > 0);
        if (failure) throw failure;
        slot = free.shift();
      }
      const taken = Math.min(chunk.length - at, SLOT_BYTES - filled);
      memory.set(chunk.subarray(at, at + taken), slot * SLOT_BYTES + filled);
      filled += taken;
      at += taken;
      if (filled === SLOT_BYTES) send(hashOnly);
    }
  }

  // The bytes already in the file count toward the hash.
  async function readBack() {
    const buffer = Buffer.allocUnsafe(SLOT_BYTES);
    for (let at = 0; at < offset; ) {
      const { bytesRead } = await handle.read(buffer, 0, Math.min(SLOT_BYTES, offset - at), at);
      if (bytesRead === 0) throw Object.assign(new Error(`${file} is shorter than the ${offset} bytes it held`), { code: 'ESHORT' });
      await take(buffer.subarray(0, bytesRead), true);
      at += bytesRead;
    }
    send(true);
  }

  // Writes what is left and closes the file; resolves with the SHA-512 in
  // base64 of the file's bytes. Either way the file is closed once no write
  // is under way, and the thread is kept for the next download or ended.
  async function finish() {
    try {
      if (!failure) send();
      await until(() => free.length === SLOTS);
      if (failure) throw failure;
      const digest = await new Promise((resolve, reject) => {
        digested = { resolve, reject };
        worker.postMessage({ digest: true });
      });
      digestRead = true;
      return digest;
    } finally {
      await close();
    }
  }

  let closed = null;
  let digestRead = false;
  function close() {
    closed ??= (async () => {
      // Writes still under way finish first: a closed handle would fail them.
      await Promise.all([...writes]);
      worker.off('message', onMessage);
      worker.off('error', fail);
      worker.off('exit', onExit);
      // Only a thread that answered everything it was given starts afresh;
      // any other is ended.
      if (digestRead && free.length === SLOTS) keepHasher(hasher);
      else await worker.terminate().catch(() => {});
      await handle.close().catch(() => {});
    })();
    return closed;
  }

  try {
    await readBack();
  } catch (error) {
    await close();
    throw error;
  }
  return { write: (chunk) => take(chunk, false), finish };
}

module.exports = { openFileSink, prepareHashing };
