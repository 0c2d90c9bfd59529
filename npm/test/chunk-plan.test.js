'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('crypto');
const { chunkBuffer } = require('../lib/chunks/chunker.js');
const { chunkMap, planDownload } = require('../lib/chunks/chunk-plan.js');
const { pseudoRandom } = require('./chunk-support.js');

const K = 1024;

// A chunk list from [label, length] pairs: chunks with the same label have the same content.
function list(chunks) {
  return {
    size: chunks.reduce((sum, [, length]) => sum + length, 0),
    lengths: Uint32Array.from(chunks.map(([, length]) => length)),
    hashes: Buffer.concat(chunks.map(([label]) => crypto.createHash('sha256').update(label).digest())),
  };
}

test('the plan copies what the installed archive has and fetches the rest, merging cheap gaps and bounding requests', () => {
  const installed = list([['a', 4 * K], ['b', 8 * K], ['c', 16 * K], ['d', 4 * K], ['e', 8 * K]]);
  const cases = [
    {
      name: 'nothing changed: one copy',
      target: [['a', 4 * K], ['b', 8 * K], ['c', 16 * K], ['d', 4 * K], ['e', 8 * K]],
      fetches: [],
      copies: [{ from: 0, to: 0, length: 40 * K }],
    },
    {
      name: 'all new: one fetch',
      target: [['x', 4 * K], ['y', 60 * K]],
      fetches: [{ start: 0, end: 64 * K }],
      copies: [],
    },
    {
      name: 'one chunk changed in the middle',
      target: [['a', 4 * K], ['b', 8 * K], ['X', 16 * K], ['d', 4 * K], ['e', 8 * K]],
      fetches: [{ start: 12 * K, end: 28 * K }],
      copies: [{ from: 0, to: 0, length: 12 * K }, { from: 28 * K, to: 28 * K, length: 12 * K }],
    },
    {
      name: 'moved, repeated and removed chunks are copied from where they are',
      target: [['e', 8 * K], ['a', 4 * K], ['a', 4 * K], ['b', 8 * K]],
      fetches: [],
      copies: [{ from: 32 * K, to: 0, length: 8 * K }, { from: 0, to: 8 * K, length: 4 * K }, { from: 0, to: 12 * K, length: 12 * K }],
    },
    {
      name: 'an insertion at the start shifts nothing else',
      target: [['new', 5 * K], ['a', 4 * K], ['b', 8 * K], ['c', 16 * K], ['d', 4 * K], ['e', 8 * K]],
      fetches: [{ start: 0, end: 5 * K }],
      copies: [{ from: 0, to: 5 * K, length: 40 * K }],
    },
    {
      name: 'a small gap between two changes is fetched too',
      target: [['X', 4 * K], ['b', 8 * K], ['Y', 16 * K]],
      fetches: [{ start: 0, end: 28 * K }],
      copies: [],
    },
    {
      name: 'a gap above the budget is not',
      limits: { slack: 0 },
      target: [['X', 4 * K], ['c', 16 * K], ['Y', 4 * K]],
      fetches: [{ start: 0, end: 4 * K }, { start: 20 * K, end: 24 * K }],
      copies: [{ from: 12 * K, to: 4 * K, length: 16 * K }],
    },
    {
      name: 'a gap above the merge size is not',
      limits: { mergeGap: 8 * K },
      target: [['X', 4 * K], ['c', 16 * K], ['Y', 4 * K]],
      fetches: [{ start: 0, end: 4 * K }, { start: 20 * K, end: 24 * K }],
      copies: [{ from: 12 * K, to: 4 * K, length: 16 * K }],
    },
    {
      name: 'beyond the request bound the smallest gaps go, whatever they cost',
      limits: { slack: 0, maxRequests: 2 },
      target: [['X', 4 * K], ['c', 16 * K], ['Y', 4 * K], ['a', 4 * K], ['Z', 4 * K]],
      fetches: [{ start: 0, end: 4 * K }, { start: 20 * K, end: 32 * K }],
      copies: [{ from: 12 * K, to: 4 * K, length: 16 * K }],
    },
  ];
  for (const { name, target, limits, fetches, copies } of cases) {
    const plan = planDownload(chunkMap(installed), list(target), limits);
    assert.deepEqual(plan.fetches, fetches, name);
    assert.deepEqual(plan.copies, copies, name);
    const size = list(target).size;
    assert.equal(plan.fetchBytes + plan.reusedBytes, size, name);
    assert.equal(plan.fetchBytes, fetches.reduce((sum, range) => sum + range.end - range.start, 0), name);
  }
});

test('following the plan rebuilds the new bytes exactly, within the bound on fetched bytes', () => {
  const old = pseudoRandom(1 << 20, 'old');
  const edits = [
    Buffer.concat([old.subarray(0, 1000), Buffer.from('inserted'), old.subarray(1000)]),
    Buffer.concat([old.subarray(300000), old.subarray(0, 300000)]),
    Buffer.concat([old.subarray(0, 500000), pseudoRandom(70000, 'new'), old.subarray(600000)]),
    (() => {
      const copy = Buffer.from(old);
      for (let at = 50000; at < copy.length; at += 200000) copy[at] ^= 1;
      return copy;
    })(),
  ];
  const installed = chunkMap(chunkBuffer(old));
  for (const [n, next] of edits.entries()) {
    const plan = planDownload(installed, chunkBuffer(next));
    const built = Buffer.alloc(next.length, 0xee);
    const written = new Uint8Array(next.length);
    const mark = (start, end) => {
      for (let i = start; i < end; i += 1) written[i] += 1;
    };
    for (const { start, end } of plan.fetches) {
      next.copy(built, start, start, end);
      mark(start, end);
    }
    for (const { from, to, length } of plan.copies) {
      old.copy(built, to, from, from + length);
      mark(to, to + length);
    }
    assert.ok(written.every((count) => count === 1), `edit ${n}: every byte written once`);
    assert.ok(built.equals(next), `edit ${n}`);
    assert.ok(plan.fetchBytes <= 1.2 * plan.changedBytes + 64 * 1024, `edit ${n}: ${plan.fetchBytes} for ${plan.changedBytes} changed`);
    assert.ok(plan.fetchBytes < next.length / 2, `edit ${n}`);
  }
});
