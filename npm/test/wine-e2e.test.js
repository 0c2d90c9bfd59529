'use strict';
// A whole update under Wine: a sample app runs, the launcher checks the swap
// and starts the real handover.exe (through `wine`, standing in for Windows'
// own process start) with the app's Windows pid, the app quits, and handover
// puts the new archive in place and starts the app again; once with an
// archive at hand, once with a signed release checked and downloaded from a
// server on 127.0.0.1.
const test = require('node:test');
const assert = require('node:assert/strict');
const childProcess = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { createLauncher } = require('../lib/launcher.js');
const { checkForUpdate, downloadUpdate } = require('../index.js');
const { scratch, write, winPath, wineFs, recordingApp } = require('./support.js');
const { makeAsar, signingKey, manifestFields, envelopeFor, releaseServer } = require('./release-support.js');

const buildDir = process.env.HANDOVER_BUILD_DIR;
const skip = buildDir ? false : 'HANDOVER_BUILD_DIR is not set (scripts/test sets it to build/windows)';

const wineEnv = {
  ...process.env,
  WINEPREFIX: process.env.WINEPREFIX || path.join(require('os').homedir(), '.wine-handover'),
  WINEDEBUG: process.env.WINEDEBUG || '-all',
  WINEDLLOVERRIDES: process.env.WINEDLLOVERRIDES || 'mscoree,mshtml=',
};

// A program under Wine, started by this test; its exit is awaited at the end.
function startWine(t, args, { env = {}, stdio = 'ignore' } = {}) {
  const child = childProcess.spawn('wine', args, { env: { ...wineEnv, ...env }, stdio, detached: true });
  const exited = new Promise((resolve) => {
    child.once('exit', resolve);
    child.once('error', resolve);
  });
  t.after(async () => {
    let timer;
    const late = new Promise((resolve) => {
      timer = setTimeout(resolve, 30000, false);
    });
    const ended = await Promise.race([exited.then(() => true), late]);
    clearTimeout(timer);
    if (!ended && child.exitCode === null) child.kill();
  });
  return child;
}

function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// The sample app's record once it has been written (it is renamed into
// place whole), as key/value pairs; null when none came within `ms`.
async function waitForRecord(file, ms) {
  for (const end = Date.now() + ms; Date.now() < end; await sleep(100)) {
    if (!fs.existsSync(file)) continue;
    const record = {};
    for (const line of fs.readFileSync(file, 'utf8').split('\n')) {
      const at = line.indexOf('=');
      if (at > 0) record[line.slice(0, at)] = line.slice(at + 1);
    }
    return record;
  }
  return null;
}

// A packaged sample app under Wine, running: handover.exe beside its archive
// ("old archive, version 1"), and a launcher told it runs there with the
// app's Windows pid, whose spawn starts handover.exe through `wine`.
// `relaunched()` waits for the record of the app's second start.
async function runningSampleApp(t) {
  const dir = scratch(t);
  const appDir = path.join(dir, 'My App');
  const appExe = path.join(appDir, 'My App.exe');
  const resources = path.join(appDir, 'resources');
  fs.mkdirSync(resources, { recursive: true });
  fs.copyFileSync(path.join(buildDir, 'sample_app.exe'), appExe);
  fs.copyFileSync(path.join(buildDir, 'handover.exe'), path.join(resources, 'handover.exe'));
  write(path.join(resources, 'app.asar'), 'old archive, version 1\n');
  const firstRecord = path.join(dir, 'first-run.txt');
  const relaunchedRecord = path.join(dir, 'relaunched.txt');
  const helperOutput = path.join(dir, 'handover-output.txt');

  // Wine's services start with the first program of a session and keep its
  // output: started here, they hold nothing of this test's.
  childProcess.spawnSync('wine', ['cmd.exe', '/c', 'exit'], { env: wineEnv, stdio: 'ignore' });

  // The app runs, and stays 2 s after it is told to quit, as an app does.
  const firstApp = startWine(t, [appExe], {
    env: { HANDOVER_SAMPLE_RECORD: winPath(firstRecord), HANDOVER_SAMPLE_LINGER_MS: '2000' },
  });
  const first = await waitForRecord(firstRecord, 60000);
  assert.ok(first, 'the sample app did not start under Wine');
  const windowsPid = Number(first.pid);
  assert.ok(windowsPid > 0, `no pid in the first record: ${JSON.stringify(first)}`);

  // Windows starts handover.exe itself; here `wine` does, with the options
  // exactly as the launcher gives them. Its standard output (the log's echo)
  // goes to a file, for the failure message.
  const helperRuns = [];
  const wineSpawn = (file, args, options) => {
    helperRuns.push({ file, args, options });
    const out = fs.openSync(helperOutput, 'a');
    try {
      return startWine(t, [file, ...args], { env: { HANDOVER_SAMPLE_RECORD: winPath(relaunchedRecord) }, stdio: ['ignore', out, out] });
    } finally {
      fs.closeSync(out);
    }
  };
  const app = recordingApp();
  const launcher = createLauncher({
    platform: 'win32',
    env: {},
    fs: wineFs,
    resourcesPath: winPath(resources),
    execPath: winPath(appExe),
    pid: windowsPid,
    spawn: wineSpawn,
    app,
    packageDir: winPath(path.join(dir, 'no-package')),
  });
  const output = () => (fs.existsSync(helperOutput) ? fs.readFileSync(helperOutput, 'utf8') : '(none)');
  const relaunched = () => waitForRecord(relaunchedRecord, 90000);
  return { appExe, resources, first, windowsPid, firstApp, helperRuns, app, launcher, output, relaunched };
}

// After the hand-over: handover waited for the app's own Windows pid, the app
// had gone before it was started again, and `expected` is the archive.
async function assertUpdated(sample, expected) {
  const { app, helperRuns, resources, windowsPid, firstApp, appExe, first, output } = sample;
  assert.deepEqual(app.calls, ['quit']);
  assert.equal(helperRuns.length, 1);
  assert.equal(helperRuns[0].file, winPath(path.join(resources, 'handover.exe')));

  const relaunched = await sample.relaunched();
  assert.ok(relaunched, `the app was not started again; handover's output:\n${output()}`);
  assert.ok(output().includes(`Waiting for main process (PID: ${windowsPid}) to exit...`), output());
  assert.notEqual(firstApp.exitCode, null, 'the app was started again while it still ran');
  assert.ok(fs.readFileSync(path.join(resources, 'app.asar')).equals(expected), `the new archive is not in place:\n${output()}`);
  assert.equal(relaunched.image.toLowerCase(), winPath(appExe).toLowerCase());
  assert.notEqual(relaunched.pid, first.pid);
  assert.match(output(), /Application relaunched with new PID: \d+\. Updater will now exit\./);
}

test('under Wine: quitAndHandover starts handover.exe, which swaps the archive and relaunches the app', { skip, timeout: 180000 }, async (t) => {
  const sample = await runningSampleApp(t);
  const newBytes = crypto.randomBytes(256 * 1024);
  const newAsar = write(path.join(sample.resources, 'app-update.asar'), newBytes);

  await sample.launcher.quitAndHandover({ newAsar: winPath(newAsar) });
  await assertUpdated(sample, newBytes);
  assert.equal(fs.existsSync(newAsar), false);
});

test('under Wine: a signed update, checked and downloaded from a server, is handed over and swapped in', { skip, timeout: 180000 }, async (t) => {
  const sample = await runningSampleApp(t);
  const key = signingKey();
  const archive = makeAsar({ 'package.json': '{"name":"my-app","version":"1.1.0"}', 'main.js': crypto.randomBytes(256 * 1024) });
  const server = await releaseServer(t);
  server.serve('/updates/stable.json', envelopeFor(manifestFields(archive, { version: '1.1.0' }), [key]));
  server.serve('/updates/app.asar', archive);

  const update = await checkForUpdate({
    url: server.url('/updates/stable.json'),
    publicKeys: [key.line],
    appId: 'com.example.app',
    currentVersion: '1.0.0',
    stateDir: path.join(sample.resources, '..', 'state'),
  });
  // Into the archive's own folder, so that the swap is one rename.
  const downloaded = await downloadUpdate(update, { dir: sample.resources });
  await sample.launcher.quitAndHandover({ update: { ...downloaded, path: winPath(downloaded.path) } });
  await assertUpdated(sample, archive);
  assert.equal(fs.existsSync(downloaded.path), false);
});
