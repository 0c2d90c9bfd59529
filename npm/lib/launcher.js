'use strict';
// The launcher for the Electron main process. Everything it learns about the
// running app (platform, environment, resources folder, executable, pid) and
// everything it acts through (spawn, the file system, Electron's app, the
// clock, the state folder) comes through `seams`, read at each call: the
// package's entry points use the real process, and the tests (and the apps,
// through handover/testing) run every platform's path on any host.

const nodePath = require('path');
const { randomBytes } = require('crypto');
const { FUSE, readFuseWire, isFuseOn } = require('./fuse-wire.js');
const { unpackedFiles } = require('./asar-header.js');
const { folderMismatches, listMismatches } = require('./unpacked.js');
const unpackedHandover = require('./unpacked-handover.js');
const { swapAsar } = require('./swap.js');
const { hashFile } = require('./file-hash.js');
const { createOutcomes, RESULT_FILE } = require('./outcome.js');
const { HandoverError } = require('./errors.js');

const PACKAGE_NAME = require('../package.json').name;
const HELPER_NAME = 'handover.exe';
// How long a quit may take from app.quit() to 'will-quit' before it counts
// as vetoed: a window's beforeunload can keep the app open without any
// event saying so.
const DEFAULT_QUIT_TIMEOUT_MS = 15000;

function handoverError(code, message, extra = {}) {
  return new HandoverError(code, message, extra);
}

function optionsError(what) {
  return handoverError('ERR_HANDOVER_OPTIONS', `Cannot start the update: ${what}. Nothing has changed.`);
}

function refusal(reason, detail) {
  return { ok: false, reason, detail };
}

function createLauncher(seams = {}) {
  const platform = () => seams.platform ?? process.platform;
  const env = () => seams.env ?? process.env;
  const resourcesPath = () => ('resourcesPath' in seams ? seams.resourcesPath : process.resourcesPath);
  const execPath = () => seams.execPath ?? process.execPath;
  const ownPid = () => seams.pid ?? process.pid;
  const packageDir = () => seams.packageDir ?? nodePath.resolve(__dirname, '..');
  const paths = () => (platform() === 'win32' ? nodePath.win32 : nodePath.posix);
  const clock = () => seams.clock ?? { now: () => Date.now(), setTimeout, clearTimeout };
  const outcomes = seams.outcomes ?? createOutcomes({ fileSystem, now: () => clock().now() });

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

  function isFile(file) {
    try {
      return fileSystem().statSync(file).isFile();
    } catch {
      return false;
    }
  }

  function helperCandidates() {
    const path = paths();
    const resources = resourcesPath();
    const candidates = [];
    if (resources) {
      candidates.push(path.join(resources, HELPER_NAME));
      candidates.push(path.join(resources, 'app.asar.unpacked', 'node_modules', PACKAGE_NAME, 'bin', HELPER_NAME));
    }
    candidates.push(path.join(packageDir(), 'bin', HELPER_NAME));
    return candidates;
  }

  function helperPath() {
    return helperCandidates().find(isFile) ?? null;
  }

  function requireAbsolute(name, value) {
    if (typeof value !== 'string' || value === '' || !paths().isAbsolute(value)) {
      throw optionsError(`${name} must be an absolute path, got ${JSON.stringify(value)}`);
    }
    return value;
  }

  // The paths a swap works on, from the options and the running app; checked,
  // so that nothing starts with a path that cannot be meant.
  function swapTargets(options) {
    if (options.appPath !== undefined) {
      throw optionsError('appPath is now appExecutable: the app\'s executable (process.execPath), not app.getAppPath(), which is the archive');
    }
    const resources = resourcesPath();
    let oldAsar = options.oldAsar;
    if (oldAsar === undefined) {
      if (!resources) throw optionsError('oldAsar is needed, since process.resourcesPath is not set (not a packaged Electron app)');
      oldAsar = paths().join(resources, 'app.asar');
    }
    return {
      oldAsar: requireAbsolute('oldAsar', oldAsar),
      appExecutable: requireAbsolute('appExecutable', options.appExecutable ?? execPath()),
      helperPath: options.helperPath === undefined ? undefined : requireAbsolute('helperPath', options.helperPath),
    };
  }

  // The new archive: `newAsar`, or the `path` of an update that
  // downloadUpdate resolved with, which must still have the size it was
  // verified with.
  function newArchive(options) {
    if (options.update === undefined) {
      const newAsar = requireAbsolute('newAsar', options.newAsar);
      if (!isFile(newAsar)) throw optionsError(`the new archive was not found at ${newAsar}`);
      return newAsar;
    }
    if (options.newAsar !== undefined) throw optionsError('give either newAsar or update, not both');
    const { update } = options;
    if (update === null || typeof update !== 'object' || typeof update.path !== 'string') {
      throw optionsError('update must be what downloadUpdate resolved with (it has the downloaded path)');
    }
    const newAsar = requireAbsolute('update.path', update.path);
    let size;
    try {
      size = fileSystem().statSync(newAsar).size;
    } catch {
      throw optionsError(`the downloaded update was not found at ${newAsar}`);
    }
    if (size !== update.size) throw optionsError(`the downloaded update at ${newAsar} is ${size} bytes, not the ${update.size} it was verified with`);
    return newAsar;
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
  function stateDirOf(options, required) {
    let dir = options.stateDir ?? seams.stateDir;
    if (dir === undefined) {
      const app = optionalApp();
      if (app && typeof app.getPath === 'function') dir = paths().join(app.getPath('userData'), 'handover');
    }
    if (dir === undefined) {
      if (required) throw optionsError("stateDir is needed outside Electron's main process");
      return null;
    }
    return requireAbsolute('stateDir', dir);
  }

  function findHelper(targets) {
    if (targets.helperPath !== undefined) {
      return isFile(targets.helperPath)
        ? { ok: true, helper: targets.helperPath }
        : refusal('no-helper', `${HELPER_NAME} was not found at ${targets.helperPath}.`);
    }
    const helper = helperPath();
    if (helper !== null) return { ok: true, helper };
    return refusal('no-helper', `${HELPER_NAME} was not found; looked at ${helperCandidates().join(', ')}.`);
  }

  // An app run as `electron .` has no archive of its own to replace: its
  // resources folder is Electron's, in node_modules.
  function checkPackaged() {
    const app = optionalApp();
    if (app && app.isPackaged === false) {
      return refusal('not-packaged', "The app is not packaged (app.isPackaged is false): the archive beside Electron's runtime is Electron's, not the app's.");
    }
    return { ok: true };
  }

  function checkOldArchive(oldAsar) {
    const fs = fileSystem();
    let stats;
    try {
      stats = fs.statSync(oldAsar);
    } catch (error) {
      const folder = paths().dirname(oldAsar);
      const folderThere = (() => {
        try {
          return fs.statSync(folder).isDirectory();
        } catch {
          return false;
        }
      })();
      const why = folderThere ? `(${error.code ?? error.message})` : `(its folder ${folder} does not exist)`;
      return refusal('old-archive-missing', `The archive to replace, ${oldAsar}, does not exist ${why}.`);
    }
    if (!stats.isFile()) return refusal('old-archive-missing', `The archive to replace, ${oldAsar}, is not a file.`);
    return { ok: true };
  }

  // Whether this user can create and rename files in `folder`, as the swap
  // does. On Windows, access() only looks at the read-only attribute, which
  // folders ignore, so there a probe file is made and removed again; elsewhere
  // access() answers for permissions and read-only mounts alike.
  function folderWritable(folder) {
    const fs = fileSystem();
    try {
      if (platform() !== 'win32') {
        fs.accessSync(folder, fs.constants.W_OK);
        return { ok: true };
      }
      const probe = paths().join(folder, `.handover-write-check-${ownPid()}-${randomBytes(4).toString('hex')}`);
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
  async function checkExecutable(appExecutable) {
    let head;
    try {
      const handle = await fileSystem().promises.open(appExecutable, 'r');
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
  function appBundle(appExecutable) {
    const path = paths();
    for (let dir = path.dirname(appExecutable); dir !== path.dirname(dir); dir = path.dirname(dir)) {
      if (dir.endsWith('.app')) return dir;
    }
    return null;
  }

  async function checkWindows(targets) {
    const helper = findHelper(targets);
    if (!helper.ok) return helper;
    const executable = await checkExecutable(targets.appExecutable);
    if (!executable.ok) return executable;
    const writable = folderWritable(paths().dirname(targets.oldAsar));
    if (!writable.ok) return writable;
    let wire;
    try {
      wire = await readFuseWire(fileSystem().promises, targets.appExecutable);
    } catch (cause) {
      throw handoverError(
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

  function checkMac(targets) {
    const bundle = appBundle(targets.appExecutable);
    if (bundle !== null && isFile(paths().join(bundle, 'Contents', '_CodeSignature', 'CodeResources'))) {
      return refusal('signed-app-bundle', `The app bundle ${bundle} is signed: its sealed resources forbid changing the archive.`);
    }
    return folderWritable(paths().dirname(targets.oldAsar));
  }

  function checkLinux(targets) {
    const variables = env();
    if (variables.APPIMAGE) {
      return refusal('appimage', 'The app runs as an AppImage, whose files are read-only: update the AppImage file instead.');
    }
    if (variables.SNAP) {
      return refusal('snap', 'The app runs as a snap, whose files are read-only: snap updates it.');
    }
    return folderWritable(paths().dirname(targets.oldAsar));
  }

  // The hash of `file` in hex, with the device and inode of the file read.
  function fileDigest(file, algorithm) {
    return hashFile(fileSystem(), file, algorithm, 'hex');
  }

  // The in-process swap checks the size only when it starts; the bytes it
  // renames into place are hashed again against the signed SHA-512 first, so
  // that a file changed since the download (another instance, another
  // program) is never installed. Resolves with the identity of the file
  // hashed, which the rename checks; null without a signed hash.
  async function checkSignedHash(request) {
    if (request.sha512 === null) return null;
    let read;
    try {
      read = await fileDigest(request.newAsar, 'sha512');
    } catch (cause) {
      throw handoverError('ERR_HANDOVER_SWAP', `Cannot read the new archive ${request.newAsar} (${cause.code ?? cause.message}). Nothing has changed.`, {
        cause,
      });
    }
    if (read.digest !== request.sha512) {
      throw handoverError(
        'ERR_HANDOVER_CHECKSUM',
        `The new archive ${request.newAsar} no longer matches the SHA-512 it was downloaded with. Nothing has changed: the old archive is as it was and the app keeps running.`,
      );
    }
    return { dev: read.dev, ino: read.ino };
  }

  // The files the archive keeps beside it, in app.asar.unpacked, must be
  // those it lists: in the folder the update brings, which replaces the
  // installed one, else in the installed one, when only the archive is
  // swapped. An archive whose header cannot be read lists none
  // (downloadUpdate checked its structure; a path given as newAsar is the
  // app's own to vouch for).
  async function checkUnpacked(targets) {
    let expected;
    try {
      expected = await unpackedFiles(fileSystem().promises, targets.newAsar);
    } catch {
      return { ok: true };
    }
    const folder = targets.newUnpacked ?? `${targets.oldAsar}.unpacked`;
    const wrong = await folderMismatches(fileSystem(), folder, expected, { join: paths().join });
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
  function checkUnpackedReplaceable(targets) {
    const folder = `${targets.oldAsar}.unpacked`;
    if (platform() !== 'win32') {
      return refusal(
        'unpacked-mismatch',
        `The update brings a new ${folder}, and the swap in the app itself replaces the archive only; install the new version in full instead.`,
      );
    }
    const helper = findHelper(targets);
    if (!helper.ok) return helper;
    if (!unpackedHandover.helperTakesNewUnpacked(fileSystem(), helper.helper)) {
      return refusal(
        'unpacked-mismatch',
        `The update brings a new ${folder}, and ${helper.helper} cannot replace it (it has no ${unpackedHandover.NEW_UNPACKED_OPTION} option); update the package, or install the new version in full.`,
      );
    }
    return { ok: true };
  }

  async function checkTargets(targets) {
    for (const check of [checkPackaged, () => checkOldArchive(targets.oldAsar)]) {
      const answer = check();
      if (!answer.ok) return answer;
    }
    let answer;
    switch (platform()) {
      case 'win32':
        answer = await checkWindows(targets);
        break;
      case 'darwin':
        answer = checkMac(targets);
        break;
      default:
        answer = checkLinux(targets);
    }
    if (!answer.ok || targets.newAsar === undefined) return answer;
    if (targets.newUnpacked) {
      const replaceable = checkUnpackedReplaceable(targets);
      if (!replaceable.ok) return replaceable;
    }
    return checkUnpacked(targets);
  }

  // Resolves with the answer for this machine, a refusal included; rejects
  // only for options that cannot be meant (a relative path, a wrong type),
  // or an executable that vanished between two reads.
  async function canSwapAsar(options) {
    const given = options ?? {};
    if (typeof given !== 'object') throw optionsError('the options must be an object');
    const newAsar = given.newAsar !== undefined || given.update !== undefined ? newArchive(given) : undefined;
    const newUnpacked = unpackedHandover.newUnpackedOf(given, { fs: fileSystem(), paths: paths(), fail: optionsError });
    return checkTargets({ ...swapTargets(given), newAsar, newUnpacked });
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
    if (request.relaunchOnFailure) args.push('--on-failure', 'relaunch');
    // Only with a folder to replace: a helper is never given an option it
    // may not know (checkUnpackedReplaceable made sure this one does).
    if (request.newUnpacked) args.push(unpackedHandover.NEW_UNPACKED_OPTION, request.newUnpacked);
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
    const request = updateRequest(options);
    const stateDir = stateDirOf(options, false);
    const check = await checkTargets(request);
    if (!check.ok) throw refusedError(check);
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

  // Linux and macOS: the app renames the new archive over its own, and
  // records the outcome as handover.exe would.
  async function swapInProcess(app, request, stateDir) {
    const hashed = await checkSignedHash(request);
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
    await outcomes.finish(stateDir, 'updated', `The new archive is in place at ${request.oldAsar}; the app starts again.`).catch(() => {});
    app.relaunch();
    app.exit(0);
  }

  async function quitAndHandover(options) {
    const request = updateRequest(options);
    const quit = options.quit ?? 'quit';
    if (quit !== 'quit' && quit !== 'exit') throw optionsError(`quit must be "quit" or "exit", got ${JSON.stringify(quit)}`);
    const timeoutMs = quitTimeoutOf(options);
    const app = electronApp();
    const stateDir = stateDirOf(options, true);
    const check = await checkTargets(request);
    if (!check.ok) throw refusedError(check);
    flushNewArchive(request.newAsar, request.newUnpacked);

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

  async function lastUpdate(options = {}) {
    return outcomes.lastUpdate(stateDirOf(options ?? {}, true));
  }

  async function updateAttempts(options = {}) {
    return outcomes.updateAttempts(stateDirOf(options ?? {}, true));
  }

  async function resetUpdateAttempts(options = {}) {
    const given = options ?? {};
    if (given.version !== undefined && typeof given.version !== 'string') throw optionsError('version must be a string');
    return outcomes.resetUpdateAttempts(stateDirOf(given, true), given.version);
  }

  return { helperPath, canSwapAsar, startHandover, quitAndHandover, lastUpdate, updateAttempts, resetUpdateAttempts };
}

module.exports = { createLauncher };
