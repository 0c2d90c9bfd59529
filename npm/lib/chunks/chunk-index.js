'use strict';
// The chunk index of a release: the archive's chunks, as the chunker cut
// them, in order. Binary, little-endian, 34 bytes per chunk (JSON with hex
// digests takes about 80; the digests do not compress):
//
//   offset  bytes  field
//        0      8  "HOCHUNKS"
//        8      4  format version: 1
//       12      4  minimum chunk length: 4096
//       16      4  average chunk length: 16384
//       20      4  maximum chunk length: 65536
//       24      8  the archive's size
//       32      4  the number of chunks, n
//       36   34*n  per chunk: its length less one (2 bytes), its SHA-256 (32 bytes)
//
// The index comes from the network and is read strictly: every field must be
// what this chunker writes, the chunks must add up to the archive's size, and
// nothing may follow the last one. Even so it is only a plan: the archive
// assembled from it is judged by its signed SHA-512.

const { MIN_CHUNK, AVG_CHUNK, MAX_CHUNK, HASH_BYTES } = require('./chunker.js');

const MAGIC = Buffer.from('HOCHUNKS', 'latin1');
const VERSION = 1;
const HEADER_BYTES = 36;
const ENTRY_BYTES = 2 + HASH_BYTES;

// The most chunks an archive of `size` bytes can have: all but the last are
// at least MIN_CHUNK long.
function maxChunks(size) {
  return size === 0 ? 0 : Math.floor((size - 1) / MIN_CHUNK) + 1;
}

// The largest index an archive of `size` bytes can have: a signed index size
// above it is no index of this format.
function maxIndexBytes(size) {
  return HEADER_BYTES + ENTRY_BYTES * maxChunks(size);
}

// The index bytes of the chunk list { size, lengths, hashes } (as the
// chunker gives it).
function encodeChunkIndex({ size, lengths, hashes }) {
  const bytes = Buffer.alloc(HEADER_BYTES + ENTRY_BYTES * lengths.length);
  MAGIC.copy(bytes, 0);
  bytes.writeUInt32LE(VERSION, 8);
  bytes.writeUInt32LE(MIN_CHUNK, 12);
  bytes.writeUInt32LE(AVG_CHUNK, 16);
  bytes.writeUInt32LE(MAX_CHUNK, 20);
  bytes.writeBigUInt64LE(BigInt(size), 24);
  bytes.writeUInt32LE(lengths.length, 32);
  for (let i = 0; i < lengths.length; i += 1) {
    const at = HEADER_BYTES + i * ENTRY_BYTES;
    bytes.writeUInt16LE(lengths[i] - 1, at);
    hashes.copy(bytes, at + 2, i * HASH_BYTES, (i + 1) * HASH_BYTES);
  }
  return bytes;
}

class ChunkIndexError extends Error {}

// The chunk list in `bytes`, which must describe an archive of `size` bytes:
// { size, lengths, hashes }. Throws a ChunkIndexError saying what is wrong.
function parseChunkIndex(bytes, size) {
  const fail = (problem) => {
    throw new ChunkIndexError(`the chunk index ${problem}`);
  };
  if (bytes.length < HEADER_BYTES) fail(`is ${bytes.length} bytes, shorter than its header`);
  if (!bytes.subarray(0, 8).equals(MAGIC)) fail('does not start with "HOCHUNKS"');
  if (bytes.readUInt32LE(8) !== VERSION) fail(`is of format version ${bytes.readUInt32LE(8)}, not ${VERSION}`);
  const params = [bytes.readUInt32LE(12), bytes.readUInt32LE(16), bytes.readUInt32LE(20)];
  if (params.join() !== [MIN_CHUNK, AVG_CHUNK, MAX_CHUNK].join()) fail(`was cut with lengths ${params.join('/')}, not ${MIN_CHUNK}/${AVG_CHUNK}/${MAX_CHUNK}`);
  const declared = bytes.readBigUInt64LE(24);
  if (declared !== BigInt(size)) fail(`describes an archive of ${declared} bytes, not ${size}`);
  const count = bytes.readUInt32LE(32);
  if (count > maxChunks(size)) fail(`lists ${count} chunks, more than ${maxChunks(size)} for ${size} bytes`);
  if (bytes.length !== HEADER_BYTES + ENTRY_BYTES * count) fail(`is ${bytes.length} bytes, not ${HEADER_BYTES + ENTRY_BYTES * count} for ${count} chunks`);
  const lengths = new Uint32Array(count);
  const hashes = Buffer.alloc(count * HASH_BYTES);
  let total = 0;
  for (let i = 0; i < count; i += 1) {
    const at = HEADER_BYTES + i * ENTRY_BYTES;
    const length = bytes.readUInt16LE(at) + 1;
    if (i < count - 1 && length < MIN_CHUNK) fail(`lists chunk ${i} of ${length} bytes, shorter than ${MIN_CHUNK}`);
    lengths[i] = length;
    bytes.copy(hashes, i * HASH_BYTES, at + 2, at + ENTRY_BYTES);
    total += length;
  }
  if (total !== size) fail(`lists chunks of ${total} bytes in all, not ${size}`);
  return { size, lengths, hashes };
}

module.exports = { ENTRY_BYTES, HEADER_BYTES, maxIndexBytes, encodeChunkIndex, parseChunkIndex, ChunkIndexError };
