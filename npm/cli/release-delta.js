'use strict';
// The deltas a release publishes beside its envelope, one per older
// release an app may still run:
//   <archive name>.from-<old version>.zst
// each one zstd frame: the new archive compressed with the old archive as
// its dictionary, with a window that keeps the whole old archive in reach.
// An app whose installed archive is that old one (by SHA-512) fetches the
// delta instead of the archive and decodes it with its installed archive.
// The manifest lists each as archive.deltas[i]: { from: { version, sha512 },
// url, size, sha512 }.
//
// Written with Node's own zstd (zlib), which takes a dictionary from Node
// 22.19 and 24.6: no binding to build, and the frame is what the apps'
// zlib decodes. zlib loads a dictionary as a dictionary, not as zstd's
// "prefix", and its long-distance matcher does not search a dictionary;
// so the match finder's own tree is made large enough to reach over the
// whole old archive, which finds what the long-distance matcher would. It
// costs memory and time on the publisher's machine (see deltaParams),
// never on the app's.
//
// Which old releases: each --delta-from <archive>, and the last --deltas
// <n> (default 3) releases below the new version among the archives (*.asar)
// in --delta-from-dir <folder>, each release's version read from its own
// package.json. verify decodes each delta with its old archive, found by
// SHA-512 among the --delta-base files and the archives beside the envelope
// whose package.json names the delta's version.

const fs = require('fs');
const nodePath = require('path');
const crypto = require('crypto');
const zlib = require('zlib');
const { promisify } = require('util');
const { asarProblem, packedFile } = require('../lib/release/asar-header.js');
const { isVersion, compareVersions } = require('../lib/release/version.js');
const { MAX_DELTAS } = require('../lib/release/manifest.js');
const { ZSTD_NODE, hasZstdDictionary, windowLogFor, createDeltaDecoder, readBase } = require('../lib/download/delta.js');
const { fileFacts } = require('./release-unpacked.js');
const { decodedFacts } = require('./release-decode.js');

const DEFAULT_DELTAS = 3;
// zstd's level 19 (its highest short of the "ultra" levels, whose memory
// would go on top of the tables below).
const DELTA_LEVEL = 19;

const zstdCompress = promisify((bytes, options, done) => zlib.zstdCompress(bytes, options, done));

// What is wrong with the delta options, or null (a wrong command line).
function deltaUsageProblem(values) {
  const count = values.deltas;
  if (count !== undefined && values['delta-from-dir'] === undefined) return '--deltas goes with --delta-from-dir';
  if (count !== undefined && (!/^\d{1,3}$/.test(count) || Number(count) < 1 || Number(count) > MAX_DELTAS)) {
    return `--deltas takes a number of releases from 1 to ${MAX_DELTAS}, got ${JSON.stringify(count)}`;
  }
  return null;
}

// Whether the options ask for deltas.
function wantsDeltas(values) {
  return (values['delta-from'] ?? []).length > 0 || values['delta-from-dir'] !== undefined;
}

// Refuses a Node whose zlib cannot write (or check) a delta.
function requireZstd(option) {
  if (hasZstdDictionary()) return;
  throw new Error(
    `${option} needs Node's zstd with dictionaries (${ZSTD_NODE}); this is Node ${process.version.slice(1)}: ` +
      `run handover-release on such a Node, or publish without deltas. Nothing was written`,
  );
}

// The version in the package.json of the archive at `file`; an Error
// saying why there is none.
async function archiveVersion(file) {
  let problem;
  let bytes;
  try {
    problem = await asarProblem(fs.promises, file);
    bytes = problem === null ? await packedFile(fs.promises, file, 'package.json') : null;
  } catch (error) {
    throw new Error(`${file} cannot be read (${error.code ?? error.message})`);
  }
  if (problem !== null) throw new Error(`${file} is not a well-formed asar archive: ${problem}`);
  let version;
  try {
    version = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes ?? Buffer.alloc(0))).version;
  } catch {
    version = undefined;
  }
  if (!isVersion(version)) throw new Error(`${file} holds no package.json with a semantic version, which names its delta`);
  return version;
}

// The .asar files directly in `dir`.
function archivesIn(dir) {
  let entries;
  try {
    entries = fs.readdirSync(dir, { withFileTypes: true });
  } catch (error) {
    throw new Error(`the folder ${dir} cannot be read (${error.code ?? error.message})`);
  }
  return entries.filter((entry) => entry.isFile() && entry.name.toLowerCase().endsWith('.asar')).map((entry) => nodePath.join(dir, entry.name));
}

// The older releases to write deltas from: [{ file, version, size, sha512 }],
// one per archive, newest first. `asar` and `version` are the new release's,
// `sha512` its archive's hash.
async function deltaSources(values, { asar, version, sha512 }) {
  const chosen = [];
  for (const file of values['delta-from'] ?? []) chosen.push({ file, version: await archiveVersion(file) });
  const dir = values['delta-from-dir'];
  if (dir !== undefined) {
    const count = values.deltas === undefined ? DEFAULT_DELTAS : Number(values.deltas);
    const found = [];
    for (const file of archivesIn(dir)) {
      if (nodePath.resolve(file) === nodePath.resolve(asar)) continue;
      // Anything else in the folder that is no release is no base.
      const older = await archiveVersion(file).catch(() => null);
      if (older !== null && compareVersions(older, version) < 0) found.push({ file, version: older });
    }
    found.sort((a, b) => compareVersions(b.version, a.version));
    const versions = [...new Set(found.map((release) => release.version))].slice(0, count);
    chosen.push(...found.filter((release) => versions.includes(release.version)));
  }
  const sources = [];
  for (const source of chosen) {
    const facts = await fileFacts(source.file).catch((error) => {
      throw new Error(`${source.file} cannot be read (${error.code ?? error.message})`);
    });
    if (facts.sha512 === sha512) {
      if (values['delta-from']?.includes(source.file)) throw new Error(`${source.file} is the new archive itself: a delta from it saves nothing`);
      continue;
    }
    const same = sources.find((known) => known.sha512 === facts.sha512);
    if (same !== undefined) continue;
    const other = sources.find((known) => known.version === source.version);
    if (other !== undefined) {
      throw new Error(`${other.file} and ${source.file} both say version ${source.version} but differ: a delta is named by its version, so give only one`);
    }
    sources.push({ ...source, ...facts });
  }
  if (sources.length > MAX_DELTAS) throw new Error(`${sources.length} deltas were asked for; a manifest lists at most ${MAX_DELTAS}`);
  return sources;
}

function deltaName(asar, version) {
  return `${nodePath.basename(asar)}.from-${version}.zst`;
}

// The zstd settings of a delta from `oldSize` to `newSize` bytes: a window
// over both archives, and a match finder that reaches back over the whole
// old archive. Level 19's binary tree holds 2^(chainLog - 1) positions:
// enough for a stretch of the new archive to find the same stretch in the
// old one, about an archive's length back, with a quarter to spare for
// what moved. (zstd allows a chain log of 30: past archives of about
// 200 MiB, the tree reaches less far and the delta grows.) The hash table
// that leads into the tree has half as many entries: a smaller one leaves
// too many positions behind each entry, which took two to three times as
// long on a 150 MiB archive. Both are built for the dictionary, then
// copied: 12 * 2^chainLog bytes at most, 1.5 GiB for a 30 MiB archive
// (1.2 GB resident, measured) and 6 GiB for 150 MiB (7 GB), on the
// publisher's machine only.
function deltaParams(oldSize, newSize) {
  const { constants } = zlib;
  const chainLog = Math.max(16, Math.min(30, Math.ceil(Math.log2(1.25 * Math.max(oldSize, newSize))) + 1));
  return {
    [constants.ZSTD_c_compressionLevel]: DELTA_LEVEL,
    [constants.ZSTD_c_windowLog]: windowLogFor(oldSize, newSize),
    [constants.ZSTD_c_chainLog]: chainLog,
    [constants.ZSTD_c_hashLog]: chainLog - 1,
  };
}

// The delta from `oldBytes` to `newBytes`: one frame that names its content size.
function encodeDelta(oldBytes, newBytes) {
  return zstdCompress(newBytes, { dictionary: oldBytes, pledgedSrcSize: newBytes.length, params: deltaParams(oldBytes.length, newBytes.length) });
}

function sha512Of(bytes) {
  return crypto.createHash('sha512').update(bytes).digest('base64');
}

// Writes a delta per source into `dir` (the envelope's folder), each
// decoded again before it is kept, and resolves with their entries for
// archive.deltas. A delta no smaller than `cheaper` bytes (the archive, or
// its compressed file) saves nothing: it is left out, and `say` tells why.
async function writeDeltas(sources, { asar, dir, archive, cheaper, say }) {
  const newBytes = await fs.promises.readFile(asar);
  if (newBytes.length !== archive.size || sha512Of(newBytes) !== archive.sha512) throw new Error(`${asar} changed while the release was made`);
  const entries = [];
  for (const source of sources) {
    const name = deltaName(asar, source.version);
    const oldBytes = await fs.promises.readFile(source.file);
    if (oldBytes.length !== source.size || sha512Of(oldBytes) !== source.sha512) throw new Error(`${source.file} changed while the release was made`);
    const started = Date.now();
    const frame = await encodeDelta(oldBytes, newBytes);
    if (frame.length >= cheaper) {
      say(`left out the delta from ${source.version}: ${frame.length} bytes, no fewer than the ${cheaper} of the file apps would fetch without it`);
      continue;
    }
    const decoded = zlib.zstdDecompressSync(frame, { dictionary: oldBytes, params: { [zlib.constants.ZSTD_d_windowLogMax]: 31 } });
    if (!decoded.equals(newBytes)) throw new Error(`the delta from ${source.version} does not decode to ${asar}: this Node's zstd is at fault; nothing was published`);
    const file = nodePath.join(dir, name);
    const work = `${file}.${process.pid}-${crypto.randomBytes(4).toString('hex')}.tmp`;
    try {
      await fs.promises.writeFile(work, frame, { flag: 'wx' });
      await fs.promises.rename(work, file);
    } catch (error) {
      await fs.promises.rm(work, { force: true });
      throw new Error(`${file} could not be written (${error.code ?? error.message})`);
    }
    say(`wrote ${file}: ${frame.length} bytes, the delta from ${source.version} (${source.file}), in ${((Date.now() - started) / 1000).toFixed(1)} s`);
    entries.push({ from: { version: source.version, sha512: source.sha512 }, url: encodeURIComponent(name), size: frame.length, sha512: sha512Of(frame) });
  }
  return entries;
}

// What the delta at `file` decodes to with the archive at `base` (`baseSize`
// bytes) as its dictionary, read no further than `cap` bytes: { size,
// sha512 }, { beyond: true }, or { broken: reason } for a frame that does
// not decode.
async function decodedDeltaFacts(file, base, baseSize, cap) {
  return decodedFacts(file, cap, createDeltaDecoder(await readBase(fs, base, baseSize), cap));
}

// Finds an old archive by SHA-512 among `files` (--delta-base) and the
// archives in `beside` (the envelope's folder, or null) whose package.json
// says `version`; each file is hashed once. Resolves with { file, size }
// or null.
function createBaseFinder(files, beside) {
  const facts = new Map();
  const factsOf = async (file) => {
    if (!facts.has(file)) facts.set(file, await fileFacts(file).catch(() => null));
    return facts.get(file);
  };
  return async function findBase(version, sha512) {
    const candidates = [...files];
    if (beside !== null) {
      for (const file of archivesIn(beside)) {
        if ((await archiveVersion(file).catch(() => null)) === version) candidates.push(file);
      }
    }
    for (const file of candidates) {
      const known = await factsOf(file);
      if (known?.sha512 === sha512) return { file, size: known.size };
    }
    return null;
  };
}

// Checks the delta held at `file` (its size and hash were checked) against
// the archive `signed` ({ size, sha512 }): decoded with its old archive, it
// gives exactly the archive's bytes. Resolves with a note when its old
// archive is not at hand (it was checked for size and SHA-512 only) or this
// Node cannot decode it, else null; throws an Error when it is wrong.
async function checkDelta(label, entry, file, signed, findBase) {
  const base = await findBase(entry.from.version, entry.from.sha512);
  if (base === null) {
    return `${label}: its old archive (version ${entry.from.version}) is not at hand, so only its size and SHA-512 were checked: give it with --delta-base <file>`;
  }
  if (!hasZstdDictionary()) return `${label}: this Node (${process.version}) cannot decode it (${ZSTD_NODE} can), so only its size and SHA-512 were checked`;
  let decoded;
  try {
    decoded = await decodedDeltaFacts(file, base.file, base.size, signed.size);
  } catch (error) {
    throw new Error(`${label} cannot be read (${error.code ?? error.message})`);
  }
  const from = `from ${base.file}`;
  if (decoded.broken !== undefined) throw new Error(`${label} is not a zstd frame that decodes ${from} (${decoded.broken})`);
  if (decoded.beyond) throw new Error(`${label} decodes ${from} to more than the archive's ${signed.size} signed bytes`);
  if (decoded.size !== signed.size) throw new Error(`${label} decodes ${from} to ${decoded.size} bytes, not the archive's ${signed.size}`);
  if (decoded.sha512 !== signed.sha512) throw new Error(`${label} decodes ${from} to other bytes than the archive: not its signed SHA-512`);
  return null;
}

module.exports = {
  DEFAULT_DELTAS,
  deltaUsageProblem,
  wantsDeltas,
  requireZstd,
  deltaSources,
  deltaName,
  encodeDelta,
  writeDeltas,
  createBaseFinder,
  checkDelta,
};
