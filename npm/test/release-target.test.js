'use strict';
// What the update tells of its release as signed (downgrade, rollout,
// target), and a release built for another platform or architecture,
// skipped; against a real HTTP server on 127.0.0.1 and releases made by the
// real CLI where it can make them.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { createUpdater } = require('../lib/updater.js');
const { createHandover, createWine } = require('../testing.js');
const { timestamp } = require('../lib/release/manifest.js');
const { scratch, write } = require('./support.js');
const { makeAsar, signingKey, manifestFields, envelopeFor, releaseServer, DAY } = require('./release-support.js');
const { cliFeed } = require('./publish-support.js');

const key = signingKey();
const archive = makeAsar({ 'main.js': 'v2' });
const daysAgo = (days) => timestamp(new Date(Date.now() - days * DAY));

test('the update says what was signed: downgrade and the rollout share', async (t) => {
  const cases = [
    // [flags, running version, the update's fields]
    [[], '1.0.0', { version: '1.1.0', downgrade: false, rollout: { percentage: 100 } }],
    [['--downgrade', '--rollout', '40'], '1.2.0', { version: '1.1.0', downgrade: true, rollout: { percentage: 40 } }],
    [['--rollout', '0'], '1.0.0', { version: '1.1.0', downgrade: false, rollout: { percentage: 0 } }],
  ];
  for (const [flags, currentVersion, expected] of cases) {
    const { url, line, publish } = await cliFeed(t);
    publish(write(path.join(scratch(t), 'app.asar'), makeAsar({ 'package.json': '{"name":"app","version":"1.1.0"}', 'main.js': 'v1.1' })), '1.1.0', flags);
    const update = await createUpdater().checkForUpdate({
      url,
      publicKeys: [line],
      appId: 'com.example.app',
      currentVersion,
      stateDir: path.join(scratch(t), 'state'),
      // A user's own check: taken whatever the share.
      ignoreRollout: true,
    });
    const name = flags.join(' ') || 'no flags';
    assert.deepEqual({ version: update.version, downgrade: update.downgrade, rollout: update.rollout }, expected, name);
    assert.equal(update.target, null, name);
  }
});

// A server whose /stable.json `publish(fields)` puts a release up at, and
// `check(updater)`, which checks it as an app at 1.0.0 with that updater.
async function feed(t) {
  const server = await releaseServer(t);
  const publish = (fields) => server.serve('/stable.json', envelopeFor(manifestFields(archive, fields), [key]));
  const stateDir = path.join(scratch(t), 'state');
  async function check(updater, { currentVersion = '1.0.0', dir = stateDir } = {}) {
    const skipped = [];
    const update = await updater.checkForUpdate({
      url: server.url('/stable.json'),
      publicKeys: [key.line],
      appId: 'com.example.app',
      currentVersion,
      stateDir: dir,
      onSkipped: (info) => skipped.push(info),
    });
    return { version: update?.version ?? null, target: update?.target, skipped };
  }
  return { publish, check, stateDir };
}

test('a release for another platform or architecture resolves null, tells onSkipped why, and raises no floor', async (t) => {
  const wine = createWine();
  const here = { platform: process.platform, arch: process.arch };
  // Each client: how it is made over a state folder, and what it runs as.
  const clients = {
    // createWine reports what a program under Wine runs as.
    wine: [(stateDir) => [createHandover({ platform: wine.platform, arch: wine.arch, fs: wine.fs }), wine.windowsPath(stateDir)], { platform: 'win32', arch: 'x64' }],
    'linux arm64': [(stateDir) => [createUpdater({ platform: 'linux', arch: 'arm64' }), stateDir], { platform: 'linux', arch: 'arm64' }],
    'win32 arm64': [(stateDir) => [createHandover({ platform: 'win32', arch: 'arm64', fs: wine.fs }), wine.windowsPath(stateDir)], { platform: 'win32', arch: 'arm64' }],
    'this process': [(stateDir) => [createUpdater(), stateDir], here],
  };
  const elsewhere = { platform: here.platform === 'darwin' ? 'linux' : 'darwin', arch: here.arch };
  const cases = [
    // [signed target, client, offered]
    [{ platform: 'win32', arch: 'x64' }, 'wine', true],
    [{ platform: 'win32', arch: 'x64' }, 'linux arm64', false],
    [{ platform: 'win32', arch: 'x64' }, 'win32 arm64', false],
    [{ platform: 'linux', arch: 'arm64' }, 'linux arm64', true],
    [{ platform: 'linux', arch: 'arm64' }, 'wine', false],
    [here, 'this process', true],
    [elsewhere, 'this process', false],
  ];
  for (const [target, client, offered] of cases) {
    const name = `${target.platform}/${target.arch} on ${client}`;
    const { publish, check, stateDir } = await feed(t);
    const [make, running] = clients[client];
    const [updater, dir] = make(stateDir);
    publish({ version: '1.2.0', releasedAt: daysAgo(1), target });
    const result = await check(updater, { dir });
    if (offered) {
      assert.deepEqual(result, { version: '1.2.0', target, skipped: [] }, name);
      continue;
    }
    assert.deepEqual(result, { version: null, target: undefined, skipped: [{ version: '1.2.0', reason: 'target', required: target, running }] }, name);
    assert.ok(!fs.existsSync(path.join(stateDir, 'accepted-versions.json')), `${name}: a floor was recorded`);
    // The release for this install, though signed earlier, is still taken.
    publish({ version: '1.1.0', releasedAt: daysAgo(2) });
    assert.equal((await check(updater, { dir })).version, '1.1.0', name);
  }
});

test('a release for another target is never accepted, yet judged: no skip for the running version, an old one replayed is refused', async (t) => {
  const other = { platform: 'darwin', arch: 'arm64' };
  const client = createUpdater({ platform: 'linux', arch: 'x64' });
  const { publish, check, stateDir } = await feed(t);
  // The running version and a lower one are no update, not a skip; neither
  // counts as accepted.
  for (const version of ['1.0.0', '0.9.0']) {
    publish({ version, releasedAt: daysAgo(3), target: other });
    assert.deepEqual(await check(client), { version: null, target: undefined, skipped: [] }, version);
    assert.ok(!fs.existsSync(path.join(stateDir, 'accepted-versions.json')), version);
  }
  publish({ version: '1.1.0', releasedAt: daysAgo(2), target: { platform: 'linux', arch: 'x64' } });
  assert.equal((await check(client)).version, '1.1.0');
  publish({ version: '1.2.0', releasedAt: daysAgo(4), target: other });
  await assert.rejects(check(client), { code: 'ERR_HANDOVER_ROLLBACK' });
});
