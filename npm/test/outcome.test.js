'use strict';
// What the next start of the app learns about the last hand-over, and the
// loop breaker that stops offering a version whose hand-over keeps failing.
// Each "start" of the app is a fresh createHandover over the same folders.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { createHandover } = require('../testing.js');
const { scratch, write, winPath, wineFs, fuseExecutable, electronFuses, recordingSpawn, recordingApp, manualClock } = require('./support.js');
const { makeAsar, sha512, signingKey, manifestFields, envelopeFor, releaseServer } = require('./release-support.js');

// A packaged Windows app over Wine's Z: drive, with its state folder;
// start() gives the package as one start of the app sees it.
function installedApp(t) {
  const dir = scratch(t);
  const resources = path.join(dir, 'My App', 'resources');
  const exe = fuseExecutable(path.join(dir, 'My App', 'My App.exe'), electronFuses('0'));
  write(path.join(resources, 'app.asar'), makeAsar({ 'main.js': 'version 1' }));
  write(path.join(resources, 'handover.exe'), 'MZ');
  const stateDir = path.join(dir, 'state');
  const clock = manualClock();
  const start = (seams = {}) =>
    createHandover({
      platform: 'win32',
      env: {},
      fs: wineFs,
      paths: { resourcesPath: winPath(resources), execPath: winPath(exe) },
      pid: 4242,
      stateDir: winPath(stateDir),
      clock,
      spawn: recordingSpawn(),
      app: recordingApp(),
      ...seams,
    });
  return { dir, resources, stateDir, clock, start };
}

// A downloaded update of `version`, in the state folder, as downloadUpdate
// resolves with it.
function downloaded(app, version) {
  const bytes = makeAsar({ 'main.js': `version ${version}` });
  const file = write(path.join(app.stateDir, `app-${version}.asar`), bytes);
  return { path: winPath(file), version, size: bytes.length, sha512: sha512(bytes) };
}

// handover.exe's result document, written where --result told it to.
function writeResult(spawnCall, fields) {
  const resultPath = spawnCall.args[spawnCall.args.indexOf('--result') + 1];
  const document = { outcome: 'updated', message: '', relaunchedPid: null, time: '2026-03-01T12:00:05Z', log: 'C:\\Temp\\updater-log.txt', ...fields };
  write(resultPath.slice(2).replace(/\\/g, '/'), JSON.stringify(document));
}

// One hand-over of `version` that handover.exe ends with `result` (or, with
// null, never finishes).
async function handOver(app, version, result) {
  const spawn = recordingSpawn();
  await app.start({ spawn }).quitAndHandover({ update: downloaded(app, version), quit: 'exit' });
  if (result !== null) writeResult(spawn.calls[0], result);
  return spawn.calls[0];
}

test('lastUpdate() on the next start gives the outcome handover.exe wrote, once', async (t) => {
  const outcomes = [
    ['updated', 'Application relaunched with new PID: 77. Updater will now exit.'],
    ['relaunch-failed', 'Failed to relaunch application: ...'],
    ['failed', 'Error moving new asar file: ...'],
    ['restore-failed', 'Error restoring old asar file: ...'],
    ['refused', 'Error: New asar file does not match its checksum: C:\\state\\app-1.2.0.asar'],
    ['timed-out', 'Timeout: Main process did not exit within 30 seconds.'],
  ];
  for (const [outcome, message] of outcomes) {
    const app = installedApp(t);
    const call = await handOver(app, '1.2.0', { outcome, message, relaunchedPid: outcome === 'updated' ? 77 : null });
    assert.equal(call.args[call.args.indexOf('--result') + 1], `${winPath(app.stateDir)}\\last-update.json`);

    const next = app.start();
    const expected = { outcome, version: '1.2.0', message, error: null, time: '2026-03-01T12:00:05Z', logPath: 'C:\\Temp\\updater-log.txt' };
    assert.deepEqual(await next.lastUpdate(), expected, outcome);
    // The same answer for the rest of this run; none on the start after.
    assert.deepEqual(await next.lastUpdate(), expected, outcome);
    assert.equal(await app.start().lastUpdate(), null, outcome);
    assert.deepEqual(fs.readdirSync(app.stateDir).filter((name) => name.endsWith('.json')), [
      ...(outcome === 'updated' ? ['installed-archive.json', 'installed-version.json'] : outcome === 'relaunch-failed' ? [] : ['update-attempts.json']),
    ]);
  }
});

test('lastUpdate(): a hand-over that left no result was interrupted; none at all is null', async (t) => {
  const app = installedApp(t);
  assert.equal(await app.start().lastUpdate(), null);

  await handOver(app, '1.2.0', null);
  const last = await app.start().lastUpdate();
  assert.equal(last.outcome, 'interrupted');
  assert.equal(last.version, '1.2.0');
  assert.equal(last.time, '2026-03-01T12:00:00.000Z');
  assert.equal(last.logPath, null);
  assert.match(last.message, /^The update to version 1\.2\.0 did not finish: it left no result\. Antivirus software may have blocked it/);

  // A result that cannot be read says as much, as an interruption.
  await handOver(app, '1.2.0', null);
  write(path.join(app.stateDir, 'last-update.json'), '{"outcome": "upd');
  assert.match((await app.start().lastUpdate()).message, /its result could not be read/);
});

test("lastUpdate().error is the helper's first error line, while message stays its last", async (t) => {
  const cases = [
    ['relaunched after a failure', { outcome: 'failed', message: 'Relaunched the application with the old archive.', error: 'Error: New asar file does not match its checksum: C:\\new.asar' }],
    ['no error in the run', { outcome: 'updated', message: 'Application relaunched with new PID: 77.', error: null }],
    ['a helper that writes no error field', { outcome: 'updated', message: 'Application relaunched with new PID: 77.' }],
    ['an error that is not a text', { outcome: 'failed', message: 'm', error: 42 }],
  ];
  for (const [name, result] of cases) {
    const app = installedApp(t);
    await handOver(app, '1.2.0', result);
    const last = await app.start().lastUpdate();
    assert.equal(last.message, result.message, name);
    assert.equal(last.error, typeof result.error === 'string' ? result.error : null, name);
  }
});

test('version-mismatch: an update in place whose app reports another version counts as a failed attempt', async (t) => {
  const app = installedApp(t);
  const versioned = (version) => ({ getVersion: () => version });
  await handOver(app, '1.6.0', { outcome: 'updated', message: 'Application relaunched with new PID: 77.' });
  const last = await app.start({ app: Object.assign(recordingApp(), versioned('1.3.0')) }).lastUpdate();
  assert.equal(last.outcome, 'version-mismatch');
  assert.equal(last.version, '1.6.0');
  assert.match(last.message, /version 1\.6\.0 was put in place, but the app reports version 1\.3\.0/);
  assert.deepEqual(await app.start().updateAttempts(), { '1.6.0': 1 });

  // The version that runs is the one handed over: updated, as before.
  await handOver(app, '1.6.0', { outcome: 'updated' });
  assert.equal((await app.start().lastUpdate({ currentVersion: '1.6.0' })).outcome, 'updated');
  assert.deepEqual(await app.start().updateAttempts(), {});

  // The update client's own check settles it with the version it runs.
  await handOver(app, '1.6.0', { outcome: 'updated' });
  const key = signingKey();
  const archive = makeAsar({ 'main.js': 'version 1.6.0' });
  const server = await releaseServer(t);
  server.serve('/stable.json', envelopeFor(manifestFields(archive, { version: '1.6.0' }), [key]));
  const check = { url: server.url('/stable.json'), publicKeys: [key.line], appId: 'com.example.app', currentVersion: '1.3.0', stateDir: winPath(app.stateDir) };
  assert.equal((await app.start().checkForUpdate(check)).version, '1.6.0');
  assert.deepEqual(await app.start().updateAttempts(), { '1.6.0': 1 });
});

test('a version is recorded as installed when lastUpdate() reads updated for it, never when a check sees it', async (t) => {
  const app = installedApp(t);
  const installed = () => {
    const file = path.join(app.stateDir, 'installed-version.json');
    return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')).version : null;
  };
  const key = signingKey();
  const archive = makeAsar({ 'main.js': 'version 1.5.0' });
  const server = await releaseServer(t);
  server.serve('/stable.json', envelopeFor(manifestFields(archive, { version: '1.5.0' }), [key]));
  const check = (currentVersion) =>
    app.start().checkForUpdate({ url: server.url('/stable.json'), publicKeys: [key.line], appId: 'com.example.app', currentVersion, stateDir: winPath(app.stateDir) });
  assert.equal((await check('1.0.0')).version, '1.5.0');
  assert.equal(installed(), null);

  await handOver(app, '1.5.0', { outcome: 'failed' });
  await app.start().lastUpdate({ currentVersion: '1.0.0' });
  assert.equal(installed(), null);
  await handOver(app, '1.5.0', { outcome: 'updated' });
  await app.start().lastUpdate({ currentVersion: '1.3.0' });
  assert.equal(installed(), null, 'a version-mismatch installs nothing');
  await handOver(app, '1.5.0', { outcome: 'updated' });
  assert.equal(await check('1.5.0'), null);
  assert.equal(installed(), '1.5.0');
});

test('lastUpdate() without a state folder outside Electron says it cannot read the outcome', async () => {
  const handover = createHandover({ platform: 'linux', env: {}, app: null });
  for (const call of ['lastUpdate', 'updateAttempts', 'resetUpdateAttempts']) {
    await assert.rejects(handover[call](), { code: 'ERR_HANDOVER_OPTIONS', message: /^Cannot read the outcome of the last update: stateDir is needed outside Electron's main process/ }, call);
  }
});

test('a result left from an earlier run is not taken for the next hand-over', async (t) => {
  const app = installedApp(t);
  const stale = write(path.join(app.stateDir, 'last-update.json'), JSON.stringify({ outcome: 'updated', message: 'old' }));
  // Without a pending record, a result is no answer.
  assert.equal(await app.start().lastUpdate(), null);
  write(stale, JSON.stringify({ outcome: 'updated', message: 'old' }));
  await handOver(app, '1.3.0', null);
  assert.equal(fs.existsSync(stale), false);
  assert.equal((await app.start().lastUpdate()).outcome, 'interrupted');
});

// A Linux app whose swap is done in the app; `fail` makes its rename fail.
function linuxApp(t, { fail = false } = {}) {
  const dir = scratch(t);
  const resources = path.join(dir, 'resources');
  const oldAsar = write(path.join(resources, 'app.asar'), 'old');
  const newAsar = write(path.join(dir, 'new.asar'), 'new');
  const failing = Object.create(fs);
  failing.renameSync = (from, to) => {
    if (fail && to === oldAsar) throw Object.assign(new Error('EIO: i/o error'), { code: 'EIO' });
    return fs.renameSync(from, to);
  };
  const start = () =>
    createHandover({
      platform: 'linux',
      env: {},
      fs: failing,
      paths: { resourcesPath: resources, execPath: path.join(dir, 'app') },
      stateDir: path.join(dir, 'state'),
      app: recordingApp(),
      clock: manualClock(),
    });
  return { oldAsar, newAsar, start };
}

test('Linux: the in-process swap records its outcome the same way', async (t) => {
  const good = linuxApp(t);
  await good.start().quitAndHandover({ newAsar: good.newAsar, version: '1.2.0' });
  assert.deepEqual(await good.start().lastUpdate(), {
    outcome: 'updated',
    version: '1.2.0',
    message: `The new archive is in place at ${good.oldAsar}; the app starts again.`,
    error: null,
    time: '2026-03-01T12:00:00.000Z',
    logPath: null,
  });

  const bad = linuxApp(t, { fail: true });
  await assert.rejects(bad.start().quitAndHandover({ newAsar: bad.newAsar, version: '1.2.0' }), { code: 'ERR_HANDOVER_SWAP' });
  const last = await bad.start().lastUpdate();
  assert.equal(last.outcome, 'failed');
  assert.match(last.message, /^Cannot put the new archive in place: EIO: i\/o error\. Nothing has changed/);
  assert.equal(last.error, last.message);
  assert.equal(fs.readFileSync(bad.oldAsar, 'utf8'), 'old');
});

test('the loop breaker: a version whose hand-over failed maxAttempts times is skipped, until reset', async (t) => {
  const app = installedApp(t);
  const key = signingKey();
  const archive = makeAsar({ 'main.js': 'version 1.2.0' });
  const server = await releaseServer(t);
  server.serve('/stable.json', envelopeFor(manifestFields(archive, { version: '1.2.0' }), [key]));
  server.serve('/app.asar', archive);
  const check = async (options = {}) => {
    const skipped = [];
    const update = await app.start().checkForUpdate({
      url: server.url('/stable.json'),
      publicKeys: [key.line],
      appId: 'com.example.app',
      currentVersion: '1.0.0',
      // The update client works on the app's platform's paths, as the launcher does.
      stateDir: winPath(app.stateDir),
      onSkipped: (info) => skipped.push(info),
      ...options,
    });
    return { version: update?.version ?? null, skipped };
  };
  const offered = { version: '1.2.0', skipped: [] };

  assert.deepEqual(await check(), offered);
  await handOver(app, '1.2.0', { outcome: 'failed' });
  // One failure: offered again; the count is made without asking lastUpdate().
  assert.deepEqual(await check(), offered);
  await handOver(app, '1.2.0', null);
  const skipped = { version: null, skipped: [{ version: '1.2.0', reason: 'attempts', failedAttempts: 2, maxAttempts: 2 }] };
  assert.deepEqual(await check(), skipped);
  assert.deepEqual(await check(), skipped);
  assert.deepEqual(await check({ maxAttempts: 3 }), offered);
  assert.deepEqual(await app.start().updateAttempts(), { '1.2.0': 2 });

  // Another version's success leaves this one's count alone; resetting it offers it again.
  await handOver(app, '1.1.0', { outcome: 'updated' });
  assert.deepEqual(await app.start().updateAttempts(), { '1.2.0': 2 });
  await app.start().resetUpdateAttempts({ version: '1.2.0' });
  assert.deepEqual(await check(), offered);

  // A success of the version itself clears its count.
  await handOver(app, '1.2.0', { outcome: 'refused' });
  assert.deepEqual(await app.start().updateAttempts(), { '1.2.0': 1 });
  await handOver(app, '1.2.0', { outcome: 'updated' });
  assert.deepEqual(await app.start().updateAttempts(), {});
  await assert.rejects(check({ maxAttempts: 0 }), { code: 'ERR_HANDOVER_OPTIONS', message: /maxAttempts must be a positive integer, got 0/ });
});

test('damaged records never block updates: an unreadable pending record or attempt count is reported and replaced', async (t) => {
  const key = signingKey();
  const archive = makeAsar({ 'main.js': 'version 1.2.0' });
  const server = await releaseServer(t);
  server.serve('/stable.json', envelopeFor(manifestFields(archive, { version: '1.2.0' }), [key]));
  const cases = [
    ['a pending record cut off', async (app) => write(path.join(app.stateDir, 'pending-update.json'), '{"version": "1.2'), null, {}],
    [
      'an attempt count cut off while a hand-over is pending',
      async (app) => {
        await handOver(app, '1.2.0', null);
        write(path.join(app.stateDir, 'update-attempts.json'), '{"1.2.0": ');
      },
      '1.2.0',
      { '1.2.0': 1 },
    ],
  ];
  for (const [name, damage, version, attempts] of cases) {
    const app = installedApp(t);
    await damage(app);
    const reported = await app.start().lastUpdate();
    assert.deepEqual([reported.outcome, reported.version], ['interrupted', version], name);
    assert.equal(fs.existsSync(path.join(app.stateDir, 'pending-update.json')), false, name);
    assert.deepEqual(await app.start().updateAttempts(), attempts, name);
    // The check settles the last hand-over first: it must not fail on it.
    await damage(app);
    const options = { url: server.url('/stable.json'), publicKeys: [key.line], appId: 'com.example.app', currentVersion: '1.0.0', stateDir: winPath(app.stateDir) };
    assert.equal((await app.start().checkForUpdate(options)).version, '1.2.0', name);
  }
});

test('an appId that is also the name of an Object property is an app like any other', async (t) => {
  const key = signingKey();
  const archive = makeAsar({ 'main.js': 'version 1.2.0' });
  const server = await releaseServer(t);
  for (const appId of ['constructor', 'toString', '__proto__', 'hasOwnProperty']) {
    server.serve(`/${appId}.json`, envelopeFor(manifestFields(archive, { appId, version: '1.2.0' }), [key]));
    const app = installedApp(t);
    const options = { url: server.url(`/${appId}.json`), publicKeys: [key.line], appId, currentVersion: '1.0.0', stateDir: winPath(app.stateDir) };
    assert.equal((await app.start().checkForUpdate(options)).version, '1.2.0', appId);
    // Recorded, and a floor the next time: an older manifest is refused.
    const older = new Date(Date.now() - 2 * 24 * 60 * 60 * 1000).toISOString().replace(/\.\d+Z$/, 'Z');
    server.serve(`/${appId}.json`, envelopeFor(manifestFields(archive, { appId, version: '1.1.0', releasedAt: older }), [key]));
    await assert.rejects(app.start().checkForUpdate(options), { code: 'ERR_HANDOVER_ROLLBACK' }, appId);
  }
});

test('a swap that ended between its rename and its result: the archive in place says it was updated', async (t) => {
  // Windows: handover.exe put the archive in place and ended before its result.
  const app = installedApp(t);
  const update = downloaded(app, '1.2.0');
  await handOver(app, '1.2.0', null);
  fs.copyFileSync(update.path.slice(2).replace(/\\/g, '/'), path.join(app.resources, 'app.asar'));
  const last = await app.start().lastUpdate();
  assert.equal(last.outcome, 'updated');
  assert.equal(last.version, '1.2.0');
  assert.match(last.message, /matches the update's SHA-512/);
  assert.deepEqual(await app.start().updateAttempts(), {});

  // Linux and macOS: the app's own rename happened, its result write did not.
  const linux = linuxApp(t);
  const bytes = fs.readFileSync(linux.newAsar);
  const linuxUpdate = { path: linux.newAsar, version: '1.2.0', size: bytes.length, sha512: sha512(bytes) };
  await linux.start().quitAndHandover({ update: linuxUpdate });
  fs.rmSync(path.join(path.dirname(linux.oldAsar), '..', 'state', 'last-update.json'));
  assert.equal((await linux.start().lastUpdate()).outcome, 'updated');
  assert.deepEqual(await linux.start().updateAttempts(), {});
});
