'use strict';
// The launcher for the Electron main process. Everything it learns about the
// running app (platform, environment, resources folder, executable, pid) and
// everything it acts through (spawn, the file system, Electron's app) comes
// through `seams`, read at each call: the package's entry points use the real
// process, and the tests run every platform's path on any host.

const nodePath = require('path');
const { randomBytes } = require('crypto');
const { FUSE, readFuseWire, isFuseOn } = require('./fuse-wire.js');
const { swapAsar } = require('./swap.js');
const { HandoverError } = require('./errors.js');

const PACKAGE_NAME = require('../package.json').name;
const HELPER_NAME = 'handover.exe';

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

  // Electron's app, loaded only here, so that the package needs no Electron
  // for anything but quitting.
  function electronApp() {
    if (seams.app) return seams.app;
    const app = process.versions.electron ? require('electron').app : undefined;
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
    const resources = resourcesPath();
    let oldAsar = options.oldAsar;
    if (oldAsar === undefined) {
      if (!resources) throw optionsError('oldAsar is needed, since process.resourcesPath is not set (not a packaged Electron app)');
      oldAsar = paths().join(resources, 'app.asar');
    }
    return {
      oldAsar: requireAbsolute('oldAsar', oldAsar),
      appPath: requireAbsolute('appPath', options.appPath ?? execPath()),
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

  function updateRequest(options) {
    if (options === null || typeof options !== 'object') throw optionsError('the options must be an object with newAsar or update');
    const newAsar = newArchive(options);
    const pid = options.pid ?? ownPid();
    if (!Number.isSafeInteger(pid) || pid <= 0) throw optionsError(`pid must be a positive integer, got ${JSON.stringify(pid)}`);
    return { newAsar, pid, ...swapTargets(options) };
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
      return refusal('resources-not-writable', `The folder of the archive, ${folder}, is not writable by this user (${error.code ?? error.message}).`);
    }
  }

  // The .app folder that holds the executable, or null.
  function appBundle(appPath) {
    const path = paths();
    for (let dir = path.dirname(appPath); dir !== path.dirname(dir); dir = path.dirname(dir)) {
      if (dir.endsWith('.app')) return dir;
    }
    return null;
  }

  async function checkWindows(targets) {
    const helper = findHelper(targets);
    if (!helper.ok) return helper;
    const writable = folderWritable(paths().dirname(targets.oldAsar));
    if (!writable.ok) return writable;
    let wire;
    try {
      wire = await readFuseWire(fileSystem().promises, targets.appPath);
    } catch (cause) {
      throw handoverError(
        'ERR_HANDOVER_OPTIONS',
        `Cannot start the update: the app's executable, ${targets.appPath}, could not be read (${cause.code ?? cause.message}). Nothing has changed.`,
        { cause },
      );
    }
    if (isFuseOn(wire, FUSE.enableEmbeddedAsarIntegrityValidation)) {
      return refusal(
        'asar-integrity-fuse',
        `The app's executable, ${targets.appPath}, has the EnableEmbeddedAsarIntegrityValidation fuse on: it would refuse a swapped archive and the app would not start again.`,
      );
    }
    return { ok: true };
  }

  function checkMac(targets) {
    const bundle = appBundle(targets.appPath);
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

  function checkTargets(targets) {
    switch (platform()) {
      case 'win32':
        return checkWindows(targets);
      case 'darwin':
        return checkMac(targets);
      default:
        return checkLinux(targets);
    }
  }

  async function canSwapAsar(options) {
    return checkTargets(swapTargets(options ?? {}));
  }

  function startError(cause) {
    return handoverError(
      'ERR_HANDOVER_START',
      `Cannot start the update: ${HELPER_NAME} could not be started (${cause.message}); antivirus software or a policy that blocks programs is the usual cause. Nothing has changed.`,
      { cause },
    );
  }

  function spawnHelper(helper, request) {
    const args = [
      '--new-asar', request.newAsar,
      '--old-asar', request.oldAsar,
      '--app-path', request.appPath,
      '--pid', String(request.pid),
    ];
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

  async function start(request) {
    const helper = findHelper(request);
    if (!helper.ok) throw refusedError(helper);
    return spawnHelper(helper.helper, request);
  }

  // The new archive's bytes on disk before anything renames it into place:
  // a rename can reach the disk before the data it names, and a crash then
  // would leave an archive of zeros where the app's was. A download that
  // was just written is mostly there already, so this costs little.
  function flushNewArchive(newAsar) {
    const fs = fileSystem();
    let fd;
    try {
      fd = fs.openSync(newAsar, 'r+');
      fs.fsyncSync(fd);
    } catch (cause) {
      throw handoverError(
        'ERR_HANDOVER_OPTIONS',
        `Cannot start the update: the new archive ${newAsar} could not be flushed to disk (${cause.code ?? cause.message}). Nothing has changed.`,
        { cause },
      );
    } finally {
      if (fd !== undefined) fs.closeSync(fd);
    }
  }

  async function startHandover(options) {
    const request = updateRequest(options);
    flushNewArchive(request.newAsar);
    return start(request);
  }

  function refusedError(check) {
    return handoverError('ERR_HANDOVER_REFUSED', `Cannot start the update: ${check.detail} Nothing has changed.`, {
      reason: check.reason,
    });
  }

  async function quitAndHandover(options) {
    const request = updateRequest(options);
    const quit = options.quit ?? 'quit';
    if (quit !== 'quit' && quit !== 'exit') throw optionsError(`quit must be "quit" or "exit", got ${JSON.stringify(quit)}`);
    const app = electronApp();
    const check = await checkTargets(request);
    if (!check.ok) throw refusedError(check);
    flushNewArchive(request.newAsar);

    if (platform() === 'win32') {
      await start(request);
      // A before-quit handler can veto app.quit(); the helper would then wait
      // its 30 s for an app that stays. app.exit(0) cannot be vetoed.
      if (quit === 'exit') app.exit(0);
      else app.quit();
      return;
    }

    try {
      swapAsar(fileSystem(), request.newAsar, request.oldAsar);
    } catch (cause) {
      throw handoverError(
        'ERR_HANDOVER_SWAP',
        `Cannot put the new archive in place: ${cause.message}. Nothing has changed: the old archive is as it was and the app keeps running.`,
        { cause },
      );
    }
    app.relaunch();
    app.exit(0);
  }

  return { helperPath, canSwapAsar, startHandover, quitAndHandover };
}

module.exports = { createLauncher };
