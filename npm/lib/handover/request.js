'use strict';
// An update request, as the launcher's calls take it: the options checked
// (the new archive and folder, the pid, the relaunch rule, the version and
// its signed hash, the swap's targets), the state folder, and the version
// that runs. `ctx` is the launcher's context (surroundings.js).

const { HandoverError } = require('../errors.js');
const unpackedHandover = require('./unpacked-handover.js');
const { optionsError, requireAbsolute, swapTargets, newArchive } = require('./targets.js');

// For the calls that read what became of the last update.
function outcomeOptionsError(what) {
  return new HandoverError('ERR_HANDOVER_OPTIONS', `Cannot read the outcome of the last update: ${what}. Nothing has changed.`);
}

// The update's SHA-512 in hex, for handover.exe's --sha512: `sha512` of
// the downloaded update (base64), else none.
function updateSha512(options) {
  const value = options.update?.sha512;
  if (value === undefined) return null;
  const digest = typeof value === 'string' && /^[A-Za-z0-9+/]{86}==$/.test(value) ? Buffer.from(value, 'base64') : null;
  if (digest === null || digest.length !== 64) throw optionsError('update.sha512 must be the SHA-512 that downloadUpdate resolved with');
  return digest.toString('hex');
}

function updateRequest(ctx, options) {
  if (options === null || typeof options !== 'object') throw optionsError('the options must be an object with newAsar or update');
  const newAsar = newArchive(ctx, options);
  const pid = options.pid ?? ctx.pid();
  if (!Number.isSafeInteger(pid) || pid <= 0) throw optionsError(`pid must be a positive integer, got ${JSON.stringify(pid)}`);
  const relaunchOnFailure = options.relaunchOnFailure ?? true;
  if (typeof relaunchOnFailure !== 'boolean') throw optionsError('relaunchOnFailure must be true or false');
  const version = options.update?.version ?? options.version ?? null;
  if (version !== null && typeof version !== 'string') throw optionsError('version must be a string');
  const newUnpacked = unpackedHandover.newUnpackedOf(options, { fs: ctx.fs(), paths: ctx.path(), fail: optionsError });
  return { newAsar, newUnpacked, pid, relaunchOnFailure, version, sha512: updateSha512(options), ...swapTargets(ctx, options) };
}

// Where the launcher keeps its records: `stateDir`, else the one the
// launcher was made with, else `userData/handover` in Electron; null when
// there is none and `required` is false.
function stateDirOf(ctx, options, required, failure = optionsError) {
  let dir = options.stateDir ?? ctx.stateDir();
  if (dir === undefined) {
    const app = ctx.app();
    if (app && typeof app.getPath === 'function') dir = ctx.path().join(app.getPath('userData'), 'handover');
  }
  if (dir === undefined) {
    if (required) throw failure("stateDir is needed outside Electron's main process");
    return null;
  }
  return requireAbsolute(ctx, 'stateDir', dir, failure);
}

// The version the running app reports: `currentVersion`, else Electron's
// app.getVersion(); null when neither is there.
function runningVersion(ctx, options) {
  const given = options.currentVersion;
  if (given !== undefined && typeof given !== 'string') throw outcomeOptionsError('currentVersion must be a string');
  if (given !== undefined) return given;
  return appVersion(ctx);
}

function appVersion(ctx) {
  const app = ctx.app();
  return app && typeof app.getVersion === 'function' ? app.getVersion() : null;
}

// The options of the calls that read the outcome, with their state folder
// and the running version.
function outcomeState(ctx, options) {
  const given = options ?? {};
  if (typeof given !== 'object') throw outcomeOptionsError('the options must be an object');
  return { given, stateDir: stateDirOf(ctx, given, true, outcomeOptionsError), running: { currentVersion: runningVersion(ctx, given) } };
}

// What the pending record says of the update: its version and hash, the
// archive it replaces, and the pair it puts in place (the folder null when
// only the archive is).
function pendingOf(request) {
  return { version: request.version, sha512: request.sha512, asar: request.oldAsar, newAsar: request.newAsar, newUnpacked: request.newUnpacked ?? null };
}

module.exports = { outcomeOptionsError, updateRequest, stateDirOf, appVersion, outcomeState, pendingOf };
