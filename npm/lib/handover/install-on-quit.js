'use strict';
// The install armed for the app's next quit, whatever makes it quit: its
// listeners, its hold on app.relaunch, and what it does at 'will-quit'. The
// armed install is the launcher's one piece of state (`ctx.armed`), so
// that a new one, a hand-over now, or a cancel takes back the one before.
// `ctx` is the launcher's context (surroundings.js, with the outcomes record).

const { pendingOf } = require('./request.js');
const { startHelper } = require('./start.js');
const { swapInProcess, startFailedAtQuit } = require('./quit.js');

function cancelInstallOnQuit(ctx) {
  if (ctx.armed === null) return false;
  ctx.armed.disarm();
  ctx.armed = null;
  return true;
}

// The listeners of an armed install, and its hold on app.relaunch: a
// relaunch asked for while the update waits is the helper's to do, after
// the swap (Electron's own would start the app on the old archive, in the
// middle of the swap). A relaunch with options (other arguments or another
// executable) stays Electron's, and the update waits for the next quit.
// `helper` is null where the app swaps the archive itself. The end of the
// session starts nothing: the update waits for the next quit.
function armInstall(ctx, app, helper, request, stateDir) {
  const session = ctx.session();
  const originalRelaunch = app.relaunch;
  const ownRelaunch = Object.prototype.hasOwnProperty.call(app, 'relaunch');
  let relaunch = false;
  let sessionEnding = false;
  const watched = new Set();

  const onSessionEnd = () => {
    sessionEnding = true;
  };
  const watchWindow = (window) => {
    if (!window || typeof window.on !== 'function' || watched.has(window)) return;
    watched.add(window);
    window.on('session-end', onSessionEnd);
  };
  const onWindowCreated = (_event, window) => watchWindow(window);
  const disarm = () => {
    app.removeListener('will-quit', onWillQuit);
    app.removeListener('browser-window-created', onWindowCreated);
    session.powerMonitor?.removeListener('shutdown', onSessionEnd);
    for (const window of watched) {
      // A window that was closed meanwhile may refuse; it emits nothing more.
      try {
        window.removeListener('session-end', onSessionEnd);
      } catch {}
    }
    watched.clear();
    if (app.relaunch !== relaunchHeld) return;
    if (ownRelaunch) app.relaunch = originalRelaunch;
    else delete app.relaunch;
  };
  function relaunchHeld(options) {
    if (options !== undefined) {
      cancelInstallOnQuit(ctx);
      return originalRelaunch.call(app, options);
    }
    relaunch = true;
  }
  function onWillQuit(event) {
    ctx.armed = null;
    disarm();
    if (sessionEnding) {
      if (relaunch) originalRelaunch.call(app);
      return;
    }
    event?.preventDefault?.();
    installAtQuit(ctx, app, helper, request, stateDir, relaunch);
  }

  app.on('will-quit', onWillQuit);
  app.on('browser-window-created', onWindowCreated);
  session.powerMonitor?.on('shutdown', onSessionEnd);
  for (const window of session.windows()) watchWindow(window);
  app.relaunch = relaunchHeld;
  return { disarm };
}

// The install, at the quit it waited for. A failure is recorded for
// lastUpdate() where it can be; the app ends either way, and comes back on
// its old archive when a relaunch was asked for.
function installAtQuit(ctx, app, helper, request, stateDir, relaunch) {
  const quitRequest = { ...request, relaunch: relaunch ? 'always' : 'never' };
  const install = helper === null ? swapInProcess(ctx, app, request, stateDir, relaunch) : startAtQuit(ctx, app, helper, quitRequest, stateDir);
  install.catch(() => {
    if (relaunch) app.relaunch();
    app.exit(0);
  });
}

// The helper at a quit-time install: the pending record, then the start;
// a start that fails is recorded as refused, and the app comes back only
// when a relaunch was asked for (and relaunchOnFailure allows it).
async function startAtQuit(ctx, app, helper, request, stateDir) {
  await ctx.outcomes.begin(stateDir, pendingOf(request));
  try {
    await startHelper(ctx, helper, request, stateDir);
  } catch (error) {
    await startFailedAtQuit(ctx, app, { ...request, relaunchOnFailure: request.relaunch === 'always' && request.relaunchOnFailure }, stateDir, error);
    return;
  }
  app.exit(0);
}

module.exports = { armInstall, cancelInstallOnQuit };
