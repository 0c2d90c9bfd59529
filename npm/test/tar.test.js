'use strict';
// The tar of app.asar.unpacked, read as the app reads it: what the writer
// makes comes back whole; headers and names the writer never makes are
// refused, naming the entry.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { writeFolderTar, readTarEntries, entryNameProblem, TarError } = require('../lib/unpacked/tar.js');
const { scratch, write } = require('./support.js');
const { writeFolder, tarEntry, rawTar, DEVICE_NAMES } = require('./unpacked-support.js');

async function entriesOf(dir, bytes) {
  const file = write(path.join(dir, `t-${Math.random().toString(16).slice(2)}.tar`), bytes);
  const handle = await fs.promises.open(file, 'r');
  try {
    return await readTarEntries(handle, bytes.length);
  } finally {
    await handle.close();
  }
}

test('what the writer makes, the reader gives back: long and non-ASCII names, empty files and folders', async (t) => {
  const dir = scratch(t);
  const long = `${'x'.repeat(120)}/${'y'.repeat(150)}.node`;
  const files = { [long]: 'long', 'ünïcödé/名前.js': 'utf8', 'empty.txt': '', 'a/b/c.bin': Buffer.alloc(513, 7) };
  const folder = writeFolder(path.join(dir, 'src'), files);
  fs.mkdirSync(path.join(folder, 'empty folder'));
  const chunks = [];
  await writeFolderTar(fs, folder, (bytes) => chunks.push(bytes));
  const bytes = Buffer.concat(chunks);
  assert.equal(bytes.length % 512, 0);
  const entries = await entriesOf(dir, bytes);
  const read = Object.fromEntries(entries.filter((e) => e.type === 'file').map((e) => [e.name, bytes.subarray(e.offset, e.offset + e.size)]));
  assert.deepEqual(read, Object.fromEntries(Object.entries(files).map(([name, content]) => [name, Buffer.from(content)])));
  assert.ok(entries.some((e) => e.type === 'folder' && e.name === 'empty folder'));
});

test('headers the writer never makes are refused, naming the entry', async (t) => {
  const dir = scratch(t);
  const pax = (record) => tarEntry('PaxHeader', { type: 'x', data: record });
  const cases = [
    ['a PAX size', rawTar(pax('16 size=1000000\n'), tarEntry('a.js', { data: 'x' })), /sets "size"/],
    ['a PAX link target', rawTar(pax('19 linkpath=/etc/x\n'), tarEntry('a.js', { data: 'x' })), /sets "linkpath"/],
    ['a PAX record with a wrong length', rawTar(pax('99 path=a.js\n'), tarEntry('a.js', { data: 'x' })), /PAX header is malformed/],
    ['a PAX path that climbs out', rawTar(pax('16 path=../a.js\n'), tarEntry('a.js', { data: 'x' })), /"\.\.\/a\.js": its name has a "\.\." part/],
    ['a name that is not UTF-8', rawTar(tarEntry('a\u00ff.js', { data: 'x' }).fill(0xff, 1, 2)), /its name is not UTF-8/],
    ['a GNU long name', rawTar(tarEntry('././@LongLink', { type: 'L', data: 'a.js' }), tarEntry('a.js', { data: 'x' })), /type "L"/],
    ['a FIFO', rawTar(tarEntry('fifo', { type: '6' })), /type "6"/],
    ['a folder with a size', rawTar(tarEntry('dir/', { type: '5', data: 'x' })), /a folder with a size/],
    ['a name twice', rawTar(tarEntry('a.js', { data: 'x' }), tarEntry('a.js', { data: 'y' })), /"a\.js": it appears twice/],
  ];
  for (const [name, bytes, message] of cases) {
    await assert.rejects(entriesOf(dir, bytes), (error) => {
      assert.match(error.message, message, name);
      return true;
    });
  }
});

test('names the app refuses, and names it takes', () => {
  const refused = ['', '/a', '\\a', 'C:/a', 'c:a', 'a/../b', './a', 'a//b', 'a:b', 'a.', 'a ', 'CON', 'nul.txt', 'com1.node', 'LPT9', 'a/AUX.js', 'a\\b', 'a?', 'a\u0001'];
  const taken = ['a', 'a.node', 'node_modules/x/build/Release/x.node', 'console.js', 'nul1', 'com10', '.bin/x', 'a..b', 'ünï'];
  for (const name of refused) assert.notEqual(entryNameProblem(name), null, JSON.stringify(name));
  for (const name of taken) assert.equal(entryNameProblem(name), null, name);
});

test('device names followed by spaces or dots before the extension are refused, by the reader and its name rule', async (t) => {
  const dir = scratch(t);
  for (const [name, refused] of DEVICE_NAMES) {
    assert.equal(entryNameProblem(name) !== null, refused, name);
    const read = entriesOf(dir, rawTar(tarEntry(name, { data: 'x' })));
    if (refused) await assert.rejects(read, (error) => error instanceof TarError && /reserved device name|ending in a dot/.test(error.message), name);
    else assert.deepEqual((await read).map((entry) => entry.name), [name]);
  }
});

// A PAX header naming the entry after it `name`: "<length> path=<name>\n",
// where the length counts itself.
function paxPath(name) {
  const body = ` path=${name}\n`;
  let length = Buffer.byteLength(body) + 1;
  while (String(length).length + Buffer.byteLength(body) !== length) length = String(length).length + Buffer.byteLength(body);
  return tarEntry('PaxHeader', { type: 'x', data: `${length}${body}` });
}

test('deep names are checked in time linear in their length: 1,000 entries 2,000 folders deep', async (t) => {
  // Each name about 4,000 bytes; checked again at every level above it,
  // this tar took minutes.
  const folders = 'd/'.repeat(1999);
  const count = 1000;
  const entries = [];
  for (let i = 0; i < count; i += 1) entries.push(paxPath(`${folders}f${i}`), tarEntry(`f${i}`, { data: 'x' }));
  const bytes = rawTar(...entries);
  assert.ok(bytes.length > 5 * 1000 * 1000);
  const read = await entriesOf(scratch(t), bytes);
  assert.equal(read.length, count);
  assert.equal(read.at(-1).name, `${folders}f${count - 1}`);
  // Names are still told apart at the bottom: by case, and under a file.
  const cases = [
    [`${folders.toUpperCase()}f0`, /its folder "D" differs from "d" only in case/],
    [`${folders}F0`, new RegExp(`differs from "${folders}f0" only in case`)],
    [`${folders}f0/x`, new RegExp(`its folder "${folders}f0" is a file`)],
  ];
  for (const [name, message] of cases) {
    await assert.rejects(entriesOf(scratch(t), rawTar(...entries.slice(0, 2), paxPath(name), tarEntry('x', { data: 'x' }))), message);
  }
});
