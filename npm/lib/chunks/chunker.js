'use strict';
// The content-defined chunker: cuts a file where its content says, so that
// bytes that stayed the same between two releases fall into the same chunks
// even when something was inserted before them.
//
// A gear hash in the FastCDC family, with normalized chunking:
//   - a chunk is at least MIN_CHUNK (4 KiB) and at most MAX_CHUNK (64 KiB)
//     long; only the file's last chunk may be shorter than MIN_CHUNK;
//   - from byte MIN_CHUNK of a chunk on, each byte b updates a 32-bit hash:
//       hash = (hash << 1) + GEAR[b]   (mod 2^32; the hash starts at 0)
//     so the hash depends on the last 32 bytes only;
//   - below AVG_CHUNK (16 KiB), the chunk ends after the byte that leaves the
//     hash's top 16 bits zero (MASK_SMALL); from AVG_CHUNK on, after the byte
//     that leaves its top 12 bits zero (MASK_LARGE); at MAX_CHUNK in any case.
//     The harder mask before the average and the easier one after it keep the
//     lengths close to the average.
//   - GEAR[i] is the first four bytes, read big-endian, of SHA-256 over the
//     single byte i. Anyone can make the table again; no table is shipped.
// CHUNKER names exactly these rules: an index cut by anything else is not
// used.
//
// Each chunk is known by its length and its SHA-256.

const crypto = require('crypto');
const { Worker } = require('worker_threads');

const CHUNKER = 'gear32-4k-16k-64k';
const MIN_CHUNK = 4 * 1024;
const AVG_CHUNK = 16 * 1024;
const MAX_CHUNK = 64 * 1024;
const MASK_SMALL = 0xffff0000 | 0;
const MASK_LARGE = 0xfff00000 | 0;
const HASH_BYTES = 32;

function gearTable() {
  const table = new Int32Array(256);
  for (let i = 0; i < 256; i += 1) table[i] = crypto.createHash('sha256').update(Buffer.of(i)).digest().readInt32BE(0);
  return table;
}

// The length of the chunk that starts at `start` in bytes[start, end).
// `final`: nothing follows `end`. Returns 0 when more bytes are needed to
// decide (the cut must depend on the content only, never on how it was read).
// Self-contained: it runs on the chunking thread from its source text.
function cutLength(bytes, start, end, final, gear, min, avg, max, maskSmall, maskLarge) {
  const available = end - start;
  if (available < max && !final) return 0;
  if (available <= min) return available;
  const limit = available < max ? available : max;
  const normal = limit < avg ? limit : avg;
  let hash = 0;
  let i = min;
  for (; i < normal; i += 1) {
    hash = ((hash << 1) + gear[bytes[start + i]]) | 0;
    if ((hash & maskSmall) === 0) return i + 1;
  }
  for (; i < limit; i += 1) {
    hash = ((hash << 1) + gear[bytes[start + i]]) | 0;
    if ((hash & maskLarge) === 0) return i + 1;
  }
  return limit;
}

// Cuts `bytes` whole: { size, lengths, hashes } where lengths[i] is chunk i's
// length and hashes holds the chunks' SHA-256 digests back to back.
function chunkBuffer(bytes, gear = GEAR) {
  const lengths = [];
  const hashes = [];
  for (let start = 0; start < bytes.length; ) {
    const length = cutLength(bytes, start, bytes.length, true, gear, MIN_CHUNK, AVG_CHUNK, MAX_CHUNK, MASK_SMALL, MASK_LARGE);
    lengths.push(length);
    hashes.push(crypto.createHash('sha256').update(bytes.subarray(start, start + length)).digest());
    start += length;
  }
  return { size: bytes.length, lengths: Uint32Array.from(lengths), hashes: Buffer.concat(hashes) };
}

const READ_BYTES = 4 * 1024 * 1024;

// The chunking thread: reads a file in blocks and cuts it. Evaluated, not
// loaded from a file: a packaged app's own files are inside its archive,
// where a worker's script cannot be read from. It reads through a
// descriptor the caller opened with the file system it was given (a
// thread shares its process's descriptors): a path means what that file
// system says it means (a Windows path under Wine, say), never what the
// thread's own fs would make of it. Electron's fs looks into paths with
// ".asar" in them; original-fs is the plain one. Node opens files for
// reading with every sharing mode on Windows, so the running app keeps
// using the archive being read, and may even rename it.
const CHUNKING_THREAD = `
const { parentPort, workerData } = require('worker_threads');
const crypto = require('crypto');
let fs;
try {
  fs = process.versions.electron ? require('original-fs') : require('fs');
} catch {
  fs = require('fs');
}
${cutLength.toString()}

function chunkFile({ fd, file, gear, min, avg, max, maskSmall, maskLarge, readBytes, cancel }) {
  const cancelled = new Int32Array(cancel);
  const size = fs.fstatSync(fd).size;
  const buffer = Buffer.allocUnsafe(readBytes + max);
  const lengths = [];
  const hashes = Buffer.allocUnsafe(Math.ceil(size / min + 1) * 32);
  let count = 0;
  let held = 0;
  let position = 0;
  let final = false;
  for (;;) {
    if (Atomics.load(cancelled, 0) !== 0) return { cancelled: true };
    while (!final && held < readBytes) {
      const read = fs.readSync(fd, buffer, held, readBytes + max - held, position);
      if (read === 0) final = true;
      held += read;
      position += read;
    }
    let start = 0;
    for (;;) {
      const length = cutLength(buffer, start, held, final, gear, min, avg, max, maskSmall, maskLarge);
      if (length === 0 || start === held) break;
      if (count * 32 >= hashes.length) throw new Error(file + ' grew while it was read');
      crypto.createHash('sha256').update(buffer.subarray(start, start + length)).digest().copy(hashes, count * 32);
      lengths.push(length);
      count += 1;
      start += length;
    }
    buffer.copy(buffer, 0, start, held);
    held -= start;
    if (final && held === 0) {
      return { size: position, lengths: Uint32Array.from(lengths), hashes: hashes.subarray(0, count * 32) };
    }
  }
}

parentPort.on('message', (job) => {
  try {
    const result = chunkFile(job);
    parentPort.postMessage(result, result.lengths ? [result.lengths.buffer] : []);
  } catch (error) {
    parentPort.postMessage({ error: { message: error.message, code: error.code, syscall: error.syscall, path: error.path } });
  }
});
`;

const GEAR = gearTable();

// Cuts the file `file` on a thread of its own: resolves with the chunks as
// chunkBuffer gives them. `fs` is the file system that opens it (Node's by
// default). An aborted `signal` stops the thread between blocks and rejects
// with the signal's reason; a file that cannot be read rejects with the
// system's error.
async function chunkFile(file, { signal, fs = require('fs') } = {}) {
  if (signal?.aborted) throw signal.reason;
  const handle = await fs.promises.open(file, 'r');
  try {
    return await chunkOnThread(handle.fd, file, signal);
  } finally {
    // Only once the thread has ended: it reads through this descriptor.
    await handle.close().catch(() => {});
  }
}

function chunkOnThread(fd, file, signal) {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) {
      reject(signal.reason);
      return;
    }
    const cancel = new SharedArrayBuffer(4);
    const worker = new Worker(CHUNKING_THREAD, { eval: true });
    let settled = false;
    const settle = (action, value) => {
      if (settled) return;
      settled = true;
      signal?.removeEventListener('abort', onAbort);
      worker.terminate().then(
        () => action(value),
        () => action(value),
      );
    };
    const onAbort = () => {
      Atomics.store(new Int32Array(cancel), 0, 1);
      settle(reject, signal.reason);
    };
    signal?.addEventListener('abort', onAbort, { once: true });
    worker.on('message', (message) => {
      if (message.error) settle(reject, Object.assign(new Error(message.error.message), message.error));
      else if (message.cancelled) settle(reject, signal?.reason);
      else settle(resolve, { size: message.size, lengths: message.lengths, hashes: Buffer.from(message.hashes) });
    });
    worker.on('error', (error) => settle(reject, error));
    worker.on('exit', () => settle(reject, new Error('the chunking thread ended')));
    worker.postMessage({
      fd,
      file,
      gear: GEAR,
      min: MIN_CHUNK,
      avg: AVG_CHUNK,
      max: MAX_CHUNK,
      maskSmall: MASK_SMALL,
      maskLarge: MASK_LARGE,
      readBytes: READ_BYTES,
      cancel,
    });
  });
}

module.exports = { CHUNKER, MIN_CHUNK, AVG_CHUNK, MAX_CHUNK, HASH_BYTES, GEAR, chunkBuffer, chunkFile };
