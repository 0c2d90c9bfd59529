'use strict';
// Shared by the chunk tests: bytes that look random but are the same on
// every run, so that the chunk boundaries a test relies on never move.

const crypto = require('crypto');

// `length` bytes of AES-128-CTR keystream under a key made from `seed`.
function pseudoRandom(length, seed = 'seed') {
  const key = crypto.createHash('sha256').update(String(seed)).digest().subarray(0, 16);
  const cipher = crypto.createCipheriv('aes-128-ctr', key, Buffer.alloc(16));
  return Buffer.concat([cipher.update(Buffer.alloc(length)), cipher.final()]);
}

// The SHA-256 of each chunk of a chunk list, as hex, in order.
function chunkHashes({ hashes }) {
  const list = [];
  for (let at = 0; at < hashes.length; at += 32) list.push(hashes.subarray(at, at + 32).toString('hex'));
  return list;
}

module.exports = { pseudoRandom, chunkHashes };
