'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { FUSE, SENTINEL, readFuseWire, isFuseOn } = require('../lib/handover/fuse-wire.js');
const { scratch, write, fuseExecutable, electronFuses } = require('./support.js');

const integrity = FUSE.enableEmbeddedAsarIntegrityValidation;

test('the integrity fuse is read wherever the wire falls against the chunks', async (t) => {
  const dir = scratch(t);
  const chunkSize = 64;
  // Every start of the sentinel from the first chunk to past the second
  // boundary: wholly inside a chunk, straddling one, and the wire itself
  // (version, length, fuses) cut by a boundary.
  for (let before = 0; before <= 2 * chunkSize + SENTINEL.length; before += 1) {
    for (const state of ['0', '1']) {
      const file = fuseExecutable(path.join(dir, `app-${before}-${state}.exe`), electronFuses(state), { before, after: 3 });
      const wire = await readFuseWire(fs.promises, file, chunkSize);
      assert.equal(wire.version, 1, `sentinel at ${before}`);
      assert.equal(wire.fuses.toString('latin1'), electronFuses(state), `sentinel at ${before}`);
      assert.equal(isFuseOn(wire, integrity), state === '1', `sentinel at ${before}, fuse ${state}`);
    }
  }
});

test('fuse states on the wire', async (t) => {
  const dir = scratch(t);
  const cases = [
    { name: 'on', fuses: electronFuses('1'), on: true },
    { name: 'off', fuses: electronFuses('0'), on: false },
    { name: 'removed', fuses: electronFuses('r'), on: false },
    { name: 'a wire too short to have it', fuses: '0101', on: false },
    { name: 'the wire ends at the file end', fuses: electronFuses('1'), on: true, after: 0 },
  ];
  for (const c of cases) {
    const file = fuseExecutable(path.join(dir, `${c.name}.exe`), c.fuses, { after: c.after ?? 100 });
    const wire = await readFuseWire(fs.promises, file);
    assert.equal(isFuseOn(wire, integrity), c.on, c.name);
  }
});

test('a file without the sentinel has no fuse wire', async (t) => {
  const dir = scratch(t);
  const cases = [
    { name: 'empty', content: Buffer.alloc(0) },
    { name: 'plain', content: Buffer.alloc(10000, 0x41) },
    // Its first 31 bytes end one chunk, and the next chunk does not finish it.
    { name: 'almost', content: Buffer.concat([Buffer.alloc(33), SENTINEL.subarray(0, 31), Buffer.from('x1111111')]) },
  ];
  for (const c of cases) {
    const wire = await readFuseWire(fs.promises, write(path.join(dir, c.name), c.content), 64);
    assert.equal(wire, null, c.name);
    assert.equal(isFuseOn(wire, integrity), false, c.name);
  }
});

test('a partial sentinel just before the real one does not hide it', async (t) => {
  const dir = scratch(t);
  const wire = Buffer.concat([SENTINEL, Buffer.from([1, 8]), Buffer.from(electronFuses('1'))]);
  const file = write(path.join(dir, 'app.exe'), Buffer.concat([Buffer.alloc(50), SENTINEL.subarray(0, 20), wire]));
  for (const chunkSize of [16, 64, 70, 100]) {
    assert.equal(isFuseOn(await readFuseWire(fs.promises, file, chunkSize), integrity), true, `chunk ${chunkSize}`);
  }
});

test('a file that cannot be opened is an error, not an answer', async (t) => {
  const dir = scratch(t);
  await assert.rejects(readFuseWire(fs.promises, path.join(dir, 'missing.exe')), { code: 'ENOENT' });
});
