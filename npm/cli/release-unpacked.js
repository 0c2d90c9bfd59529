'use strict';
// The publisher's side of app.asar.unpacked: the folder that goes with the
// archive, checked against the archive's header, packed into the release's
// tar, and checked again by verify. Every function throws an Error whose
// message says what is wrong; the CLI reports it as a refusal.

const fs = require('fs');
const nodePath = require('path');
const crypto = require('crypto');
const { unpackedFiles } = require('../lib/release/asar-header.js');
const { folderMismatches, tarMismatches, listMismatches } = require('../lib/unpacked/unpacked.js');
const { folderEntries, writeFolderTar, climbingNameProblem } = require('../lib/unpacked/tar.js');

const isFolder = (path) => {
  try {
    return fs.statSync(path).isDirectory();
  } catch {
    return false;
  }
};

// The folder that goes with `asar`: `given`, else `<asar>.unpacked` when
// it exists; null when there is none.
function unpackedFolderOf(asar, given) {
  if (given !== undefined) {
    if (!isFolder(given)) throw new Error(`the unpacked folder ${given} is not a folder`);
    return given;
  }
  const beside = `${asar}.unpacked`;
  return isFolder(beside) ? beside : null;
}

// The files the archive's header lists as unpacked. Refuses a name that
// would leave the folder it is joined onto (an empty, "." or ".." part), by
// the rule the app reads the tar with: no tar holds such a file, and a
// check of the folder would look beside it.
async function listedUnpackedFiles(asar) {
  const listed = await unpackedFiles(fs.promises, asar);
  const leaving = [];
  for (const file of listed) {
    const name = file.path.join('/');
    const problem = climbingNameProblem(name);
    if (problem !== null) leaving.push(`${JSON.stringify(name)} (${problem})`);
  }
  if (leaving.length > 0) throw new Error(`${asar} lists unpacked files no app would take: ${listMismatches(leaving)}`);
  return listed;
}

// Refuses a folder that does not hold every file the archive's header lists
// as unpacked, with its size and integrity hash.
async function checkPair(asar, folder) {
  const wrong = await folderMismatches(fs, folder, await listedUnpackedFiles(asar));
  if (wrong.length > 0) {
    throw new Error(`${folder} does not hold the unpacked files ${asar} lists: ${listMismatches(wrong)}`);
  }
}

// Whether the folder holds a native module, which ties the release to an
// Electron ABI.
function hasNativeModule(folder) {
  return folderEntries(fs, folder).some((entry) => entry.type === 'file' && entry.name.toLowerCase().endsWith('.node'));
}

// Writes the tar of `folder` to `out` through a work file renamed into
// place; resolves with its size and SHA-512 (base64).
async function writeUnpackedTar(folder, out) {
  try {
    folderEntries(fs, folder);
  } catch (error) {
    throw new Error(`${folder} cannot be packed: ${error.message}`);
  }
  const work = `${out}.${process.pid}-${crypto.randomBytes(4).toString('hex')}.tmp`;
  const hash = crypto.createHash('sha512');
  let size = 0;
  const handle = await fs.promises.open(work, 'wx');
  try {
    try {
      await writeFolderTar(fs, folder, async (bytes) => {
        hash.update(bytes);
        size += bytes.length;
        await handle.write(bytes);
      });
      await handle.sync();
    } finally {
      await handle.close();
    }
    await fs.promises.rename(work, out);
  } catch (error) {
    await fs.promises.rm(work, { force: true });
    throw new Error(`the tar ${out} could not be written (${error.code ?? error.message})`);
  }
  return { size, sha512: hash.digest('base64') };
}

// The size and SHA-512 (base64) of `file`.
async function fileFacts(file) {
  const hash = crypto.createHash('sha512');
  let size = 0;
  for await (const chunk of fs.createReadStream(file, { highWaterMark: 1 << 20 })) {
    hash.update(chunk);
    size += chunk.length;
  }
  return { size, sha512: hash.digest('base64') };
}

// Checks the tar `tarFile` against the manifest's `unpacked` field (size,
// SHA-512) and against the archive `asar` (every unpacked file it lists).
async function verifyUnpackedTar(tarFile, unpacked, asar) {
  let facts;
  try {
    facts = await fileFacts(tarFile);
  } catch (error) {
    throw new Error(`the tar ${tarFile} cannot be read (${error.code ?? error.message})`);
  }
  if (facts.size !== unpacked.size) throw new Error(`${tarFile} is ${facts.size} bytes; the manifest says ${unpacked.size}`);
  if (facts.sha512 !== unpacked.sha512) throw new Error(`${tarFile} does not match the manifest's SHA-512 for unpacked`);
  const listed = await listedUnpackedFiles(asar);
  let wrong;
  try {
    wrong = await tarMismatches(fs, tarFile, listed);
  } catch (error) {
    throw new Error(`${tarFile} is not a tar the app would extract: ${error.message}`);
  }
  if (wrong.length > 0) throw new Error(`${tarFile} does not hold the unpacked files ${asar} lists: ${listMismatches(wrong)}`);
}

// The tar's default name: beside the envelope, named after the archive.
function unpackedTarName(asar) {
  return `${nodePath.basename(asar)}.unpacked.tar`;
}

module.exports = { fileFacts, unpackedFolderOf, checkPair, hasNativeModule, writeUnpackedTar, verifyUnpackedTar, unpackedTarName };
