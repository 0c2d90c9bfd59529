'use strict';
// The launcher's own folder (`stateDir`): small JSON records, one file each,
// that outlive the app's restarts. Every write goes to a work file in the same
// folder, is flushed, and is renamed over the record: a crash or a full disk
// leaves the old record or the new one, never half of one.
//
// A record is read only when it is a regular file, opened so that nothing
// else can block the read (a FIFO left under a record's name would hold it
// for ever, and keep the process from exiting). Anything else under a
// record's name reads as a damaged record, and a write replaces it as it
// replaces one: a folder is moved aside and removed.

const nodePath = require('path');
const nodeFs = require('fs');
const { randomBytes } = require('crypto');
const { HandoverError } = require('../errors.js');

function stateError(what, dir, cause) {
  return new HandoverError(
    'ERR_HANDOVER_STATE',
    `The update's state folder ${dir} could not be ${what} (${cause.code ?? cause.message}). Nothing was installed.`,
    { cause },
  );
}

// Flags for opening a file only to read it without waiting on it:
// O_NONBLOCK where the system has it (an open of a FIFO returns at once), and
// no controlling terminal taken from a device.
function readFlags(fs) {
  const constants = fs.constants ?? nodeFs.constants;
  return constants.O_RDONLY | (constants.O_NONBLOCK ?? 0) | (constants.O_NOCTTY ?? 0);
}

// { text, stats } of the regular file at `file` (stats from its
// descriptor: the file whose text it is). Rejects with the system's error
// (ENOENT: nothing there), or with an Error saying the path is not a
// regular file.
async function readRegularFile(fs, file) {
  const handle = await fs.promises.open(file, readFlags(fs));
  try {
    const stats = await handle.stat();
    if (!stats.isFile()) throw new Error(`${file} is not a regular file`);
    return { text: await handle.readFile('utf8'), stats };
  } finally {
    await handle.close();
  }
}

// Removes what stands at `file`, a folder too: moved aside under a name of
// its own first, so that what is removed is the folder that stood there.
async function removeAnything(fs, file) {
  try {
    await fs.promises.rm(file, { force: true });
    return;
  } catch (error) {
    if (!(await isFolder(fs, file))) throw error;
  }
  const aside = `${file}.${process.pid}-${randomBytes(4).toString('hex')}.removed`;
  try {
    await fs.promises.rename(file, aside);
  } catch (error) {
    if (error.code === 'ENOENT') return;
    throw error;
  }
  await fs.promises.rm(aside, { recursive: true, force: true });
}

async function isFolder(fs, file) {
  try {
    return (await fs.promises.lstat(file)).isDirectory();
  } catch {
    return false;
  }
}

// Renames `from` over `to`, whatever stands there: a folder (which a rename
// does not replace) is removed first.
async function renameOver(fs, from, to) {
  try {
    await fs.promises.rename(from, to);
    return;
  } catch (error) {
    if (!(await isFolder(fs, to))) throw error;
  }
  await removeAnything(fs, to);
  await fs.promises.rename(from, to);
}

// Gives the file `from` the name `to` only where nothing has that name yet:
// resolves true when it did (`from` may remain, as a second name: the
// caller removes it), false when `to` was there. A hard link does it in one
// step. Where the file system has no hard links (FAT, exFAT, some network
// shares), `from` is renamed to `to` when `to` is absent; two callers that
// find it absent at the same moment both rename, and the later file stays.
async function placeIfAbsent(fs, from, to) {
  try {
    await fs.promises.link(from, to);
    return true;
  } catch (error) {
    if (error.code === 'EEXIST') return false;
  }
  try {
    await fs.promises.lstat(to);
    return false;
  } catch (error) {
    if (error.code !== 'ENOENT') throw error;
  }
  await fs.promises.rename(from, to);
  return true;
}

// `fs` is Node's fs module (original-fs in Electron). `failure(what, dir,
// cause)` makes the error thrown when a record cannot be read or written.
// `path` is the path module of the platform whose paths `dir` holds.
function createStateStore(fs, dir, failure = stateError, path = nodePath) {
  const recordPath = (name) => path.join(dir, `${name}.json`);

  // The record `name`, or null when there is none yet. A record that cannot
  // be read, is not a regular file or is not JSON is an error: what it
  // guarded must not be assumed.
  async function read(name) {
    let text;
    try {
      ({ text } = await readRegularFile(fs, recordPath(name)));
    } catch (error) {
      if (error.code === 'ENOENT') return null;
      throw failure('read', dir, error);
    }
    try {
      return JSON.parse(text);
    } catch (error) {
      throw failure('read', dir, new Error(`${recordPath(name)} is not JSON`, { cause: error }));
    }
  }

  // Writes the record through a flushed work file, then puts it in place:
  // over whatever is there (`replace`), or only where there is none yet,
  // which resolves false when another writer was first (the record then
  // holds another value than this one).
  async function put(name, value, replace) {
    const target = recordPath(name);
    const work = `${target}.${process.pid}-${randomBytes(4).toString('hex')}.tmp`;
    const text = `${JSON.stringify(value, null, 2)}\n`;
    try {
      await fs.promises.mkdir(dir, { recursive: true });
      const handle = await fs.promises.open(work, 'wx', 0o600);
      try {
        await handle.writeFile(text);
        await handle.sync();
      } finally {
        await handle.close();
      }
      if (replace) {
        await renameOver(fs, work, target);
        return true;
      }
      let created = await placeIfAbsent(fs, work, target);
      await fs.promises.rm(work, { force: true }).catch(() => {});
      // Where the record was made by a rename, a writer that found it absent
      // at the same moment may have put its own in place after this one.
      if (created) created = (await readRegularFile(fs, target).catch(() => null))?.text === text;
      return created;
    } catch (error) {
      await fs.promises.rm(work, { force: true }).catch(() => {});
      throw failure('written', dir, error);
    }
  }

  async function write(name, value) {
    await put(name, value, true);
  }

  async function create(name, value) {
    return put(name, value, false);
  }

  async function remove(name) {
    try {
      await removeAnything(fs, recordPath(name));
    } catch (error) {
      throw failure('written', dir, error);
    }
  }

  return { dir, read, write, create, remove, recordPath };
}

module.exports = { createStateStore, readRegularFile, placeIfAbsent, removeAnything };
