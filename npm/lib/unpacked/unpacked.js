'use strict';
// app.asar.unpacked beside an archive: whether a folder (or a tar of one)
// holds the files the archive's header lists as unpacked, and the extraction
// of the release's tar into a folder, all or nothing.

const nodePath = require('path');
const crypto = require('crypto');
const { readTarEntries, climbingNameProblem } = require('./tar.js');
const { hashFile } = require('../download/file-hash.js');

// The files a refusal names; the rest are counted.
const LISTED_FILES = 3;

// The SHA-256 (hex) of the `length` bytes at `start` in `file`: one file
// inside the tar.
async function sha256Range(fs, file, start, length) {
  const hash = crypto.createHash('sha256');
  const handle = await fs.promises.open(file, 'r');
  try {
    const buffer = Buffer.alloc(1 << 20);
    for (let done = 0; done < length; ) {
      const { bytesRead } = await handle.read(buffer, 0, Math.min(buffer.length, length - done), start + done);
      if (bytesRead === 0) break;
      hash.update(buffer.subarray(0, bytesRead));
      done += bytesRead;
    }
  } finally {
    await handle.close();
  }
  return hash.digest('hex');
}

// `expected`: the list unpackedFiles() gives. `probe(path)` resolves with
// what stands there: null (nothing), { file: false } (not a file), or
// { file: true, size, sha256: () => Promise<hex> }. Resolves with
// ["name (what is wrong)"], empty when every file is as listed. A file the
// header lists without an integrity hash is judged by its size, unless
// `requireHash`, when it counts as unproven. A listed name that would leave
// the folder (an empty, "." or ".." part, as no tar the app extracts holds)
// is wrong as it stands: nothing is looked up for it.
async function mismatches(expected, probe, { requireHash = false } = {}) {
  const wrong = [];
  for (const listed of expected) {
    const climbing = climbingNameProblem(listed.path.join('/'));
    if (climbing !== null) {
      wrong.push(`${listed.path.join('/')} (${climbing})`);
      continue;
    }
    const found = await probe(listed.path);
    let problem = null;
    if (found === null) problem = 'missing';
    else if (!found.file) problem = 'not a file';
    else if (found.size !== listed.size) problem = `${found.size} bytes, not ${listed.size}`;
    else if (listed.sha256 === null) problem = requireHash ? 'no integrity hash to compare' : null;
    else if ((await found.sha256().catch(() => null)) !== listed.sha256) problem = 'other content';
    if (problem !== null) wrong.push(`${listed.path.join('/')} (${problem})`);
  }
  return wrong;
}

// The files of `folder` that are not as `expected` lists them. `join`
// joins paths the way the app's platform does.
function folderMismatches(fs, folder, expected, { join = nodePath.join, ...options } = {}) {
  return mismatches(
    expected,
    async (parts) => {
      const file = join(folder, ...parts);
      let stats;
      try {
        stats = fs.statSync(file);
      } catch {
        return null;
      }
      if (!stats.isFile()) return { file: false };
      return { file: true, size: stats.size, sha256: async () => (await hashFile(fs, file, 'sha256', 'hex')).digest };
    },
    options,
  );
}

async function tarEntriesOf(fs, tarFile) {
  const handle = await fs.promises.open(tarFile, 'r');
  try {
    return await readTarEntries(handle, (await handle.stat()).size);
  } finally {
    await handle.close();
  }
}

// The files of the tar `tarFile` that are not as `expected` lists them.
// Rejects with a TarError when the tar is not one the app would extract.
async function tarMismatches(fs, tarFile, expected) {
  const entries = await tarEntriesOf(fs, tarFile);
  const byName = new Map(entries.map((entry) => [entry.name, entry]));
  return mismatches(expected, async (parts) => {
    const entry = byName.get(parts.join('/'));
    if (entry === undefined) return null;
    if (entry.type !== 'file') return { file: false };
    return { file: true, size: entry.size, sha256: () => sha256Range(fs, tarFile, entry.offset, entry.size) };
  });
}

// "a (missing), b (other content), c (1 bytes, not 2) and 4 more"
function listMismatches(wrong) {
  const listed = wrong.slice(0, LISTED_FILES).join(', ');
  return wrong.length > LISTED_FILES ? `${listed} and ${wrong.length - LISTED_FILES} more` : listed;
}

async function copyRange(fs, from, start, length, to) {
  const source = await fs.promises.open(from, 'r');
  try {
    const target = await fs.promises.open(to, 'wx');
    try {
      const buffer = Buffer.alloc(Math.min(1 << 20, Math.max(length, 1)));
      let done = 0;
      while (done < length) {
        const { bytesRead } = await source.read(buffer, 0, Math.min(buffer.length, length - done), start + done);
        if (bytesRead === 0) throw Object.assign(new Error(`${from} ended early`), { code: 'ESHORT' });
        await target.write(buffer, 0, bytesRead);
        done += bytesRead;
      }
    } finally {
      await target.close();
    }
  } finally {
    await source.close();
  }
}

// Extracts the tar `tarFile` into the new folder `target`: into a work
// folder beside it first, renamed to `target` once every entry is out, so
// that `target` is a whole extraction or absent. Every entry is checked
// before the first byte is written (readTarEntries); on any failure the work
// folder is removed and the error (a TarError for a refused entry) thrown.
// `path` is the path module of the platform whose path `target` is.
async function extractTar(fs, tarFile, target, path = nodePath) {
  const work = `${target}.partial-${process.pid}-${crypto.randomBytes(4).toString('hex')}`;
  try {
    const entries = await tarEntriesOf(fs, tarFile);
    await fs.promises.mkdir(work, { recursive: true });
    for (const entry of entries) {
      const file = path.join(work, ...entry.name.split('/'));
      if (entry.type === 'folder') {
        await fs.promises.mkdir(file, { recursive: true });
        continue;
      }
      await fs.promises.mkdir(path.dirname(file), { recursive: true });
      await copyRange(fs, tarFile, entry.offset, entry.size, file);
    }
    await fs.promises.rm(target, { recursive: true, force: true });
    await fs.promises.rename(work, target);
  } catch (error) {
    await fs.promises.rm(work, { recursive: true, force: true }).catch(() => {});
    throw error;
  }
}

module.exports = { folderMismatches, tarMismatches, listMismatches, extractTar, LISTED_FILES };
