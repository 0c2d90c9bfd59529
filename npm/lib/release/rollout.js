'use strict';
// Staged rollouts. A release names the share of installs that take it
// (`rollout.percentage`); each install decides alone, from a random id it
// made once, so that no server needs to know who is in. The decision for one
// install and one version never changes, and widening the share only adds
// installs: every install's point is fixed, and the share is a threshold
// that grows.

const { createHash, randomBytes } = require('crypto');

const INSTALL_ID = /^[0-9a-f]{32}$/;
// The record of this install's id, in stateDir.
const INSTALL_ID_RECORD = 'install-id';
const SPACE = 1n << 256n;

// Whether the install `installId` takes `version` of `appId` at
// `percentage` (an integer from 0 to 100): SHA-256 of
// "<installId>:<appId>:<version>", read as a 256-bit number, falls in the
// first `percentage` per cent of its range. Exact: no floating point.
function inRollout(installId, appId, version, percentage) {
  const digest = createHash('sha256').update(`${installId}:${appId}:${version}`, 'utf8').digest('hex');
  return BigInt(`0x${digest}`) * 100n < BigInt(percentage) * SPACE;
}

function newInstallId() {
  return randomBytes(16).toString('hex');
}

async function readInstallId(store) {
  const record = await store.read(INSTALL_ID_RECORD).catch(() => null);
  const installId = record?.installId;
  return typeof installId === 'string' && INSTALL_ID.test(installId) ? installId : null;
}

// This install's id, from `store` (see state.js), made on first use. Two
// processes that make one at once keep the first one written. The id guards
// nothing: a damaged record is replaced with a new id, and so is anything
// else under its name (a folder, a FIFO: the store reads regular files only).
async function installIdOf(store) {
  const existing = await readInstallId(store);
  if (existing !== null) return existing;
  const installId = newInstallId();
  if (await store.create(INSTALL_ID_RECORD, { installId })) return installId;
  const first = await readInstallId(store);
  if (first !== null) return first;
  await store.write(INSTALL_ID_RECORD, { installId });
  return installId;
}

module.exports = { inRollout, installIdOf, newInstallId, INSTALL_ID_RECORD };
