'use strict';
// The auto-updater over the testing entry: releases made by the publisher's
// CLI and served from 127.0.0.1, an app whose clock fires its timers only
// when the test moves it, and a powerMonitor the test wakes. The schedule,
// the back-off, one check at a time (a check joins the one that runs), stop,
// the wake-up, and the events of an update that is installed on quit.
const test = require('node:test');
const assert = require('node:assert/strict');
const childProcess = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { EventEmitter } = require('events');
const { createHandover } = require('../testing.js');
const { scratch, write, windowsApp, electronFuses, recordingSpawn, recordingApp, manualClock } = require('./support.js');
const { makeAsar, signingKey, releaseServer } = require('./release-support.js');

const CLI = path.join(__dirname, '..', 'cli', 'handover-release.js');
const MINUTE = 60 * 1000;
const HOUR = 60 * MINUTE;
const EVENTS = ['checking-for-update', 'update-available', 'update-not-available', 'update-skipped', 'download-progress', 'update-downloaded', 'error'];
// The events that end a check.
const ENDS = ['update-not-available', 'update-skipped', 'update-downloaded', 'error'];

// A feed of com.example.app on 127.0.0.1. publish(version) makes the
// release as its publisher does (the CLI's manifest over
// dist/app-<version>.asar, with `args`) and serves the archive and all the
// CLI wrote under /updates/, the archive and its side files with `files`'
// behaviour and the envelope with `envelope`'s.
async function feed(t) {
  const dir = scratch(t);
  const key = signingKey();
  const keyFile = write(path.join(dir, 'key.pem'), key.privateKey.export({ type: 'pkcs8', format: 'pem' }));
  const server = await releaseServer(t);
  const env = Object.fromEntries(Object.entries(process.env).filter(([name]) => !name.startsWith('HANDOVER_RELEASE_')));

  function publish(version, { args = [], files = {}, envelope = {} } = {}) {
    const archive = makeAsar({ 'package.json': JSON.stringify({ name: 'my-app', version }), 'main.js': crypto.randomBytes(96 * 1024) });
    const asar = write(path.join(dir, 'dist', `app-${version}.asar`), archive);
    const site = path.join(dir, 'site', `${version}-${crypto.randomBytes(4).toString('hex')}`);
    fs.mkdirSync(site, { recursive: true });
    const cliArgs = ['manifest', '--asar', asar, '--version', version, '--app-id', 'com.example.app', '--key', keyFile, '--out', path.join(site, 'stable.json'), ...args];
    const made = childProcess.spawnSync(process.execPath, [CLI, ...cliArgs], { env, encoding: 'utf8' });
    assert.equal(made.status, 0, made.stderr);
    server.serve(`/updates/app-${version}.asar`, archive, files);
    for (const name of fs.readdirSync(site)) {
      server.serve(`/updates/${name}`, fs.readFileSync(path.join(site, name)), name === 'stable.json' ? envelope : files);
    }
    return { archive, envelope: fs.readFileSync(path.join(site, 'stable.json')) };
  }

  return {
    server,
    publish,
    // The checks that reached the server.
    checks: () => server.requests.filter((request) => request.path === '/updates/stable.json').length,
    options: { url: server.url('/updates/stable.json'), publicKeys: [key.line], appId: 'com.example.app' },
  };
}

// A packaged Linux app running version 1.0.0 (the app swaps its archive
// itself), with a stand-in app, a powerMonitor, a clock the test moves and
// the jitter's random number fixed. nextStart() is the package as the app's
// next start sees it.
function linuxApp(t, { random = 0, clock = manualClock(Date.now()) } = {}) {
  const dir = scratch(t);
  const resources = path.join(dir, 'my-app', 'resources');
  const oldAsar = write(path.join(resources, 'app.asar'), makeAsar({ 'package.json': '{"name":"my-app","version":"1.0.0"}', 'main.js': 'version 1.0.0' }));
  const app = recordingApp();
  const powerMonitor = new EventEmitter();
  const start = (seams = {}) =>
    createHandover({
      platform: 'linux',
      env: {},
      paths: { resourcesPath: resources, execPath: path.join(dir, 'my-app', 'my-app') },
      stateDir: path.join(dir, 'state'),
      app,
      powerMonitor,
      clock,
      random: () => random,
      spawn: () => assert.fail('no helper is started on Linux'),
      ...seams,
    });
  return { app, powerMonitor, clock, oldAsar, handover: start(), nextStart: () => start({ app: recordingApp(), powerMonitor: new EventEmitter() }) };
}

// A clock for a machine that sleeps: sleep(ms) moves the wall clock while
// the timers stand still, as they do while the system is suspended.
function sleepingClock() {
  const clock = manualClock(Date.now());
  let slept = 0;
  return {
    ...clock,
    now: () => clock.now() + slept,
    sleep(ms) {
      slept += ms;
    },
  };
}

// An auto-updater of `handover`, stopped when the test ends.
function autoUpdater(t, handover, options) {
  const updater = handover.createAutoUpdater(options);
  t.after(() => updater.stop());
  return updater;
}

function recordingLogger() {
  const lines = [];
  const logger = {};
  for (const level of ['info', 'warn', 'error']) logger[level] = (message) => lines.push(`${level} ${message}`);
  return { logger, lines };
}

// The names of the events, as they come; an error with its code.
function record(updater) {
  const seen = [];
  for (const name of EVENTS) updater.on(name, (value) => seen.push(name === 'error' ? `error ${value.code}` : name));
  return seen;
}

// The events with each run of download-progress folded into one.
const folded = (seen) => seen.filter((name, at) => name !== 'download-progress' || seen[at - 1] !== 'download-progress');

// The next of the events `names`, as [name, value].
function next(emitter, names = ENDS) {
  return new Promise((resolve) => {
    const listeners = names.map((name) => {
      const listener = (value) => {
        names.forEach((other, at) => emitter.removeListener(other, listeners[at]));
        resolve([name, value]);
      };
      emitter.on(name, listener);
      return listener;
    });
  });
}

// Real time passes (the server answers) until `condition()` holds.
async function waitUntil(condition, ms = 20000) {
  for (const end = Date.now() + ms; !condition(); await new Promise((resolve) => setTimeout(resolve, 5))) {
    if (Date.now() > end) assert.fail('the condition never held');
  }
}

function opened() {
  let open;
  const gate = new Promise((resolve) => {
    open = resolve;
  });
  return { gate, open };
}

test('the schedule: a check on start, then one every interval plus up to 10 % at random, never under 15 minutes', { timeout: 60000 }, async (t) => {
  const f = await feed(t);
  f.publish('1.2.0');
  const table = [
    { name: 'the default interval', intervalMs: undefined, random: 0, wait: 4 * HOUR },
    { name: 'the default interval, half the jitter', intervalMs: undefined, random: 0.5, wait: 4.2 * HOUR },
    { name: 'an hour, all the jitter', intervalMs: HOUR, random: 1, wait: 66 * MINUTE },
    { name: 'a minute is taken as 15', intervalMs: MINUTE, random: 0, wait: 15 * MINUTE, warned: true },
  ];
  for (const row of table) {
    const sample = linuxApp(t, { random: row.random });
    const { logger, lines } = recordingLogger();
    const updater = autoUpdater(t, sample.handover, { ...f.options, currentVersion: '1.2.0', intervalMs: row.intervalMs, logger });
    const seen = record(updater);
    const before = f.checks();
    updater.start();
    await next(updater);
    assert.deepEqual(seen, ['checking-for-update', 'update-not-available'], row.name);
    assert.equal(sample.clock.pending(), 1, row.name);

    sample.clock.advance(row.wait - 1);
    await new Promise(setImmediate);
    assert.equal(seen.length, 2, `${row.name}: a check before its time`);
    sample.clock.advance(1);
    assert.equal(seen[2], 'checking-for-update', row.name);
    await next(updater);
    assert.equal(f.checks() - before, 2, row.name);
    assert.equal(lines.some((line) => /^warn intervalMs 60000 is below the shortest interval/.test(line)), row.warned === true, row.name);
    // Stopped while the next check waits.
    updater.stop();
    assert.equal(sample.clock.pending(), 0, row.name);
    sample.clock.advance(2 * row.wait);
    assert.equal(f.checks() - before, 2, row.name);
  }
});

test('one check at a time: a check during the download joins it', { timeout: 60000 }, async (t) => {
  const f = await feed(t);
  const { gate, open } = opened();
  f.publish('1.2.0', { files: { gate } });
  const sample = linuxApp(t);
  const updater = autoUpdater(t, sample.handover, { ...f.options, currentVersion: '1.0.0', installOnQuit: false });
  const seen = record(updater);
  updater.start();
  updater.start();
  await next(updater, ['update-available']);
  await waitUntil(() => f.server.requests.some((request) => request.path.startsWith('/updates/app-1.2.0.asar')));

  const joined = updater.checkNow();
  assert.equal(updater.checkNow(), joined);
  open();
  const update = await joined;
  assert.equal(update.version, '1.2.0');
  assert.equal(f.checks(), 1);
  assert.deepEqual(folded(seen), ['checking-for-update', 'update-available', 'download-progress', 'update-downloaded']);
  // The next check is scheduled once, by the cycle that ran.
  assert.equal(sample.clock.pending(), 1);
  updater.stop();
});

test("one check at a time: the user's check waits for a scheduled one, and takes the release its rollout skipped", { timeout: 60000 }, async (t) => {
  const f = await feed(t);
  const { gate, open } = opened();
  f.publish('1.2.0', { args: ['--rollout', '0'], envelope: { gate } });
  const sample = linuxApp(t);
  const skips = [];
  const updater = autoUpdater(t, sample.handover, { ...f.options, currentVersion: '1.0.0', installOnQuit: false, onSkipped: (skipped) => skips.push(skipped) });
  const seen = record(updater);
  const skipped = next(updater, ['update-skipped']);
  updater.start();
  await waitUntil(() => f.checks() === 1);

  const users = updater.checkNow();
  assert.deepEqual(seen, ['checking-for-update'], "the user's check waits for the one that runs");
  open();
  assert.deepEqual((await skipped)[1], { version: '1.2.0', reason: 'rollout', percentage: 0 });
  const update = await users;
  assert.equal(update.version, '1.2.0');
  assert.equal(f.checks(), 2);
  assert.deepEqual(folded(seen), ['checking-for-update', 'update-skipped', 'checking-for-update', 'update-available', 'download-progress', 'update-downloaded']);
  assert.deepEqual(skips, [{ version: '1.2.0', reason: 'rollout', percentage: 0 }]);
  updater.stop();
});

test('a failed check backs off: the interval, then twice as long each time up to a day, and a wake-up does not cut it short', { timeout: 60000 }, async (t) => {
  const f = await feed(t);
  const { envelope } = f.publish('1.2.0');
  f.server.serve('/updates/stable.json', 'down for maintenance', { status: 503 });
  const sample = linuxApp(t);
  const updater = autoUpdater(t, sample.handover, { ...f.options, currentVersion: '1.2.0' });
  const seen = record(updater);
  updater.start();
  assert.deepEqual(await next(updater).then(([name, error]) => [name, error.code]), ['error', 'ERR_HANDOVER_DOWNLOAD']);

  // The wait after each failure in a row: from the first to the fifth.
  for (const wait of [4 * HOUR, 8 * HOUR, 16 * HOUR, 24 * HOUR, 24 * HOUR]) {
    const count = seen.length;
    sample.clock.advance(wait - 1);
    sample.powerMonitor.emit('resume');
    await new Promise(setImmediate);
    assert.equal(seen.length, count, `a check within ${wait / HOUR} h`);
    sample.clock.advance(1);
    const [name] = await next(updater);
    assert.equal(name, 'error');
  }
  assert.equal(f.checks(), 6);

  // A check that succeeds ends the back-off: the interval again.
  f.server.serve('/updates/stable.json', envelope);
  sample.clock.advance(24 * HOUR);
  assert.equal((await next(updater))[0], 'update-not-available');
  sample.clock.advance(4 * HOUR - 1);
  assert.equal(f.checks(), 7);
  sample.clock.advance(1);
  await next(updater);
  assert.equal(f.checks(), 8);
  updater.stop();
});

test("powerMonitor's resume checks at once, unless a check began within 15 minutes or failed checks wait", { timeout: 60000 }, async (t) => {
  const f = await feed(t);
  const { envelope } = f.publish('1.2.0');
  const clock = sleepingClock();
  const sample = linuxApp(t, { clock });
  const updater = autoUpdater(t, sample.handover, { ...f.options, currentVersion: '1.2.0' });
  const seen = record(updater);
  updater.start();
  await next(updater);
  assert.equal(sample.powerMonitor.listenerCount('resume'), 1);

  sample.powerMonitor.emit('resume');
  assert.equal(seen.length, 2, 'a wake-up right after a check');
  clock.advance(15 * MINUTE);
  sample.powerMonitor.emit('resume');
  assert.equal(seen[2], 'checking-for-update');
  await next(updater);

  // Failing: the next check is due 4 h after the failure, by the wall
  // clock. An hour's sleep later it is not due: the timer is set for the
  // 3 h left.
  f.server.serve('/updates/stable.json', 'down', { status: 503 });
  clock.advance(20 * MINUTE);
  sample.powerMonitor.emit('resume');
  assert.equal((await next(updater))[0], 'error');
  clock.sleep(HOUR);
  sample.powerMonitor.emit('resume');
  const count = seen.length;
  clock.advance(3 * HOUR - 1);
  assert.equal(seen.length, count);
  clock.advance(1);
  assert.equal(seen[count], 'checking-for-update');
  assert.equal((await next(updater))[0], 'error');
  // Asleep past the 8 h wait: the wake-up checks at once.
  f.server.serve('/updates/stable.json', envelope);
  clock.sleep(9 * HOUR);
  sample.powerMonitor.emit('resume');
  assert.equal((await next(updater))[0], 'update-not-available');

  updater.stop();
  assert.equal(sample.powerMonitor.listenerCount('resume'), 0);
});

test('stop: no timer, no listener, and nothing of the stopped check is emitted', { timeout: 60000 }, async (t) => {
  const f = await feed(t);
  const { gate, open } = opened();
  f.publish('1.2.0', { files: { gate } });
  const sample = linuxApp(t);
  const { logger, lines } = recordingLogger();
  const updater = autoUpdater(t, sample.handover, { ...f.options, currentVersion: '1.0.0', installOnQuit: false, logger });
  const seen = record(updater);
  updater.start();
  await next(updater, ['update-available']);
  await waitUntil(() => f.server.requests.some((request) => request.path.startsWith('/updates/app-1.2.0.asar')));

  // Stopped during a download.
  updater.stop();
  const atStop = seen.length;
  assert.equal(sample.clock.pending(), 0);
  assert.equal(sample.powerMonitor.listenerCount('resume'), 0);
  sample.clock.advance(48 * HOUR);
  sample.powerMonitor.emit('resume');
  open();

  // A check asked for later runs once the stopped one has run down; only
  // its own events come, and nothing is scheduled after it.
  const update = await updater.checkNow();
  assert.equal(update.version, '1.2.0');
  assert.deepEqual(folded(seen.slice(atStop)), ['checking-for-update', 'update-available', 'download-progress', 'update-downloaded']);
  assert.equal(f.checks(), 2);
  assert.equal(sample.clock.pending(), 0);
  assert.deepEqual(lines.filter((line) => line.startsWith('error')), []);
});

test('installed on quit: the events in order, then the swap at the quit, and lastUpdate() on the next start', { timeout: 60000 }, async (t) => {
  const f = await feed(t);
  const { archive } = f.publish('1.2.0');
  const sample = linuxApp(t);
  const progress = [];
  const updater = autoUpdater(t, sample.handover, { ...f.options, currentVersion: '1.0.0', onProgress: (value) => progress.push(value) });
  const seen = record(updater);
  const values = {};
  for (const name of ['update-available', 'update-downloaded']) updater.on(name, (value) => (values[name] = value));
  updater.start();
  await next(updater);
  assert.deepEqual(folded(seen), ['checking-for-update', 'update-available', 'download-progress', 'update-downloaded']);
  assert.equal(values['update-available'].version, '1.2.0');
  assert.equal(values['update-downloaded'].version, '1.2.0');
  assert.ok(fs.readFileSync(values['update-downloaded'].path).equals(archive));
  // The app's own onProgress is called as the events are emitted.
  assert.equal(progress.length, seen.filter((name) => name === 'download-progress').length);
  assert.ok(progress.length > 0);

  // Stopping leaves the armed install as it is; the user quits later.
  updater.stop();
  assert.deepEqual(sample.app.calls, []);
  sample.app.quit();
  await waitUntil(() => sample.app.calls.includes('exit 0'));
  assert.deepEqual(sample.app.calls, ['quit', 'exit 0']);
  assert.ok(fs.readFileSync(sample.oldAsar).equals(archive));

  const later = autoUpdater(t, sample.nextStart(), { ...f.options, currentVersion: '1.2.0' });
  const last = await later.lastUpdate();
  assert.equal(last?.outcome, 'updated');
  assert.equal(last.version, '1.2.0');
  assert.equal(await later.lastUpdate(), last);
});

test('a downloaded update that the feed withdraws is not installed on quit', { timeout: 60000 }, async (t) => {
  const f = await feed(t);
  f.publish('1.2.0');
  const sample = linuxApp(t);
  const { logger, lines } = recordingLogger();
  const updater = autoUpdater(t, sample.handover, { ...f.options, currentVersion: '1.0.0', logger });
  const seen = record(updater);
  await updater.checkNow();
  assert.equal(seen.at(-1), 'update-downloaded');
  assert.equal(sample.app.listenerCount('will-quit'), 1);

  // The publisher puts the running version back, later.
  f.publish('1.0.0');
  assert.equal(await updater.checkNow(), null);
  assert.equal(seen.at(-1), 'update-not-available');
  assert.equal(sample.app.listenerCount('will-quit'), 0);
  assert.ok(lines.includes('warn The downloaded update 1.2.0 is no longer offered; it will not be installed.'), lines.join('\n'));
  sample.app.quit();
  await waitUntil(() => sample.app.calls.includes('ended'));
  assert.equal(fs.readFileSync(sample.oldAsar, 'utf8').includes('version 1.0.0'), true);
});

test('quitAndInstall: nothing before a download; a vetoed quit arms the install on quit again', { timeout: 60000 }, async (t) => {
  const f = await feed(t);
  f.publish('1.2.0');
  const app = recordingApp();
  const spawn = recordingSpawn();
  const sample = windowsApp(t, { fuses: electronFuses('0'), app, spawn, clock: manualClock(Date.now()), powerMonitor: new EventEmitter() });
  // The installed archive here is no asar: the whole archive is fetched.
  const updater = autoUpdater(t, sample.launcher, { ...f.options, currentVersion: '1.0.0', differential: false });
  const seen = record(updater);

  assert.equal(await updater.quitAndInstall(), false);
  assert.deepEqual(seen, ['error ERR_HANDOVER_OPTIONS']);
  await updater.checkNow();
  assert.equal(seen.at(-1), 'update-downloaded');
  assert.equal(app.listenerCount('will-quit'), 1);

  const veto = (event) => event.preventDefault();
  app.on('before-quit', veto);
  assert.equal(await updater.quitAndInstall(), false);
  assert.equal(seen.at(-1), 'error ERR_HANDOVER_VETOED');
  assert.equal(app.listenerCount('will-quit'), 1, 'armed again');
  assert.equal(spawn.calls.length, 0);

  app.removeListener('before-quit', veto);
  assert.equal(await updater.quitAndInstall({ quit: 'exit' }), true);
  assert.equal(spawn.calls.length, 1);
  const args = spawn.calls[0].args;
  assert.match(args[args.indexOf('--new-asar') + 1], /\\app-1\.2\.0\.asar$/);
  assert.deepEqual(args.slice(-2), ['--on-failure', 'relaunch']);
  assert.equal(app.calls.at(-1), 'exit 0');
});

test('an error is emitted, never thrown: options refused at once, no listener, a listener that throws', { timeout: 60000 }, async (t) => {
  const f = await feed(t);
  const { envelope } = f.publish('1.2.0');
  const sample = linuxApp(t);
  const bad = [
    ['no options', undefined],
    ['intervalMs of 0', { intervalMs: 0 }],
    ['intervalMs as text', { intervalMs: '4h' }],
    ['autoDownload as text', { autoDownload: 'yes' }],
    ['a signal (stop() cancels)', { signal: new AbortController().signal }],
    ['onProgress not a function', { onProgress: 5 }],
    ['a logger that is text', { logger: 'console' }],
  ];
  for (const [name, options] of bad) {
    assert.throws(() => sample.handover.createAutoUpdater(options && { ...f.options, ...options }), { name: 'HandoverError', code: 'ERR_HANDOVER_OPTIONS' }, name);
  }

  // No 'error' listener: the error goes to the logger, and the check resolves null.
  f.server.serve('/updates/stable.json', 'down', { status: 503 });
  const { logger, lines } = recordingLogger();
  const updater = autoUpdater(t, sample.handover, { ...f.options, currentVersion: '1.2.0', logger });
  assert.equal(await updater.checkNow(), null);
  assert.ok(lines.some((line) => line.startsWith('error Automatic update failed: ERR_HANDOVER_DOWNLOAD: ')), lines.join('\n'));
  // The error names the URL; the log leaves out its user info.
  const secret = recordingLogger();
  const withUser = f.options.url.replace('http://', 'http://reader:s3cret-token@');
  assert.equal(await autoUpdater(t, sample.handover, { ...f.options, url: withUser, currentVersion: '1.2.0', logger: secret.logger }).checkNow(), null);
  assert.equal(secret.lines.length, 1);
  assert.match(secret.lines[0], /^error Automatic update failed: ERR_HANDOVER_DOWNLOAD: .*http:\/\/127\.0\.0\.1:\d+\/updates\/stable\.json/);
  assert.doesNotMatch(secret.lines[0], /reader|s3cret/);

  // A listener that throws is logged, and the auto-updater goes on.
  f.server.serve('/updates/stable.json', envelope);
  updater.on('update-not-available', () => {
    throw new Error('a bug in the app');
  });
  updater.start();
  await waitUntil(() => sample.clock.pending() === 1);
  assert.ok(lines.includes("error A listener of 'update-not-available' threw: a bug in the app"), lines.join('\n'));
  updater.stop();
});
