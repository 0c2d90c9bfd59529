'use strict';
// handover.exe started for an update: its command line, its start, the
// pending record written before it, the new files flushed to disk before
// anything renames them, and the refusals that stop it first. `ctx` is the
// launcher's context (surroundings.js, with the outcomes record).

const { HandoverError } = require('../errors.js');
const unpackedHandover = require('./unpacked-handover.js');
const { RESULT_FILE } = require('./outcome.js');
const { HELPER_NAME } = require('./helper-path.js');
const { optionsError } = require('./targets.js');
const { refusal, refusalCounts, findHelper } = require('./preflight.js');
const { appVersion, pendingOf } = require('./request.js');

function startError(cause) {
  return new HandoverError(
    'ERR_HANDOVER_START',
    `Cannot start the update: ${HELPER_NAME} could not be started (${cause.message}); antivirus software or a policy that blocks programs is the usual cause. Nothing has changed.`,
    { cause },
  );
}

function helperArguments(ctx, request, stateDir) {
  const args = [
    '--new-asar', request.newAsar,
    '--old-asar', request.oldAsar,
    '--app-path', request.appExecutable,
    '--pid', String(request.pid),
  ];
  if (request.sha512 !== null) args.push('--sha512', request.sha512);
  if (stateDir !== null) args.push('--result', ctx.path().join(stateDir, RESULT_FILE));
  if (request.relaunchOnFailure && request.relaunch !== 'never') args.push('--on-failure', 'relaunch');
  // Only with a folder to replace: a helper is never given an option it
  // may not know (checkUnpackedReplaceable made sure this one does).
  if (request.newUnpacked) args.push(unpackedHandover.NEW_UNPACKED_OPTION, request.newUnpacked);
  // --relaunch is given only at a quit-time install: 'never' after an
  // ordinary quit, 'always' after app.relaunch().
  if (request.relaunch) args.push('--relaunch', request.relaunch);
  return args;
}

// Starts the helper for `request`; resolves with its pid once it runs.
function startHelper(ctx, helper, request, stateDir) {
  const args = helperArguments(ctx, request, stateDir);
  return new Promise((resolve, reject) => {
    let child;
    try {
      child = ctx.spawn()(helper, args, { detached: true, stdio: 'ignore', windowsHide: true });
    } catch (error) {
      reject(startError(error));
      return;
    }
    // Kept for the child's whole life: an 'error' with no listener would
    // end the app. After 'spawn' a rejection changes nothing.
    child.on('error', (error) => reject(startError(error)));
    child.once('spawn', () => {
      child.unref();
      resolve(child.pid);
    });
  });
}

// The new archive's bytes on disk before anything renames it into place:
// a rename can reach the disk before the data it names, and a crash then
// would leave an archive of zeros where the app's was. A download that
// was just written is mostly there already, so this costs little.
function flushNewArchive(ctx, newAsar, newUnpacked = null) {
  const fs = ctx.fs();
  let fd;
  try {
    fd = fs.openSync(newAsar, 'r+');
    fs.fsyncSync(fd);
    if (newUnpacked !== null) unpackedHandover.flushFolder(fs, ctx.path(), newUnpacked);
  } catch (cause) {
    throw new HandoverError(
      'ERR_HANDOVER_OPTIONS',
      `Cannot start the update: the new archive ${newAsar}${newUnpacked === null ? '' : ` or its unpacked folder ${newUnpacked}`} could not be flushed to disk (${cause.code ?? cause.message}). Nothing has changed.`,
      { cause },
    );
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}

function refusedError(check) {
  return new HandoverError('ERR_HANDOVER_REFUSED', `Cannot start the update: ${check.detail} Nothing has changed.`, {
    reason: check.reason,
  });
}

// The error for the refusal `check` of the swap `options` asked for; a
// refusal that counts (see refusalCounts) is first recorded as a failed
// attempt of the update's version, when both are known.
async function refusedUpdate(ctx, check, request, stateDir, options) {
  if (stateDir !== null && request.version !== null && refusalCounts(check, options)) await countRefusal(ctx, stateDir, request.version);
  return refusedError(check);
}

// A count that cannot be written is left out: it must not hide the
// refusal itself.
async function countRefusal(ctx, stateDir, version) {
  await ctx.outcomes.refused(stateDir, version, { currentVersion: appVersion(ctx) }).catch(() => {});
}

// handover.exe is a Windows program: anywhere else it would reach the
// system's shell as a script, so it is not started at all.
function refuseOffWindows(ctx) {
  const platform = ctx.platform();
  if (platform === 'win32') return;
  throw refusedError(
    refusal('not-windows', `${HELPER_NAME} runs only on Windows, and this is ${platform}: quitAndHandover swaps the archive in the app itself here.`),
  );
}

// Writes the pending record (when there is a state folder), starts the
// helper and resolves with its pid; a helper that cannot be started
// leaves no pending record.
async function beginAndStart(ctx, helper, request, stateDir) {
  if (stateDir !== null) await ctx.outcomes.begin(stateDir, pendingOf(request));
  try {
    return await startHelper(ctx, helper, request, stateDir);
  } catch (error) {
    if (stateDir !== null) await ctx.outcomes.cancel(stateDir).catch(() => {});
    throw error;
  }
}

// The helper to start: the one found, or, when it lies inside the app's
// resources folder and the update replaces app.asar.unpacked there, its
// copy in the state folder (a program cannot replace the folder it runs from).
function helperToStart(ctx, request, stateDir) {
  const { helper } = findHelper(ctx, request);
  const resources = ctx.resourcesPath();
  if (!request.newUnpacked || !resources || !unpackedHandover.isInside(ctx.path(), resources, helper, { ignoreCase: ctx.platform() === 'win32' })) {
    return helper;
  }
  if (stateDir === null) throw optionsError(`stateDir is needed: ${HELPER_NAME} runs from the resources folder the update changes, and is copied there first`);
  try {
    return unpackedHandover.helperCopy(ctx.fs(), ctx.path(), helper, stateDir);
  } catch (cause) {
    throw new HandoverError(
      'ERR_HANDOVER_OPTIONS',
      `Cannot start the update: ${HELPER_NAME} could not be copied out of the resources folder into ${stateDir} (${cause.code ?? cause.message}). Nothing has changed.`,
      { cause },
    );
  }
}

module.exports = { startHelper, flushNewArchive, refusedUpdate, countRefusal, refuseOffWindows, beginAndStart, helperToStart };
