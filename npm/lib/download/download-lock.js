'use strict';
// One download per archive at a time, across processes: two instances of an
// app that fetch the same update would otherwise write one work file at once,
// and one of them could hash its own bytes and put the other's in place.
//
// The lock is a file beside the work file, made with O_EXCL and holding the
// owner's pid, host and a token of its own. A second download finds it and
// is refused at once (ERR_HANDOVER_BUSY) rather than waiting: the other
// download may take minutes, and the app can simply try again later.
//
// Whether the owner still works is told by the lock's time alone: the owner
// sets it to the present every few seconds while it holds the lock, and a
// lock whose time is more than STALE_AFTER_MS away from the present (either
// way: a clock set back, a host whose clock runs ahead) was left by an owner
// that is gone (a crash, a kill, the machine shut down) and is taken over.
// The pid in it only names the owner in the error: it says nothing of
// another pid namespace sharing the folder, another thread of this process,
// another host, or a process that got the pid after a reboot. A lock is
// taken over by moving it aside under a name of its own first, so that of
// two processes that both found it stale only one takes it, and a lock
// refreshed meanwhile is put back.

const os = require('os');
const { randomBytes } = require('crypto');
const { HandoverError } = require('../errors.js');
const { readRegularFile, placeIfAbsent } = require('../handover/state.js');

// An owner's lock is never this old: it is refreshed every REFRESH_MS.
const STALE_AFTER_MS = 60 * 1000;
const REFRESH_MS = 5 * 1000;

function ownerOf(text) {
  try {
    const owner = JSON.parse(text);
    return owner !== null && typeof owner === 'object' ? owner : {};
  } catch {
    return {};
  }
}

function busyError(version, dir, found) {
  const { pid, host } = found === null ? {} : ownerOf(found.text);
  const elsewhere = typeof host === 'string' && /^[\w.-]{1,253}$/.test(host) && host !== os.hostname() ? ` on ${host}` : '';
  const who = Number.isSafeInteger(pid) ? ` (process ${pid}${elsewhere})` : '';
  return new HandoverError(
    'ERR_HANDOVER_BUSY',
    `Another download of version ${version} into ${dir} is running${who}; try again once it has ended. Nothing was changed.`,
  );
}

// The lock at `file`: { text, stats }, text null when it is not a regular
// file (judged by its time alone); null when nothing is there.
async function readLock(fs, file) {
  try {
    return await readRegularFile(fs, file);
  } catch (error) {
    if (error.code === 'ENOENT') return null;
  }
  try {
    return { text: null, stats: await fs.promises.lstat(file) };
  } catch {
    return null;
  }
}

// Whether two reads found the same lock, untouched between them.
function sameLock(a, b) {
  return (
    a.text === b.text &&
    a.stats.dev === b.stats.dev &&
    a.stats.ino === b.stats.ino &&
    a.stats.size === b.stats.size &&
    a.stats.mtimeMs === b.stats.mtimeMs
  );
}

// Makes the lock file with `text` and the time `time`; false when one is
// there. A lock that could not be written whole is removed: it is ours.
async function makeLock(fs, file, text, time) {
  let handle;
  try {
    handle = await fs.promises.open(file, 'wx', 0o600);
  } catch (error) {
    if (error.code === 'EEXIST') return false;
    throw error;
  }
  try {
    await handle.writeFile(text);
    // The time on this process's clock, as each refresh sets it; the file
    // system's own time of the write stands where it cannot be set.
    await handle.utimes(time, time).catch(() => {});
  } catch (error) {
    await handle.close().catch(() => {});
    await fs.promises.rm(file, { force: true }).catch(() => {});
    throw error;
  }
  await handle.close();
  return true;
}

// Takes the lock `file`; resolves with a function that releases it. Rejects
// with ERR_HANDOVER_BUSY while another owner holds it; `failure(cause)`
// makes the error for a lock that cannot be made at all. `now`, `refreshMs`
// and `staleAfterMs` are for tests.
async function acquireDownloadLock(fs, file, { version, dir, failure, now = Date.now, refreshMs = REFRESH_MS, staleAfterMs = STALE_AFTER_MS }) {
  const mine = JSON.stringify({ pid: process.pid, host: os.hostname(), token: randomBytes(8).toString('hex') });
  let found = null;
  for (let tries = 0; tries < 3; tries += 1) {
    try {
      if (await makeLock(fs, file, mine, new Date(now()))) return holdLock(fs, file, mine, now, refreshMs);
    } catch (error) {
      throw failure(error);
    }
    found = await readLock(fs, file);
    if (found === null) continue; // released meanwhile
    if (Math.abs(now() - found.stats.mtimeMs) < staleAfterMs) break;
    await takeOverStale(fs, file, found);
  }
  throw busyError(version, dir, found);
}

// Keeps the lock's time at the present while it is held, on a timer that
// does not keep the process alive; resolves the release. The time is set
// only while the lock is still this one: once another owner took it over
// (this process was stopped longer than the bound), it is left alone.
function holdLock(fs, file, mine, now, refreshMs) {
  let refreshing = Promise.resolve();
  const refresh = async () => {
    if ((await readLock(fs, file))?.text !== mine) {
      clearInterval(timer);
      return;
    }
    const time = new Date(now());
    try {
      await fs.promises.utimes(file, time, time);
    } catch {
      // Where times cannot be set, a write of the same text moves its time.
      await fs.promises.writeFile(file, mine, { flag: 'r+' });
    }
  };
  const timer = setInterval(() => {
    refreshing = refreshing.then(refresh).catch(() => {});
  }, refreshMs);
  timer.unref?.();
  return async function release() {
    clearInterval(timer);
    await refreshing;
    // Only our own lock is removed: its content says whose it is.
    if ((await readLock(fs, file))?.text === mine) await fs.promises.rm(file, { force: true }).catch(() => {});
  };
}

// Moves a stale lock aside and removes it if it is still the one found
// stale; a lock made or refreshed since is put back, unless a newer one is
// there by then.
async function takeOverStale(fs, file, found) {
  const aside = `${file}.${process.pid}-${randomBytes(4).toString('hex')}.stale`;
  try {
    await fs.promises.rename(file, aside);
  } catch {
    return; // someone else moved it first
  }
  const moved = await readLock(fs, aside);
  if (moved !== null && !sameLock(moved, found)) await placeIfAbsent(fs, aside, file).catch(() => {});
  await fs.promises.rm(aside, { recursive: true, force: true }).catch(() => {});
}

module.exports = { acquireDownloadLock, STALE_AFTER_MS, REFRESH_MS };
