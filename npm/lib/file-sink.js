'use strict';
// Where a download's bytes go: a file, written and hashed (SHA-512) on a
// worker thread, so that the main thread only receives and copies. On a fast
// connection the hash costs about as much CPU as the transfer itself; done
// beside it rather than in turns with it, the download keeps the speed of a
// plain fetch to a file.
//
// The bytes pass through a ring of SLOTS slots of SLOT_BYTES in memory shared
// with the worker: the main thread copies into a free slot and names it to
// the worker, which hashes it, writes it and hands it back. Nothing is
// allocated per slot, and at most the ring's 8 MiB wait, however slow the
// disk is.

const { Worker } = require('worker_threads');

const SLOT_BYTES = 1024 * 1024;
const SLOTS = 8;

// Evaluated, not loaded from a file: a packaged app's own files are inside
// its archive, where a worker's script cannot be read from. Electron's fs
// looks into any path with ".asar" in it; original-fs is the plain one.
const WORKER = `
const { parentPort, workerData } = require('worker_threads');
let fs;
try {
  fs = process.versions.electron ? require('original-fs') : require('fs');
} catch {
  fs = require('fs');
}
const crypto = require('crypto');
const { file, offset, slotBytes } = workerData;
const memory = new Uint8Array(workerData.memory);
const hash = crypto.createHash('sha512');
let fd = null;
let position = offset;

// Reported once; the file is closed at once, so that nothing holds it open
// (on Windows an open file cannot be removed or renamed).
function failed(error) {
  if (fd !== null) {
    try {
      fs.closeSync(fd);
    } catch {}
    fd = null;
  }
  parentPort.postMessage({ error: { message: error.message, code: error.code, syscall: error.syscall, path: error.path } });
}

// The bytes already in the file count toward the hash.
try {
  fd = fs.openSync(file, offset > 0 ? 'r+' : 'w');
  const buffer = Buffer.allocUnsafe(slotBytes);
  for (let at = 0; at < offset; ) {
    const read = fs.readSync(fd, buffer, 0, Math.min(slotBytes, offset - at), at);
    if (read === 0) throw Object.assign(new Error('the partial file is shorter than expected'), { code: 'ESHORT' });
    hash.update(buffer.subarray(0, read));
    at += read;
  }
} catch (error) {
  failed(error);
}

parentPort.on('message', (message) => {
  try {
    if (message.finish) {
      if (fd !== null) {
        fs.closeSync(fd);
        fd = null;
      }
      parentPort.postMessage({ digest: hash.digest('base64'), written: position });
      return;
    }
    const start = message.slot * slotBytes;
    const bytes = memory.subarray(start, start + message.length);
    hash.update(bytes);
    for (let at = 0; at < bytes.length; ) {
      const wrote = fs.writeSync(fd, bytes, at, bytes.length - at, position);
      at += wrote;
      position += wrote;
    }
    parentPort.postMessage({ slot: message.slot });
  } catch (error) {
    failed(error);
  }
});
`;

function systemError({ message, code, syscall, path }) {
  return Object.assign(new Error(message), { code, syscall, path });
}

// A sink writing to `file` from byte `offset` on (0: the file is made anew),
// whose hash covers the file's first `offset` bytes too.
function createFileSink(file, offset) {
  const shared = new SharedArrayBuffer(SLOT_BYTES * SLOTS);
  const memory = new Uint8Array(shared);
  const worker = new Worker(WORKER, { eval: true, workerData: { memory: shared, slotBytes: SLOT_BYTES, file, offset } });
  const free = Array.from({ length: SLOTS }, (_, i) => i);
  let slot = null;
  let filled = 0;
  let failure = null;
  let wake = null;
  let finished = null;

  const settle = () => {
    const resolve = wake;
    wake = null;
    if (resolve) resolve();
  };
  const fail = (error) => {
    failure ??= error;
    settle();
    finished?.reject(failure);
  };
  worker.on('message', (message) => {
    if (message.error) fail(systemError(message.error));
    else if (message.digest !== undefined) finished?.resolve(message);
    else {
      free.push(message.slot);
      settle();
    }
  });
  worker.on('error', fail);
  worker.on('exit', () => fail(new Error('the download thread ended')));

  async function freeSlot() {
    while (free.length === 0 && !failure) await new Promise((resolve) => (wake = resolve));
    if (failure) throw failure;
    return free.shift();
  }

  function send() {
    if (slot === null || filled === 0) return;
    worker.postMessage({ slot, length: filled });
    slot = null;
    filled = 0;
  }

  // Adds `chunk`; resolves once its bytes are in the ring.
  async function write(chunk) {
    if (failure) throw failure;
    for (let at = 0; at < chunk.length; ) {
      if (slot === null) slot = await freeSlot();
      const taken = Math.min(chunk.length - at, SLOT_BYTES - filled);
      memory.set(chunk.subarray(at, at + taken), slot * SLOT_BYTES + filled);
      filled += taken;
      at += taken;
      if (filled === SLOT_BYTES) send();
    }
  }

  // Writes what is left and closes the file; resolves with the SHA-512 in
  // base64 of the file's bytes and their count. The thread ends either way.
  async function finish() {
    try {
      if (failure) throw failure;
      send();
      return await new Promise((resolve, reject) => {
        finished = { resolve, reject };
        worker.postMessage({ finish: true });
      });
    } finally {
      worker.removeAllListeners('exit');
      await worker.terminate().catch(() => {});
    }
  }

  return { write, finish };
}

module.exports = { createFileSink };
