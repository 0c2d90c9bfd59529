'use strict';
// The download's sink: the hashing thread's loop, played through chosen
// orders of the two threads' steps, and the sink itself on a real file.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { hashWritten, openFileSink } = require('../lib/download/file-sink.js');
const { scratch } = require('./support.js');

const RUNNING = 0n;
const FINAL = 1n;
const CANCELLED = 2n;

const sha512 = (bytes) => crypto.createHash('sha512').update(bytes).digest('base64');

// The loop over `bytes`, where the n-th load of the count gives `counts[n]`
// (the last one from then on) and the n-th load of the state `states[n]`.
function play(bytes, counts, states) {
  const hash = crypto.createHash('sha512');
  const at = { count: 0, state: 0, waits: 0 };
  const next = (list, key) => list[Math.min(at[key]++, list.length - 1)];
  const result = hashWritten({
    loadWritten: () => next(counts, 'count'),
    loadState: () => next(states, 'state'),
    read(from, length) {
      const stretch = bytes.subarray(Number(from), Number(from + length));
      hash.update(stretch);
      return stretch.length;
    },
    wait: () => (at.waits += 1),
    digest: () => hash.digest('base64'),
  });
  return { result, waits: at.waits };
}

test('the hashing loop hashes every written byte, whatever the order of the two threads', () => {
  const bytes = crypto.randomBytes(1000);
  const whole = BigInt(bytes.length);
  const cases = [
    ['written, then final', [whole], [FINAL], 0],
    // The widened window: the count is loaded before the last write lands,
    // the state after it is final.
    ['the last write lands between the two loads', [0n, whole], [FINAL], 0],
    ['the last write lands between the loads, after a part was hashed', [400n, 400n, whole], [FINAL], 0],
    ['running for a while first', [0n, 0n, 600n, 600n, whole], [RUNNING, FINAL], 1],
  ];
  for (const [name, counts, states, waits] of cases) {
    const played = play(bytes, counts, states);
    assert.deepEqual(played.result, { digest: sha512(bytes) }, name);
    assert.equal(played.waits, waits, name);
  }
  assert.deepEqual(play(bytes, [400n], [CANCELLED]).result, { cancelled: true });
});

test('the sink writes, hashes the whole file (a resumed part included) and tells which file it wrote', async (t) => {
  const file = path.join(scratch(t), 'app.asar.partial');
  const first = crypto.randomBytes(300000);
  const rest = crypto.randomBytes(2 * 1024 * 1024 + 5);
  fs.writeFileSync(file, first);
  const sink = await openFileSink(fs, file, first.length);
  const { dev, ino } = fs.statSync(file);
  assert.deepEqual(sink.identity, { dev, ino });
  for (let at = 0; at < rest.length; at += 65536) await sink.write(rest.subarray(at, at + 65536));
  assert.equal(await sink.finish(), sha512(Buffer.concat([first, rest])));
  assert.ok(fs.readFileSync(file).equals(Buffer.concat([first, rest])));
});
