'use strict';
// The tar that carries app.asar.unpacked: written by the publisher, read by
// the app. Both sides are ours, so the format is the smallest that holds a
// folder: ustar headers, a PAX `path` record for a name over 100 bytes,
// regular files and folders only.
//
// The writer makes the same bytes from the same folder: names sorted, times,
// owners and modes fixed. The reader takes nothing else: a link, a device, a
// name that climbs out, names that Windows would take for one another or for
// a device, a header whose checksum does not hold, a cut-off file: each is a
// refusal naming the entry, never a file written somewhere unexpected.

const nodePath = require('path');

const BLOCK = 512;
const FILE_MODE = 0o644;
const FOLDER_MODE = 0o755;
// The largest size an 11-digit octal field holds.
const MAX_ENTRY_BYTES = 8 ** 11 - 1;
// A PAX record is a few hundred bytes; more is not one of ours.
const MAX_PAX_BYTES = 64 * 1024;
const MAX_NAME_BYTES = 4096;

// Names Windows keeps for devices. Windows drops what follows the first dot
// of a name, and the spaces and dots before it, when it looks for a device
// name: "CON .txt" and "NUL .node" open the devices as "CON" and "NUL" do.
const DEVICE_NAME = /^(con|prn|aux|nul|conin\$|conout\$|com[0-9¹²³]|lpt[0-9¹²³])$/i;

// Whether the file name `part` (one part of a path) names a device on Windows.
function isReservedDeviceName(part) {
  const dot = part.indexOf('.');
  let end = dot === -1 ? part.length : dot;
  // A loop, not a pattern anchored at the end, which would retry at every
  // space of a long run.
  while (end > 0 && (part[end - 1] === ' ' || part[end - 1] === '.')) end -= 1;
  return DEVICE_NAME.test(part.slice(0, end));
}

// What makes the relative path `name` leave the folder it is joined onto,
// or null: an empty, "." or ".." part, between slashes or backslashes
// (either is a separator on Windows). The rule the reader applies to a
// tar's names, and the publisher to the names an archive's header lists.
function climbingNameProblem(name) {
  if (name === '') return 'it has no name';
  for (const part of name.split(/[\\/]/)) {
    if (part === '') return 'its name has an empty part';
    if (part === '.' || part === '..') return `its name has a "${part}" part`;
  }
  return null;
}

// What is wrong with `name` (a path relative to the folder, '/'-separated)
// as a file of app.asar.unpacked on any system, or null. Each part is
// looked at once: the cost is the name's length.
function entryNameProblem(name) {
  if (typeof name !== 'string' || name === '') return 'it has no name';
  if (Buffer.byteLength(name) > MAX_NAME_BYTES) return 'its name is too long';
  if (name.startsWith('/') || name.startsWith('\\')) return 'its name is absolute';
  if (/^[A-Za-z]:/.test(name)) return 'its name has a drive';
  if (name.includes('\\')) return 'its name holds a backslash';
  const climbing = climbingNameProblem(name);
  if (climbing !== null) return climbing;
  for (const part of name.split('/')) {
    if (part.includes(':')) return 'its name holds a colon';
    // Characters no Windows file name may hold.
    if (/[\u0000-\u001f<>"|?*]/.test(part)) return 'its name holds a character Windows refuses';
    if (/[. ]$/.test(part)) return 'its name has a part ending in a dot or a space';
    if (isReservedDeviceName(part)) return `its name has the reserved device name ${part}`;
  }
  return null;
}

// The key under which two names collide on a file system that ignores case.
// A name's key is its parts' keys joined with "/": the slash neither
// composes nor changes case.
const caseKey = (name) => name.normalize('NFC').toUpperCase();

// The names seen so far, as a tree of their parts by case key, each node
// with the part as first spelled and whether it is a file. A name is looked
// up one part at a time, so that checking it costs its length, not its
// length times its depth.
function nameTree() {
  return { children: new Map(), part: '', file: false };
}

// What makes `name` clash with a name seen before in `tree` (on a file
// system that ignores case, its folders too: "A/b" after "a" would land in
// "a" on Windows and in a new "A" elsewhere; or a folder of it is a file),
// or null, when it is recorded in `tree` with the folders above it (a tar
// need not list them). `file`: the name is a file's.
function claimName(tree, name, file) {
  const parts = name.split('/');
  const spelled = (i, node) => [...parts.slice(0, i), node.part].join('/');
  let node = tree;
  let depth = 0;
  for (; depth < parts.length; depth += 1) {
    const next = node.children.get(caseKey(parts[depth]));
    if (next === undefined) break;
    const last = depth === parts.length - 1;
    if (last) return next.part === parts[depth] ? 'it appears twice' : `it differs from ${JSON.stringify(spelled(depth, next))} only in case`;
    if (next.part !== parts[depth]) {
      return `its folder ${JSON.stringify(parts.slice(0, depth + 1).join('/'))} differs from ${JSON.stringify(spelled(depth, next))} only in case`;
    }
    if (next.file) return `its folder ${JSON.stringify(parts.slice(0, depth + 1).join('/'))} is a file`;
    node = next;
  }
  for (; depth < parts.length; depth += 1) {
    const next = { children: new Map(), part: parts[depth], file: false };
    node.children.set(caseKey(parts[depth]), next);
    node = next;
  }
  node.file = file;
  return null;
}

function octal(value, width) {
  return `${value.toString(8).padStart(width - 1, '0')}\0`;
}

function header({ name, type, size, mode }) {
  const block = Buffer.alloc(BLOCK);
  block.write(name, 0, 100, 'utf8');
  block.write(octal(mode, 8), 100, 'latin1');
  block.write(octal(0, 8), 108, 'latin1');
  block.write(octal(0, 8), 116, 'latin1');
  block.write(octal(size, 12), 124, 'latin1');
  block.write(octal(0, 12), 136, 'latin1');
  block.fill(' ', 148, 156);
  block.write(type, 156, 'latin1');
  block.write('ustar\u000000', 257, 'latin1');
  let sum = 0;
  for (const byte of block) sum += byte;
  block.write(`${sum.toString(8).padStart(6, '0')}\0 `, 148, 'latin1');
  return block;
}

function padding(size) {
  return Buffer.alloc((BLOCK - (size % BLOCK)) % BLOCK);
}

// One PAX record: "<length> path=<name>\n", where the length counts itself.
function paxRecord(key, value) {
  const body = ` ${key}=${value}\n`;
  const bodyBytes = Buffer.byteLength(body);
  let length = bodyBytes + 1;
  while (String(length).length + bodyBytes !== length) length = String(length).length + bodyBytes;
  return Buffer.from(`${length}${body}`, 'utf8');
}

// The blocks before an entry's data: a PAX header first when the name does
// not fit the 100 bytes of ustar's (or is not ASCII, which ustar leaves to
// the reader's locale).
function entryHead(name, type, size) {
  const mode = type === '5' ? FOLDER_MODE : FILE_MODE;
  if (Buffer.byteLength(name) <= 100 && /^[\x20-\x7e]*$/.test(name)) return [header({ name, type, size, mode })];
  const record = paxRecord('path', name);
  return [header({ name: 'PaxHeader', type: 'x', size: record.length, mode: FILE_MODE }), record, padding(record.length), header({ name: name.slice(0, 99).replace(/[^\x20-\x7e]/g, '_'), type, size, mode })];
}

const compareNames = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b));

// The entries of `folder`, depth first, each folder's names in byte order:
// [{ name: 'a/b.node', type: 'file' | 'folder', file, size }]. Throws an
// Error naming the first entry that is neither a regular file nor a folder,
// or whose name no app would accept.
function folderEntries(fs, folder) {
  const entries = [];
  const seen = nameTree();
  const walk = (dir, prefix) => {
    for (const name of fs.readdirSync(dir).sort(compareNames)) {
      const relative = prefix === '' ? name : `${prefix}/${name}`;
      const file = nodePath.join(dir, name);
      const stats = fs.lstatSync(file);
      const type = stats.isFile() ? 'file' : stats.isDirectory() ? 'folder' : null;
      if (type === null) throw new Error(`${relative} is neither a regular file nor a folder`);
      const problem = entryNameProblem(relative);
      if (problem !== null) throw new Error(`${relative}: ${problem}`);
      const clash = claimName(seen, relative, type === 'file');
      if (clash !== null) throw new Error(`${relative}: ${clash}`);
      if (type === 'file' && stats.size > MAX_ENTRY_BYTES) throw new Error(`${relative} is too large for the tar`);
      entries.push({ name: relative, type, file, size: type === 'file' ? stats.size : 0 });
      if (type === 'folder') walk(file, relative);
    }
  };
  walk(folder, '');
  return entries;
}

// Writes the tar of `folder` through `sink(bytes)` (which may return a
// promise), reading each file whole. The same folder gives the same bytes.
async function writeFolderTar(fs, folder, sink) {
  for (const entry of folderEntries(fs, folder)) {
    const name = entry.type === 'folder' ? `${entry.name}/` : entry.name;
    for (const part of entryHead(name, entry.type === 'folder' ? '5' : '0', entry.size)) await sink(part);
    if (entry.type === 'folder') continue;
    const handle = await fs.promises.open(entry.file, 'r');
    try {
      const buffer = Buffer.alloc(1 << 20);
      let left = entry.size;
      while (left > 0) {
        const { bytesRead } = await handle.read(buffer, 0, Math.min(buffer.length, left), entry.size - left);
        if (bytesRead === 0) throw new Error(`${entry.name} became shorter while it was packed`);
        await sink(Buffer.from(buffer.subarray(0, bytesRead)));
        left -= bytesRead;
      }
    } finally {
      await handle.close();
    }
    await sink(padding(entry.size));
  }
  await sink(Buffer.alloc(2 * BLOCK));
}

class TarError extends Error {
  constructor(entry, problem) {
    super(entry === null ? problem : `its entry ${JSON.stringify(entry)}: ${problem}`);
    this.entry = entry;
  }
}

function field(block, start, length) {
  const bytes = block.subarray(start, start + length);
  const end = bytes.indexOf(0);
  return bytes.subarray(0, end === -1 ? length : end);
}

function octalField(block, start, length) {
  const text = field(block, start, length).toString('latin1').trim();
  return /^[0-7]{1,11}$/.test(text) ? parseInt(text, 8) : null;
}

function checksumHolds(block) {
  const stored = octalField(block, 148, 8);
  let sum = 0;
  for (let i = 0; i < BLOCK; i += 1) sum += i >= 148 && i < 156 ? 0x20 : block[i];
  return stored === sum;
}

// The text of UTF-8 `bytes`, or null when they are not UTF-8.
function utf8(bytes) {
  try {
    return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
  } catch {
    return null;
  }
}

function paxPath(record, entry) {
  let path = null;
  let at = 0;
  while (at < record.length) {
    const space = record.indexOf(0x20, at);
    const length = space === -1 ? NaN : Number(record.subarray(at, space).toString('latin1'));
    if (!Number.isSafeInteger(length) || length <= 0 || at + length > record.length || record[at + length - 1] !== 0x0a) {
      throw new TarError(entry, 'its PAX header is malformed');
    }
    const text = utf8(record.subarray(space + 1, at + length - 1));
    const equals = text === null ? -1 : text.indexOf('=');
    if (equals <= 0) throw new TarError(entry, 'its PAX header is malformed');
    const key = text.slice(0, equals);
    // Only the name is ours to carry; a size or a link target from a PAX
    // record would change what the entry is.
    if (key === 'path') path = text.slice(equals + 1);
    else if (!['mtime', 'atime', 'ctime'].includes(key)) throw new TarError(entry, `its PAX header sets ${JSON.stringify(key)}`);
    at += length;
  }
  return path;
}

// Reads the tar in the file open as `handle` (a fs.promises FileHandle) of
// `fileSize` bytes: resolves with its entries, [{ name, type: 'file' |
// 'folder', size, offset }] (offset: where a file's bytes start), after
// checking every header and name. Rejects with a TarError naming the entry
// at the first fault.
async function readTarEntries(handle, fileSize) {
  const entries = [];
  const seen = nameTree();
  let position = 0;
  let paxName = null;
  const read = async (at, length, entry) => {
    if (at + length > fileSize) throw new TarError(entry, 'the tar ends inside it');
    const buffer = Buffer.alloc(length);
    let filled = 0;
    while (filled < length) {
      const { bytesRead } = await handle.read(buffer, filled, length - filled, at + filled);
      if (bytesRead === 0) throw new TarError(entry, 'the tar ends inside it');
      filled += bytesRead;
    }
    return buffer;
  };
  for (;;) {
    if (position + BLOCK > fileSize) throw new TarError(null, 'the tar ends before its end marker');
    const block = await read(position, BLOCK, null);
    if (block.every((byte) => byte === 0)) {
      if (paxName !== null) throw new TarError(paxName, 'its PAX header is followed by no entry');
      return entries;
    }
    const rawName = field(block, 0, 100);
    const prefix = field(block, 345, 155);
    const nameBytes = prefix.length > 0 ? Buffer.concat([prefix, Buffer.from('/'), rawName]) : rawName;
    let name = utf8(nameBytes);
    if (name === null) throw new TarError(nameBytes.toString('latin1'), 'its name is not UTF-8');
    if (field(block, 257, 6).toString('latin1') !== 'ustar' || !checksumHolds(block)) throw new TarError(name, 'its header is not a valid ustar header');
    const size = octalField(block, 124, 12);
    if (size === null) throw new TarError(name, 'its size cannot be read');
    const type = String.fromCharCode(block[156]);
    const dataAt = position + BLOCK;
    position = dataAt + size + ((BLOCK - (size % BLOCK)) % BLOCK);
    if (type === 'x') {
      if (paxName !== null) throw new TarError(paxName, 'two PAX headers in a row');
      if (size > MAX_PAX_BYTES) throw new TarError(name, 'its PAX header is too large');
      paxName = paxPath(await read(dataAt, size, name), name) ?? '';
      continue;
    }
    if (paxName !== null && paxName !== '') name = paxName;
    paxName = null;
    let kind;
    if (type === '0' || type === '\0') kind = 'file';
    else if (type === '5') kind = 'folder';
    else throw new TarError(name, `it is not a regular file or a folder (type ${JSON.stringify(type)})`);
    if (kind === 'folder') {
      if (size !== 0) throw new TarError(name, 'a folder with a size');
      name = name.replace(/\/$/, '');
    }
    const problem = entryNameProblem(name);
    if (problem !== null) throw new TarError(name, problem);
    const clash = claimName(seen, name, kind === 'file');
    if (clash !== null) throw new TarError(name, clash);
    if (dataAt + size > fileSize) throw new TarError(name, 'the tar ends inside it');
    entries.push({ name, type: kind, size, offset: dataAt });
  }
}

module.exports = { entryNameProblem, climbingNameProblem, isReservedDeviceName, caseKey, folderEntries, writeFolderTar, readTarEntries, TarError, BLOCK };
