'use strict';
// One download per archive at a time, across processes: two instances of an
// app that fetch the same update would otherwise write one work file at once,
// and one of them could hash its own bytes and put the other's in place.
//
// The lock is a file beside the work file, made with O_EXCL and holding the
// owner's pid and host. A second download finds it and is refused at once
// (ERR_HANDOVER_BUSY) rather than waiting: the other download may take
// minutes, and the app can simply try again later. A lock whose owner is
// gone (a crash, the machine shut down) is taken over; it is first moved
// aside under a name of its own, so that of two processes that both found
// it stale only one takes it, and a fresh lock is never removed by mistake.

const os = require('os');
const { randomBytes } = require('crypto');
const { HandoverError } = require('./errors.js');

function busyError(version, dir, pid) {
  const who = Number.isSafeInteger(pid) ? ` (process ${pid})` : '';
  return new HandoverError(
    'ERR_HANDOVER_BUSY',
    `Another download of version ${version} into ${dir} is running${who}; try again once it has ended. Nothing was changed.`,
  );
}

// The tokens of the locks this process holds, shared by every copy of the
// package loaded in it (an app may bundle one and have another in
// node_modules): a lock with this process's pid is stale only when no copy
// holds it.
const heldHere = (globalThis[Symbol.for('handover.downloadLocks')] ??= new Set());

// A lock that cannot be read (cut off while it was made) is taken as held
// for this long after it was last written, then as stale.
const UNREADABLE_GRACE_MS = 60 * 1000;

// Whether the lock (its text and time) may still be held: one from another
// host (a shared folder) always is; one of this host while its process runs.
function isHeld({ text, mtimeMs }) {
  let owner = null;
  try {
    owner = JSON.parse(text);
  } catch {
    // Judged by its age below.
  }
  if (owner === null || typeof owner !== 'object' || !Number.isSafeInteger(owner.pid) || owner.pid <= 0) {
    return Date.now() - mtimeMs < UNREADABLE_GRACE_MS;
  }
  if (owner.host !== os.hostname()) return true;
  // Not one of ours: left by an earlier process with the same pid.
  if (owner.pid === process.pid) return heldHere.has(owner.token);
  try {
    process.kill(owner.pid, 0);
    return true;
  } catch (error) {
    // EPERM: the process exists, under another user.
    return error.code === 'EPERM';
  }
}

// The lock's text and time, or null when it is gone.
async function readLock(fs, file) {
  try {
    const [text, stats] = await Promise.all([fs.promises.readFile(file, 'utf8'), fs.promises.stat(file)]);
    return { text, mtimeMs: stats.mtimeMs };
  } catch {
    return null;
  }
}

function ownerPid(text) {
  try {
    return JSON.parse(text).pid;
  } catch {
    return undefined;
  }
}

// Takes the lock `file`; resolves with a function that releases it. Rejects
// with ERR_HANDOVER_BUSY while another live process holds it; `failure(cause)`
// makes the error for a lock that cannot be made at all.
async function acquireDownloadLock(fs, file, { version, dir, failure }) {
  const token = randomBytes(8).toString('hex');
  const mine = JSON.stringify({ pid: process.pid, host: os.hostname(), token });
  let found = null;
  for (let tries = 0; tries < 3; tries += 1) {
    try {
      await fs.promises.writeFile(file, mine, { flag: 'wx', mode: 0o600 });
      heldHere.add(token);
      return release;
    } catch (error) {
      if (error.code !== 'EEXIST') throw failure(error);
    }
    found = await readLock(fs, file);
    if (found === null) continue; // released meanwhile
    if (isHeld(found)) break;
    await takeOverStale(fs, file, found.text);
  }
  throw busyError(version, dir, found === null ? undefined : ownerPid(found.text));

  async function release() {
    // Only our own lock is removed: its content says whose it is.
    const held = await readLock(fs, file);
    if (held?.text === mine) await fs.promises.rm(file, { force: true }).catch(() => {});
    heldHere.delete(token);
  }
}

// Moves a stale lock aside and removes it if it is still the one found
// stale; a lock another process made meanwhile is put back.
async function takeOverStale(fs, file, staleText) {
  const aside = `${file}.${process.pid}-${randomBytes(4).toString('hex')}.stale`;
  try {
    await fs.promises.rename(file, aside);
  } catch {
    return; // someone else moved it first
  }
  let text = null;
  try {
    text = await fs.promises.readFile(aside, 'utf8');
  } catch {
    // Read below as not the stale one.
  }
  if (text !== staleText) {
    // A live lock was moved: back under its name, unless a new one is there.
    await fs.promises.link(aside, file).catch(() => {});
  }
  await fs.promises.rm(aside, { force: true }).catch(() => {});
}

module.exports = { acquireDownloadLock };
