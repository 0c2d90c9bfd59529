'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const childProcess = require('child_process');
const fs = require('fs');
const path = require('path');
const { createHandover } = require('../testing.js');
const { scratch, write, winPath, wineFs, windowsApp, recordingSpawn, systemError } = require('./support.js');

const spawnOptions = { detached: true, stdio: 'ignore', windowsHide: true };

test('the helper gets its options as separate arguments, detached, hidden, with no streams and no shell', async (t) => {
  const spawn = recordingSpawn({ pid: 777 });
  const { launcher, win, stateDir } = windowsApp(t, { spawn });
  const pid = await launcher.startHandover({ newAsar: win('resources\\app-update.asar'), version: '2.0.0' });
  assert.equal(pid, 777);
  assert.equal(spawn.calls.length, 1);
  const [call] = spawn.calls;
  assert.equal(call.file, win('resources\\handover.exe'));
  assert.deepEqual(call.args, [
    '--new-asar', win('resources\\app-update.asar'),
    '--old-asar', win('resources\\app.asar'),
    '--app-path', win('My App.exe'),
    '--pid', '4242',
    '--result', `${winPath(stateDir)}\\last-update.json`,
    '--on-failure', 'relaunch',
  ]);
  assert.deepEqual(call.options, spawnOptions);
  assert.equal(call.child.unrefCalls, 1);
  // The pending record, for lastUpdate() on the next start.
  assert.equal(JSON.parse(fs.readFileSync(path.join(stateDir, 'pending-update.json'), 'utf8')).version, '2.0.0');
});

test('explicit options take the place of the running app', async (t) => {
  const spawn = recordingSpawn();
  const { launcher, dir } = windowsApp(t, { spawn });
  const helper = write(path.join(dir, 'tools', 'handover.exe'), 'MZ');
  const newAsar = write(path.join(dir, 'downloads', 'new app.asar'), 'new');
  const exe = write(path.join(dir, 'Other', 'Other.exe'), 'MZ');
  const oldAsar = write(path.join(dir, 'Other', 'resources', 'app.asar'), 'old');
  const stateDir = winPath(path.join(dir, 'other state'));
  await launcher.startHandover({
    newAsar: winPath(newAsar),
    oldAsar: winPath(oldAsar),
    appExecutable: winPath(exe),
    pid: 1,
    helperPath: winPath(helper),
    stateDir,
    relaunchOnFailure: false,
  });
  const [call] = spawn.calls;
  assert.equal(call.file, winPath(helper));
  assert.deepEqual(call.args, [
    '--new-asar', winPath(newAsar),
    '--old-asar', winPath(oldAsar),
    '--app-path', winPath(exe),
    '--pid', '1',
    '--result', `${stateDir}\\last-update.json`,
  ]);
  assert.ok(fs.existsSync(path.join(dir, 'other state', 'pending-update.json')));
});

test('a helper that cannot be started: rejected with the cause, and that nothing has changed', async (t) => {
  for (const how of ['error event', 'throw']) {
    const cause = systemError('EPERM', 'spawn EPERM');
    const spawn =
      how === 'throw'
        ? () => {
            throw cause;
          }
        : recordingSpawn({ error: cause });
    const { launcher, win, resources } = windowsApp(t, { spawn });
    await assert.rejects(launcher.startHandover({ newAsar: win('resources\\app-update.asar') }), (error) => {
      assert.equal(error.code, 'ERR_HANDOVER_START', how);
      assert.equal(error.cause, cause, how);
      assert.equal(
        error.message,
        'Cannot start the update: handover.exe could not be started (EPERM: spawn EPERM); antivirus software or a policy that blocks programs is the usual cause. Nothing has changed.',
      );
      return true;
    });
    assert.equal(fs.readFileSync(path.join(resources, 'app.asar'), 'utf8'), 'old');
  }
});

test('refusals before anything starts', async (t) => {
  const spawn = recordingSpawn();
  const { launcher, dir, win } = windowsApp(t, { spawn });
  fs.mkdirSync(path.join(dir, 'a folder.asar'));
  const newAsar = win('resources\\app-update.asar');
  const cases = [
    { options: undefined, message: /the options must be an object with newAsar/ },
    { options: {}, message: /newAsar must be an absolute path, got undefined/ },
    { options: { newAsar: 'app-update.asar' }, message: /newAsar must be an absolute path, got "app-update.asar"/ },
    // Relative to the current folder of drive C:, not absolute.
    { options: { newAsar: 'C:app-update.asar' }, message: /newAsar must be an absolute path, got "C:app-update.asar"/ },
    { options: { newAsar: win('resources\\missing.asar') }, message: /the new archive was not found at Z:\\.*missing\.asar/ },
    { options: { newAsar: winPath(path.join(dir, 'a folder.asar')) }, message: /the new archive was not found at .*a folder\.asar/ },
    { options: { newAsar, oldAsar: 'app.asar' }, message: /oldAsar must be an absolute path, got "app.asar"/ },
    { options: { newAsar, appExecutable: 'My App.exe' }, message: /appExecutable must be an absolute path, got "My App.exe"/ },
    { options: { newAsar, appPath: win('My App.exe') }, message: /appPath is now appExecutable/ },
    { options: { newAsar, stateDir: 'state' }, message: /stateDir must be an absolute path, got "state"/ },
    { options: { newAsar, relaunchOnFailure: 'yes' }, message: /relaunchOnFailure must be true or false/ },
    { options: { newAsar, oldAsar: win('resources\\app.asr') }, code: 'ERR_HANDOVER_REFUSED', message: /The archive to replace, .*app\.asr, does not exist/ },
    { options: { newAsar, appExecutable: win('resources\\app.asar') }, code: 'ERR_HANDOVER_REFUSED', message: /is not a Windows program/ },
    { options: { newAsar, helperPath: 'handover.exe' }, message: /helperPath must be an absolute path, got "handover.exe"/ },
    { options: { newAsar, pid: 0 }, message: /pid must be a positive integer, got 0/ },
    { options: { newAsar, pid: -5 }, message: /pid must be a positive integer, got -5/ },
    { options: { newAsar, pid: 1.5 }, message: /pid must be a positive integer, got 1.5/ },
    { options: { newAsar, pid: '42' }, message: /pid must be a positive integer, got "42"/ },
    {
      options: { newAsar, helperPath: winPath(path.join(dir, 'missing', 'handover.exe')) },
      code: 'ERR_HANDOVER_REFUSED',
      message: /handover\.exe was not found at .*missing\\handover\.exe\./,
    },
  ];
  for (const c of cases) {
    await assert.rejects(
      launcher.startHandover(c.options),
      (error) => {
        assert.equal(error.code, c.code ?? 'ERR_HANDOVER_OPTIONS', JSON.stringify(c.options));
        assert.match(error.message, /^Cannot start the update: .*\. Nothing has changed\.$/);
        assert.match(error.message, c.message);
        return true;
      },
      JSON.stringify(c.options),
    );
  }
  assert.equal(spawn.calls.length, 0);
});

test('outside a packaged app: oldAsar must be given, and no helper is found', async (t) => {
  const dir = scratch(t);
  const newAsar = winPath(write(path.join(dir, 'new.asar'), 'new'));
  const oldAsar = winPath(write(path.join(dir, 'app.asar'), 'old'));
  const spawn = recordingSpawn();
  const launcher = createHandover({ platform: 'win32', fs: wineFs, paths: { resourcesPath: null, execPath: winPath(write(path.join(dir, 'app.exe'), 'MZ')), packageDir: winPath(dir) }, spawn });
  await assert.rejects(launcher.startHandover({ newAsar }), {
    code: 'ERR_HANDOVER_OPTIONS',
    message: /oldAsar is needed, since process\.resourcesPath is not set/,
  });
  await assert.rejects(launcher.startHandover({ newAsar, oldAsar }), {
    code: 'ERR_HANDOVER_REFUSED',
    reason: 'no-helper',
  });
  assert.equal(spawn.calls.length, 0);
});

// handover.exe given to spawn elsewhere would reach the shell as a script.
test('off Windows, startHandover refuses and starts nothing, the entry point included', async (t) => {
  const dir = scratch(t);
  const helper = write(path.join(dir, 'handover.exe'), 'MZ');
  const newAsar = write(path.join(dir, 'new.asar'), 'new');
  const oldAsar = write(path.join(dir, 'app.asar'), 'old');
  const spawn = recordingSpawn({ pid: 99 });
  t.mock.method(childProcess, 'spawn', spawn);
  const options = { newAsar, oldAsar, appExecutable: helper, helperPath: helper, stateDir: path.join(dir, 'state') };
  const starts = ['linux', 'darwin', 'freebsd'].map((platform) => createHandover({ platform, fs, spawn }).startHandover);
  if (process.platform !== 'win32') starts.push(require('../index.js').startHandover);
  for (const startHandover of starts) {
    await assert.rejects(startHandover(options), {
      code: 'ERR_HANDOVER_REFUSED',
      reason: 'not-windows',
      message: /^Cannot start the update: handover\.exe runs only on Windows, and this is \w+: quitAndHandover swaps the archive in the app itself here\. Nothing has changed\.$/,
    });
  }
  assert.equal(spawn.calls.length, 0);
  assert.equal(fs.existsSync(path.join(dir, 'state')), false);
});
