'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const crypto = require('crypto');
const { CHUNKER, MIN_CHUNK, MAX_CHUNK, GEAR, chunkBuffer, chunkFile } = require('../lib/chunks/chunker.js');
const { scratch } = require('./support.js');
const { pseudoRandom, chunkHashes } = require('./chunk-support.js');

test('the gear table is the documented one: SHA-256 of each byte value, first four bytes big-endian', () => {
  assert.equal(GEAR.length, 256);
  for (const i of [0, 1, 127, 255]) {
    assert.equal(GEAR[i], crypto.createHash('sha256').update(Buffer.of(i)).digest().readInt32BE(0));
  }
  // Pinned: an index written by one release is read by the next, so the cuts never change.
  assert.equal(CHUNKER, 'gear32-4k-16k-64k');
  const lengths = chunkBuffer(pseudoRandom(1 << 20, 'pinned')).lengths;
  assert.equal(crypto.createHash('sha256').update(lengths.join(',')).digest('hex').slice(0, 16), PINNED_LENGTHS);
});
const PINNED_LENGTHS = '67968810a126433c';

test('chunks cover the input, each within the bounds, each known by its SHA-256', () => {
  const cases = [
    { name: 'random', bytes: pseudoRandom(3 << 20, 'a') },
    { name: 'zeros (no cut point: every chunk at the maximum)', bytes: Buffer.alloc(300 * 1024) },
    { name: 'shorter than the minimum', bytes: pseudoRandom(1000, 'b') },
    { name: 'one byte', bytes: Buffer.of(7) },
    { name: 'empty', bytes: Buffer.alloc(0) },
  ];
  for (const { name, bytes } of cases) {
    const { size, lengths, hashes } = chunkBuffer(bytes);
    assert.equal(size, bytes.length, name);
    assert.equal(hashes.length, lengths.length * 32, name);
    let offset = 0;
    lengths.forEach((length, i) => {
      const last = i === lengths.length - 1;
      assert.ok(length <= MAX_CHUNK && (last ? length > 0 : length >= MIN_CHUNK), `${name}: chunk ${i} is ${length} bytes`);
      const digest = crypto.createHash('sha256').update(bytes.subarray(offset, offset + length)).digest();
      assert.deepEqual(hashes.subarray(i * 32, i * 32 + 32), digest, `${name}: chunk ${i}`);
      offset += length;
    });
    assert.equal(offset, bytes.length, name);
  }
  assert.ok(chunkBuffer(Buffer.alloc(300 * 1024)).lengths.slice(0, -1).every((length) => length === MAX_CHUNK));
});

test('an insertion near the start changes only the chunks around it', () => {
  const before = pseudoRandom(2 << 20, 'c');
  const after = Buffer.concat([before.subarray(0, 5000), Buffer.from('inserted text'), before.subarray(5000)]);
  const old = new Set(chunkHashes(chunkBuffer(before)));
  const fresh = chunkHashes(chunkBuffer(after));
  const changed = fresh.filter((hash) => !old.has(hash));
  assert.ok(changed.length >= 1 && changed.length <= 2, `${changed.length} chunks changed`);
});

test('a file cut on the chunking thread gives the same chunks as the bytes in memory, across read blocks', async (t) => {
  const dir = scratch(t);
  // Over the thread's 4 MiB read block, with a stretch of zeros across its end.
  const bytes = Buffer.concat([pseudoRandom(4 << 20, 'd').subarray(0, (4 << 20) - 70000), Buffer.alloc(200000), pseudoRandom(1 << 20, 'e')]);
  const file = path.join(dir, 'app.asar');
  fs.writeFileSync(file, bytes);
  const fromFile = await chunkFile(file);
  const inMemory = chunkBuffer(bytes);
  assert.equal(fromFile.size, bytes.length);
  assert.deepEqual([...fromFile.lengths], [...inMemory.lengths]);
  assert.deepEqual(fromFile.hashes, inMemory.hashes);

  fs.writeFileSync(file, '');
  assert.deepEqual(await chunkFile(file), { size: 0, lengths: new Uint32Array(0), hashes: Buffer.alloc(0) });
});

test('a file that cannot be read, or an abort, rejects', async (t) => {
  const dir = scratch(t);
  await assert.rejects(chunkFile(path.join(dir, 'missing.asar')), { code: 'ENOENT' });
  await assert.rejects(chunkFile(dir), { code: 'EISDIR' });
  const file = path.join(dir, 'app.asar');
  fs.writeFileSync(file, pseudoRandom(1 << 20, 'f'));
  const controller = new AbortController();
  const reason = new Error('stop');
  const running = chunkFile(file, { signal: controller.signal });
  controller.abort(reason);
  await assert.rejects(running, (error) => error === reason);
  await assert.rejects(chunkFile(file, { signal: AbortSignal.abort(reason) }), (error) => error === reason);
});
