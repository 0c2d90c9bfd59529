'use strict';
// A downloaded update that the launcher refuses before any hand-over began
// is a failed attempt for the loop breaker, so that an update that can never
// be installed here is not downloaded and refused again at every start;
// a refusal that the app's own call caused is not. Each "start" of the app
// is a fresh createHandover over the same folders.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { createHandover } = require('../testing.js');
const { scratch, write, winPath, wineFs, windowsApp, fuseExecutable, electronFuses, recordingSpawn, recordingApp } = require('./support.js');
const { makeAsar, sha512, signingKey, manifestFields, envelopeFor, releaseServer } = require('./release-support.js');
const { makeUnpackedAsar, writeFolder } = require('./unpacked-support.js');

// An archive that lists a native module as unpacked, which the installed
// app.asar.unpacked does not hold.
const NATIVE = 'node_modules/native/addon.node';
const needsFolder = makeUnpackedAsar({ 'package.json': '{"version":"1.2.0"}', 'main.js': 'v2' }, { [NATIVE]: 'native v2' });

test('an archive-only release whose unpacked files the install lacks: refused at each start, then skipped by the loop breaker', async (t) => {
  const dir = scratch(t);
  const resources = path.join(dir, 'My App', 'resources');
  const exe = fuseExecutable(path.join(dir, 'My App', 'My App.exe'), electronFuses('0'));
  write(path.join(resources, 'app.asar'), makeAsar({ 'main.js': 'v1' }));
  writeFolder(path.join(resources, 'app.asar.unpacked'), { [NATIVE]: 'native v1' });
  write(path.join(resources, 'handover.exe'), 'MZ');
  const stateDir = path.join(dir, 'state');
  const key = signingKey();
  const server = await releaseServer(t);
  // Signed without the folder's tar: what a publisher who copied only
  // app.asar published.
  server.serve('/stable.json', envelopeFor(manifestFields(needsFolder, { version: '1.2.0' }), [key]));
  server.serve('/app.asar', needsFolder);
  const start = () => {
    const spawn = recordingSpawn();
    const handover = createHandover({
      platform: 'win32',
      env: {},
      fs: wineFs,
      paths: { resourcesPath: winPath(resources), execPath: winPath(exe) },
      pid: 4242,
      stateDir: winPath(stateDir),
      app: recordingApp(),
      spawn,
    });
    return { handover, spawn };
  };
  const check = async (handover) => {
    const skipped = [];
    const options = { url: server.url('/stable.json'), publicKeys: [key.line], appId: 'com.example.app', currentVersion: '1.0.0' };
    const update = await handover.checkForUpdate({ ...options, onSkipped: (info) => skipped.push(info) });
    return { update, skipped };
  };
  const refused = { code: 'ERR_HANDOVER_REFUSED', reason: 'unpacked-mismatch' };

  // First start: downloaded, refused; asked again in the same run (armed
  // for the quit, then "restart now"), it is still one attempt.
  const first = start();
  const { update } = await check(first.handover);
  const downloaded = await first.handover.downloadUpdate(update);
  await assert.rejects(first.handover.installOnQuit({ update: downloaded }), refused);
  await assert.rejects(first.handover.quitAndHandover({ update: downloaded, quit: 'exit' }), refused);
  assert.deepEqual(first.spawn.calls, []);
  assert.deepEqual(await first.handover.updateAttempts(), { '1.2.0': 1 });

  // Second start: offered once more (one failure), refused again.
  const second = start();
  const again = await check(second.handover);
  assert.equal(again.update.version, '1.2.0');
  await assert.rejects(second.handover.startHandover({ update: await second.handover.downloadUpdate(again.update) }), refused);
  assert.deepEqual(await second.handover.updateAttempts(), { '1.2.0': 2 });

  // Third start: the loop breaker skips it, and its download is removed.
  const third = start();
  assert.deepEqual(await check(third.handover), { update: null, skipped: [{ version: '1.2.0', reason: 'attempts', failedAttempts: 2, maxAttempts: 2 }] });
  assert.deepEqual(fs.readdirSync(stateDir).filter((name) => name.startsWith('app-')), []);
});

// A Windows app (windowsApp) with a downloaded update of version 1.2.0 in
// its state folder: `archive` its bytes.
function appWithDownload(t, { archive = makeAsar({ 'main.js': 'v2' }), ...seams } = {}) {
  const sample = windowsApp(t, { fuses: electronFuses('0'), spawn: recordingSpawn(), app: recordingApp(), ...seams });
  const file = write(path.join(sample.stateDir, 'app-1.2.0.asar'), archive);
  const update = { path: winPath(file), version: '1.2.0', size: archive.length, sha512: sha512(archive) };
  return { ...sample, update };
}

test('which refusals count: those of the update and of this install, not those the call caused', async (t) => {
  const cases = [
    // [name, the app and its call, reason, counted]
    ['the update needs unpacked files', (s) => s.launcher.startHandover({ update: s.update }), { archive: needsFolder }, 'unpacked-mismatch', true],
    ['the integrity fuse is on', (s) => s.launcher.quitAndHandover({ update: s.update, quit: 'exit' }), { fuses: electronFuses('1') }, 'asar-integrity-fuse', true],
    ['no helper shipped', (s) => s.launcher.startHandover({ update: s.update }), { helper: false }, 'no-helper', true],
    ['the archive to replace is missing', (s) => (fs.rmSync(path.join(s.resources, 'app.asar')), s.launcher.startHandover({ update: s.update })), {}, 'old-archive-missing', true],
    ['a helperPath passed that is not there', (s) => s.launcher.startHandover({ update: s.update, helperPath: s.win('tools\\handover.exe') }), {}, 'no-helper', false],
    ['an oldAsar passed that is not there', (s) => s.launcher.startHandover({ update: s.update, oldAsar: s.win('resources\\old.asar') }), {}, 'old-archive-missing', false],
    ['the archive passed as appExecutable', (s) => s.launcher.installOnQuit({ update: s.update, appExecutable: s.win('resources\\app.asar') }), {}, 'not-an-executable', false],
    ['an unpackaged run (electron .)', (s) => s.launcher.quitAndHandover({ update: s.update, quit: 'exit' }), { app: recordingApp({ isPackaged: false }) }, 'not-packaged', false],
  ];
  for (const [name, call, seams, reason, counted] of cases) {
    const sample = appWithDownload(t, seams);
    await assert.rejects(call(sample), { code: 'ERR_HANDOVER_REFUSED', reason }, name);
    assert.deepEqual(await sample.launcher.updateAttempts(), counted ? { '1.2.0': 1 } : {}, name);
  }

  // Without a version (a path given as newAsar), or without a state folder,
  // there is nothing to count it against.
  const unnamed = appWithDownload(t, { fuses: electronFuses('1') });
  await assert.rejects(unnamed.launcher.startHandover({ newAsar: unnamed.update.path }), { reason: 'asar-integrity-fuse' });
  assert.deepEqual(await unnamed.launcher.updateAttempts(), {});
});

test('Linux: a download changed since it was verified counts as a failed attempt', async (t) => {
  const dir = scratch(t);
  const resources = path.join(dir, 'my-app', 'resources');
  write(path.join(resources, 'app.asar'), 'old');
  const newAsar = write(path.join(dir, 'state', 'app-1.2.0.asar'), 'NEW');
  const launcher = createHandover({
    platform: 'linux',
    env: {},
    paths: { resourcesPath: resources, execPath: path.join(dir, 'my-app', 'my-app') },
    stateDir: path.join(dir, 'state'),
    app: recordingApp(),
  });
  await assert.rejects(launcher.quitAndHandover({ update: { path: newAsar, version: '1.2.0', size: 3, sha512: sha512('new') } }), { code: 'ERR_HANDOVER_CHECKSUM' });
  assert.deepEqual(await launcher.updateAttempts(), { '1.2.0': 1 });
  assert.equal(fs.readFileSync(path.join(resources, 'app.asar'), 'utf8'), 'old');
});
