'use strict';
// The anti-rollback floor: per appId and channel, the latest releasedAt
// this install has accepted, in stateDir's record of accepted releases. An
// older manifest is an old one replayed (ERR_HANDOVER_ROLLBACK); a newer one
// is accepted and raises the floor, whatever version it names, so that a
// publisher can withdraw a release and an app can leave a channel.
//
// `ctx` is the update client's context (updater.js).

const { HandoverError } = require('../errors.js');
const { isTimestamp } = require('./manifest.js');
const { isVersion, compareVersions } = require('./version.js');
const { createStateStore } = require('../handover/state.js');

// The record of the latest release each app has accepted per channel, in
// stateDir (its name is that of the earlier record of versions, which it
// replaces).
const ACCEPTED_RECORD = 'accepted-versions';

const isPlainObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

// Resolves whether the release is offered: not the running version, and not
// below the running (or last installed) version unless the publisher signed
// `downgrade: true` or the app allows it. With `record` false (a release
// this install does not take yet) the floor is checked but not raised.
async function judgeRelease(ctx, manifest, settings, record = true) {
  const running = settings.currentVersion;
  // The last hand-over is settled first, whatever this check finds.
  const installed = await ctx.outcomes.installedVersion(settings.stateDir, { currentVersion: running });
  const store = createStateStore(ctx.fs(), settings.stateDir, undefined, ctx.path());
  const floors = await readFloors(store, settings);
  const key = [settings.appId, manifest.channel];
  const floor = floorOf(floors, key);
  const released = Date.parse(manifest.releasedAt);
  if (compareVersions(manifest.version, running) !== 0 && floor !== null && released < Date.parse(floor)) {
    throw new HandoverError(
      'ERR_HANDOVER_ROLLBACK',
      `The update's manifest was released at ${manifest.releasedAt}, before ${floor}, the latest release this app has accepted on channel ${JSON.stringify(manifest.channel)}: an old manifest replayed is refused. Nothing was installed.`,
    );
  }
  if (record && (floor === null || released > Date.parse(floor))) await store.write(ACCEPTED_RECORD, withFloor(floors, key, manifest));
  if (compareVersions(manifest.version, running) === 0) return false;
  const lowest = installed !== null && compareVersions(installed, running) > 0 ? installed : running;
  if (compareVersions(manifest.version, lowest) >= 0) return true;
  return manifest.downgrade || settings.allowDowngrade;
}

// The record of accepted releases: { appId: { channel: { releasedAt, version } } }.
// The record of an earlier version held one version per appId, as a check
// had seen it: no floor of releases, so such entries are dropped (migrated
// away). Anything else that is not the record fails closed.
async function readFloors(store, settings) {
  const damaged = () =>
    new HandoverError(
      'ERR_HANDOVER_STATE',
      `The update's state folder ${settings.stateDir} holds a record of accepted releases that is not one (${store.recordPath(ACCEPTED_RECORD)}). Nothing was installed.`,
    );
  const record = (await store.read(ACCEPTED_RECORD)) ?? {};
  if (!isPlainObject(record)) throw damaged();
  const floors = Object.create(null);
  for (const [appId, channels] of Object.entries(record)) {
    if (typeof channels === 'string' && isVersion(channels)) continue;
    if (!isPlainObject(channels)) throw damaged();
    floors[appId] = Object.create(null);
    for (const [channel, entry] of Object.entries(channels)) {
      if (!isPlainObject(entry) || !isTimestamp(entry.releasedAt)) throw damaged();
      floors[appId][channel] = { releasedAt: entry.releasedAt, version: entry.version };
    }
  }
  return floors;
}

// Own properties only: an appId or channel such as "constructor" names no floor.
function floorOf(floors, [appId, channel]) {
  if (!Object.hasOwn(floors, appId) || !Object.hasOwn(floors[appId], channel)) return null;
  return floors[appId][channel].releasedAt;
}

function withFloor(floors, [appId, channel], manifest) {
  const channels = Object.hasOwn(floors, appId) ? floors[appId] : {};
  return { ...floors, [appId]: { ...channels, [channel]: { releasedAt: manifest.releasedAt, version: manifest.version } } };
}

module.exports = { judgeRelease };
