'use strict';
// The state folder's records on real files: only a regular file is read,
// without waiting on anything else (a FIFO, a folder under a record's name);
// a write replaces whatever stands there; a record made only where none is
// works where the file system has no hard links.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { createStateStore } = require('../lib/handover/state.js');
const { scratch, write, makeFifo, systemError } = require('./support.js');

// What can stand under a record's name that is not a record.
const NOT_A_RECORD = [
  ['a folder', (t, file) => write(path.join(file, 'inside', 'x.json'), '{}')],
  ['an empty folder', (t, file) => fs.mkdirSync(file, { recursive: true })],
  ['a FIFO', (t, file) => makeFifo(t, file)],
];

test('a record that is not a regular file reads as damaged at once, and a write or a removal replaces it', { timeout: 30000 }, async (t) => {
  for (const [name, make] of NOT_A_RECORD) {
    const dir = path.join(scratch(t), 'state');
    const store = createStateStore(fs, dir);
    make(t, store.recordPath('attempts'));
    await assert.rejects(store.read('attempts'), (error) => {
      assert.equal(error.code, 'ERR_HANDOVER_STATE', name);
      assert.match(error.message, /is not a regular file/, name);
      return true;
    });
    assert.equal(await store.create('attempts', { n: 1 }), false, `${name}: something is there`);
    await store.write('attempts', { n: 2 });
    assert.deepEqual(await store.read('attempts'), { n: 2 }, name);
    assert.deepEqual(fs.readdirSync(dir), ['attempts.json'], `${name}: nothing is left aside`);

    make(t, store.recordPath('result'));
    await store.remove('result');
    assert.deepEqual(fs.readdirSync(dir), ['attempts.json'], name);
  }
});

test('where the file system has no hard links, a record is still made only where there is none', async (t) => {
  for (const code of ['EPERM', 'ENOTSUP', 'EOPNOTSUPP', 'ENOSYS']) {
    const dir = path.join(scratch(t), 'state');
    // FAT, exFAT and some network shares refuse link(2).
    const noLinks = Object.create(fs, { promises: { value: Object.create(fs.promises) } });
    let links = 0;
    noLinks.promises.link = async () => {
      links += 1;
      throw systemError(code, 'link');
    };
    const store = createStateStore(noLinks, dir);
    assert.equal(await store.create('install-id', { installId: 'first' }), true, code);
    assert.equal(await store.create('install-id', { installId: 'second' }), false, code);
    assert.deepEqual(await store.read('install-id'), { installId: 'first' }, code);
    await store.write('install-id', { installId: 'third' });
    assert.deepEqual(await store.read('install-id'), { installId: 'third' }, code);
    assert.ok(links >= 2, `${code}: a link was tried first`);
    assert.deepEqual(fs.readdirSync(dir), ['install-id.json'], `${code}: no work file is left`);
  }
});
