'use strict';
// What became of the last update, told to the app on its next start.
//
// Before the swap begins, the launcher writes a pending record to stateDir
// (version, SHA-512, time) and removes any result left from before. The swap
// then writes its result beside it: handover.exe through --result, the
// in-process swap (Linux, macOS) itself. On the next start the two together
// say what happened; a pending record with no result means the swap never
// finished (blocked by antivirus software, killed, the machine shut down).
//
// Reading them settles them: the failed attempts of the version are counted,
// for the loop breaker, and both records are removed. The answer is kept in
// memory, so that every caller in this run (lastUpdate, checkForUpdate) sees
// the same one.
//
// These records guard nothing: one that cannot be read (cut off by a crash,
// a full disk) is reported as what it means where it can be (an interrupted
// hand-over) and replaced, never a reason to fail every later check. Only
// the record of accepted versions (the rollback floor) fails closed.

const { createStateStore } = require('./state.js');
const { isVersion } = require('../release/version.js');
const { hashFile } = require('../download/file-hash.js');
const { unpackedFiles } = require('../release/asar-header.js');
const { folderMismatches } = require('../unpacked/unpacked.js');
const { unpackedDownloadPaths } = require('../download/unpacked-download.js');
const { rememberInstalledArchive } = require('../download/delta.js');

const PENDING_RECORD = 'pending-update';
const RESULT_RECORD = 'last-update';
// Where handover.exe writes its result (--result), in stateDir.
const RESULT_FILE = `${RESULT_RECORD}.json`;
const ATTEMPTS_RECORD = 'update-attempts';
const INSTALLED_RECORD = 'installed-version';

// What handover.exe writes, and what the in-process swap writes the same way.
const OUTCOMES = new Set(['updated', 'relaunch-failed', 'failed', 'restore-failed', 'refused', 'timed-out']);
// Outcomes after which the version is in place: not a failed attempt.
const INSTALLED = new Set(['updated', 'relaunch-failed']);

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

// The state of one run's records (`ctx`): the surroundings' fs(), now()
// and path() (the path module of the platform whose paths stateDir holds),
// the answer settled per state folder, and the versions whose refusal was
// counted in this run, per state folder.
function store(ctx, stateDir) {
  return createStateStore(ctx.fs(), stateDir, undefined, ctx.path());
}

function timestamp(ctx) {
  return new Date(ctx.now()).toISOString();
}

// Written before the swap starts: a result from an earlier run must not be
// taken for this one's. `asar` is the archive the swap replaces, where the
// next start can look for the new one if no result was written; `newAsar`
// and `newUnpacked` name the pair put in place (the folder null when only
// the archive is).
async function begin(ctx, stateDir, { version, sha512, asar = null, newAsar = null, newUnpacked = null }) {
  const records = store(ctx, stateDir);
  ctx.settled.delete(stateDir);
  await records.remove(RESULT_RECORD);
  await records.write(PENDING_RECORD, { version, sha512, asar, newAsar, newUnpacked, time: timestamp(ctx) });
}

// The swap did not start after all (a vetoed quit, a helper that could not
// be started before the app quit): as if nothing had been begun.
async function cancel(ctx, stateDir) {
  ctx.settled.delete(stateDir);
  await store(ctx, stateDir).remove(PENDING_RECORD);
}

// The result of a swap done here, in the form handover.exe writes it; a
// failed one's message is also its error.
async function finish(ctx, stateDir, outcome, message) {
  ctx.settled.delete(stateDir);
  const error = INSTALLED.has(outcome) ? null : message;
  await store(ctx, stateDir).write(RESULT_RECORD, { outcome, message, error, relaunchedPid: null, time: timestamp(ctx), log: null });
}

// `currentVersion`, when known, is the version the running app reports:
// an update recorded as in place that is not what runs did not take.
function lastUpdate(ctx, stateDir, { currentVersion = null } = {}) {
  if (!ctx.settled.has(stateDir)) {
    const answer = settle(ctx, stateDir, currentVersion);
    ctx.settled.set(stateDir, answer);
    // A state folder that could not be read is tried again next time.
    answer.catch(() => ctx.settled.delete(stateDir));
  }
  return ctx.settled.get(stateDir);
}

async function settle(ctx, stateDir, currentVersion) {
  const records = store(ctx, stateDir);
  const pending = await readPending(records);
  if (pending === null) return null;
  const version = isObject(pending) && typeof pending.version === 'string' ? pending.version : null;
  let result = await readResult(records);
  if (result === null || typeof result === 'string') result = (await installedWithoutResult(ctx, pending)) ?? result;
  const described = describe(pending, version, result);
  if (INSTALLED.has(described.outcome)) await removeUnpackedDownload(ctx, pending);
  const outcome = checkVersion(described, currentVersion);
  if (version !== null) await countAttempt(records, version, outcome.outcome);
  // Installed is what a hand-over put in place and the app confirmed, never
  // what a check has seen.
  if (version !== null && outcome.outcome === 'updated') {
    await records.write(INSTALLED_RECORD, { version, time: outcome.time });
    // The signed hash of the archive now in place: the next delta is chosen by it.
    await rememberInstalledArchive(ctx.fs(), ctx.path(), stateDir, pending.asar, pending.sha512);
  }
  await records.remove(RESULT_RECORD);
  await records.remove(PENDING_RECORD);
  return outcome;
}

// The pending record; a text saying why it cannot be read; or null.
async function readPending(records) {
  try {
    return await records.read(PENDING_RECORD);
  } catch (error) {
    return `the record of it could not be read: ${error.message}`;
  }
}

// A swap can end between its last rename and its result (a crash, the
// machine shut down): when the archive in the app's place is the pending
// update's, by its SHA-512, the update is in place, and that is its outcome.
async function installedWithoutResult(ctx, pending) {
  if (!isObject(pending) || typeof pending.asar !== 'string' || !/^[0-9a-f]{128}$/.test(pending.sha512 ?? '')) return null;
  let digest;
  try {
    ({ digest } = await hashFile(ctx.fs(), pending.asar, 'sha512', 'hex'));
  } catch {
    return null;
  }
  if (digest !== pending.sha512) return null;
  // A unit is in place only when the folder beside the archive is the
  // new one too: a swap cut off between its two switches is not done.
  if (typeof pending.newUnpacked === 'string' && !(await unpackedInPlace(ctx, pending.asar))) return null;
  return {
    outcome: 'updated',
    message: `The new archive is in place at ${pending.asar} (it matches the update's SHA-512), though the hand-over left no result.`,
    time: pending.time,
    log: null,
  };
}

// Once a unit is in place, the tar its folder came from, and the version's
// folder the swap moved it out of, are of no more use: removed, so that
// they do not pile up, one per update. Only what downloadUpdate makes is
// touched (the folder named as it names it; the version folder only when
// empty), and a removal that fails is left for no one to mind. After any
// other outcome both stay, for the next attempt.
async function removeUnpackedDownload(ctx, pending) {
  if (typeof pending.newUnpacked !== 'string' || !isVersion(pending.version)) return;
  const path = ctx.path();
  const versionDir = path.dirname(pending.newUnpacked);
  const made = unpackedDownloadPaths(path, path.dirname(versionDir), pending.version);
  if (made.folder !== pending.newUnpacked) return;
  const fs = ctx.fs();
  await fs.promises.rm(made.tar, { force: true }).catch(() => {});
  await fs.promises.rmdir(versionDir).catch(() => {});
}

// Whether `<asar>.unpacked` holds every file the archive at `asar` lists.
async function unpackedInPlace(ctx, asar) {
  try {
    const expected = await unpackedFiles(ctx.fs().promises, asar);
    return (await folderMismatches(ctx.fs(), `${asar}.unpacked`, expected, { join: ctx.path().join })).length === 0;
  } catch {
    return false;
  }
}

// The result document, or a text saying why there is none that can be used.
async function readResult(records) {
  try {
    const result = await records.read(RESULT_RECORD);
    if (result === null) return null;
    if (!isObject(result) || !OUTCOMES.has(result.outcome)) return `${records.recordPath(RESULT_RECORD)} holds no known outcome`;
    return result;
  } catch (error) {
    return error.message;
  }
}

function describe(pending, version, result) {
  const what = version === null ? 'The update' : `The update to version ${version}`;
  if (result === null || typeof result === 'string') {
    const why =
      typeof pending === 'string' ? pending : result === null ? 'it left no result' : `its result could not be read (${result})`;
    return {
      outcome: 'interrupted',
      version,
      message: `${what} did not finish: ${why}. Antivirus software may have blocked it, it may have been ended, or the machine shut down.`,
      error: null,
      time: typeof pending?.time === 'string' ? pending.time : null,
      logPath: null,
    };
  }
  return {
    outcome: result.outcome,
    version,
    message: typeof result.message === 'string' ? result.message : '',
    error: typeof result.error === 'string' ? result.error : null,
    time: typeof result.time === 'string' ? result.time : null,
    logPath: typeof result.log === 'string' ? result.log : null,
  };
}

// An archive put in place whose app reports another version is not the
// update it was offered as: the same update would be offered again at every
// start. Counted as a failed attempt, so that the loop breaker ends that.
function checkVersion(outcome, currentVersion) {
  if (outcome.outcome !== 'updated' || outcome.version === null || currentVersion === null || outcome.version === currentVersion) return outcome;
  return {
    ...outcome,
    outcome: 'version-mismatch',
    message:
      `The update to version ${outcome.version} was put in place, but the app reports version ${currentVersion}: ` +
      `the archive's package.json does not say ${outcome.version}. It is offered again until the loop breaker skips it.`,
  };
}

async function countAttempt(records, version, outcome) {
  const counts = await readAttempts(records);
  if (INSTALLED.has(outcome)) {
    if (!Object.hasOwn(counts, version)) return;
    delete counts[version];
  } else {
    counts[version] = (counts[version] ?? 0) + 1;
  }
  await records.write(ATTEMPTS_RECORD, counts);
}

// The counts; none when the record cannot be read (the next count
// replaces it).
async function readAttempts(records) {
  const counts = await records.read(ATTEMPTS_RECORD).catch(() => null);
  if (!isObject(counts)) return {};
  const valid = {};
  for (const [version, count] of Object.entries(counts)) {
    if (Number.isSafeInteger(count) && count > 0) valid[version] = count;
  }
  return valid;
}

// The version the last `updated` hand-over installed, after settling the
// last update; null when none is known. A record that cannot be read is
// none: the running version still floors what is offered.
async function installedVersion(ctx, stateDir, running) {
  await lastUpdate(ctx, stateDir, running);
  const record = await store(ctx, stateDir).read(INSTALLED_RECORD).catch(() => null);
  return isObject(record) && isVersion(record.version) ? record.version : null;
}

// A downloaded update of `version` that the launcher refused before any
// hand-over began (the preflight, the signed hash): a failed attempt, as a
// failed hand-over is, so that the loop breaker ends an update that cannot
// be installed here instead of offering it at every start. Counted once
// per run: the same refusal asked for again (installOnQuit, then
// quitAndHandover) is one attempt.
async function refused(ctx, stateDir, version, running) {
  const counted = ctx.refusedHere.get(stateDir) ?? new Set();
  if (counted.has(version)) return;
  counted.add(version);
  ctx.refusedHere.set(stateDir, counted);
  try {
    // The last hand-over is counted first: both add to the same record.
    await lastUpdate(ctx, stateDir, running);
    await countAttempt(store(ctx, stateDir), version, 'refused');
  } catch (error) {
    counted.delete(version);
    throw error;
  }
}

// The failed attempts per version, after settling the last update.
async function updateAttempts(ctx, stateDir, running) {
  await lastUpdate(ctx, stateDir, running);
  return readAttempts(store(ctx, stateDir));
}

// Forgets the failed attempts of `version`, or of every version.
async function resetUpdateAttempts(ctx, stateDir, version, running) {
  await lastUpdate(ctx, stateDir, running);
  const records = store(ctx, stateDir);
  if (version === undefined) ctx.refusedHere.delete(stateDir);
  else ctx.refusedHere.get(stateDir)?.delete(version);
  if (version === undefined) {
    await records.remove(ATTEMPTS_RECORD);
    return;
  }
  const counts = await readAttempts(records);
  if (!Object.hasOwn(counts, version)) return;
  delete counts[version];
  await records.write(ATTEMPTS_RECORD, counts);
}

// The records of one run, over `surroundings` ({ fs(), now(), path() }):
// what the launcher and the update client share, so that both see one
// answer for the last update.
function createOutcomes(surroundings) {
  const ctx = { fs: surroundings.fs, now: surroundings.now, path: surroundings.path, settled: new Map(), refusedHere: new Map() };
  return {
    begin: (stateDir, pending) => begin(ctx, stateDir, pending),
    cancel: (stateDir) => cancel(ctx, stateDir),
    finish: (stateDir, outcome, message) => finish(ctx, stateDir, outcome, message),
    lastUpdate: (stateDir, running) => lastUpdate(ctx, stateDir, running),
    refused: (stateDir, version, running) => refused(ctx, stateDir, version, running),
    installedVersion: (stateDir, running) => installedVersion(ctx, stateDir, running),
    updateAttempts: (stateDir, running) => updateAttempts(ctx, stateDir, running),
    resetUpdateAttempts: (stateDir, version, running) => resetUpdateAttempts(ctx, stateDir, version, running),
  };
}

module.exports = { createOutcomes, RESULT_FILE, PENDING_RECORD };
