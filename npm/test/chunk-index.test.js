'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { chunkBuffer } = require('../lib/chunks/chunker.js');
const { encodeChunkIndex, parseChunkIndex, maxIndexBytes, ChunkIndexError, HEADER_BYTES, ENTRY_BYTES } = require('../lib/chunks/chunk-index.js');
const { pseudoRandom } = require('./chunk-support.js');

const bytes = pseudoRandom(300 * 1024, 'index');
const chunks = chunkBuffer(bytes);
const index = encodeChunkIndex(chunks);

test('an index reads back as the chunks it was written from, at 34 bytes a chunk', () => {
  assert.ok(chunks.lengths.length > 5);
  assert.equal(index.length, HEADER_BYTES + ENTRY_BYTES * chunks.lengths.length);
  const parsed = parseChunkIndex(index, bytes.length);
  assert.deepEqual([...parsed.lengths], [...chunks.lengths]);
  assert.deepEqual(parsed.hashes, chunks.hashes);
  assert.ok(index.length <= maxIndexBytes(bytes.length));
  // A whole archive of zeros: every chunk at the 64 KiB maximum, whose length less one still fits two bytes.
  const zeros = chunkBuffer(Buffer.alloc(200 * 1024));
  assert.deepEqual([...parseChunkIndex(encodeChunkIndex(zeros), 200 * 1024).lengths], [...zeros.lengths]);
});

test('an index that is not exactly what this chunker writes for this archive is refused', () => {
  const edit = (change) => {
    const copy = Buffer.from(index);
    change(copy);
    return copy;
  };
  const count = chunks.lengths.length;
  const cases = [
    { name: 'empty', bytes: Buffer.alloc(0), size: bytes.length, problem: /shorter than its header/ },
    { name: 'cut short', bytes: index.subarray(0, index.length - 1), size: bytes.length, problem: /is \d+ bytes, not/ },
    { name: 'a byte after the last chunk', bytes: Buffer.concat([index, Buffer.of(0)]), size: bytes.length, problem: /is \d+ bytes, not/ },
    { name: 'another magic', bytes: edit((b) => b.write('X', 0)), size: bytes.length, problem: /HOCHUNKS/ },
    { name: 'another version', bytes: edit((b) => b.writeUInt32LE(2, 8)), size: bytes.length, problem: /format version 2/ },
    { name: 'other chunk lengths', bytes: edit((b) => b.writeUInt32LE(8192, 16)), size: bytes.length, problem: /4096\/8192\/65536/ },
    { name: 'another archive size', bytes: index, size: bytes.length + 1, problem: /describes an archive of/ },
    { name: 'a huge chunk count', bytes: edit((b) => b.writeUInt32LE(0xffffffff, 32)), size: bytes.length, problem: /more than/ },
    { name: 'one chunk fewer than its bytes', bytes: edit((b) => b.writeUInt32LE(count - 1, 32)), size: bytes.length, problem: /is \d+ bytes, not/ },
    { name: 'a short chunk before the last', bytes: edit((b) => b.writeUInt16LE(99, HEADER_BYTES)), size: bytes.length, problem: /chunk 0 of 100 bytes/ },
    { name: 'chunks that do not add up', bytes: edit((b) => b.writeUInt16LE(b.readUInt16LE(HEADER_BYTES) + 1, HEADER_BYTES)), size: bytes.length, problem: /in all, not/ },
  ];
  for (const { name, bytes: candidate, size, problem } of cases) {
    assert.throws(() => parseChunkIndex(candidate, size), (error) => error instanceof ChunkIndexError && problem.test(error.message), name);
  }
});

test('the largest index an archive can have bounds what is fetched of one', () => {
  const cases = [
    [1, HEADER_BYTES + ENTRY_BYTES],
    [4096, HEADER_BYTES + ENTRY_BYTES],
    [4097, HEADER_BYTES + 2 * ENTRY_BYTES],
    [150 * 1024 * 1024, HEADER_BYTES + ENTRY_BYTES * 38400],
  ];
  for (const [size, expected] of cases) assert.equal(maxIndexBytes(size), expected, `${size}`);
});
