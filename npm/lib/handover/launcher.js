'use strict';
// The launcher for the Electron main process: its public calls, each made
// of named steps over one context. Everything it learns about the running
// app (platform, environment, resources folder, executable, pid) and
// everything it acts through (spawn, the file system, Electron's app, the
// clock, the state folder) comes through `seams`, read at each call
// (surroundings.js): the package's entry points use the real process, and
// the tests (and the apps, through handover/testing) run every platform's
// path on any host.
//
// The steps, by concern:
//   helper-path.js      where handover.exe is
//   targets.js          the paths a swap works on, checked
//   preflight.js        whether a swap can work here (canSwapAsar)
//   request.js          an update request; the state folder; the version that runs
//   start.js            handover.exe started, after the pending record
//   quit.js             the quit, then the helper or the in-process swap
//   install-on-quit.js  the install armed for the next quit
//   outcome.js          the records of the last update and the failed attempts
//
// The context, `ctx`: the surroundings, `outcomes` (outcome.js, shared
// with the update client where both are made together), and `armed`, the
// install armed by installOnQuit (null: none).

const { surroundingsOf } = require('./surroundings.js');
const { createOutcomes } = require('./outcome.js');
const { helperPath } = require('./helper-path.js');
const { checkTargets, canSwapAsar } = require('./preflight.js');
const { outcomeOptionsError, updateRequest, stateDirOf, outcomeState, pendingOf } = require('./request.js');
const { flushNewArchive, refusedUpdate, refuseOffWindows, beginAndStart, helperToStart } = require('./start.js');
const { quitTimeoutOf, checkedForQuit, quitThenStart, swapInProcess } = require('./quit.js');
const { armInstall, cancelInstallOnQuit } = require('./install-on-quit.js');
const { optionsError } = require('./targets.js');

function launcherContext(seams) {
  const surroundings = surroundingsOf(seams);
  return { ...surroundings, outcomes: seams.outcomes ?? createOutcomes(surroundings), armed: null };
}

async function startHandover(ctx, options) {
  refuseOffWindows(ctx);
  cancelInstallOnQuit(ctx);
  const request = updateRequest(ctx, options);
  const stateDir = stateDirOf(ctx, options, false);
  const check = await checkTargets(ctx, request);
  if (!check.ok) throw await refusedUpdate(ctx, check, request, stateDir, options);
  flushNewArchive(ctx, request.newAsar, request.newUnpacked);
  return beginAndStart(ctx, helperToStart(ctx, request, stateDir), request, stateDir);
}

async function quitAndHandover(ctx, options) {
  cancelInstallOnQuit(ctx);
  const request = updateRequest(ctx, options);
  const quit = options.quit ?? 'quit';
  if (quit !== 'quit' && quit !== 'exit') throw optionsError(`quit must be "quit" or "exit", got ${JSON.stringify(quit)}`);
  const timeoutMs = quitTimeoutOf(options);
  const { app, stateDir } = await checkedForQuit(ctx, request, options);

  if (ctx.platform() !== 'win32') return swapInProcess(ctx, app, request, stateDir);
  const helper = helperToStart(ctx, request, stateDir);
  if (quit === 'exit') {
    await beginAndStart(ctx, helper, request, stateDir);
    app.exit(0);
    return;
  }
  await ctx.outcomes.begin(stateDir, pendingOf(request));
  return quitThenStart(ctx, app, helper, request, stateDir, timeoutMs);
}

// Checks now what quitAndHandover would check, and installs the update
// when the app quits, whatever makes it quit, without starting it again;
// after app.relaunch() it starts again on the new version.
async function installOnQuit(ctx, options) {
  const request = updateRequest(ctx, options);
  const { app, stateDir } = await checkedForQuit(ctx, request, options);
  const helper = ctx.platform() === 'win32' ? helperToStart(ctx, request, stateDir) : null;
  cancelInstallOnQuit(ctx);
  ctx.armed = armInstall(ctx, app, helper, request, stateDir);
}

async function lastUpdate(ctx, options = {}) {
  const { stateDir, running } = outcomeState(ctx, options);
  return ctx.outcomes.lastUpdate(stateDir, running);
}

async function updateAttempts(ctx, options = {}) {
  const { stateDir, running } = outcomeState(ctx, options);
  return ctx.outcomes.updateAttempts(stateDir, running);
}

async function resetUpdateAttempts(ctx, options = {}) {
  const { given, stateDir, running } = outcomeState(ctx, options);
  if (given.version !== undefined && typeof given.version !== 'string') throw outcomeOptionsError('version must be a string');
  return ctx.outcomes.resetUpdateAttempts(stateDir, given.version, running);
}

function createLauncher(seams = {}) {
  const ctx = launcherContext(seams);
  return {
    helperPath: () => helperPath(ctx),
    canSwapAsar: (options) => canSwapAsar(ctx, options),
    startHandover: (options) => startHandover(ctx, options),
    quitAndHandover: (options) => quitAndHandover(ctx, options),
    installOnQuit: (options) => installOnQuit(ctx, options),
    cancelInstallOnQuit: () => cancelInstallOnQuit(ctx),
    lastUpdate: (options) => lastUpdate(ctx, options),
    updateAttempts: (options) => updateAttempts(ctx, options),
    resetUpdateAttempts: (options) => resetUpdateAttempts(ctx, options),
  };
}

module.exports = { createLauncher };
