'use strict';
// What downloads leave in their folder once a version is of no more use: a
// version skipped by the loop breaker, one already installed, one a newer
// download replaced. Without this its archive, tar, work files and
// extracted folder stay for ever, one set per version.
//
// Only the names that the downloads make are touched, for a semantic
// version <v>:
//   <dir>/app-<v>.asar and every file named app-<v>.asar.<anything>
//        (the archive, its compressed file, the unpacked tar, their work
//        files, resume records and locks)
//   <dir>/<v>/app.asar.unpacked and its extraction work folders
//        (app.asar.unpacked.partial-*), then <dir>/<v> once that leaves it empty
// A link is neither followed nor removed: the downloads make none, so one
// there is not ours. A removal that fails is left for the next call: nothing
// here is worth failing an update for.
//
// Never removed: a version the caller keeps, the version a pending
// hand-over names (its pending record is read first; one that cannot be
// read stops the tidying), and a version whose download lock was written
// within LOCK_IN_USE_MS (a download or extraction at work, in this process
// or another instance sharing the folder).

const { isVersion } = require('../release/version.js');
const { createStateStore } = require('../handover/state.js');
const { PENDING_RECORD } = require('../handover/outcome.js');

// A lock younger than this is taken as held. Far longer than any pause of a
// download that holds one: tidying later costs nothing, removing a file
// under a running download fails that download.
const LOCK_IN_USE_MS = 60 * 60 * 1000;

const ARCHIVE_PREFIX = 'app-';
const ARCHIVE_SUFFIX = '.asar';
const UNPACKED_FOLDER = 'app.asar.unpacked';
const UNPACKED_WORK_PREFIX = `${UNPACKED_FOLDER}.partial-`;
const LOCK_SUFFIX = '.lock';

// The versions a download file of `name` may belong to: each <v> such that
// the name is app-<v>.asar or app-<v>.asar.<...>. More than one only for a
// name such as app-1.0.0-x.asar.asar, where a prerelease reads "asar".
function versionsOfFile(name) {
  if (!name.startsWith(ARCHIVE_PREFIX)) return [];
  const versions = [];
  for (let at = name.indexOf(ARCHIVE_SUFFIX, ARCHIVE_PREFIX.length); at !== -1; at = name.indexOf(ARCHIVE_SUFFIX, at + 1)) {
    const rest = name.slice(at + ARCHIVE_SUFFIX.length);
    const version = name.slice(ARCHIVE_PREFIX.length, at);
    if ((rest === '' || rest.startsWith('.')) && isVersion(version)) versions.push(version);
  }
  return versions;
}

async function lstatOrNull(fs, file) {
  try {
    return await fs.promises.lstat(file);
  } catch {
    return null;
  }
}

async function namesIn(fs, dir) {
  try {
    return await fs.promises.readdir(dir);
  } catch {
    return [];
  }
}

// The versions the pending hand-over of `stateDir` names: its version, and
// those of the archive and folder it puts in place. Rejects when the record
// is there but cannot be read: what it names is then unknown.
async function pendingVersions(fs, path, stateDir) {
  const pending = await createStateStore(fs, stateDir, undefined, path).read(PENDING_RECORD);
  if (pending === null) return [];
  if (typeof pending !== 'object') throw new Error('the pending record is not one');
  const versions = [pending.version];
  if (typeof pending.newAsar === 'string') versions.push(...versionsOfFile(path.basename(pending.newAsar)));
  if (typeof pending.newUnpacked === 'string') versions.push(path.basename(path.dirname(pending.newUnpacked)));
  return versions.filter(isVersion);
}

// Removes from `dir` the download files and folders of every version that
// `isLeftover(version)` says is of no use and that is not kept (see above).
// `stateDirs`: the state folders whose pending hand-over to respect (the
// launcher's, and `dir` when it is another). `fs` is Node's fs module (or
// one with its functions), `path` the path module of the platform whose
// paths `dir` holds. Resolves with the names removed; never rejects.
async function removeLeftovers({ fs, path, dir, stateDirs = [dir], keep = [], isLeftover = () => true }) {
  const kept = new Set(keep);
  try {
    for (const stateDir of new Set(stateDirs)) for (const version of await pendingVersions(fs, path, stateDir)) kept.add(version);
  } catch {
    return [];
  }
  const removed = [];
  try {
    await removeUnkept({ fs, path, dir, kept, isLeftover, removed });
  } catch {
    // What is left is tidied at the next call.
  }
  return removed;
}

// The work of removeLeftovers: each name removed is added to `removed`.
async function removeUnkept({ fs, path, dir, kept, isLeftover, removed }) {
  const names = await namesIn(fs, dir);
  const files = [];
  const folders = [];
  for (const name of names) {
    const versions = versionsOfFile(name);
    if (versions.length > 0) files.push({ name, versions });
    else if (isVersion(name)) folders.push({ name, versions: [name] });
  }
  // A version whose lock is held is kept whole.
  const isLock = ({ name }) => name.endsWith(LOCK_SUFFIX);
  for (const lock of files.filter(isLock)) {
    if (await isHeld(fs, path.join(dir, lock.name))) lock.versions.forEach((version) => kept.add(version));
  }
  const removable = ({ versions }) => versions.every((version) => !kept.has(version) && isLeftover(version));
  for (const file of files.filter((file) => !isLock(file) && removable(file))) {
    if (await removeEntry(fs, path.join(dir, file.name), 'file')) removed.push(file.name);
  }
  // Stale locks last, each judged again just before: a download that took
  // one over meanwhile holds a fresh one under the same name.
  for (const lock of files.filter((file) => isLock(file) && removable(file))) {
    const file = path.join(dir, lock.name);
    if (!(await isHeld(fs, file)) && (await removeEntry(fs, file, 'file'))) removed.push(lock.name);
  }
  for (const folder of folders.filter(removable)) removed.push(...(await removeVersionFolder(fs, path, dir, folder.name)));
}

// Whether the lock at `file` (a file, or a folder) was written lately. The
// file system's times are the system clock's, whatever clock the app
// injected.
async function isHeld(fs, file) {
  const stats = await lstatOrNull(fs, file);
  return stats !== null && Date.now() - stats.mtimeMs < LOCK_IN_USE_MS;
}

// The extracted folder of a version and its work folders, then the version's
// folder itself when nothing else is in it; the names removed.
async function removeVersionFolder(fs, path, dir, version) {
  const folder = path.join(dir, version);
  const stats = await lstatOrNull(fs, folder);
  if (stats === null || !stats.isDirectory()) return [];
  const removed = [];
  for (const name of await namesIn(fs, folder)) {
    if (name !== UNPACKED_FOLDER && !name.startsWith(UNPACKED_WORK_PREFIX)) continue;
    if (await removeEntry(fs, path.join(folder, name), 'folder')) removed.push(`${version}/${name}`);
  }
  try {
    await fs.promises.rmdir(folder);
    removed.push(version);
  } catch {
    // Something else is in it, or it went meanwhile.
  }
  return removed;
}

// Removes `file` when it is a `kind` ('file' or 'folder') and not a link;
// whether it was removed. A folder's own content is removed without following
// the links in it.
async function removeEntry(fs, file, kind) {
  const stats = await lstatOrNull(fs, file);
  if (stats === null || stats.isSymbolicLink()) return false;
  if (kind === 'file' ? !stats.isFile() : !stats.isDirectory()) return false;
  try {
    if (kind === 'file') await fs.promises.unlink(file);
    else await fs.promises.rm(file, { recursive: true, force: true });
    return true;
  } catch {
    return false;
  }
}

module.exports = { removeLeftovers, versionsOfFile, LOCK_IN_USE_MS };
