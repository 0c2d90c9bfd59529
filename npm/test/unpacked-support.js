'use strict';
// Shared by the tests of app.asar.unpacked: an archive whose header lists
// unpacked files (with their integrity hashes, as the asar tool writes them),
// the folder that goes with it, and raw tar entries for hostile tars.

const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { asarHeader } = require('./release-support.js');

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

// An archive packing `packed` ({ 'dir/name': content }) and listing
// `unpacked` as kept in app.asar.unpacked. `noIntegrity` leaves the hashes out.
function makeUnpackedAsar(packed, unpacked, { noIntegrity = false } = {}) {
  const root = { files: {} };
  const contents = [];
  let offset = 0;
  const place = (name, node) => {
    const parts = name.split('/');
    let folder = root;
    for (const part of parts.slice(0, -1)) {
      folder.files[part] ??= { files: {} };
      folder = folder.files[part];
    }
    folder.files[parts.at(-1)] = node;
  };
  for (const [name, content] of Object.entries(packed)) {
    const bytes = Buffer.from(content);
    place(name, { size: bytes.length, offset: String(offset) });
    contents.push(bytes);
    offset += bytes.length;
  }
  for (const [name, content] of Object.entries(unpacked)) {
    const bytes = Buffer.from(content);
    const integrity = { algorithm: 'SHA256', hash: sha256(bytes), blockSize: 4194304, blocks: [sha256(bytes)] };
    place(name, { size: bytes.length, unpacked: true, ...(noIntegrity ? {} : { integrity }) });
  }
  return Buffer.concat([asarHeader(root), ...contents]);
}

// Writes `files` ({ 'dir/name': content }) under `folder`.
function writeFolder(folder, files) {
  for (const [name, content] of Object.entries(files)) {
    const file = path.join(folder, ...name.split('/'));
    fs.mkdirSync(path.dirname(file), { recursive: true });
    fs.writeFileSync(file, content);
  }
  fs.mkdirSync(folder, { recursive: true });
  return folder;
}

// One raw ustar entry: a header (valid checksum) and its padded data.
function tarEntry(name, { type = '0', data = '', prefix = '' } = {}) {
  const bytes = Buffer.from(data);
  const block = Buffer.alloc(512);
  block.write(name, 0, 100, 'utf8');
  block.write('0000644\0', 100, 'latin1');
  block.write('0000000\0', 108, 'latin1');
  block.write('0000000\0', 116, 'latin1');
  block.write(`${bytes.length.toString(8).padStart(11, '0')}\0`, 124, 'latin1');
  block.write('00000000000\0', 136, 'latin1');
  block.fill(' ', 148, 156);
  block.write(type, 156, 'latin1');
  block.write('ustar\u000000', 257, 'latin1');
  block.write(prefix, 345, 155, 'utf8');
  let sum = 0;
  for (const byte of block) sum += byte;
  block.write(`${sum.toString(8).padStart(6, '0')}\0 `, 148, 'latin1');
  return Buffer.concat([block, bytes, Buffer.alloc((512 - (bytes.length % 512)) % 512)]);
}

// A tar of raw entries and its end marker.
const rawTar = (...entries) => Buffer.concat([...entries, Buffer.alloc(1024)]);

// Names Windows takes for a device by what comes before their first dot,
// spaces and dots at its end dropped ("NUL .node" opens the NUL device),
// and names near them that it does not: [name, refused].
const DEVICE_NAMES = [
  ['CON .txt', true],
  ['native/NUL .node', true],
  ['COM1  .txt', true],
  ['aux.', true],
  ['LPT9 .x', true],
  ['prn . .js', true],
  ['CONOUT$ .log', true],
  ['CONSOLE.txt', false],
  ['COM10.txt', false],
  ['con_x', false],
  ['nul1 .txt', false],
  [' con.txt', false],
  ['x/CON x.txt', false],
];

module.exports = { sha256, makeUnpackedAsar, writeFolder, tarEntry, rawTar, DEVICE_NAMES };
