'use strict';
// Where a download's bytes go: a file, and its SHA-512. The main thread
// writes the chunks as they come, as a plain fetch to a file would, and a
// worker thread reads each written stretch back (from the page cache) and
// hashes it. The hash costs about as much CPU as a fast transfer itself;
// done beside it rather than in turns with it, the download keeps the speed
// of a plain fetch to a file, and what is hashed is what the file holds.
//
// The two threads share two numbers: how many bytes of the file are
// written (the main thread moves it after each write and wakes the worker),
// and the state of the job (running, final, cancelled).

const { Worker } = require('worker_threads');

// What may wait to be written while more arrives.
const WRITE_QUEUE_BYTES = 8 * 1024 * 1024;
const READ_BYTES = 1024 * 1024;

const WRITTEN = 0;
const STATE = 1;
const RUNNING = 0n;
const FINAL = 1n;
const CANCELLED = 2n;

// The hashing thread's loop, over `io`: the shared numbers (the count of
// bytes written, the job's state), a read that hashes the next stretch and
// says how long it was, a wait for more, and the digest. Its source runs on
// the thread; here it is for tests that play the two threads' steps in a
// chosen order.
function hashWritten(io) {
  let hashed = 0n;
  for (;;) {
    const written = io.loadWritten();
    if (hashed < written) {
      hashed += BigInt(io.read(hashed, written - hashed));
      continue;
    }
    const state = io.loadState();
    if (state === CANCELLED) return { cancelled: true };
    // The count is moved before the state is: the last write may have
    // landed between the two loads, so the count is read again.
    if (state === FINAL) {
      if (io.loadWritten() > hashed) continue;
      return { digest: io.digest() };
    }
    io.wait(written);
  }
}

// Evaluated, not loaded from a file: a packaged app's own files are inside
// its archive, where a worker's script cannot be read from. Electron's fs
// looks into paths with ".asar" in them; original-fs is the plain one.
const HASHER = `
const { parentPort, workerData } = require('worker_threads');
const crypto = require('crypto');
let fs;
try {
  fs = process.versions.electron ? require('original-fs') : require('fs');
} catch {
  fs = require('fs');
}
const control = new BigInt64Array(workerData.control);
const buffer = Buffer.allocUnsafe(${READ_BYTES});

const FINAL = ${FINAL}n;
const CANCELLED = ${CANCELLED}n;
${hashWritten.toString()}

// Reads through the writer's own descriptor (a thread shares its process's
// descriptors): what is hashed is the file written, whatever its path names.
function hashFile(fd, file) {
  const hash = crypto.createHash('sha512');
  return hashWritten({
    loadWritten: () => Atomics.load(control, ${WRITTEN}),
    loadState: () => Atomics.load(control, ${STATE}),
    read(from, length) {
      const want = Number(length < ${READ_BYTES}n ? length : ${READ_BYTES}n);
      const read = fs.readSync(fd, buffer, 0, want, Number(from));
      if (read === 0) throw Object.assign(new Error(file + ' is shorter than what was written to it'), { code: 'ESHORT' });
      hash.update(buffer.subarray(0, read));
      return read;
    },
    wait: (written) => Atomics.wait(control, ${WRITTEN}, written, 200),
    digest: () => hash.digest('base64'),
  });
}

parentPort.on('message', ({ fd, file }) => {
  try {
    parentPort.postMessage(hashFile(fd, file));
  } catch (error) {
    parentPort.postMessage({ error: { message: error.message, code: error.code, syscall: error.syscall } });
  }
});
`;

// Starting a thread takes tens of milliseconds, far more on a busy machine:
// as long as a whole loopback download of a big archive. One hashing thread
// is kept for IDLE_MS after use, not holding the process open, so that a
// check that found an update can start it before the download, and a
// resumed download finds it ready.
const IDLE_MS = 30000;
let idle = null;

function startHasher() {
  const control = new SharedArrayBuffer(2 * BigInt64Array.BYTES_PER_ELEMENT);
  const worker = new Worker(HASHER, { eval: true, workerData: { control } });
  const hasher = { worker, control: new BigInt64Array(control), timer: null, ended: false };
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

// A hasher whose job ended goes back for the next download.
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

function systemError({ message, code, syscall }) {
  return Object.assign(new Error(message), { code, syscall });
}

// A sink writing to a file from byte `offset` on, through `handle`, while
// `hasher` hashes what is written (the first `offset` bytes included).
// `identity` is the file's device and inode, so that the caller can tell
// whether its path still names the file that was hashed.
class FileSink {
  #handle;
  #hasher;
  #failure = null;
  // The hashing thread's answer (its digest, or an error), once it came.
  #answer = null;
  #answers;
  #answered;
  // What waits to be written, its bytes, and where the next write goes.
  #queue = [];
  #queued = 0;
  #position;
  #writing = null;
  #waiting = [];

  constructor(handle, identity, hasher, file, offset) {
    this.identity = identity;
    this.#handle = handle;
    this.#hasher = hasher;
    this.#position = offset;
    this.#answers = new Promise((resolve) => (this.#answered = resolve));
    const { worker, control } = hasher;
    Atomics.store(control, WRITTEN, BigInt(offset));
    Atomics.store(control, STATE, RUNNING);
    worker.on('message', this.#onMessage);
    worker.on('error', this.#onEnd);
    worker.on('exit', this.#onEnd);
    worker.postMessage({ fd: handle.fd, file });
  }

  #onMessage = (message) => {
    this.#answer = message;
    if (message.error) this.#failure ??= systemError(message.error);
    this.#answered();
    this.#wakeAll();
  };

  #onEnd = (error) => {
    this.#failure ??= error instanceof Error ? error : new Error('the hashing thread ended');
    this.#answer ??= { error: true };
    this.#answered();
    this.#wakeAll();
  };

  #wakeAll() {
    for (const resolve of this.#waiting.splice(0)) resolve();
  }

  #fail(error) {
    this.#failure ??= error;
    this.#wakeAll();
  }

  async #until(condition) {
    while (!condition() && !this.#failure) await new Promise((resolve) => this.#waiting.push(resolve));
  }

  // Writes what is queued, all at once, and then whatever came meanwhile.
  #pump() {
    if (this.#writing !== null || this.#queue.length === 0 || this.#failure) return;
    const batch = this.#queue.splice(0);
    const length = batch.reduce((sum, chunk) => sum + chunk.length, 0);
    this.#writing = this.#handle.writev(batch, this.#position).then(
      ({ bytesWritten }) => {
        this.#writing = null;
        if (bytesWritten !== length) return this.#fail(Object.assign(new Error('short write'), { code: 'EIO', syscall: 'write' }));
        this.#position += length;
        this.#queued -= length;
        Atomics.store(this.#hasher.control, WRITTEN, BigInt(this.#position));
        Atomics.notify(this.#hasher.control, WRITTEN);
        this.#wakeAll();
        this.#pump();
      },
      (error) => {
        this.#writing = null;
        this.#fail(error);
      },
    );
  }

  // Queues `chunk` for the file; resolves once the queue has room again.
  async write(chunk) {
    if (this.#failure) throw this.#failure;
    this.#queue.push(chunk);
    this.#queued += chunk.length;
    this.#pump();
    if (this.#queued > WRITE_QUEUE_BYTES) await this.#until(() => this.#queued <= WRITE_QUEUE_BYTES);
    if (this.#failure) throw this.#failure;
  }

  // Writes what is queued and closes the file; resolves with the SHA-512 in
  // base64 of the whole file, or null when the download is not `complete`
  // (cut off or cancelled: its bytes are kept, its hash is not needed).
  // Either way the file is closed once no write is under way, and the
  // thread is kept for the next download or ended.
  async finish({ complete = true } = {}) {
    const { worker, control } = this.#hasher;
    try {
      await this.#until(() => this.#queue.length === 0 && this.#writing === null);
      await this.#writing;
      Atomics.store(control, STATE, this.#failure || !complete ? CANCELLED : FINAL);
      Atomics.notify(control, WRITTEN);
      await this.#answers;
      if (this.#failure) throw this.#failure;
      return this.#answer.digest ?? null;
    } finally {
      await this.#writing;
      worker.off('message', this.#onMessage);
      worker.off('error', this.#onEnd);
      worker.off('exit', this.#onEnd);
      // Only a thread that finished its job cleanly starts the next one.
      if (this.#answer !== null && !this.#answer.error) keepHasher(this.#hasher);
      else await worker.terminate().catch(() => {});
      await this.#handle.close().catch(() => {});
    }
  }
}

// A sink writing to `file` from byte `offset` on (0: the file is made anew);
// its hash covers the whole file, the first `offset` bytes included.
// `fs` is Node's fs module (original-fs in Electron).
async function openFileSink(fs, file, offset) {
  const handle = await fs.promises.open(file, offset > 0 ? 'r+' : 'w+');
  let identity;
  try {
    const { dev, ino } = await handle.stat();
    identity = { dev, ino };
  } catch (error) {
    await handle.close().catch(() => {});
    throw error;
  }
  return new FileSink(handle, identity, takeHasher(), file, offset);
}

module.exports = { openFileSink, prepareHashing, hashWritten };
