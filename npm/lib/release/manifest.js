'use strict';
// The release manifest: one JSON document, the payload of the signed
// envelope. Read only after its signature holds; fields it does not know are
// ignored, so that a later publisher can add some without breaking an older
// app.
//
//   { "schema": 1, "appId": "com.example.app", "channel": "stable",
//     "version": "1.2.0", "releasedAt": "2026-01-01T00:00:00Z",
//     "expiresAt": "2026-01-31T00:00:00Z",
//     "archive": { "url": "app-1.2.0.asar", "size": 123, "sha512": "<base64>",
//                  "chunks": { "url": "app-1.2.0.asar.chunks", "size": 70, "sha512": "<base64>",
//                              "chunker": "gear32-4k-16k-64k" },
//                  "compressed": { "url": "app-1.2.0.asar.br", "size": 45, "sha512": "<base64>",
//                                  "encoding": "br" },
//                  "deltas": [{ "from": { "version": "1.1.0", "sha512": "<base64>" },
//                               "url": "app-1.2.0.asar.from-1.1.0.zst", "size": 9, "sha512": "<base64>" }] },
//     "notes": "...",
//     "unpacked": { "url": "app-1.2.0.asar.unpacked.tar", "size": 123, "sha512": "<base64>",
//                   "compressed": { "url": "app-1.2.0.asar.unpacked.tar.br", "size": 45,
//                                   "sha512": "<base64>", "encoding": "br" } },
//     "runtime": { "electron": ">=30 <31" }, "rollout": { "percentage": 25 },
//     "target": { "platform": "win32", "arch": "x64" } }
//
// `unpacked` (the tar of app.asar.unpacked, optionally with the tar
// compressed beside it) and `runtime` are there only when the release has
// them; without `rollout`, every install takes it. `target` names the
// platform and architecture (as Node's process.platform and process.arch
// spell them) whose installs the release is for: a release with native
// modules is built for one; without it, every install takes the release.
// archive.chunks (the chunk index, for a download
// of what changed) and archive.compressed (the archive compressed, for a
// whole download) are optional too. A chunker or an encoding this version
// does not know is no error: the app then downloads the plain archive.
// archive.deltas (optional) lists deltas from older releases' archives, each
// a zstd frame that gives this archive when decoded with the old archive
// (`from`, named by its SHA-512) as its dictionary.

const { HandoverError } = require('../errors.js');
const { isVersion } = require('./version.js');
const { isElectronRange } = require('./runtime.js');

const SCHEMA = 1;
const RFC3339 = /^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(\.\d{1,9})?([Zz]|[+-](\d{2}):(\d{2}))$/;
const SHA512_BASE64 = /^[A-Za-z0-9+/]{86}==$/;

// A time stamp in RFC 3339 form whose fields name a real moment (no 30
// February, no hour 24).
function isTimestamp(text) {
  const match = typeof text === 'string' ? RFC3339.exec(text) : null;
  if (match === null) return false;
  const [year, month, day, hour, minute, second] = match.slice(1, 7).map(Number);
  const date = new Date(Date.UTC(year, month - 1, day, hour, minute, second));
  const offsetOk = match[9] === undefined || (Number(match[9]) < 24 && Number(match[10]) < 60);
  return (
    offsetOk &&
    date.getUTCFullYear() === year &&
    date.getUTCMonth() === month - 1 &&
    date.getUTCDate() === day &&
    date.getUTCHours() === hour &&
    date.getUTCMinutes() === minute &&
    date.getUTCSeconds() === second
  );
}

// RFC 3339 in UTC, to the second.
function timestamp(date) {
  return date.toISOString().replace(/\.\d{3}Z$/, 'Z');
}

function isSha512(text) {
  return typeof text === 'string' && SHA512_BASE64.test(text) && Buffer.from(text, 'base64').toString('base64') === text;
}

const nonEmpty = (value) => typeof value === 'string' && value.length > 0;
const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

// What is wrong with the file `name` a release publishes: its URL, size and hash.
function fileProblem(file, name) {
  if (!isObject(file)) return `${name} is not an object`;
  if (!nonEmpty(file.url)) return `${name}.url is not a non-empty string`;
  if (!Number.isSafeInteger(file.size) || file.size <= 0) return `${name}.size is not a positive integer`;
  if (!isSha512(file.sha512)) return `${name}.sha512 is not a SHA-512 digest in base64`;
  return null;
}

// What is wrong with the file `name` beside the archive (archive.chunks,
// archive.compressed), its `kind` field included.
function sideFileProblem(file, name, kind) {
  const problem = fileProblem(file, name);
  if (problem !== null) return problem;
  return nonEmpty(file[kind]) ? null : `${name}.${kind} is not a non-empty string`;
}

function sideFile(file, kind) {
  return file === undefined ? null : { url: file.url, size: file.size, sha512: file.sha512, [kind]: file[kind] };
}

// What is wrong with a manifest's fields, or null when nothing is.
function manifestProblem(manifest) {
  if (manifest === null || typeof manifest !== 'object' || Array.isArray(manifest)) return 'it is not a JSON object';
  if (manifest.schema !== SCHEMA) return `its schema is ${JSON.stringify(manifest.schema)}, and only schema ${SCHEMA} is understood`;
  if (!nonEmpty(manifest.appId)) return 'appId is not a non-empty string';
  if (!nonEmpty(manifest.channel)) return 'channel is not a non-empty string';
  if (!isVersion(manifest.version)) return `version ${JSON.stringify(manifest.version)} is not a semantic version`;
  for (const field of ['releasedAt', 'expiresAt']) {
    if (!isTimestamp(manifest[field])) return `${field} ${JSON.stringify(manifest[field])} is not an RFC 3339 time stamp`;
  }
  const { archive } = manifest;
  if (!isObject(archive)) return 'archive is not an object';
  if (!nonEmpty(archive.url)) return 'archive.url is not a non-empty string';
  if (!Number.isSafeInteger(archive.size) || archive.size <= 0) return 'archive.size is not a positive integer';
  if (!isSha512(archive.sha512)) return 'archive.sha512 is not a SHA-512 digest in base64';
  if (archive.chunks !== undefined) {
    const problem = sideFileProblem(archive.chunks, 'archive.chunks', 'chunker');
    if (problem !== null) return problem;
  }
  if (archive.compressed !== undefined) {
    const problem = sideFileProblem(archive.compressed, 'archive.compressed', 'encoding');
    if (problem !== null) return problem;
  }
  if (archive.deltas !== undefined) {
    const problem = deltasProblem(archive.deltas);
    if (problem !== null) return problem;
  }
  if (manifest.notes !== undefined && typeof manifest.notes !== 'string') return 'notes is not a string';
  if (manifest.downgrade !== undefined && typeof manifest.downgrade !== 'boolean') return 'downgrade is not true or false';
  return (
    unpackedProblem(manifest.unpacked) ??
    runtimeProblem(manifest.runtime) ??
    rolloutProblem(manifest.rollout) ??
    targetProblem(manifest.target)
  );
}

// At most this many deltas: one per older release an app may still run.
const MAX_DELTAS = 100;

// The deltas from older archives, each from another one.
function deltasProblem(deltas) {
  if (!Array.isArray(deltas)) return 'archive.deltas is not an array';
  if (deltas.length > MAX_DELTAS) return `archive.deltas lists more than ${MAX_DELTAS} deltas`;
  const bases = new Set();
  for (const [i, delta] of deltas.entries()) {
    const name = `archive.deltas[${i}]`;
    const problem = fileProblem(delta, name);
    if (problem !== null) return problem;
    if (!isObject(delta.from)) return `${name}.from is not an object`;
    if (!isVersion(delta.from.version)) return `${name}.from.version ${JSON.stringify(delta.from.version)} is not a semantic version`;
    if (!isSha512(delta.from.sha512)) return `${name}.from.sha512 is not a SHA-512 digest in base64`;
    if (bases.has(delta.from.sha512)) return `${name}.from names the same archive as an earlier delta`;
    bases.add(delta.from.sha512);
  }
  return null;
}

// The tar of app.asar.unpacked, when the release has one.
function unpackedProblem(unpacked) {
  if (unpacked === undefined) return null;
  const problem = fileProblem(unpacked, 'unpacked');
  if (problem !== null || unpacked.compressed === undefined) return problem;
  return sideFileProblem(unpacked.compressed, 'unpacked.compressed', 'encoding');
}

const PLATFORMS = ['win32', 'linux', 'darwin'];
const ARCH = /^[a-z][a-z0-9]*$/;

// The platform and architecture the release is built for, when it says.
function targetProblem(target) {
  if (target === undefined) return null;
  if (!isObject(target)) return 'target is not an object';
  if (!PLATFORMS.includes(target.platform)) return `target.platform ${JSON.stringify(target.platform)} is not one of ${PLATFORMS.join(', ')}`;
  if (typeof target.arch !== 'string' || !ARCH.test(target.arch)) return `target.arch ${JSON.stringify(target.arch)} is not an architecture name such as x64 or arm64`;
  return null;
}

// The Electron the release needs, when it says.
function runtimeProblem(runtime) {
  if (runtime === undefined) return null;
  if (!isObject(runtime)) return 'runtime is not an object';
  if (runtime.electron !== undefined && !isElectronRange(runtime.electron)) {
    return `runtime.electron ${JSON.stringify(runtime.electron)} is not a semver range`;
  }
  return null;
}

// A share of installs in per cent: an integer from 0 (halted) to 100.
function isPercentage(value) {
  return Number.isSafeInteger(value) && value >= 0 && value <= 100;
}

function rolloutProblem(rollout) {
  if (rollout === undefined) return null;
  if (!isObject(rollout)) return 'rollout is not an object';
  if (!isPercentage(rollout.percentage)) return `rollout.percentage ${JSON.stringify(rollout.percentage)} is not an integer from 0 to 100`;
  return null;
}

// The manifest's known fields from its verified bytes; ERR_HANDOVER_MANIFEST
// when they are not a manifest this version understands.
function parseManifest(bytes) {
  let manifest;
  try {
    manifest = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes));
  } catch {
    manifest = undefined;
  }
  const problem = manifest === undefined ? 'it is not a JSON document' : manifestProblem(manifest);
  if (problem !== null) {
    throw new HandoverError('ERR_HANDOVER_MANIFEST', `The update's manifest is malformed: ${problem}. Nothing was installed.`);
  }
  const { appId, channel, version, releasedAt, expiresAt, archive, notes, unpacked, runtime, rollout, target } = manifest;
  return {
    appId,
    channel,
    version,
    // The publisher's withdrawal: this release is offered even below the running version.
    downgrade: manifest.downgrade === true,
    releasedAt,
    expiresAt,
    archive: {
      url: archive.url,
      size: archive.size,
      sha512: archive.sha512,
      chunks: sideFile(archive.chunks, 'chunker'),
      compressed: sideFile(archive.compressed, 'encoding'),
      deltas: (archive.deltas ?? []).map(({ from, url, size, sha512 }) => ({ from: { version: from.version, sha512: from.sha512 }, url, size, sha512 })),
    },
    notes: notes ?? null,
    unpacked:
      unpacked === undefined
        ? null
        : { url: unpacked.url, size: unpacked.size, sha512: unpacked.sha512, compressed: sideFile(unpacked.compressed, 'encoding') },
    runtime: { electron: runtime?.electron ?? null },
    rollout: { percentage: rollout?.percentage ?? 100 },
    target: target === undefined ? null : { platform: target.platform, arch: target.arch },
  };
}

// The bytes of a new manifest. Throws a TypeError naming the first field that
// is wrong, so that no publisher signs what no app would accept.
function manifestBytes(fields) {
  const manifest = { schema: SCHEMA, ...fields };
  if (manifest.notes === undefined || manifest.notes === null) delete manifest.notes;
  if (manifest.rollout === undefined || manifest.rollout === null) delete manifest.rollout;
  if (manifest.target === undefined || manifest.target === null) delete manifest.target;
  const problem = manifestProblem(manifest);
  if (problem !== null) throw new TypeError(`cannot make a manifest: ${problem}`);
  return Buffer.from(`${JSON.stringify(manifest, null, 2)}\n`, 'utf8');
}

// The bytes of the manifest `bytes` with the fields in `changes` (a new
// expiresAt, a new rollout) replaced: every other field, unknown ones
// included, stays as it was.
function renewedManifestBytes(bytes, changes) {
  const manifest = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes));
  const problem = manifestProblem(manifest);
  if (problem !== null) throw new TypeError(`the signed manifest is malformed: ${problem}`);
  return manifestBytes({ ...manifest, ...changes });
}

module.exports = { SCHEMA, PLATFORMS, MAX_DELTAS, isTimestamp, timestamp, isSha512, isPercentage, parseManifest, manifestBytes, renewedManifestBytes };
