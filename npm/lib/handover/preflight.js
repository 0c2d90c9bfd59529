'use strict';
// The preflight: whether an archive swap can work on this machine, asked
// before anything changes. It looks at files and the environment only; what
// it needs to know of the running app (platform, environment, resources
// folder, executable, pid, whether it is packaged) comes through the
// launcher's context `ctx` (surroundings.js), read at each call, so that
// this module never touches Electron.

const { randomBytes } = require('crypto');
const { FUSE, readFuseWire, isFuseOn } = require('./fuse-wire.js');
const { unpackedFiles } = require('../release/asar-header.js');
const { folderMismatches, listMismatches } = require('../unpacked/unpacked.js');
const unpackedHandover = require('./unpacked-handover.js');
const { HandoverError } = require('../errors.js');
const { HELPER_NAME, isFile, helperCandidates, helperPath } = require('./helper-path.js');
const { optionsError, swapTargets, newArchive } = require('./targets.js');

function refusal(reason, detail) {
  return { ok: false, reason, detail };
}

// The refusals that a path the app passed can cause, by the option that
// passed it.
const REFUSED_OPTION = { 'old-archive-missing': 'oldAsar', 'not-an-executable': 'appExecutable', 'no-helper': 'helperPath' };
// Refusals of the call rather than of the update: startHandover off
// Windows, and an unpackaged run (`electron .`), which is no install at all
// and may share its state folder with the installed app.
const CALL_REFUSALS = new Set(['not-windows', 'not-packaged']);

// Whether the refusal `check` of a swap asked for with `options` counts as
// a failed attempt of the update, for the loop breaker. A refusal of the
// update itself (its unpacked files) does; so does one about this install
// that will not change by itself (a resources folder this user cannot
// write, the integrity fuse, an AppImage, no helper shipped), since the
// same download would be refused again at every start. One caused by the
// app's call does not: a wrong path it passed, or a call that cannot work
// in this kind of run.
function refusalCounts(check, options) {
  if (CALL_REFUSALS.has(check.reason)) return false;
  const option = REFUSED_OPTION[check.reason];
  return option === undefined || options?.[option] === undefined;
}

// The helper to use: the one given as helperPath, else the first found.
function findHelper(ctx, targets) {
  if (targets.helperPath !== undefined) {
    return isFile(ctx, targets.helperPath)
      ? { ok: true, helper: targets.helperPath }
      : refusal('no-helper', `${HELPER_NAME} was not found at ${targets.helperPath}.`);
  }
  const helper = helperPath(ctx);
  if (helper !== null) return { ok: true, helper };
  return refusal('no-helper', `${HELPER_NAME} was not found; looked at ${helperCandidates(ctx).join(', ')}.`);
}

// An app run as `electron .` has no archive of its own to replace: its
// resources folder is Electron's, in node_modules.
function checkPackaged(ctx) {
  if (ctx.app()?.isPackaged === false) {
    return refusal('not-packaged', "The app is not packaged (app.isPackaged is false): the archive beside Electron's runtime is Electron's, not the app's.");
  }
  return { ok: true };
}

function isDirectory(fs, folder) {
  try {
    return fs.statSync(folder).isDirectory();
  } catch {
    return false;
  }
}

function checkOldArchive(ctx, oldAsar) {
  const fs = ctx.fs();
  let stats;
  try {
    stats = fs.statSync(oldAsar);
  } catch (error) {
    const folder = ctx.path().dirname(oldAsar);
    const why = isDirectory(fs, folder) ? `(${error.code ?? error.message})` : `(its folder ${folder} does not exist)`;
    return refusal('old-archive-missing', `The archive to replace, ${oldAsar}, does not exist ${why}.`);
  }
  if (!stats.isFile()) return refusal('old-archive-missing', `The archive to replace, ${oldAsar}, is not a file.`);
  return { ok: true };
}

// Whether this user can create and rename files in `folder`, as the swap
// does. On Windows, access() only looks at the read-only attribute, which
// folders ignore, so there a probe file is made and removed again; elsewhere
// access() answers for permissions and read-only mounts alike.
function folderWritable(ctx, folder) {
  const fs = ctx.fs();
  try {
    if (ctx.platform() !== 'win32') {
      fs.accessSync(folder, fs.constants.W_OK);
      return { ok: true };
    }
    const probe = ctx.path().join(folder, `.handover-write-check-${ctx.pid()}-${randomBytes(4).toString('hex')}`);
    fs.closeSync(fs.openSync(probe, 'wx'));
    fs.unlinkSync(probe);
    return { ok: true };
  } catch (error) {
    if (error.code === 'ENOENT') return refusal('old-archive-missing', `The folder of the archive, ${folder}, does not exist.`);
    return refusal('resources-not-writable', `The folder of the archive, ${folder}, is not writable by this user (${error.code ?? error.message}).`);
  }
}

// The app's executable must be a Windows program, which starts with "MZ":
// app.getAppPath() gives the archive, and handover would start that.
async function checkExecutable(ctx, appExecutable) {
  let head;
  try {
    const handle = await ctx.fs().promises.open(appExecutable, 'r');
    try {
      head = Buffer.alloc(2);
      const { bytesRead } = await handle.read(head, 0, 2, 0);
      head = head.subarray(0, bytesRead);
    } finally {
      await handle.close();
    }
  } catch (error) {
    return refusal('not-an-executable', `The app's executable, ${appExecutable}, could not be read (${error.code ?? error.message}).`);
  }
  if (head.toString('latin1') !== 'MZ') {
    return refusal(
      'not-an-executable',
      `The app's executable, ${appExecutable}, is not a Windows program: pass process.execPath, not app.getAppPath(), which is the archive.`,
    );
  }
  return { ok: true };
}

// The .app folder that holds the executable, or null.
function appBundle(ctx, appExecutable) {
  const path = ctx.path();
  for (let dir = path.dirname(appExecutable); dir !== path.dirname(dir); dir = path.dirname(dir)) {
    if (dir.endsWith('.app')) return dir;
  }
  return null;
}

async function checkWindows(ctx, targets) {
  const helper = findHelper(ctx, targets);
  if (!helper.ok) return helper;
  const executable = await checkExecutable(ctx, targets.appExecutable);
  if (!executable.ok) return executable;
  const writable = folderWritable(ctx, ctx.path().dirname(targets.oldAsar));
  if (!writable.ok) return writable;
  let wire;
  try {
    wire = await readFuseWire(ctx.fs().promises, targets.appExecutable);
  } catch (cause) {
    throw new HandoverError(
      'ERR_HANDOVER_OPTIONS',
      `Cannot start the update: the app's executable, ${targets.appExecutable}, could not be read (${cause.code ?? cause.message}). Nothing has changed.`,
      { cause },
    );
  }
  if (isFuseOn(wire, FUSE.enableEmbeddedAsarIntegrityValidation)) {
    return refusal(
      'asar-integrity-fuse',
      `The app's executable, ${targets.appExecutable}, has the EnableEmbeddedAsarIntegrityValidation fuse on: it would refuse a swapped archive and the app would not start again.`,
    );
  }
  return { ok: true };
}

function checkMac(ctx, targets) {
  const bundle = appBundle(ctx, targets.appExecutable);
  if (bundle !== null && isFile(ctx, ctx.path().join(bundle, 'Contents', '_CodeSignature', 'CodeResources'))) {
    return refusal('signed-app-bundle', `The app bundle ${bundle} is signed: its sealed resources forbid changing the archive.`);
  }
  return folderWritable(ctx, ctx.path().dirname(targets.oldAsar));
}

function checkLinux(ctx, targets) {
  const variables = ctx.env();
  if (variables.APPIMAGE) {
    return refusal('appimage', 'The app runs as an AppImage, whose files are read-only: update the AppImage file instead.');
  }
  if (variables.SNAP) {
    return refusal('snap', 'The app runs as a snap, whose files are read-only: snap updates it.');
  }
  return folderWritable(ctx, ctx.path().dirname(targets.oldAsar));
}

// The files the archive keeps beside it, in app.asar.unpacked, must be
// those it lists: in the folder the update brings, which replaces the
// installed one, else in the installed one, when only the archive is
// swapped. An archive whose header cannot be read lists none
// (downloadUpdate checked its structure; a path given as newAsar is the
// app's own to vouch for).
async function checkUnpacked(ctx, targets) {
  let expected;
  try {
    expected = await unpackedFiles(ctx.fs().promises, targets.newAsar);
  } catch {
    return { ok: true };
  }
  const folder = targets.newUnpacked ?? `${targets.oldAsar}.unpacked`;
  const wrong = await folderMismatches(ctx.fs(), folder, expected, { join: ctx.path().join });
  if (wrong.length === 0) return { ok: true };
  const consequence =
    targets.newUnpacked === null || targets.newUnpacked === undefined
      ? 'Swapping only the archive would break the app; install the new version in full instead.'
      : 'The downloaded folder changed since it was checked; download the update again.';
  return refusal(
    'unpacked-mismatch',
    `The new archive needs unpacked files that ${folder} does not hold as it lists them: ${listMismatches(wrong)}. ${consequence}`,
  );
}

// A folder to put in place with the archive needs a helper that replaces
// both; the in-process swap (Linux, macOS) replaces the archive only.
function checkUnpackedReplaceable(ctx, targets) {
  const folder = `${targets.oldAsar}.unpacked`;
  if (ctx.platform() !== 'win32') {
    return refusal(
      'unpacked-mismatch',
      `The update brings a new ${folder}, and the swap in the app itself replaces the archive only; install the new version in full instead.`,
    );
  }
  const helper = findHelper(ctx, targets);
  if (!helper.ok) return helper;
  if (!unpackedHandover.helperTakesNewUnpacked(ctx.fs(), helper.helper)) {
    return refusal(
      'unpacked-mismatch',
      `The update brings a new ${folder}, and ${helper.helper} cannot replace it (it has no ${unpackedHandover.NEW_UNPACKED_OPTION} option); update the package, or install the new version in full.`,
    );
  }
  return { ok: true };
}

// The answer for `targets` ({ oldAsar, appExecutable, helperPath, newAsar,
// newUnpacked }): { ok: true }, or the first refusal.
async function checkTargets(ctx, targets) {
  for (const check of [() => checkPackaged(ctx), () => checkOldArchive(ctx, targets.oldAsar)]) {
    const answer = check();
    if (!answer.ok) return answer;
  }
  let answer;
  switch (ctx.platform()) {
    case 'win32':
      answer = await checkWindows(ctx, targets);
      break;
    case 'darwin':
      answer = checkMac(ctx, targets);
      break;
    default:
      answer = checkLinux(ctx, targets);
  }
  if (!answer.ok || targets.newAsar === undefined) return answer;
  if (targets.newUnpacked) {
    const replaceable = checkUnpackedReplaceable(ctx, targets);
    if (!replaceable.ok) return replaceable;
  }
  return checkUnpacked(ctx, targets);
}

// Resolves with the answer for this machine, a refusal included; rejects
// only for options that cannot be meant (a relative path, a wrong type),
// or an executable that vanished between two reads.
async function canSwapAsar(ctx, options) {
  const given = options ?? {};
  if (typeof given !== 'object') throw optionsError('the options must be an object');
  const newAsar = given.newAsar !== undefined || given.update !== undefined ? newArchive(ctx, given) : undefined;
  const newUnpacked = unpackedHandover.newUnpackedOf(given, { fs: ctx.fs(), paths: ctx.path(), fail: optionsError });
  return checkTargets(ctx, { ...swapTargets(ctx, given), newAsar, newUnpacked });
}

module.exports = { refusal, refusalCounts, findHelper, checkTargets, canSwapAsar };
