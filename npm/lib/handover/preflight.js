'use strict';
// The preflight: whether an archive swap can work on this machine, asked
// before anything changes. It looks at files and the environment only; what
// it needs to know of the running app (platform, environment, resources
// folder, executable, pid, whether it is packaged) comes from the launcher
// through `surroundings`, read at each call, so that this module never
// touches Electron.

const { randomBytes } = require('crypto');
const { FUSE, readFuseWire, isFuseOn } = require('./fuse-wire.js');
const { unpackedFiles } = require('../release/asar-header.js');
const { folderMismatches, listMismatches } = require('../unpacked/unpacked.js');
const unpackedHandover = require('./unpacked-handover.js');
const { HandoverError } = require('../errors.js');
const { pathModuleFor } = require('./platform-path.js');

const PACKAGE_NAME = require('../../package.json').name;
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

// `surroundings`: { platform(), env(), resourcesPath(), execPath(), ownPid(),
// packageDir(), fileSystem(), isPackaged() } (isPackaged: true, false, or
// undefined when there is no Electron app to ask).
function createPreflight(surroundings) {
  const { platform, env, resourcesPath, execPath, ownPid, packageDir, fileSystem } = surroundings;
  const paths = () => pathModuleFor(platform());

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

  function requireAbsolute(name, value, failure = optionsError) {
    if (typeof value !== 'string' || value === '' || !paths().isAbsolute(value)) {
      throw failure(`${name} must be an absolute path, got ${JSON.stringify(value)}`);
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
    if (surroundings.isPackaged() === false) {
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

  return { isFile, helperPath, helperCandidates, findHelper, requireAbsolute, swapTargets, newArchive, checkTargets, canSwapAsar };
}

module.exports = { createPreflight, optionsError, refusal, refusalCounts, HELPER_NAME };
