'use strict';
// The launcher for the Electron main process. Everything it learns about the
// running app (platform, environment, resources folder, executable, pid) and
// everything it acts through (spawn, the file system, Electron's app, the
// clock, the state folder) comes through `seams`, read at each call: the
// package's entry points use the real process, and the tests (and the apps,
// through handover/testing) run every platform's path on any host.

const nodePath = require('path');
const { createPreflight, optionsError, refusal, refusalCounts, HELPER_NAME } = require('./preflight.js');
const unpackedHandover = require('./unpacked-handover.js');
const { swapAsar } = require('./swap.js');
const { hashFile } = require('../download/file-hash.js');
const { createOutcomes, RESULT_FILE } = require('./outcome.js');
const { HandoverError } = require('../errors.js');
const { pathModuleFor } = require('./platform-path.js');

// How long a quit may take from app.quit() to 'will-quit' before it counts
// as vetoed: a window's beforeunload can keep the app open without any
// event saying so.
const DEFAULT_QUIT_TIMEOUT_MS = 15000;

function handoverError(code, message, extra = {}) {
  return new HandoverError(code, message, extra);
}

// For the calls that read what became of the last update.
function outcomeOptionsError(what) {
  return handoverError('ERR_HANDOVER_OPTIONS', `Cannot read the outcome of the last update: ${what}. Nothing has changed.`);
}

function createLauncher(seams = {}) {
  const platform = () => seams.platform ?? process.platform;
  const env = () => seams.env ?? process.env;
  const resourcesPath = () => ('resourcesPath' in seams ? seams.resourcesPath : process.resourcesPath);
  const execPath = () => seams.execPath ?? process.execPath;
  const ownPid = () => seams.pid ?? process.pid;
  const packageDir = () => seams.packageDir ?? nodePath.resolve(__dirname, '..', '..');
  const paths = () => pathModuleFor(platform());
  const clock = () => seams.clock ?? { now: () => Date.now(), setTimeout, clearTimeout };
  const outcomes = seams.outcomes ?? createOutcomes({ fileSystem, now: () => clock().now(), pathModule: paths });

  // Electron's `fs` looks into any path ending in .asar as an archive; its
  // `original-fs` is the plain file system, which the swap and every probe of
  // the archive's folder need.
  function fileSystem() {
    if (seams.fs) return seams.fs;
    if (process.versions.electron) return require('original-fs');
    return require('fs');
  }

  function spawner() {
    return seams.spawn ?? require('child_process').spawn;
  }

  // Electron's app when there is one (the main process), else null.
  function optionalApp() {
    if (seams.app) return seams.app;
    return (process.versions.electron && require('electron').app) || null;
  }

  const preflight = createPreflight({
    platform,
    env,
    resourcesPath,
    execPath,
    ownPid,
    packageDir,
    fileSystem,
    isPackaged: () => optionalApp()?.isPackaged,
  });
  const { helperPath, findHelper, requireAbsolute, swapTargets, newArchive, checkTargets, canSwapAsar } = preflight;

  // Electron's app, loaded only here, so that the package needs no Electron
  // for anything but quitting.
  function electronApp() {
    const app = optionalApp();
    if (!app) {
      throw handoverError(
        'ERR_HANDOVER_NO_APP',
        "Cannot start the update: Electron's app is not available here; call quitAndHandover from the Electron main process. Nothing has changed.",
      );
    }
    return app;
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

  function updateRequest(options) {
    if (options === null || typeof options !== 'object') throw optionsError('the options must be an object with newAsar or update');
    const newAsar = newArchive(options);
    const pid = options.pid ?? ownPid();
    if (!Number.isSafeInteger(pid) || pid <= 0) throw optionsError(`pid must be a positive integer, got ${JSON.stringify(pid)}`);
    const relaunchOnFailure = options.relaunchOnFailure ?? true;
    if (typeof relaunchOnFailure !== 'boolean') throw optionsError('relaunchOnFailure must be true or false');
    const version = options.update?.version ?? options.version ?? null;
    if (version !== null && typeof version !== 'string') throw optionsError('version must be a string');
    const newUnpacked = unpackedHandover.newUnpackedOf(options, { fs: fileSystem(), paths: paths(), fail: optionsError });
    return { newAsar, newUnpacked, pid, relaunchOnFailure, version, sha512: updateSha512(options), ...swapTargets(options) };
  }

  // Where the launcher keeps its records: `stateDir`, else the one the
  // launcher was made with, else `userData/handover` in Electron; null when
  // there is none and `required` is false.
  function stateDirOf(options, required, failure = optionsError) {
    let dir = options.stateDir ?? seams.stateDir;
    if (dir === undefined) {
      const app = optionalApp();
      if (app && typeof app.getPath === 'function') dir = paths().join(app.getPath('userData'), 'handover');
    }
    if (dir === undefined) {
      if (required) throw failure("stateDir is needed outside Electron's main process");
      return null;
    }
    return requireAbsolute('stateDir', dir, failure);
  }

  // The version the running app reports: `currentVersion`, else Electron's
  // app.getVersion(); null when neither is there.
  function runningVersion(options) {
    const given = options.currentVersion;
    if (given !== undefined && typeof given !== 'string') throw outcomeOptionsError('currentVersion must be a string');
    if (given !== undefined) return given;
    const app = optionalApp();
    return app && typeof app.getVersion === 'function' ? app.getVersion() : null;
  }

  function outcomeState(options) {
    const given = options ?? {};
    if (typeof given !== 'object') throw outcomeOptionsError('the options must be an object');
    return { given, stateDir: stateDirOf(given, true, outcomeOptionsError), running: { currentVersion: runningVersion(given) } };
  }

  function startError(cause) {
    return handoverError(
      'ERR_HANDOVER_START',
      `Cannot start the update: ${HELPER_NAME} could not be started (${cause.message}); antivirus software or a policy that blocks programs is the usual cause. Nothing has changed.`,
      { cause },
    );
  }

  function helperArguments(request, stateDir) {
    const args = [
      '--new-asar', request.newAsar,
      '--old-asar', request.oldAsar,
      '--app-path', request.appExecutable,
      '--pid', String(request.pid),
    ];
    if (request.sha512 !== null) args.push('--sha512', request.sha512);
    if (stateDir !== null) args.push('--result', paths().join(stateDir, RESULT_FILE));
    if (request.relaunchOnFailure && request.relaunch !== 'never') args.push('--on-failure', 'relaunch');
    // Only with a folder to replace: a helper is never given an option it
    // may not know (checkUnpackedReplaceable made sure this one does).
    if (request.newUnpacked) args.push(unpackedHandover.NEW_UNPACKED_OPTION, request.newUnpacked);
    // --relaunch is given only at a quit-time install: 'never' after an
    // ordinary quit, 'always' after app.relaunch().
    if (request.relaunch) args.push('--relaunch', request.relaunch);
    return args;
  }

  function spawnHelper(helper, args) {
    return new Promise((resolve, reject) => {
      let child;
      try {
        child = spawner()(helper, args, { detached: true, stdio: 'ignore', windowsHide: true });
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
  function flushNewArchive(newAsar, newUnpacked = null) {
    const fs = fileSystem();
    let fd;
    try {
      fd = fs.openSync(newAsar, 'r+');
      fs.fsyncSync(fd);
      if (newUnpacked !== null) unpackedHandover.flushFolder(fs, paths(), newUnpacked);
    } catch (cause) {
      throw handoverError(
        'ERR_HANDOVER_OPTIONS',
        `Cannot start the update: the new archive ${newAsar}${newUnpacked === null ? '' : ` or its unpacked folder ${newUnpacked}`} could not be flushed to disk (${cause.code ?? cause.message}). Nothing has changed.`,
        { cause },
      );
    } finally {
      if (fd !== undefined) fs.closeSync(fd);
    }
  }

  function refusedError(check) {
    return handoverError('ERR_HANDOVER_REFUSED', `Cannot start the update: ${check.detail} Nothing has changed.`, {
      reason: check.reason,
    });
  }

  // The error for the refusal `check` of the swap `options` asked for; a
  // refusal that counts (see refusalCounts) is first recorded as a failed
  // attempt of the update's version, when both are known.
  async function refusedUpdate(check, request, stateDir, options) {
    if (stateDir !== null && request.version !== null && refusalCounts(check, options)) await countRefusal(stateDir, request.version);
    return refusedError(check);
  }

  // A count that cannot be written is left out: it must not hide the
  // refusal itself.
  async function countRefusal(stateDir, version) {
    const app = optionalApp();
    const currentVersion = app && typeof app.getVersion === 'function' ? app.getVersion() : null;
    await outcomes.refused(stateDir, version, { currentVersion }).catch(() => {});
  }

  // handover.exe is a Windows program: anywhere else it would reach the
  // system's shell as a script, so it is not started at all.
  function refuseOffWindows() {
    if (platform() === 'win32') return;
    throw refusedError(
      refusal('not-windows', `${HELPER_NAME} runs only on Windows, and this is ${platform()}: quitAndHandover swaps the archive in the app itself here.`),
    );
  }

  // Writes the pending record (when there is a state folder), starts the
  // helper and resolves with its pid; a helper that cannot be started
  // leaves no pending record.
  async function beginAndStart(helper, request, stateDir) {
    if (stateDir !== null) await outcomes.begin(stateDir, pendingOf(request));
    try {
      return await spawnHelper(helper, helperArguments(request, stateDir));
    } catch (error) {
      if (stateDir !== null) await outcomes.cancel(stateDir).catch(() => {});
      throw error;
    }
  }

  // What the pending record says of the update: its version and hash, the
  // archive it replaces, and the pair it puts in place (the folder null when
  // only the archive is).
  function pendingOf(request) {
    return { version: request.version, sha512: request.sha512, asar: request.oldAsar, newAsar: request.newAsar, newUnpacked: request.newUnpacked ?? null };
  }

  // The helper to start: the one found, or, when it lies inside the app's
  // resources folder and the update replaces app.asar.unpacked there, its
  // copy in the state folder (a program cannot replace the folder it runs from).
  function helperToStart(request, stateDir) {
    const { helper } = findHelper(request);
    const resources = resourcesPath();
    if (!request.newUnpacked || !resources || !unpackedHandover.isInside(paths(), resources, helper, { ignoreCase: platform() === 'win32' })) {
      return helper;
    }
    if (stateDir === null) throw optionsError(`stateDir is needed: ${HELPER_NAME} runs from the resources folder the update changes, and is copied there first`);
    try {
      return unpackedHandover.helperCopy(fileSystem(), paths(), helper, stateDir);
    } catch (cause) {
      throw handoverError(
        'ERR_HANDOVER_OPTIONS',
        `Cannot start the update: ${HELPER_NAME} could not be copied out of the resources folder into ${stateDir} (${cause.code ?? cause.message}). Nothing has changed.`,
        { cause },
      );
    }
  }

  async function startHandover(options) {
    refuseOffWindows();
    cancelInstallOnQuit();
    const request = updateRequest(options);
    const stateDir = stateDirOf(options, false);
    const check = await checkTargets(request);
    if (!check.ok) throw await refusedUpdate(check, request, stateDir, options);
    flushNewArchive(request.newAsar, request.newUnpacked);
    return beginAndStart(helperToStart(request, stateDir), request, stateDir);
  }

  function vetoedError(why) {
    return handoverError('ERR_HANDOVER_VETOED', `The app did not quit: ${why}. The update was not started; nothing has changed.`);
  }

  function quitTimeoutOf(options) {
    const ms = options.quitTimeoutMs ?? DEFAULT_QUIT_TIMEOUT_MS;
    if (!Number.isSafeInteger(ms) || ms <= 0) throw optionsError(`quitTimeoutMs must be a positive integer, got ${JSON.stringify(ms)}`);
    return ms;
  }

  // Asks the app to quit, and starts the helper only once the quit is
  // certain: at 'will-quit', which comes after every before-quit handler and
  // every window has let the app go. The quit is held there (preventDefault)
  // until the helper runs, then the app exits. A vetoed quit (a before-quit
  // handler, seen as soon as app.quit() returns; a window's beforeunload,
  // seen as no 'will-quit' within `timeoutMs`) removes the pending record and
  // the listeners, and rejects.
  function quitThenStart(app, helper, request, stateDir, timeoutMs) {
    const timer = clock();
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
        outcomes.cancel(stateDir).then(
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
        spawnHelper(helper, helperArguments(request, stateDir)).then(
          () => {
            app.exit(0);
            resolve();
          },
          (error) => startFailedAtQuit(app, request, stateDir, error).finally(() => reject(error)),
        );
      }
      app.on('before-quit', onBeforeQuit);
      app.on('will-quit', onWillQuit);
      try {
        app.quit();
      } catch (error) {
        if (!settled) {
          detach();
          outcomes.cancel(stateDir).finally(() => reject(error));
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
  async function startFailedAtQuit(app, request, stateDir, error) {
    await outcomes.finish(stateDir, 'refused', error.message).catch(() => {});
    if (request.relaunchOnFailure) app.relaunch();
    app.exit(0);
  }

  // The in-process swap checks the size only when it starts; the bytes it
  // renames into place are hashed again against the signed SHA-512 first, so
  // that a file changed since the download (another instance, another
  // program) is never installed; such a download counts as a failed attempt,
  // as the helper's refusal of it would. Resolves with the identity of the
  // file hashed, which the rename checks; null without a signed hash.
  async function checkSignedHash(request, stateDir) {
    if (request.sha512 === null) return null;
    let read;
    try {
      read = await hashFile(fileSystem(), request.newAsar, 'sha512', 'hex');
    } catch (cause) {
      throw handoverError('ERR_HANDOVER_SWAP', `Cannot read the new archive ${request.newAsar} (${cause.code ?? cause.message}). Nothing has changed.`, {
        cause,
      });
    }
    if (read.digest !== request.sha512) {
      if (request.version !== null) await countRefusal(stateDir, request.version);
      throw handoverError(
        'ERR_HANDOVER_CHECKSUM',
        `The new archive ${request.newAsar} no longer matches the SHA-512 it was downloaded with. Nothing has changed: the old archive is as it was and the app keeps running.`,
      );
    }
    return { dev: read.dev, ino: read.ino };
  }

  // Linux and macOS: the app renames the new archive over its own, and
  // records the outcome as handover.exe would.
  async function swapInProcess(app, request, stateDir, relaunch = true) {
    const hashed = await checkSignedHash(request, stateDir);
    await outcomes.begin(stateDir, pendingOf(request));
    try {
      swapAsar(fileSystem(), request.newAsar, request.oldAsar, hashed);
    } catch (cause) {
      const error = handoverError(
        'ERR_HANDOVER_SWAP',
        `Cannot put the new archive in place: ${cause.message}. Nothing has changed: the old archive is as it was and the app keeps running.`,
        { cause },
      );
      await outcomes.finish(stateDir, 'failed', error.message).catch(() => {});
      throw error;
    }
    // The archive is in place: a record that cannot be written must not keep
    // the app from starting on it.
    const next = relaunch ? 'the app starts again' : 'the app stays closed';
    await outcomes.finish(stateDir, 'updated', `The new archive is in place at ${request.oldAsar}; ${next}.`).catch(() => {});
    if (relaunch) app.relaunch();
    app.exit(0);
  }

  async function quitAndHandover(options) {
    cancelInstallOnQuit();
    const request = updateRequest(options);
    const quit = options.quit ?? 'quit';
    if (quit !== 'quit' && quit !== 'exit') throw optionsError(`quit must be "quit" or "exit", got ${JSON.stringify(quit)}`);
    const timeoutMs = quitTimeoutOf(options);
    const { app, stateDir } = await checkedForQuit(request, options);

    if (platform() !== 'win32') return swapInProcess(app, request, stateDir);
    const helper = helperToStart(request, stateDir);
    if (quit === 'exit') {
      await beginAndStart(helper, request, stateDir);
      app.exit(0);
      return;
    }
    await outcomes.begin(stateDir, pendingOf(request));
    return quitThenStart(app, helper, request, stateDir, timeoutMs);
  }

  // What both ways of installing at a quit check before anything changes:
  // the app, the state folder, the swap's targets; the new files are then
  // flushed so that the helper finds them whole.
  async function checkedForQuit(request, options) {
    const app = electronApp();
    const stateDir = stateDirOf(options, true);
    const check = await checkTargets(request);
    if (!check.ok) throw await refusedUpdate(check, request, stateDir, options);
    flushNewArchive(request.newAsar, request.newUnpacked);
    return { app, stateDir };
  }

  // The install armed by installOnQuit, or null: what to undo when it is
  // cancelled or replaced.
  let armed = null;

  // Electron's powerMonitor and open windows, for the end of the session;
  // null pieces where there are none (a stand-in app without them).
  function electronSession() {
    if (seams.app) return { powerMonitor: seams.powerMonitor ?? null, windows: seams.browserWindows ?? (() => []) };
    if (!process.versions.electron) return { powerMonitor: null, windows: () => [] };
    const { powerMonitor, BrowserWindow } = require('electron');
    return { powerMonitor, windows: () => BrowserWindow.getAllWindows() };
  }

  // Checks now what quitAndHandover would check, and installs the update
  // when the app quits, whatever makes it quit, without starting it again;
  // after app.relaunch() it starts again on the new version. The end of the
  // session starts nothing: the update waits for the next quit.
  async function installOnQuit(options) {
    const request = updateRequest(options);
    const { app, stateDir } = await checkedForQuit(request, options);
    const helper = platform() === 'win32' ? helperToStart(request, stateDir) : null;
    cancelInstallOnQuit();
    armed = armInstall(app, helper, request, stateDir);
  }

  function cancelInstallOnQuit() {
    if (armed === null) return false;
    armed.disarm();
    armed = null;
    return true;
  }

  // The listeners of an armed install, and its hold on app.relaunch: a
  // relaunch asked for while the update waits is the helper's to do, after
  // the swap (Electron's own would start the app on the old archive, in the
  // middle of the swap). A relaunch with options (other arguments or another
  // executable) stays Electron's, and the update waits for the next quit.
  function armInstall(app, helper, request, stateDir) {
    const session = electronSession();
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
        cancelInstallOnQuit();
        return originalRelaunch.call(app, options);
      }
      relaunch = true;
    }
    function onWillQuit(event) {
      armed = null;
      disarm();
      if (sessionEnding) {
        if (relaunch) originalRelaunch.call(app);
        return;
      }
      event?.preventDefault?.();
      const quitRequest = { ...request, relaunch: relaunch ? 'always' : 'never' };
      const install = helper === null ? swapInProcess(app, request, stateDir, relaunch) : startAtQuit(app, helper, quitRequest, stateDir);
      // A failure is recorded for lastUpdate() where it can be; the app
      // ends either way, and comes back on its old archive when a relaunch
      // was asked for.
      install.catch(() => {
        if (relaunch) app.relaunch();
        app.exit(0);
      });
    }

    app.on('will-quit', onWillQuit);
    app.on('browser-window-created', onWindowCreated);
    session.powerMonitor?.on('shutdown', onSessionEnd);
    for (const window of session.windows()) watchWindow(window);
    app.relaunch = relaunchHeld;
    return { disarm };
  }

  // The helper at a quit-time install: the pending record, then the start;
  // a start that fails is recorded as refused, and the app comes back only
  // when a relaunch was asked for (and relaunchOnFailure allows it).
  async function startAtQuit(app, helper, request, stateDir) {
    await outcomes.begin(stateDir, pendingOf(request));
    try {
      await spawnHelper(helper, helperArguments(request, stateDir));
    } catch (error) {
      await startFailedAtQuit(app, { ...request, relaunchOnFailure: request.relaunch === 'always' && request.relaunchOnFailure }, stateDir, error);
      return;
    }
    app.exit(0);
  }

  async function lastUpdate(options = {}) {
    const { stateDir, running } = outcomeState(options);
    return outcomes.lastUpdate(stateDir, running);
  }

  async function updateAttempts(options = {}) {
    const { stateDir, running } = outcomeState(options);
    return outcomes.updateAttempts(stateDir, running);
  }

  async function resetUpdateAttempts(options = {}) {
    const { given, stateDir, running } = outcomeState(options);
    if (given.version !== undefined && typeof given.version !== 'string') throw outcomeOptionsError('version must be a string');
    return outcomes.resetUpdateAttempts(stateDir, given.version, running);
  }

  return {
    helperPath,
    canSwapAsar,
    startHandover,
    quitAndHandover,
    installOnQuit,
    cancelInstallOnQuit,
    lastUpdate,
    updateAttempts,
    resetUpdateAttempts,
  };
}

module.exports = { createLauncher };
