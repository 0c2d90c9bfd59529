'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { EventEmitter } = require('events');
const { createHandover } = require('../testing.js');
const { scratch, write, windowsApp, winPath, electronFuses, recordingSpawn, recordingApp } = require('./support.js');

const read = (file) => fs.readFileSync(file, 'utf8');

// A packaged Windows app with a stand-in app, a window open from the start,
// and a powerMonitor; spawn notes the records in the state folder when the
// helper starts.
function windowsAppInstalling(t, { error = null, helper = true } = {}) {
  const app = recordingApp();
  const window = new EventEmitter();
  const powerMonitor = new EventEmitter();
  const stateAtSpawn = [];
  let sample;
  const spawn = recordingSpawn({
    error,
    onCall: () => stateAtSpawn.push(fs.existsSync(sample.stateDir) ? fs.readdirSync(sample.stateDir).sort() : []),
  });
  sample = windowsApp(t, { fuses: electronFuses('0'), spawn, app, helper, powerMonitor, browserWindows: () => [window] });
  const result = `${winPath(sample.stateDir)}\\last-update.json`;
  return { ...sample, app, window, powerMonitor, spawn, stateAtSpawn, result };
}

// Turns the event loop until `condition()` holds (at most `turns` times).
async function until(condition, turns = 10000) {
  for (let turn = 0; turn < turns && !condition(); turn++) await new Promise(setImmediate);
  assert.ok(condition(), 'the condition never held');
}

const turn = () => new Promise(setImmediate);

const listeners = (app, window, powerMonitor) => [
  app.listenerCount('will-quit'),
  app.listenerCount('browser-window-created'),
  window.listenerCount('session-end'),
  powerMonitor.listenerCount('shutdown'),
];

test('install on quit: nothing starts until the app quits; then the helper swaps and leaves it closed', async (t) => {
  const { launcher, app, window, powerMonitor, spawn, stateAtSpawn, newAsar, stateDir, result } = windowsAppInstalling(t);
  const relaunch = app.relaunch;
  await launcher.installOnQuit({ newAsar, version: '1.2.0' });
  await turn();
  assert.equal(spawn.calls.length, 0);
  assert.deepEqual(app.calls, []);
  assert.equal(fs.existsSync(stateDir), false, 'no pending record before the quit');

  app.quit();
  await until(() => app.calls.includes('exit 0'));
  assert.equal(spawn.calls.length, 1);
  assert.deepEqual(spawn.calls[0].args.slice(8), ['--result', result, '--relaunch', 'never']);
  assert.deepEqual(stateAtSpawn, [['pending-update.json']]);
  assert.equal(JSON.parse(read(path.join(stateDir, 'pending-update.json'))).version, '1.2.0');
  assert.deepEqual(app.calls, ['quit', 'exit 0']);
  assert.deepEqual(listeners(app, window, powerMonitor), [0, 0, 0, 0]);
  assert.equal(app.relaunch, relaunch);
});

test('install on quit: app.relaunch() then a quit installs and starts the app again through the helper', async (t) => {
  const { launcher, app, spawn, newAsar, result } = windowsAppInstalling(t);
  const digest = require('crypto').createHash('sha512').update('new').digest();
  await launcher.installOnQuit({ update: { path: newAsar, version: '1.2.0', size: 3, sha512: digest.toString('base64') } });
  app.relaunch();
  app.quit();
  await until(() => app.calls.includes('exit 0'));
  assert.deepEqual(spawn.calls[0].args.slice(8), [
    '--sha512', digest.toString('hex'),
    '--result', result,
    '--on-failure', 'relaunch',
    '--relaunch', 'always',
  ]);
  // Electron's own relaunch would start the app on the old archive.
  assert.deepEqual(app.calls, ['quit', 'exit 0']);

  // A relaunch with options stays Electron's, and the update waits.
  const other = windowsAppInstalling(t);
  await other.launcher.installOnQuit({ newAsar: other.newAsar });
  other.app.relaunch({ args: ['--safe-mode'] });
  other.app.quit();
  await until(() => other.app.calls.includes('ended'));
  assert.equal(other.spawn.calls.length, 0);
  assert.deepEqual(other.app.calls, ['relaunch {"args":["--safe-mode"]}', 'quit', 'ended']);
});

test('install on quit: the end of the session starts nothing; the update waits for the next quit', async (t) => {
  const cases = [
    { name: 'session-end of a window open at the call', end: ({ window }) => window.emit('session-end') },
    {
      name: 'session-end of a window opened later',
      end: ({ app }) => {
        const later = new EventEmitter();
        app.emit('browser-window-created', {}, later);
        later.emit('session-end');
      },
    },
    { name: "powerMonitor's shutdown", end: ({ powerMonitor }) => powerMonitor.emit('shutdown') },
  ];
  for (const c of cases) {
    const sample = windowsAppInstalling(t);
    const { launcher, app, window, powerMonitor, spawn, newAsar, stateDir, resources } = sample;
    await launcher.installOnQuit({ newAsar });
    c.end(sample);
    app.quit();
    await until(() => app.calls.includes('ended'));
    assert.equal(spawn.calls.length, 0, c.name);
    assert.deepEqual(app.calls, ['quit', 'ended'], c.name);
    assert.equal(fs.existsSync(stateDir), false, c.name);
    assert.equal(read(path.join(resources, 'app.asar')), 'old', c.name);
    assert.deepEqual(listeners(app, window, powerMonitor), [0, 0, 0, 0], c.name);
  }
});

test('install on quit: cancelInstallOnQuit removes it; a second call replaces the first', async (t) => {
  const { launcher, app, window, powerMonitor, spawn, newAsar, win } = windowsAppInstalling(t);
  const relaunch = app.relaunch;
  assert.equal(launcher.cancelInstallOnQuit(), false);
  await launcher.installOnQuit({ newAsar });
  assert.equal(launcher.cancelInstallOnQuit(), true);
  assert.equal(launcher.cancelInstallOnQuit(), false);
  assert.deepEqual(listeners(app, window, powerMonitor), [0, 0, 0, 0]);
  assert.equal(app.relaunch, relaunch);
  app.quit();
  await until(() => app.calls.includes('ended'));
  assert.equal(spawn.calls.length, 0);

  const second = win('resources/second.asar');
  write(path.join(path.dirname(newAsar.slice(2).replace(/\\/g, '/')), 'second.asar'), 'second');
  await launcher.installOnQuit({ newAsar, version: '1.1.0' });
  await launcher.installOnQuit({ newAsar: second, version: '1.2.0' });
  assert.deepEqual(listeners(app, window, powerMonitor), [1, 1, 1, 1]);
  app.quit();
  await until(() => app.calls.includes('exit 0'));
  assert.equal(spawn.calls.length, 1);
  assert.equal(spawn.calls[0].args[spawn.calls[0].args.indexOf('--new-asar') + 1], second);

  // quitAndHandover takes over from an armed install: one helper, its own.
  const other = windowsAppInstalling(t);
  await other.launcher.installOnQuit({ newAsar: other.newAsar });
  await other.launcher.quitAndHandover({ newAsar: other.newAsar });
  assert.equal(other.spawn.calls.length, 1);
  assert.deepEqual(other.spawn.calls[0].args.slice(-2), ['--on-failure', 'relaunch']);
});

test('install on quit: a refusal rejects at once with the codes of quitAndHandover and arms nothing', async (t) => {
  const { launcher, app, spawn, newAsar } = windowsAppInstalling(t, { helper: false });
  await assert.rejects(launcher.installOnQuit({ newAsar }), { code: 'ERR_HANDOVER_REFUSED', reason: 'no-helper' });
  await assert.rejects(launcher.installOnQuit({ newAsar: 'relative.asar' }), { code: 'ERR_HANDOVER_OPTIONS' });
  assert.equal(app.listenerCount('will-quit'), 0);
  app.quit();
  await until(() => app.calls.includes('ended'));
  assert.equal(spawn.calls.length, 0);

  const alone = windowsApp(t, { fuses: electronFuses('0') });
  await assert.rejects(alone.launcher.installOnQuit({ newAsar: alone.newAsar }), { code: 'ERR_HANDOVER_NO_APP' });
});

test('install on quit: a helper that cannot start is recorded as refused; the quitting app stays closed', async (t) => {
  const error = Object.assign(new Error('spawn EACCES'), { code: 'EACCES' });
  const { launcher, app, spawn, newAsar } = windowsAppInstalling(t, { error });
  await launcher.installOnQuit({ newAsar, version: '1.2.0' });
  app.quit();
  await until(() => app.calls.includes('exit 0'));
  assert.equal(spawn.calls.length, 1);
  assert.deepEqual(app.calls, ['quit', 'exit 0']);
  const last = await launcher.lastUpdate();
  assert.equal(last.outcome, 'refused');
  assert.match(last.message, /handover\.exe could not be started/);
});

test('install on quit, Linux: the app swaps the archive at the quit and stays closed', async (t) => {
  const dir = scratch(t);
  const resources = path.join(dir, 'my-app', 'resources');
  const oldAsar = write(path.join(resources, 'app.asar'), 'old');
  const newAsar = write(path.join(resources, 'app-update.asar'), 'new');
  const app = recordingApp();
  const launcher = createHandover({
    platform: 'linux',
    env: {},
    paths: { resourcesPath: resources, execPath: path.join(dir, 'my-app', 'my-app') },
    stateDir: path.join(dir, 'state'),
    app,
    powerMonitor: new EventEmitter(),
    spawn: () => assert.fail('no helper is started on Linux'),
  });
  await launcher.installOnQuit({ newAsar, version: '1.2.0' });
  assert.equal(read(oldAsar), 'old');
  app.quit();
  await until(() => app.calls.includes('exit 0'));
  assert.equal(read(oldAsar), 'new');
  assert.deepEqual(app.calls, ['quit', 'exit 0']);
  const last = await launcher.lastUpdate();
  assert.equal(last.outcome, 'updated');
  assert.equal(last.version, '1.2.0');
});

test('install on quit, Linux: a swap that fails at the quit is recorded; the app comes back only when a relaunch was asked for', async (t) => {
  for (const relaunch of [false, true]) {
    const dir = scratch(t);
    const resources = path.join(dir, 'my-app', 'resources');
    const oldAsar = write(path.join(resources, 'app.asar'), 'old');
    const newAsar = write(path.join(resources, 'app-update.asar'), 'new');
    const app = recordingApp();
    const launcher = createHandover({
      platform: 'linux',
      env: {},
      paths: { resourcesPath: resources, execPath: path.join(dir, 'my-app', 'my-app') },
      stateDir: path.join(dir, 'state'),
      app,
    });
    await launcher.installOnQuit({ newAsar, version: '1.2.0' });
    // The new archive goes before the quit: the swap has nothing to put in place.
    fs.rmSync(newAsar);
    if (relaunch) app.relaunch();
    app.quit();
    await until(() => app.calls.includes('exit 0'));
    assert.deepEqual(app.calls, relaunch ? ['quit', 'relaunch', 'exit 0'] : ['quit', 'exit 0']);
    assert.equal(read(oldAsar), 'old');
    assert.equal((await launcher.lastUpdate()).outcome, 'failed');
  }
});
