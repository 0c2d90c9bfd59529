'use strict';
// handover/testing for a Windows app tested on Linux: one path model (the
// platform's) for the four steps, and the pieces that drive a Windows
// program under Wine (its path mapping, its file system, a spawn through
// wine).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { createHandover, createWine } = require('../testing.js');
const { scratch, write, fuseExecutable, electronFuses, recordingSpawn, recordingApp, manualClock } = require('./support.js');
const { makeAsar, signingKey, manifestFields, envelopeFor, releaseServer } = require('./release-support.js');

test('createWine maps Z:\\ paths onto the host root and back', (t) => {
  const wine = createWine();
  const table = [
    ['/tmp/a b/app.asar', 'Z:\\tmp\\a b\\app.asar'],
    ['/', 'Z:\\'],
    ['/tmp//x/../y', 'Z:\\tmp\\y'],
  ];
  for (const [host, windows] of table) assert.equal(wine.windowsPath(host), windows, host);
  for (const [host, windows] of table.slice(0, 2)) assert.equal(wine.hostPath(windows), host, windows);
  assert.equal(wine.hostPath('z:\\tmp\\x'), '/tmp/x');
  assert.equal(wine.hostPath('C:\\Windows'), 'C:\\Windows');
  assert.throws(() => wine.windowsPath('relative/path'), TypeError);
  // What a program under (64-bit) Wine runs as, whatever the host.
  assert.deepEqual([wine.platform, wine.arch], ['win32', 'x64']);

  const dir = scratch(t);
  const file = wine.windowsPath(path.join(dir, 'sub', 'record.json'));
  wine.fs.mkdirSync(wine.windowsPath(path.join(dir, 'sub')));
  wine.fs.writeFileSync(file, 'written through Z:');
  assert.equal(fs.readFileSync(path.join(dir, 'sub', 'record.json'), 'utf8'), 'written through Z:');
});

test('createWine().spawn starts the program through wine, with the environment given', async () => {
  // /bin/sh stands in for wine: it is given the program and its arguments.
  const wine = createWine({ wine: '/bin/sh', env: { WINEPREFIX: '/tmp/the-prefix' } });
  const child = wine.spawn('-c', ['printf "%s|%s|%s" "$WINEPREFIX" "$WINEDEBUG" "$0"', 'Z:\\app\\handover.exe'], { stdio: ['ignore', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (chunk) => (out += chunk));
  await new Promise((resolve) => child.once('exit', resolve));
  assert.equal(out, '/tmp/the-prefix|-all|Z:\\app\\handover.exe');
});

// The four steps of a Windows app, on Windows paths, over one state folder.
test('a Windows app tested on Linux: check, download, hand-over and lastUpdate share one state folder', async (t) => {
  const wine = createWine();
  const dir = scratch(t);
  const resources = path.join(dir, 'My App', 'resources');
  const exe = fuseExecutable(path.join(dir, 'My App', 'My App.exe'), electronFuses('0'));
  write(path.join(resources, 'app.asar'), makeAsar({ 'main.js': 'version 1.0.0' }));
  write(path.join(resources, 'handover.exe'), 'MZ');
  const stateDir = wine.windowsPath(path.join(dir, 'state'));
  const key = signingKey();
  const archive = makeAsar({ 'package.json': '{"version":"1.2.0"}', 'main.js': 'version 1.2.0' });
  const server = await releaseServer(t);
  // Built for Windows on x64: taken by a Windows app on x64, whatever the host the test runs on.
  server.serve('/stable.json', envelopeFor(manifestFields(archive, { version: '1.2.0', target: { platform: 'win32', arch: 'x64' } }), [key]));
  server.serve('/app.asar', archive);
  const spawn = recordingSpawn();
  const start = (seams = {}) =>
    createHandover({
      platform: wine.platform,
      arch: wine.arch,
      env: {},
      fs: wine.fs,
      paths: { resourcesPath: wine.windowsPath(resources), execPath: wine.windowsPath(exe) },
      pid: 4242,
      stateDir,
      clock: manualClock(),
      app: recordingApp(),
      spawn,
      ...seams,
    });

  const handover = start();
  const update = await handover.checkForUpdate({ url: server.url('/stable.json'), publicKeys: [key.line], appId: 'com.example.app', currentVersion: '1.0.0' });
  assert.deepEqual(update.target, { platform: 'win32', arch: 'x64' });
  const downloaded = await handover.downloadUpdate(update);
  assert.equal(downloaded.path, `${stateDir}\\app-1.2.0.asar`);
  assert.ok(fs.readFileSync(wine.hostPath(downloaded.path)).equals(archive));
  await handover.quitAndHandover({ update: downloaded, quit: 'exit' });
  const args = spawn.calls[0].args;
  assert.equal(args[args.indexOf('--new-asar') + 1], downloaded.path);
  const resultPath = args[args.indexOf('--result') + 1];
  assert.equal(resultPath, `${stateDir}\\last-update.json`);

  wine.fs.writeFileSync(resultPath, JSON.stringify({ outcome: 'updated', message: 'Application relaunched with new PID: 7.', error: null, time: '2026-03-01T12:00:05Z', log: null }));
  const last = await start().lastUpdate({ currentVersion: '1.2.0' });
  assert.equal(last.outcome, 'updated');
  assert.equal(last.version, '1.2.0');
});
