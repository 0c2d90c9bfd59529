'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { createHandover } = require('../testing.js');
const {
  scratch,
  write,
  windowsApp,
  electronFuses,
  recordingSpawn,
  recordingApp,
  manualClock,
  systemError,
} = require('./support.js');

const read = (file) => fs.readFileSync(file, 'utf8');

// A packaged Windows app whose spawn notes, in `appCallsAtSpawn`, what the
// app had been asked (quit, exit) when the helper was started, and in
// `stateAtSpawn` the records in the state folder then. `quitting` shapes the
// stand-in app (windowsVeto, isPackaged).
function windowsAppQuitting(t, { error = null, fuses = electronFuses('0'), quitting = {}, clock } = {}) {
  const app = recordingApp(quitting);
  const appCallsAtSpawn = [];
  const stateAtSpawn = [];
  let sample;
  const spawn = recordingSpawn({
    error,
    onCall: () => {
      appCallsAtSpawn.push([...app.calls]);
      stateAtSpawn.push(stateRecords(sample.stateDir));
    },
  });
  const seams = { fuses, spawn, app };
  if (clock) seams.clock = clock;
  sample = windowsApp(t, seams);
  return { ...sample, app, spawn, appCallsAtSpawn, stateAtSpawn };
}

// The launcher's records in the state folder, by name.
function stateRecords(stateDir) {
  if (!fs.existsSync(stateDir)) return [];
  return fs.readdirSync(stateDir).sort();
}

// Whether `promise` has settled by the time the event loop has turned once.
async function settledYet(promise) {
  let settled = false;
  promise.then(
    () => (settled = true),
    () => (settled = true),
  );
  await new Promise(setImmediate);
  return settled;
}

// Turns the event loop until `condition()` holds (at most `turns` times).
async function until(condition, turns = 10000) {
  for (let turn = 0; turn < turns && !condition(); turn++) await new Promise(setImmediate);
  assert.ok(condition(), 'the condition never held');
}

const listenerCounts = (app) => ({ 'before-quit': app.listenerCount('before-quit'), 'will-quit': app.listenerCount('will-quit') });

test('Windows: the app is asked to quit first; the helper starts at will-quit, then the app exits', async (t) => {
  const { launcher, app, spawn, appCallsAtSpawn, stateAtSpawn, newAsar, stateDir } = windowsAppQuitting(t);
  await launcher.quitAndHandover({ newAsar, version: '1.2.0' });
  // Spawned after quit() had run and before exit: held at will-quit.
  assert.deepEqual(appCallsAtSpawn, [['quit']]);
  assert.deepEqual(stateAtSpawn, [['pending-update.json']]);
  assert.deepEqual(app.calls, ['quit', 'exit 0']);
  assert.equal(spawn.calls[0].child.unrefCalls, 1);
  assert.deepEqual(listenerCounts(app), { 'before-quit': 0, 'will-quit': 0 });
  const pending = JSON.parse(read(path.join(stateDir, 'pending-update.json')));
  assert.equal(pending.version, '1.2.0');
  assert.equal(pending.sha512, null);
});

test('Windows: quit: "exit" starts the helper, then exits; nothing can veto that', async (t) => {
  const { launcher, app, appCallsAtSpawn, newAsar } = windowsAppQuitting(t);
  app.on('before-quit', (event) => event.preventDefault());
  await launcher.quitAndHandover({ newAsar, quit: 'exit' });
  assert.deepEqual(appCallsAtSpawn, [[]]);
  assert.deepEqual(app.calls, ['exit 0']);
});

test('Windows: a quit vetoed by a before-quit handler starts nothing, changes nothing and leaves no listener', async (t) => {
  const { launcher, app, spawn, resources, newAsar, stateDir } = windowsAppQuitting(t);
  const stay = (event) => event.preventDefault();
  app.on('before-quit', stay);
  await assert.rejects(launcher.quitAndHandover({ newAsar }), {
    code: 'ERR_HANDOVER_VETOED',
    message: 'The app did not quit: a before-quit handler prevented the quit. The update was not started; nothing has changed.',
  });
  assert.equal(spawn.calls.length, 0);
  assert.deepEqual(app.calls, ['quit']);
  assert.deepEqual(listenerCounts(app), { 'before-quit': 1, 'will-quit': 0 });
  assert.deepEqual(stateRecords(stateDir), []);
  assert.equal(read(path.join(resources, 'app.asar')), 'old');
  assert.equal(read(path.join(resources, 'app-update.asar')), 'new');

  // The app quits later, for its own reasons: that starts no update.
  app.removeListener('before-quit', stay);
  app.quit();
  await new Promise(setImmediate);
  assert.equal(spawn.calls.length, 0);
  assert.deepEqual(app.calls, ['quit', 'quit', 'ended']);
});

test("Windows: a window's beforeunload that keeps the app open: no will-quit within quitTimeoutMs is a veto", async (t) => {
  for (const quitTimeoutMs of [undefined, 500]) {
    const clock = manualClock();
    const { launcher, app, spawn, newAsar, stateDir } = windowsAppQuitting(t, { quitting: { windowsVeto: true }, clock });
    const handover = launcher.quitAndHandover({ newAsar, quitTimeoutMs });
    await until(() => app.calls.includes('quit'));
    const limit = quitTimeoutMs ?? 15000;
    clock.advance(limit - 1);
    assert.equal(await settledYet(handover), false, `${limit} ms`);
    assert.deepEqual(stateRecords(stateDir), ['pending-update.json']);
    clock.advance(1);
    await assert.rejects(handover, { code: 'ERR_HANDOVER_VETOED', message: new RegExp(`still running ${limit} ms after app\\.quit\\(\\)`) });
    assert.equal(spawn.calls.length, 0);
    assert.deepEqual(listenerCounts(app), { 'before-quit': 0, 'will-quit': 0 });
    assert.deepEqual(stateRecords(stateDir), []);
    assert.equal(clock.pending(), 0);
  }
});

test('Windows: a helper that cannot start at will-quit: the app comes back, and lastUpdate() says refused', async (t) => {
  for (const relaunchOnFailure of [undefined, false]) {
    const cause = systemError('EACCES', 'spawn EACCES');
    const { launcher, app, resources, newAsar } = windowsAppQuitting(t, { error: cause });
    await assert.rejects(launcher.quitAndHandover({ newAsar, version: '1.2.0', relaunchOnFailure }), { code: 'ERR_HANDOVER_START', cause });
    const expected = relaunchOnFailure === false ? ['quit', 'exit 0'] : ['quit', 'relaunch', 'exit 0'];
    assert.deepEqual(app.calls, expected);
    assert.equal(read(path.join(resources, 'app.asar')), 'old');
    const last = await launcher.lastUpdate();
    assert.equal(last.outcome, 'refused');
    assert.equal(last.version, '1.2.0');
    assert.match(last.message, /handover\.exe could not be started \(EACCES: spawn EACCES\)/);
  }
});

test('Windows: the helper is told the checksum, where to write its result, and to relaunch on failure', async (t) => {
  const { launcher, spawn, newAsar, stateDir } = windowsAppQuitting(t);
  const digest = require('crypto').createHash('sha512').update('new').digest();
  const update = { path: newAsar, version: '1.2.0', size: 3, sha512: digest.toString('base64') };
  await launcher.quitAndHandover({ update });
  const args = spawn.calls[0].args;
  assert.deepEqual(args.slice(8), [
    '--sha512', digest.toString('hex'),
    '--result', `${require('./support.js').winPath(stateDir)}\\last-update.json`,
    '--on-failure', 'relaunch',
  ]);
  const pending = JSON.parse(read(path.join(stateDir, 'pending-update.json')));
  assert.equal(pending.sha512, digest.toString('hex'));

  const other = windowsAppQuitting(t);
  await other.launcher.quitAndHandover({ newAsar: other.newAsar, quit: 'exit', relaunchOnFailure: false });
  assert.deepEqual(other.spawn.calls[0].args.slice(8), ['--result', `${require('./support.js').winPath(other.stateDir)}\\last-update.json`]);
});

test('Windows: when the helper cannot start, the app keeps running and nothing changes', async (t) => {
  const { launcher, app, resources, newAsar } = windowsAppQuitting(t, { error: systemError('EACCES', 'spawn EACCES') });
  await assert.rejects(launcher.quitAndHandover({ newAsar, quit: 'exit' }), { code: 'ERR_HANDOVER_START' });
  assert.deepEqual(app.calls, []);
  assert.equal(read(path.join(resources, 'app.asar')), 'old');
  assert.equal(read(path.join(resources, 'app-update.asar')), 'new');
});

test('Windows: a refusal starts nothing and keeps the app running', async (t) => {
  const { launcher, app, spawn, newAsar } = windowsAppQuitting(t, { fuses: electronFuses('1') });
  await assert.rejects(launcher.quitAndHandover({ newAsar }), (error) => {
    assert.equal(error.code, 'ERR_HANDOVER_REFUSED');
    assert.equal(error.reason, 'asar-integrity-fuse');
    assert.match(error.message, /^Cannot start the update: The app's executable, .* fuse on: .*\. Nothing has changed\.$/);
    return true;
  });
  assert.equal(spawn.calls.length, 0);
  assert.deepEqual(app.calls, []);
});

test('the update that downloadUpdate resolved with is handed over as the new archive', async (t) => {
  const { launcher, app, spawn, newAsar } = windowsAppQuitting(t);
  const update = { path: newAsar, version: '1.2.0', size: 3, sha512: require('./release-support.js').sha512('new') };
  await launcher.quitAndHandover({ update, quit: 'exit' });
  const args = spawn.calls[0].args;
  assert.equal(args[args.indexOf('--new-asar') + 1], newAsar);
  assert.deepEqual(app.calls, ['exit 0']);
});

test('an update that is not a downloaded one, or changed since, starts nothing', async (t) => {
  const { launcher, app, spawn, newAsar, win } = windowsAppQuitting(t);
  const downloaded = { path: newAsar, version: '1.2.0', size: 3, sha512: 'x' };
  const cases = [
    [{ update: downloaded, newAsar }, /either newAsar or update, not both/],
    [{ update: { version: '1.2.0', archive: { url: 'https://x/app.asar', size: 3, sha512: 'x' } } }, /what downloadUpdate resolved with/],
    [{ update: { ...downloaded, size: 4 } }, /is 3 bytes, not the 4 it was verified with/],
    [{ update: { ...downloaded, path: win('resources/gone.asar') } }, /was not found/],
    [{ update: { ...downloaded, path: 'app-update.asar' } }, /update\.path must be an absolute path/],
  ];
  for (const [options, message] of cases) {
    await assert.rejects(launcher.quitAndHandover(options), { code: 'ERR_HANDOVER_OPTIONS', message });
  }
  assert.equal(spawn.calls.length, 0);
  assert.deepEqual(app.calls, []);
});

test('an unknown quit mode is refused before anything starts', async (t) => {
  const { launcher, app, spawn, newAsar } = windowsAppQuitting(t);
  await assert.rejects(launcher.quitAndHandover({ newAsar, quit: 'close' }), {
    code: 'ERR_HANDOVER_OPTIONS',
    message: /quit must be "quit" or "exit", got "close"/,
  });
  assert.equal(spawn.calls.length, 0);
  assert.deepEqual(app.calls, []);
});

// The file system with a log of the calls that change it, and a fault
// injected where `fault(name, args)` returns an error.
function faultyFs(fault) {
  const log = [];
  const wrapped = Object.create(fs);
  for (const name of ['renameSync', 'copyFileSync', 'openSync', 'fsyncSync', 'unlinkSync']) {
    wrapped[name] = (...args) => {
      log.push([name, ...args.filter((a) => typeof a === 'string')]);
      const error = fault(name, args);
      if (error) throw error;
      return fs[name](...args);
    };
  }
  wrapped.log = log;
  return wrapped;
}

// A Linux app whose new archive lies in `downloads` (default: beside the old
// one). `useFs` is the file system the launcher works through.
function linuxApp(t, { downloads, env = {}, useFs = fs } = {}) {
  const dir = scratch(t);
  const resources = path.join(dir, 'my-app', 'resources');
  const oldAsar = write(path.join(resources, 'app.asar'), 'old');
  const newAsar = write(path.join(downloads ?? resources, 'app-update.asar'), 'new');
  const app = recordingApp();
  const launcher = createHandover({
    platform: 'linux',
    env,
    fs: useFs,
    paths: { resourcesPath: resources, execPath: path.join(dir, 'my-app', 'my-app') },
    stateDir: path.join(dir, 'state'),
    app,
    spawn: () => assert.fail('no helper is started on Linux'),
  });
  return { launcher, app, oldAsar, newAsar, workFile: `${oldAsar}.handover-new` };
}

// A folder on another file system than the scratch folders, removed after
// the test; null where there is none.
function otherFileSystem(t) {
  if (!fs.existsSync('/dev/shm') || fs.statSync('/dev/shm').dev === fs.statSync(scratch(t)).dev) return null;
  const dir = fs.mkdtempSync('/dev/shm/handover-npm-');
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

test('Linux: the new archive is put in place, then the app relaunches and exits', async (t) => {
  const exdevOnce = () => {
    let thrown = false;
    return (name) => {
      if (name !== 'renameSync' || thrown) return null;
      thrown = true;
      return systemError('EXDEV', 'cross-device link not permitted');
    };
  };
  const cases = [
    { name: 'same folder: one rename', setup: () => ({}), renames: 1 },
    { name: 'another file system (/dev/shm)', setup: () => ({ downloads: otherFileSystem(t) }), needs: 'downloads' },
    { name: 'rename fails with EXDEV', setup: () => ({ useFs: faultyFs(exdevOnce()) }), flushed: true },
  ];
  for (const c of cases) {
    const setup = c.setup();
    if (c.needs && !setup[c.needs]) {
      t.diagnostic(`${c.name}: skipped, /dev/shm is not another file system here`);
      continue;
    }
    const { launcher, app, oldAsar, newAsar, workFile } = linuxApp(t, setup);
    await launcher.quitAndHandover({ newAsar });
    assert.equal(read(oldAsar), 'new', c.name);
    assert.equal(fs.existsSync(newAsar), false, c.name);
    assert.equal(fs.existsSync(workFile), false, c.name);
    assert.deepEqual(app.calls, ['relaunch', 'exit 0'], c.name);
    if (c.flushed) {
      // The new archive is flushed before any rename; the copy is flushed to
      // disk before it takes the old archive's name.
      const steps = setup.useFs.log.map(([name, ...paths]) => `${name} ${paths.map((p) => path.basename(p)).join(' ')}`);
      assert.deepEqual(steps, [
        'openSync app-update.asar r+',
        'fsyncSync ',
        'renameSync app-update.asar app.asar',
        'copyFileSync app-update.asar app.asar.handover-new',
        'openSync app.asar.handover-new r+',
        'fsyncSync ',
        'renameSync app.asar.handover-new app.asar',
        'unlinkSync app-update.asar',
      ]);
    }
  }
});

test('Linux: a failed swap leaves the old archive, removes the work file and keeps the app running', async (t) => {
  const cases = [
    {
      name: 'the work file cannot take the old name',
      fault: (name, args) => {
        if (name !== 'renameSync') return null;
        return args[0].endsWith('.handover-new') ? systemError('EIO', 'i/o error') : systemError('EXDEV', 'cross-device');
      },
      cause: 'EIO',
    },
    {
      name: 'the copy breaks off',
      fault: (() => {
        // The flush of the copy fails; the new archive's own flush before it holds.
        let copied = false;
        return (name) => {
          if (name === 'renameSync') return systemError('EXDEV', 'cross-device');
          if (name === 'copyFileSync') copied = true;
          if (name === 'fsyncSync' && copied) return systemError('ENOSPC', 'no space left on device');
          return null;
        };
      })(),
      cause: 'ENOSPC',
    },
  ];
  for (const c of cases) {
    const { launcher, app, oldAsar, newAsar, workFile } = linuxApp(t, { useFs: faultyFs(c.fault) });
    await assert.rejects(launcher.quitAndHandover({ newAsar }), (error) => {
      assert.equal(error.code, 'ERR_HANDOVER_SWAP', c.name);
      assert.equal(error.cause.code, c.cause, c.name);
      assert.match(error.message, /^Cannot put the new archive in place: .*\. Nothing has changed: the old archive is as it was and the app keeps running\.$/);
      return true;
    });
    assert.equal(read(oldAsar), 'old', c.name);
    assert.equal(read(newAsar), 'new', c.name);
    assert.equal(fs.existsSync(workFile), false, c.name);
    assert.deepEqual(app.calls, [], c.name);
  }
});

test('a new archive that cannot be flushed to disk is not put in place', async (t) => {
  const fault = (name) => (name === 'fsyncSync' ? systemError('EIO', 'i/o error') : null);
  const { launcher, app, oldAsar, newAsar } = linuxApp(t, { useFs: faultyFs(fault) });
  await assert.rejects(launcher.quitAndHandover({ newAsar }), {
    code: 'ERR_HANDOVER_OPTIONS',
    message: /the new archive .*app-update\.asar could not be flushed to disk \(EIO\)\. Nothing has changed\./,
  });
  assert.equal(read(oldAsar), 'old');
  assert.equal(read(newAsar), 'new');
  assert.deepEqual(app.calls, []);
});

test('Linux: a folder at the old path is refused and left as it was', async (t) => {
  const { launcher, app, oldAsar, newAsar } = linuxApp(t);
  fs.rmSync(oldAsar);
  write(path.join(oldAsar, 'index.js'), 'kept');
  await assert.rejects(launcher.quitAndHandover({ newAsar }), { code: 'ERR_HANDOVER_REFUSED', reason: 'old-archive-missing' });
  assert.equal(read(path.join(oldAsar, 'index.js')), 'kept');
  assert.equal(read(newAsar), 'new');
  assert.deepEqual(app.calls, []);
});

test('Linux: an AppImage is refused and left alone', async (t) => {
  const { launcher, app, oldAsar, newAsar } = linuxApp(t, { env: { APPIMAGE: '/opt/My.AppImage' } });
  await assert.rejects(launcher.quitAndHandover({ newAsar }), { code: 'ERR_HANDOVER_REFUSED', reason: 'appimage' });
  assert.equal(read(oldAsar), 'old');
  assert.equal(read(newAsar), 'new');
  assert.deepEqual(app.calls, []);
});

test("outside Electron's main process nothing starts and nothing changes", async (t) => {
  const dir = scratch(t);
  const oldAsar = write(path.join(dir, 'app.asar'), 'old');
  const newAsar = write(path.join(dir, 'new.asar'), 'new');
  const { quitAndHandover } = require('../index.js');
  await assert.rejects(quitAndHandover({ newAsar, oldAsar }), {
    code: 'ERR_HANDOVER_NO_APP',
    message: /call quitAndHandover from the Electron main process\. Nothing has changed\./,
  });
  assert.equal(read(oldAsar), 'old');
  assert.equal(read(newAsar), 'new');
});

test('Linux: the downloaded update is hashed again before it is put in place; another file is refused', async (t) => {
  const { sha512 } = require('./release-support.js');
  const cases = [
    ['the bytes that were downloaded', 'new', null],
    ['the same size, other bytes', 'NEW', 'ERR_HANDOVER_CHECKSUM'],
  ];
  for (const [name, content, code] of cases) {
    const { launcher, app, oldAsar, newAsar } = linuxApp(t);
    const update = { path: newAsar, version: '1.2.0', size: 3, sha512: sha512('new') };
    fs.writeFileSync(newAsar, content);
    if (code === null) {
      await launcher.quitAndHandover({ update });
      assert.equal(read(oldAsar), 'new', name);
      assert.deepEqual(app.calls, ['relaunch', 'exit 0'], name);
      continue;
    }
    await assert.rejects(launcher.quitAndHandover({ update }), { code, message: /no longer matches the SHA-512.*Nothing has changed/ });
    assert.equal(read(oldAsar), 'old', name);
    assert.deepEqual(app.calls, [], name);
    assert.equal(await launcher.lastUpdate(), null, `${name}: no update was begun`);
  }
});
