'use strict';
// The app's side of a signed release: checkForUpdate fetches the envelope,
// verifies its signature over the exact bytes, and only then reads the
// manifest and judges it (release/check.js, release/offer.js);
// downloadUpdate fetches the archive that manifest names and verifies it
// (download/download-update.js). Every check fails closed, with one
// HandoverError code per attack.
//
// Like the launcher, everything it learns from its surroundings (Electron's
// app, the file system, the clock, fetch) comes through `seams`
// (handover/surroundings.js), so that the tests run it outside Electron.
//
// The context, `ctx`, that both calls take: the surroundings, `outcomes`
// (handover/outcome.js, shared with the launcher where both are made
// together), and `origins`: per update that checkForUpdate made, where its
// state lives and how it was fetched, so that downloadUpdate goes the same
// way.

const { surroundingsOf } = require('./handover/surroundings.js');
const { createOutcomes } = require('./handover/outcome.js');
const { checkForUpdate } = require('./release/check.js');
const { downloadUpdate } = require('./download/download-update.js');

function createUpdater(seams = {}) {
  const surroundings = surroundingsOf(seams);
  const ctx = { ...surroundings, outcomes: seams.outcomes ?? createOutcomes(surroundings), origins: new WeakMap() };
  return {
    checkForUpdate: (options) => checkForUpdate(ctx, options),
    downloadUpdate: (update, options) => downloadUpdate(ctx, update, options),
  };
}

module.exports = { createUpdater };
