'use strict';
// The update at a quit: what both ways of installing at a quit check first,
// the quit asked of the app and the helper started once it is certain, and
// the swap in the app itself where there is no helper (Linux, macOS). `ctx`
// is the launcher's context (surroundings.js, with the outcomes record).

const { HandoverError } = require('../errors.js');
const { hashFile } = require('../download/file-hash.js');
const { swapAsar } = require('./swap.js');
const { checkTargets } = require('./preflight.js');
const { optionsError } = require('./targets.js');
const { stateDirOf, pendingOf } = require('./request.js');
const { startHelper, flushNewArchive, refusedUpdate, countRefusal } = require('./start.js');

// How long a quit may take from app.quit() to 'will-quit' before it counts
// as vetoed: a window's beforeunload can keep the app open without any
// event saying so.
const DEFAULT_QUIT_TIMEOUT_MS = 15000;

// Electron's app, which a quit cannot do without (every other call works
// without one, given its options).
function electronApp(ctx) {
  const app = ctx.app();
  if (!app) {
    throw new HandoverError(
      'ERR_HANDOVER_NO_APP',
      "Cannot start the update: Electron's app is not available here; call quitAndHandover from the Electron main process. Nothing has changed.",
    );
  }
  return app;
}

function vetoedError(why) {
  return new HandoverError('ERR_HANDOVER_VETOED', `The app did not quit: ${why}. The update was not started; nothing has changed.`);
}

function quitTimeoutOf(options) {
  const ms = options.quitTimeoutMs ?? DEFAULT_QUIT_TIMEOUT_MS;
  if (!Number.isSafeInteger(ms) || ms <= 0) throw optionsError(`quitTimeoutMs must be a positive integer, got ${JSON.stringify(ms)}`);
  return ms;
}

// What both ways of installing at a quit check before anything changes:
// the app, the state folder, the swap's targets; the new files are then
// flushed so that the helper finds them whole.
async function checkedForQuit(ctx, request, options) {
  const app = electronApp(ctx);
  const stateDir = stateDirOf(ctx, options, true);
  const check = await checkTargets(ctx, request);
  if (!check.ok) throw await refusedUpdate(ctx, check, request, stateDir, options);
  flushNewArchive(ctx, request.newAsar, request.newUnpacked);
  return { app, stateDir };
}

// Asks the app to quit, and starts the helper only once the quit is
// certain: at 'will-quit', which comes after every before-quit handler and
// every window has let the app go. The quit is held there (preventDefault)
// until the helper runs, then the app exits. A vetoed quit (a before-quit
// handler, seen as soon as app.quit() returns; a window's beforeunload,
// seen as no 'will-quit' within `timeoutMs`) removes the pending record and
// the listeners, and rejects.
function quitThenStart(ctx, app, helper, request, stateDir, timeoutMs) {
  const timer = ctx.clock();
  return new Promise((resolve, reject) => {
    let settled = false;
    let beforeQuit = null;
    let timeout = null;
    const detach = () => {
      settled = true;
      app.removeListener('before-quit', onBeforeQuit);
      app.removeListener('will-quit', onWillQuit);
      if (timeout !== null) timer.clearTimeout(timeout);
    };
    const vetoed = (why) => {
      if (settled) return;
      detach();
      ctx.outcomes.cancel(stateDir).then(
        () => reject(vetoedError(why)),
        () => reject(vetoedError(why)),
      );
    };
    function onBeforeQuit(event) {
      beforeQuit = event;
    }
    function onWillQuit(event) {
      if (settled) return;
      detach();
      event?.preventDefault?.();
      startHelper(ctx, helper, request, stateDir).then(
        () => {
          app.exit(0);
          resolve();
        },
        (error) => startFailedAtQuit(ctx, app, request, stateDir, error).finally(() => reject(error)),
      );
    }
    app.on('before-quit', onBeforeQuit);
    app.on('will-quit', onWillQuit);
    try {
      app.quit();
    } catch (error) {
      if (!settled) {
        detach();
        ctx.outcomes.cancel(stateDir).finally(() => reject(error));
      }
      return;
    }
    if (settled) return;
    if (beforeQuit?.defaultPrevented) {
      vetoed('a before-quit handler prevented the quit');
      return;
    }
    timeout = timer.setTimeout(
      () => vetoed(`it was still running ${timeoutMs} ms after app.quit() (a window's beforeunload handler can keep it open)`),
      timeoutMs,
    );
  });
}

// The app is quitting and the helper did not start: what happened is
// recorded for lastUpdate(), and the app comes back (unless
// relaunchOnFailure is false), its old archive untouched.
async function startFailedAtQuit(ctx, app, request, stateDir, error) {
  await ctx.outcomes.finish(stateDir, 'refused', error.message).catch(() => {});
  if (request.relaunchOnFailure) app.relaunch();
  app.exit(0);
}

// The in-process swap checks the size only when it starts; the bytes it
// renames into place are hashed again against the signed SHA-512 first, so
// that a file changed since the download (another instance, another
// program) is never installed; such a download counts as a failed attempt,
// as the helper's refusal of it would. Resolves with the identity of the
// file hashed, which the rename checks; null without a signed hash.
async function checkSignedHash(ctx, request, stateDir) {
  if (request.sha512 === null) return null;
  let read;
  try {
    read = await hashFile(ctx.fs(), request.newAsar, 'sha512', 'hex');
  } catch (cause) {
    throw new HandoverError('ERR_HANDOVER_SWAP', `Cannot read the new archive ${request.newAsar} (${cause.code ?? cause.message}). Nothing has changed.`, {
      cause,
    });
  }
  if (read.digest !== request.sha512) {
    if (request.version !== null) await countRefusal(ctx, stateDir, request.version);
    throw new HandoverError(
      'ERR_HANDOVER_CHECKSUM',
      `The new archive ${request.newAsar} no longer matches the SHA-512 it was downloaded with. Nothing has changed: the old archive is as it was and the app keeps running.`,
    );
  }
  return { dev: read.dev, ino: read.ino };
}

// Linux and macOS: the app renames the new archive over its own, and
// records the outcome as handover.exe would.
async function swapInProcess(ctx, app, request, stateDir, relaunch = true) {
  const hashed = await checkSignedHash(ctx, request, stateDir);
  await ctx.outcomes.begin(stateDir, pendingOf(request));
  try {
    swapAsar(ctx.fs(), request.newAsar, request.oldAsar, hashed);
  } catch (cause) {
    const error = new HandoverError(
      'ERR_HANDOVER_SWAP',
      `Cannot put the new archive in place: ${cause.message}. Nothing has changed: the old archive is as it was and the app keeps running.`,
      { cause },
    );
    await ctx.outcomes.finish(stateDir, 'failed', error.message).catch(() => {});
    throw error;
  }
  // The archive is in place: a record that cannot be written must not keep
  // the app from starting on it.
  const next = relaunch ? 'the app starts again' : 'the app stays closed';
  await ctx.outcomes.finish(stateDir, 'updated', `The new archive is in place at ${request.oldAsar}; ${next}.`).catch(() => {});
  if (relaunch) app.relaunch();
  app.exit(0);
}

module.exports = { quitTimeoutOf, checkedForQuit, quitThenStart, startFailedAtQuit, swapInProcess };
