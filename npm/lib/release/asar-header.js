'use strict';
// The structure of an asar archive, checked without reading its files:
//
//   uint32 4, uint32 H          a Chromium pickle holding the header's size H
//   uint32 P, int32 L, L bytes  the header: a pickle holding one string, JSON
//   ...                         the packed files, each at 8 + H + its offset
//
// The JSON is a tree of { files: {name: node} } folders, { link } links and
// { size, offset } files ({ size, unpacked: true } for a file kept in
// app.asar.unpacked). A file is well-formed when the header parses and every
// packed file lies inside it: a cut-off download, an error page or a zip
// renamed .asar is not.

// Far above any real app's header (a few MiB for tens of thousands of files),
// low enough that a damaged size cannot make us read a whole archive.
const MAX_HEADER_BYTES = 64 * 1024 * 1024;

// What is wrong with the archive at `file`, or null when its structure holds.
// `fsPromises` is Node's fs.promises (original-fs's in Electron, which would
// otherwise look into the .asar itself).
function asarProblem(fsPromises, file) {
  return withOpenFile(fsPromises, file, asarProblemOf);
}

// The same for a file already open (a FileHandle that can read): what is
// checked is that file, whatever its path names by now.
async function asarProblemOf(handle) {
  const read = await readHeaderOf(handle);
  if (typeof read === 'string') return read;
  return filesProblem(read.tree, read.dataStart, read.fileSize);
}

// The header's tree and where the packed files start, or a text saying what
// is wrong with the archive.
function readHeader(fsPromises, file) {
  return withOpenFile(fsPromises, file, readHeaderOf);
}

async function withOpenFile(fsPromises, file, use) {
  const handle = await fsPromises.open(file, 'r');
  try {
    return await use(handle);
  } finally {
    await handle.close();
  }
}

async function readHeaderOf(handle) {
  const { size: fileSize } = await handle.stat();
  const head = await readAt(handle, 0, 8);
  if (head === null) return 'it is shorter than an asar header';
  if (head.readUInt32LE(0) !== 4) return 'it does not start with an asar header';
  const headerSize = head.readUInt32LE(4);
  if (headerSize < 8 || headerSize > MAX_HEADER_BYTES || 8 + headerSize > fileSize) {
    return `its header size, ${headerSize} bytes, does not fit in the file of ${fileSize} bytes`;
  }
  const header = await readAt(handle, 8, headerSize);
  if (header === null) return 'its header could not be read whole';
  const tree = headerTree(header);
  if (typeof tree === 'string') return tree;
  return { tree, dataStart: 8 + headerSize, fileSize };
}

// The files the archive at `file` expects beside it, in app.asar.unpacked:
// [{ path: ['folder', 'name'], size, sha256 }], `sha256` (hex) where the
// header carries the file's integrity hash, else null. A file is unpacked
// when it, or a folder above it, is marked so. Throws when the archive's
// header cannot be read.
async function unpackedFiles(fsPromises, file) {
  const read = await readHeader(fsPromises, file);
  if (typeof read === 'string') throw new Error(`${file} is not a well-formed asar archive: ${read}`);
  const found = [];
  // Each folder knows its name and its parent's entry: a deep header costs
  // one step per level, and only an unpacked file's path is spelled out.
  const pending = [[null, read.tree, false]];
  while (pending.length > 0) {
    const [folderEntry, folder, folderUnpacked] = pending.pop();
    for (const [name, node] of Object.entries(folder.files)) {
      const entry = { name, parent: folderEntry };
      const unpacked = folderUnpacked || (isObject(node) && node.unpacked === true);
      if (isFolder(node)) {
        pending.push([entry, node, unpacked]);
        continue;
      }
      if (!unpacked || !isObject(node) || !Number.isSafeInteger(node.size)) continue;
      const integrity = node.integrity;
      const sha256 =
        isObject(integrity) && String(integrity.algorithm).toUpperCase() === 'SHA256' && /^[0-9a-f]{64}$/i.test(integrity.hash)
          ? integrity.hash.toLowerCase()
          : null;
      found.push({ path: pathOf(entry), size: node.size, sha256 });
    }
  }
  const keyed = found.map((file) => ({ file, key: file.path.join('/') }));
  return keyed.sort((a, b) => (a.key < b.key ? -1 : 1)).map(({ file }) => file);
}

// The names from the top folder down to `entry`.
function pathOf(entry) {
  const names = [];
  for (let at = entry; at !== null; at = at.parent) names.push(at.name);
  return names.reverse();
}

async function readAt(handle, position, length) {
  const buffer = Buffer.alloc(length);
  let filled = 0;
  while (filled < length) {
    const { bytesRead } = await handle.read(buffer, filled, length - filled, position + filled);
    if (bytesRead === 0) return null;
    filled += bytesRead;
  }
  return buffer;
}

// The header's JSON tree, or a text saying why there is none.
function headerTree(header) {
  const payloadSize = header.readUInt32LE(0);
  if (4 + payloadSize > header.length || payloadSize < 4) return 'its header pickle has a wrong size';
  const length = header.readInt32LE(4);
  if (length < 0 || 8 + length > 4 + payloadSize) return 'its header string has a wrong length';
  let tree;
  try {
    tree = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(header.subarray(8, 8 + length)));
  } catch {
    return 'its header is not JSON';
  }
  if (!isFolder(tree)) return 'its header has no folder of files at the top';
  return tree;
}

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const isFolder = (node) => isObject(node) && isObject(node.files);

// Walks the tree without recursion (a header may nest deeply) and checks that
// every entry is a folder, a link or a file, and every packed file lies
// within [dataStart, fileSize).
function filesProblem(tree, dataStart, fileSize) {
  const pending = [['', tree]];
  while (pending.length > 0) {
    const [folderPath, folder] = pending.pop();
    for (const [name, node] of Object.entries(folder.files)) {
      const entry = `${folderPath}/${name}`;
      if (isFolder(node)) {
        pending.push([entry, node]);
        continue;
      }
      if (isObject(node) && typeof node.link === 'string') continue;
      if (!isObject(node) || !Number.isSafeInteger(node.size) || node.size < 0) {
        return `its entry ${entry} is neither a folder, a link nor a file with a size`;
      }
      if (node.unpacked === true) continue;
      const offset = typeof node.offset === 'string' && /^\d{1,16}$/.test(node.offset) ? Number(node.offset) : NaN;
      if (!Number.isSafeInteger(offset)) return `its file ${entry} has no offset`;
      if (dataStart + offset + node.size > fileSize) {
        return `its file ${entry} (${node.size} bytes at offset ${offset}) lies beyond the end of the archive`;
      }
    }
  }
  return null;
}

// The bytes of the packed file `name` at the archive's top level, or null
// when the archive holds no such file in itself (none, a folder, a link, or
// one kept in app.asar.unpacked). Throws when the archive's header cannot be
// read.
async function packedFile(fsPromises, file, name) {
  const read = await readHeader(fsPromises, file);
  if (typeof read === 'string') throw new Error(`${file} is not a well-formed asar archive: ${read}`);
  const node = Object.hasOwn(read.tree.files, name) ? read.tree.files[name] : undefined;
  if (!isObject(node) || isFolder(node) || node.unpacked === true || !Number.isSafeInteger(node.size) || node.size < 0) return null;
  const offset = typeof node.offset === 'string' && /^\d{1,16}$/.test(node.offset) ? Number(node.offset) : NaN;
  if (!Number.isSafeInteger(offset) || read.dataStart + offset + node.size > read.fileSize) return null;
  const handle = await fsPromises.open(file, 'r');
  try {
    return await readAt(handle, read.dataStart + offset, node.size);
  } finally {
    await handle.close();
  }
}

module.exports = { asarProblem, asarProblemOf, unpackedFiles, packedFile, MAX_HEADER_BYTES };
