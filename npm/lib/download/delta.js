'use strict';
// The delta way: the new archive out of a small file that the publisher
// made from an older release's archive, when the installed archive is that
// older one. The delta is one zstd frame compressed with the old archive
// as its dictionary; decoded here with the installed archive as the same
// dictionary, it gives the new archive's bytes.
//
//   <dir>/app-<v>.asar.zst.partial       the delta so far (and its .json), fetched and
//                                        resumed like any file (download.js)
//   <dir>/app-<v>.asar.decoded.partial   the archive decoded from it, hashed as it is written
//
// A delta is chosen by the installed archive's SHA-512, never by a version:
// an archive changed on disk is no base for any delta. That hash is known
// without reading the archive when the last update recorded it (the signed
// hash of what the hand-over put in place), else the archive is hashed once
// and the hash remembered in stateDir with the archive's path, size and
// modification time. Nothing of this is trusted: the delta's own bytes are
// checked against its signed hash before it is decoded, the decoder never
// writes past the archive's signed size, and what it gives is judged by the
// signed SHA-512 like every other way's file.
//
// Decoding needs zstd with a dictionary, which Node's zlib has from Node
// 22.19 and 24.6 (earlier 22.x and 24.x have zstd but ignore the
// dictionary). Where it is missing the way is left with `no-zstd`.

const zlib = require('zlib');
const { createStateStore } = require('../handover/state.js');
const { hashOpenFile } = require('./file-hash.js');
const { decompressInto, DecodeFailure } = require('./decompress.js');
const { checkTransport, shownUrl } = require('./transport.js');

// The record of the installed archive's hash, in stateDir.
const INSTALLED_ARCHIVE_RECORD = 'installed-archive';

// A frame made with PROBE_DICTIONARY as its dictionary: it decodes to
// PROBE_TEXT only where the dictionary is honoured (Node 22.15 to 22.18
// take the option and ignore it).
const PROBE_DICTIONARY = Buffer.from('handover: a delta is decoded with the installed archive as its dictionary. '.repeat(3));
const PROBE_TEXT = Buffer.concat([PROBE_DICTIONARY.subarray(0, 120), Buffer.from('Only what changed travels. '), PROBE_DICTIONARY.subarray(120)]);
const PROBE_FRAME = Buffer.from('KLUv/SD8RQEA6GhPbmx5IHdoYXQgY2hhbmdlZCB0cmF2ZWxzLiBlAgAUmqVOnTRcAQ==', 'base64');

// The Node versions whose zlib decodes and makes deltas.
const ZSTD_NODE = 'Node 22.19 or later on 22.x, or 24.6 or later';

let zstdChecked = null;

// Whether this Node's zlib decodes a zstd frame with a dictionary.
function hasZstdDictionary() {
  if (zstdChecked === null) {
    try {
      zstdChecked =
        typeof zlib.createZstdDecompress === 'function' &&
        zlib.constants.ZSTD_d_windowLogMax !== undefined &&
        zlib.zstdDecompressSync(PROBE_FRAME, { dictionary: PROBE_DICTIONARY }).equals(PROBE_TEXT);
    } catch {
      zstdChecked = false;
    }
  }
  return zstdChecked;
}

// The window a delta between archives of these sizes needs, as a power of
// two: every byte of the old archive stays in reach while the new one is
// written. zstd allows up to 2^31.
function windowLogFor(oldSize, newSize) {
  return Math.min(31, Math.max(10, Math.ceil(Math.log2(oldSize + newSize))));
}

// The largest window the decoder accepts for a delta from `baseSize` to
// `size` bytes: what the publisher's window can be, and zstd's own default
// (2^27) at least.
function decoderWindowLog(baseSize, size) {
  return Math.max(27, windowLogFor(baseSize, size));
}

// A zstd decoder with `base` (the old archive's bytes, in an ArrayBuffer of
// their own) as its dictionary. zlib copies the dictionary when the decoder
// is made: `base`'s memory is given back at once (its ArrayBuffer is
// detached), so that what decoding holds is zstd's copy of the old archive
// and its window (about the new archive's size), not a third copy.
function createDeltaDecoder(base, size) {
  const decoder = zlib.createZstdDecompress({
    dictionary: base,
    params: { [zlib.constants.ZSTD_d_windowLogMax]: decoderWindowLog(base.byteLength, size) },
  });
  if (typeof base.buffer.transfer === 'function' && base.byteOffset === 0 && base.byteLength === base.buffer.byteLength) base.buffer.transfer(0);
  return decoder;
}

// The whole file at `file` in an ArrayBuffer of its own (see
// createDeltaDecoder; not zeroed first: every byte is read into it), read
// through `fs`; rejects when it is not `size` bytes long.
async function readBase(fs, file, size) {
  const bytes = Buffer.allocUnsafeSlow(size);
  const handle = await fs.promises.open(file, 'r');
  try {
    let at = 0;
    while (at < size) {
      const { bytesRead } = await handle.read(bytes, at, Math.min(size - at, 1 << 24), at);
      if (bytesRead === 0) break;
      at += bytesRead;
    }
    const { size: now } = await handle.stat();
    if (at !== size || now !== size) throw Object.assign(new Error(`${file} changed while it was read`), { code: 'ECHANGED' });
  } finally {
    await handle.close();
  }
  return bytes;
}

// The release's deltas as checkForUpdate gives them to the app: each with
// an absolute URL that the transport rule allows (one it refuses is left
// out: the other ways do without it); `{}` when there are none.
function publishedDeltas(archive, base, allowInsecureTransport) {
  const deltas = [];
  for (const delta of archive.deltas ?? []) {
    try {
      const url = new URL(delta.url, base);
      checkTransport(url, { allowInsecureTransport, what: 'delta URL', badScheme: (message) => new Error(message) });
      deltas.push({ from: { version: delta.from.version, sha512: delta.from.sha512 }, url: url.href, size: delta.size, sha512: delta.sha512 });
    } catch {
      // Left out.
    }
  }
  return deltas.length === 0 ? {} : { deltas };
}

// The deltas of an update as downloadUpdate is given it (each with its URL
// parsed; malformed entries left out), for the download's `delta` job, or
// why this way has nothing to go on. A release without deltas (every
// release of an earlier publisher) adds no word on this way.
function deltaWay(archive, { differential, installedAsar, stateDir, allowInsecureTransport }) {
  const listed = Array.isArray(archive.deltas) ? archive.deltas : [];
  if (listed.length === 0) return { delta: null, unavailable: null };
  if (differential === false) return { delta: null, unavailable: { reason: 'disabled', message: 'differential: false was given' } };
  const offered = [];
  for (const delta of listed) {
    if (delta === null || typeof delta !== 'object' || !Number.isSafeInteger(delta.size) || delta.size <= 0) continue;
    if (typeof delta.sha512 !== 'string' || typeof delta.from?.sha512 !== 'string') continue;
    try {
      const url = new URL(delta.url);
      checkTransport(url, { allowInsecureTransport, what: 'delta URL', badScheme: (message) => new Error(message) });
      offered.push({ url, size: delta.size, sha512: delta.sha512, from: { version: String(delta.from.version), sha512: delta.from.sha512 } });
    } catch {
      // Left out.
    }
  }
  if (offered.length === 0) return { delta: null, unavailable: { reason: 'not-offered', message: 'the release has no delta this version can use' } };
  if (installedAsar === null) {
    return { delta: null, unavailable: { reason: 'no-installed-archive', message: 'no installed archive is known outside a packaged app (installedAsar)' } };
  }
  return { delta: { offered, installedAsar, stateDir }, unavailable: null };
}

// The installed archive's SHA-512 (base64) and size: from the record when
// it names this path, size and modification time, else hashed through one
// descriptor and recorded. Rejects with the system's error when the archive
// cannot be read.
async function installedArchiveHash(fs, path, stateDir, installedAsar) {
  const records = createStateStore(fs, stateDir, undefined, path);
  const factsOf = (stats) => ({ path: path.resolve(installedAsar), size: Number(stats.size), mtimeNs: String(stats.mtimeNs) });
  const known = factsOf(await fs.promises.stat(installedAsar, { bigint: true }));
  const record = await records.read(INSTALLED_ARCHIVE_RECORD).catch(() => null);
  if (record !== null && record.path === known.path && record.size === known.size && record.mtimeNs === known.mtimeNs && typeof record.sha512 === 'string') {
    return { sha512: record.sha512, size: known.size, recorded: true };
  }
  const handle = await fs.promises.open(installedAsar, 'r');
  try {
    const before = await handle.stat({ bigint: true });
    const sha512 = await hashOpenFile(handle, 'sha512', 'base64');
    const after = await handle.stat({ bigint: true });
    // A file written to while it was read has no one hash to remember.
    if (after.size === before.size && after.mtimeNs === before.mtimeNs) {
      await records.write(INSTALLED_ARCHIVE_RECORD, { ...factsOf(before), sha512 }).catch(() => {});
    }
    return { sha512, size: Number(before.size), recorded: false };
  } finally {
    await handle.close();
  }
}

// After a hand-over put the archive with the signed SHA-512 `sha512hex` in
// place at `asar`: its hash is recorded, so that the next update's delta is
// chosen without reading the archive. A failure is no one's concern: the
// archive is then hashed when a delta is offered.
async function rememberInstalledArchive(fs, path, stateDir, asar, sha512hex) {
  try {
    if (typeof asar !== 'string' || !/^[0-9a-f]{128}$/.test(sha512hex ?? '')) return;
    const stats = await fs.promises.stat(asar, { bigint: true });
    const sha512 = Buffer.from(sha512hex, 'hex').toString('base64');
    const record = { path: path.resolve(asar), size: Number(stats.size), mtimeNs: String(stats.mtimeNs), sha512 };
    await createStateStore(fs, stateDir, undefined, path).write(INSTALLED_ARCHIVE_RECORD, record);
  } catch {
    // Hashed when it is needed.
  }
}

// Thrown inside this way: it is left for the next, for `reason`.
class Left extends Error {
  constructor(reason, message) {
    super(message);
    this.reason = reason;
  }
}

// The archive from a delta, placed under its name. `io` is the download's
// (download.js): `fs`, `path`, `fetchFile(file)` (fetches and resumes a file
// to its signed hash), `place(partial, identity)` (renames the decoded file
// to the archive's name and checks it there), `startOver(file)` (removes a
// file's work files), `leavingReason(error)` (the reason a fetch failure
// leaves a way for, or null when it ends the download) and `waiting` (the
// bytes still to fetch of a cut file of another way, or null). Resolves
// with the delta taken ({ from, size }) once the archive is in place;
// false when the way was left (the trail says why), with nothing of it
// left but the bytes of a resumable cut of the delta.
async function downloadDelta(job, io) {
  const { archive, dir, signal, progress, trail, delta } = job;
  const { fs, path } = io;
  const name = path.basename(job.target);
  const leave = (reason, message) => {
    progress.leave();
    trail.leave('archive', 'delta', reason, message);
    return false;
  };
  if (!hasZstdDictionary()) return leave('no-zstd', `this Node (${process.version}) has no zstd with dictionaries in its zlib (${ZSTD_NODE} has)`);
  let installed;
  try {
    installed = await installedArchiveHash(fs, path, delta.stateDir, delta.installedAsar);
  } catch (error) {
    return leave('no-installed-archive', `the installed archive ${delta.installedAsar} could not be read (${error.code ?? error.message})`);
  }
  const chosen = delta.offered.find((offer) => offer.from.sha512 === installed.sha512);
  if (chosen === undefined) {
    const bases = delta.offered.map((offer) => offer.from.version).join(', ');
    return leave('no-delta-from-installed', `the release has deltas from ${bases}, none from the installed archive ${delta.installedAsar} (its SHA-512 is none of theirs)`);
  }
  if (io.waiting !== null && io.waiting <= chosen.size) {
    return leave('resume-pending', `a cut download of another way waits to be resumed, with fewer bytes to fetch (${io.waiting}) than the delta (${chosen.size})`);
  }
  const file = { url: chosen.url, size: chosen.size, sha512: chosen.sha512, partial: path.join(dir, `${name}.zst.partial`), metaName: `${name}.zst.partial` };
  const decoded = { partial: path.join(dir, `${name}.decoded.partial`), metaName: `${name}.decoded.partial` };
  try {
    await io.fetchFile(file);
  } catch (error) {
    const reason = io.leavingReason(error);
    if (reason === null) throw error;
    return leave(reason, `the delta from ${chosen.from.version}: ${error.message}`);
  }
  try {
    const result = await decodeDelta(fs, file.partial, delta.installedAsar, installed.size, decoded.partial, archive.size, signal);
    if (result.digest !== archive.sha512) throw new Left('hash-mismatch', `the delta from ${chosen.from.version} at ${shownUrl(chosen.url)} is signed, but it decodes to other bytes than the signed ones`);
    await io.startOver(file);
    await io.place(decoded.partial, result.identity);
  } catch (error) {
    await io.startOver(decoded);
    await io.startOver(file);
    // A recorded hash that gave other bytes may be of an archive changed
    // since (its size and time kept): the next call hashes the archive.
    if (installed.recorded && ((error instanceof Left && error.reason === 'hash-mismatch') || error instanceof DecodeFailure)) {
      await createStateStore(fs, delta.stateDir, undefined, path).remove(INSTALLED_ARCHIVE_RECORD).catch(() => {});
    }
    if (error instanceof Left) return leave(error.reason, error.message);
    if (error instanceof DecodeFailure) return leave('decode-error', `the delta from ${chosen.from.version} at ${shownUrl(chosen.url)} is signed, but ${error.message}`);
    throw error;
  }
  progress.finish();
  return { from: chosen.from, size: chosen.size };
}

// Decodes the delta at `deltaFile` with the archive at `baseFile` (`baseSize`
// bytes) as its dictionary into `partial`: { digest, identity } when it gave
// exactly `size` bytes; a DecodeFailure when it is no frame for this base
// or decodes to fewer or more bytes (it never writes more than `size`).
async function decodeDelta(fs, deltaFile, baseFile, baseSize, partial, size, signal) {
  let base;
  try {
    base = await readBase(fs, baseFile, baseSize);
  } catch (error) {
    // Gone, changed, or too large to hold: no base for this way.
    throw new Left('no-installed-archive', `the installed archive ${baseFile} could not be read (${error.code ?? error.message})`);
  }
  return decompressInto(fs, deltaFile, partial, size, signal, { decoder: () => createDeltaDecoder(base, size), format: 'zstd frame for the installed archive' });
}

module.exports = {
  INSTALLED_ARCHIVE_RECORD,
  ZSTD_NODE,
  hasZstdDictionary,
  windowLogFor,
  createDeltaDecoder,
  readBase,
  publishedDeltas,
  deltaWay,
  installedArchiveHash,
  rememberInstalledArchive,
  downloadDelta,
};
