'use strict';
// The launcher's part in replacing app.asar.unpacked together with the
// archive: which folder the update brings, whether the helper can replace
// it, and a copy of the helper outside the folders it changes.

const { randomBytes } = require('crypto');

const NEW_UNPACKED_OPTION = '--new-unpacked';

// The extracted folder a downloaded update brings (`update.unpackedPath`),
// or null. `fail(what)` makes the error for a path that cannot be meant.
function newUnpackedOf(options, { fs, paths, fail }) {
  const folder = options.update?.unpackedPath ?? null;
  if (folder === null) return null;
  if (typeof folder !== 'string' || !paths.isAbsolute(folder)) {
    throw fail(`update.unpackedPath must be an absolute path or null, got ${JSON.stringify(folder)}`);
  }
  let stats;
  try {
    stats = fs.statSync(folder);
  } catch {
    throw fail(`the downloaded unpacked folder was not found at ${folder}`);
  }
  if (!stats.isDirectory()) throw fail(`the downloaded unpacked folder ${folder} is not a folder`);
  return folder;
}

// The option's line in the helper's usage text, which a helper has exactly
// when it takes the option.
const NEW_UNPACKED_USAGE = 'Path to the new app.asar.unpacked folder, replaced together with the archive';

// Whether the helper at `helper` takes --new-unpacked. A helper that does
// not know an option refuses the whole command line, and the app would come
// back without its update. Asking the program would mean starting it; its
// usage text is in its bytes (ASCII, or UTF-16 in a wide-string build).
function helperTakesNewUnpacked(fs, helper) {
  let bytes;
  try {
    bytes = fs.readFileSync(helper);
  } catch {
    return false;
  }
  return bytes.includes(Buffer.from(NEW_UNPACKED_USAGE, 'latin1')) || bytes.includes(Buffer.from(NEW_UNPACKED_USAGE, 'utf16le'));
}

// Whether `file` lies inside `folder` (Windows paths compare without case).
function isInside(paths, folder, file, { ignoreCase }) {
  const fold = (text) => (ignoreCase ? text.toLowerCase() : text);
  const relative = paths.relative(fold(paths.resolve(folder)), fold(paths.resolve(file)));
  return relative !== '' && !relative.startsWith('..') && !paths.isAbsolute(relative);
}

function sameBytes(fs, a, b) {
  try {
    return fs.readFileSync(a).equals(fs.readFileSync(b));
  } catch {
    return false;
  }
}

// A copy of the helper at `<stateDir>/handover.exe`, the same byte for byte:
// the helper must not run from inside the folders it replaces. A copy that
// is there already and the same is used as it is (it may be running still,
// and a running program cannot be replaced on Windows). Throws what the
// file system threw, with nothing left but a good copy.
function helperCopy(fs, paths, helper, stateDir) {
  const copy = paths.join(stateDir, 'handover.exe');
  if (sameBytes(fs, helper, copy)) return copy;
  const work = `${copy}.${process.pid}-${randomBytes(4).toString('hex')}.tmp`;
  try {
    fs.mkdirSync(stateDir, { recursive: true });
    fs.copyFileSync(helper, work);
    const fd = fs.openSync(work, 'r+');
    try {
      fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
    if (!sameBytes(fs, helper, work)) throw Object.assign(new Error(`the copy of ${helper} differs from it`), { code: 'EIO' });
    fs.renameSync(work, copy);
  } catch (error) {
    try {
      fs.unlinkSync(work);
    } catch {
      // Not made, or gone already.
    }
    throw error;
  }
  if (!sameBytes(fs, helper, copy)) throw Object.assign(new Error(`the copy ${copy} differs from ${helper}`), { code: 'EIO' });
  return copy;
}

// Every file under `folder` on disk before the helper renames the folder into
// place: a rename can reach the disk before the data it names, and a crash
// then would leave native modules of zeros where the app's were.
function flushFolder(fs, paths, folder) {
  for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
    const path = paths.join(folder, entry.name);
    if (entry.isDirectory()) {
      flushFolder(fs, paths, path);
      continue;
    }
    const fd = fs.openSync(path, 'r+');
    try {
      fs.fsyncSync(fd);
    } finally {
      fs.closeSync(fd);
    }
  }
}

module.exports = { NEW_UNPACKED_OPTION, flushFolder, newUnpackedOf, helperTakesNewUnpacked, isInside, helperCopy };
