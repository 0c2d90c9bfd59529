'use strict';
// The files an archive expects in app.asar.unpacked, read from its header.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { unpackedFiles } = require('../lib/release/asar-header.js');
const { asarHeaderOfText } = require('./release-support.js');
const { scratch } = require('./support.js');

const DEPTH = 20000;
const hash = 'ab'.repeat(32);

// An archive whose header nests DEPTH folders ("d"), with an unpacked file
// at the bottom, one in an unpacked folder at the top, and packed files
// beside them. Written as text: JSON.stringify would recurse as deep.
function deepArchive(file) {
  const leaf = `{"files":{"deep.node":{"size":4,"unpacked":true,"integrity":{"algorithm":"SHA256","hash":"${hash}"}},"packed.js":{"size":1,"offset":"0"}}}`;
  const json =
    '{"files":{"native":{"unpacked":true,"files":{"b.node":{"size":2},"a.node":{"size":1}}},"main.js":{"size":1,"offset":"1"},"d":' +
    '{"files":{"d":'.repeat(DEPTH - 1) +
    leaf +
    '}}'.repeat(DEPTH - 1) +
    '}}';
  fs.writeFileSync(file, Buffer.concat([asarHeaderOfText(json), Buffer.from('xy')]));
}

test('unpackedFiles lists the unpacked files of a deeply nested header with their whole paths, in order', async (t) => {
  const file = path.join(scratch(t), 'app.asar');
  deepArchive(file);
  const found = await unpackedFiles(fs.promises, file);
  assert.equal(found.length, 3);
  assert.deepEqual(found[0].path, [...Array(DEPTH).fill('d'), 'deep.node']);
  assert.deepEqual([found[0].size, found[0].sha256], [4, hash]);
  assert.deepEqual(
    found.slice(1),
    [
      { path: ['native', 'a.node'], size: 1, sha256: null },
      { path: ['native', 'b.node'], size: 2, sha256: null },
    ],
  );
});
