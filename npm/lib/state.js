'use strict';
// The launcher's own folder (`stateDir`): small JSON records, one file each,
// that outlive the app's restarts. Every write goes to a work file in the same
// folder, is flushed, and is renamed over the record: a crash or a full disk
// leaves the old record or the new one, never half of one.

const nodePath = require('path');
const { randomBytes } = require('crypto');
const { HandoverError } = require('./errors.js');

function stateError(what, dir, cause) {
  return new HandoverError(
    'ERR_HANDOVER_STATE',
    `The update's state folder ${dir} could not be ${what} (${cause.code ?? cause.message}). Nothing was installed.`,
    { cause },
  );
}

// `fs` is Node's fs module (original-fs in Electron). `failure(what, dir,
// cause)` makes the error thrown when a record cannot be read or written.
// `path` is the path module of the platform whose paths `dir` holds.
function createStateStore(fs, dir, failure = stateError, path = nodePath) {
  const recordPath = (name) => path.join(dir, `${name}.json`);

  // The record `name`, or null when there is none yet. A record that cannot
  // be read or is not JSON is an error: what it guarded must not be assumed.
  async function read(name) {
    let text;
    try {
      text = await fs.promises.readFile(recordPath(name), 'utf8');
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
  // over the old one (`replace`), or only where there is none yet, which
  // resolves false when another writer was first.
  async function put(name, value, replace) {
    const target = recordPath(name);
    const work = `${target}.${process.pid}-${randomBytes(4).toString('hex')}.tmp`;
    try {
      await fs.promises.mkdir(dir, { recursive: true });
      const handle = await fs.promises.open(work, 'wx', 0o600);
      try {
        await handle.writeFile(`${JSON.stringify(value, null, 2)}\n`);
        await handle.sync();
      } finally {
        await handle.close();
      }
      if (replace) {
        await fs.promises.rename(work, target);
        return true;
      }
      let created = true;
      try {
        await fs.promises.link(work, target);
      } catch (error) {
        if (error.code !== 'EEXIST') throw error;
        created = false;
      }
      await fs.promises.rm(work, { force: true }).catch(() => {});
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
      await fs.promises.rm(recordPath(name), { force: true });
    } catch (error) {
      throw failure('written', dir, error);
    }
  }

  return { dir, read, write, create, remove, recordPath };
}

module.exports = { createStateStore };
