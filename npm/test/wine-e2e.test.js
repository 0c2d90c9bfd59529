'use strict';
// A whole update under Wine: a sample app runs, the launcher checks the swap,
// asks the app to quit and, at will-quit, starts the real handover.exe
// (through `wine`, standing in for Windows' own process start) with the
// app's Windows pid; the app quits, and handover puts the new archive in
// place, starts the app again and writes its result, which the next start
// reads with lastUpdate(). Once with an archive at hand, once with a signed
// release checked and downloaded from a server on 127.0.0.1, and with a
// tampered archive: served so (the download refuses it), or changed on disk
// after its download (handover refuses it by its SHA-512 and starts the old
// app again). And installed on quit: the app quits by itself later, and
// handover.exe swaps the archive and leaves the app closed; the same driven
// by the auto-updater, which checks and downloads on start. And a release
// made by the publisher's CLI with app.asar.unpacked: when its native module
// changed, the tar is downloaded and extracted, and handover.exe (run from
// its copy in the state folder) replaces the archive and the folder as one
// unit, so that the relaunched app reads the new module; when the installed
// folder already holds what the new archive lists, only the archive is
// downloaded and replaced. And a release whose archive changed a little:
// only the changed ranges are fetched, the rest read from the installed
// archive through its Windows path. And a second update that comes as a
// delta from the archive the first one put in place.
const test = require('node:test');
const assert = require('node:assert/strict');
const childProcess = require('child_process');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { createHandover, createWine } = require('../testing.js');
const { scratch, write, winPath, wineFs, recordingApp } = require('./support.js');
const { makeAsar, signingKey, manifestFields, envelopeFor, releaseServer } = require('./release-support.js');
const { makeUnpackedAsar, writeFolder } = require('./unpacked-support.js');
const { hasZstdDictionary } = require('../lib/download/delta.js');

const buildDir = process.env.HANDOVER_BUILD_DIR;
const linuxPath = createWine().hostPath;

const wineEnv = {
  ...process.env,
  WINEPREFIX: process.env.WINEPREFIX || path.join(require('os').homedir(), '.wine-handover'),
  WINEDEBUG: process.env.WINEDEBUG || '-all',
  WINEDLLOVERRIDES: process.env.WINEDLLOVERRIDES || 'mscoree,mshtml=',
};

// The launcher passes --sha512, --result and --on-failure, --relaunch when
// it installs on quit, and --new-unpacked with a folder: a handover.exe
// whose usage text does not list them would end at its options.
function skipReason() {
  if (!buildDir) return 'HANDOVER_BUILD_DIR is not set (scripts/test sets it to build/windows)';
  const help = childProcess.spawnSync('wine', [path.join(buildDir, 'handover.exe'), '--help'], { env: wineEnv, encoding: 'utf8' });
  const usage = `${help.stdout}${help.stderr}`;
  const missing = ['sha512', 'result', 'on-failure', 'relaunch', 'new-unpacked'].filter((name) => !new RegExp(`^\\s+-{1,2}${name}\\b`, 'm').test(usage));
  if (missing.length === 0) return false;
  return `the handover.exe in ${buildDir} does not list ${missing.map((name) => `--${name}`).join(', ')} in its usage text; the launcher passes them`;
}
const skip = skipReason();
// Deltas need a Node whose zlib has zstd with dictionaries (zstd-node.test.js
// runs the delta test here on one).
const needsZstd = !hasZstdDictionary() && `this Node (${process.version}) has no zstd with dictionaries`;

// A program under Wine, started by this test; its exit is awaited at the end.
function startWine(t, args, { env = {}, stdio = 'ignore' } = {}) {
  const child = childProcess.spawn('wine', args, { env: { ...wineEnv, ...env }, stdio, detached: true });
  const exited = new Promise((resolve) => {
    child.once('exit', resolve);
    child.once('error', resolve);
  });
  child.exited = exited;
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
// (`oldArchive`), and the package told it runs there with the app's Windows
// pid, whose spawn starts handover.exe through `wine`; its state folder is
// `state`. `unpacked` ({ 'dir/name': content }) is its app.asar.unpacked
// (none when not given), and both starts record the first line of each file
// named in `reads`. `relaunched()` waits for the record of the app's second
// start; `nextStart()` is the package as that start sees it.
async function runningSampleApp(t, oldArchive = Buffer.from('old archive, version 1\n'), { unpacked = null, reads = [] } = {}) {
  const dir = scratch(t);
  const appDir = path.join(dir, 'My App');
  const appExe = path.join(appDir, 'My App.exe');
  const resources = path.join(appDir, 'resources');
  fs.mkdirSync(resources, { recursive: true });
  fs.copyFileSync(path.join(buildDir, 'sample_app.exe'), appExe);
  fs.copyFileSync(path.join(buildDir, 'handover.exe'), path.join(resources, 'handover.exe'));
  write(path.join(resources, 'app.asar'), oldArchive);
  if (unpacked !== null) writeFolder(path.join(resources, 'app.asar.unpacked'), unpacked);
  const sampleEnv = reads.length > 0 ? { HANDOVER_SAMPLE_UNPACKED: reads.join(';') } : {};
  const state = path.join(dir, 'state');
  const firstRecord = path.join(dir, 'first-run.txt');
  const relaunchedRecord = path.join(dir, 'relaunched.txt');
  const helperOutput = path.join(dir, 'handover-output.txt');

  // Wine's services start with the first program of a session and keep its
  // output: started here, they hold nothing of this test's.
  childProcess.spawnSync('wine', ['cmd.exe', '/c', 'exit'], { env: wineEnv, stdio: 'ignore' });

  // The app runs 10 s and then exits, as an app told to quit does: long
  // enough for the check and the download on a busy machine, so that its
  // pid is still its own (and not handed on to handover.exe) at the start.
  const firstApp = startWine(t, [appExe], {
    env: { ...sampleEnv, HANDOVER_SAMPLE_RECORD: winPath(firstRecord), HANDOVER_SAMPLE_LINGER_MS: '10000' },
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
    const out = fs.openSync(helperOutput, 'a');
    try {
      const child = startWine(t, [file, ...args], { env: { ...sampleEnv, HANDOVER_SAMPLE_RECORD: winPath(relaunchedRecord) }, stdio: ['ignore', out, out] });
      helperRuns.push({ file, args, options, child });
      return child;
    } finally {
      fs.closeSync(out);
    }
  };
  const app = recordingApp();
  const start = (seams = {}) =>
    createHandover({
      platform: 'win32',
      env: {},
      fs: wineFs,
      paths: { resourcesPath: winPath(resources), execPath: winPath(appExe), packageDir: winPath(path.join(dir, 'no-package')) },
      pid: windowsPid,
      stateDir: winPath(state),
      ...seams,
    });
  const launcher = start({ spawn: wineSpawn, app });
  const nextStart = () => start({ spawn: () => assert.fail('nothing is started on the next start'), app: recordingApp() });
  const output = () => (fs.existsSync(helperOutput) ? fs.readFileSync(helperOutput, 'utf8') : '(none)');
  const relaunched = () => waitForRecord(relaunchedRecord, 90000);
  const relaunchedYet = () => fs.existsSync(relaunchedRecord);
  // handover.exe writes its result as its last act.
  const helperEnded = () => Promise.all(helperRuns.map((run) => run.child.exited));
  return { appExe, resources, state, first, windowsPid, firstApp, helperRuns, app, launcher, nextStart, output, relaunched, relaunchedYet, helperEnded };
}

// After the hand-over: handover (`helper`, default the one beside the
// archive) was started at will-quit, waited for the app's own Windows pid,
// the app had gone before it was started again, and `expected` is the
// archive; the next start learns it was `updated`. Resolves with the record
// of the relaunched app.
async function assertUpdated(sample, expected, version, { helper = path.join(sample.resources, 'handover.exe') } = {}) {
  const { app, helperRuns, resources, windowsPid, firstApp, appExe, first, output } = sample;
  assert.deepEqual(app.calls, ['quit', 'exit 0']);
  assert.equal(helperRuns.length, 1);
  assert.equal(helperRuns[0].file, winPath(helper));

  const relaunched = await sample.relaunched();
  assert.ok(relaunched, `the app was not started again; handover's output:\n${output()}`);
  assert.ok(output().includes(`Waiting for main process (PID: ${windowsPid}) to exit...`), output());
  assert.notEqual(firstApp.exitCode, null, 'the app was started again while it still ran');
  assert.ok(fs.readFileSync(path.join(resources, 'app.asar')).equals(expected), `the new archive is not in place:\n${output()}`);
  assert.equal(relaunched.image.toLowerCase(), winPath(appExe).toLowerCase());
  assert.notEqual(relaunched.pid, first.pid);
  assert.match(output(), /Application relaunched with new PID: \d+\. Updater will now exit\./);

  await sample.helperEnded();
  const last = await sample.nextStart().lastUpdate();
  assert.equal(last?.outcome, 'updated', `lastUpdate() gave ${JSON.stringify(last)}; handover's output:\n${output()}`);
  assert.equal(last.version, version);
  assert.equal(last.message, `Application relaunched with new PID: ${relaunched.pid}. Updater will now exit.`);
  assert.match(last.logPath, /updater-log\.txt$/i);
  assert.ok(Number.isFinite(Date.parse(last.time)), last.time);
  return relaunched;
}

test('under Wine: quitAndHandover starts handover.exe, which swaps the archive and relaunches the app', { skip, timeout: 180000 }, async (t) => {
  const sample = await runningSampleApp(t);
  const newBytes = crypto.randomBytes(256 * 1024);
  const newAsar = write(path.join(sample.resources, 'app-update.asar'), newBytes);

  await sample.launcher.quitAndHandover({ newAsar: winPath(newAsar), version: '1.0.1' });
  await assertUpdated(sample, newBytes, '1.0.1');
  assert.equal(fs.existsSync(newAsar), false);
});

// A signed release of version 1.1.0 on a server on 127.0.0.1, and the
// sample app's package checking for it (as version 1.0.0).
async function signedRelease(t, sample, { served } = {}) {
  const key = signingKey();
  const archive = makeAsar({ 'package.json': '{"name":"my-app","version":"1.1.0"}', 'main.js': crypto.randomBytes(256 * 1024) });
  const server = await releaseServer(t);
  server.serve('/updates/stable.json', envelopeFor(manifestFields(archive, { version: '1.1.0' }), [key]));
  server.serve('/updates/app.asar', served ? served(archive) : archive);
  const options = {
    url: server.url('/updates/stable.json'),
    publicKeys: [key.line],
    appId: 'com.example.app',
    currentVersion: '1.0.0',
    // The update client works on Windows' paths, as the launcher does.
    stateDir: winPath(sample.state),
  };
  const check = () => sample.launcher.checkForUpdate(options);
  return { archive, check, options };
}

// The same bytes with one of them changed, past the asar header.
function tampered(bytes) {
  const copy = Buffer.from(bytes);
  copy[copy.length - 1000] ^= 0x01;
  return copy;
}

test('under Wine: a signed update, checked and downloaded from a server, is handed over and swapped in', { skip, timeout: 180000 }, async (t) => {
  const sample = await runningSampleApp(t);
  const { archive, check } = await signedRelease(t, sample);
  const update = await check();
  const downloaded = await sample.launcher.downloadUpdate(update);
  assert.equal(downloaded.path, `${winPath(sample.state)}\\app-1.1.0.asar`);
  await sample.launcher.quitAndHandover({ update: downloaded });
  const args = sample.helperRuns[0].args;
  assert.equal(args[args.indexOf('--sha512') + 1], crypto.createHash('sha512').update(archive).digest('hex'));
  await assertUpdated(sample, archive, '1.1.0');
  assert.equal(fs.existsSync(linuxPath(downloaded.path)), false);
});

test('under Wine: a tampered archive is refused with nothing changed, by the download or by handover.exe', { skip, timeout: 240000 }, async (t) => {
  const oldArchive = makeAsar({ 'main.js': 'version 1.0.0' });

  // Served tampered under the signed manifest: the download refuses it, and
  // nothing is started.
  const sample = await runningSampleApp(t, oldArchive);
  const served = await signedRelease(t, sample, { served: tampered });
  await assert.rejects(sample.launcher.downloadUpdate(await served.check()), { code: 'ERR_HANDOVER_CHECKSUM' });
  assert.deepEqual(sample.app.calls, []);
  assert.equal(sample.helperRuns.length, 0);
  assert.equal(await sample.nextStart().lastUpdate(), null);
  assert.ok(fs.readFileSync(path.join(sample.resources, 'app.asar')).equals(oldArchive));

  // Changed on disk after the download, its size kept: the launcher cannot
  // tell, handover.exe hashes it and refuses, and starts the old app again.
  const { archive, check } = await signedRelease(t, sample);
  const downloaded = await sample.launcher.downloadUpdate(await check());
  fs.writeFileSync(linuxPath(downloaded.path), tampered(archive));
  await sample.launcher.quitAndHandover({ update: downloaded });
  assert.deepEqual(sample.app.calls, ['quit', 'exit 0']);
  const relaunched = await sample.relaunched();
  assert.ok(relaunched, `the old app was not started again; handover's output:\n${sample.output()}`);
  assert.notEqual(sample.firstApp.exitCode, null, 'the app was started again while it still ran');
  await sample.helperEnded();
  assert.ok(fs.readFileSync(path.join(sample.resources, 'app.asar')).equals(oldArchive), `the old archive changed:\n${sample.output()}`);
  assert.ok(fs.readFileSync(linuxPath(downloaded.path)).equals(tampered(archive)));

  const last = await sample.nextStart().lastUpdate();
  assert.equal(last?.outcome, 'refused', `lastUpdate() gave ${JSON.stringify(last)}; handover's output:\n${sample.output()}`);
  assert.equal(last.version, '1.1.0');
  assert.ok(sample.output().includes(`Error: New asar file does not match its checksum: ${downloaded.path}`), sample.output());
  assert.equal(last.error, `Error: New asar file does not match its checksum: ${downloaded.path}`);
  assert.deepEqual(await sample.nextStart().updateAttempts(), { '1.1.0': 1 });
});

// The user quits the app, later and for reasons of their own: the quit runs
// to its exit, and handover.exe is started once. Its arguments.
async function quitByTheUser(sample) {
  sample.app.quit();
  for (let turn = 0; turn < 10000 && !sample.app.calls.includes('exit 0'); turn++) await new Promise(setImmediate);
  assert.deepEqual(sample.app.calls, ['quit', 'exit 0']);
  assert.equal(sample.helperRuns.length, 1);
  return sample.helperRuns[0].args;
}

test('under Wine: installed on quit, the update is swapped in when the app quits, and the app stays closed', { skip, timeout: 180000 }, async (t) => {
  const sample = await runningSampleApp(t);
  const { archive, check } = await signedRelease(t, sample);
  const downloaded = await sample.launcher.downloadUpdate(await check());
  await sample.launcher.installOnQuit({ update: downloaded });
  assert.equal(sample.helperRuns.length, 0, 'nothing starts before the quit');
  assert.deepEqual(sample.app.calls, []);

  const args = await quitByTheUser(sample);
  assert.deepEqual(args.slice(-2), ['--relaunch', 'never']);
  assert.equal(args.includes('--on-failure'), false);
  await sample.helperEnded();

  assert.notEqual(sample.firstApp.exitCode, null);
  assert.ok(fs.readFileSync(path.join(sample.resources, 'app.asar')).equals(archive), `the new archive is not in place:\n${sample.output()}`);
  assert.equal(fs.existsSync(downloaded.path), false);
  assert.ok(sample.output().includes(`Waiting for main process (PID: ${sample.windowsPid}) to exit...`), sample.output());
  assert.ok(sample.output().includes('Application not relaunched: --relaunch never'), sample.output());
  assert.equal(sample.output().includes('Relaunching application'), false, sample.output());
  assert.equal(sample.relaunchedYet(), false, 'handover.exe started the app');

  // The next start is the user's own, on the new version.
  const last = await sample.nextStart().lastUpdate();
  assert.equal(last?.outcome, 'updated', `lastUpdate() gave ${JSON.stringify(last)}; handover's output:\n${sample.output()}`);
  assert.equal(last.version, '1.1.0');
  assert.equal(last.message, 'Application not relaunched: --relaunch never');
});

test('under Wine: the auto-updater checks and downloads on start, and handover.exe installs the update when the app quits', { skip, timeout: 180000 }, async (t) => {
  const sample = await runningSampleApp(t);
  const { archive, options } = await signedRelease(t, sample);
  const updater = sample.launcher.createAutoUpdater(options);
  t.after(() => updater.stop());
  const seen = [];
  for (const name of ['checking-for-update', 'update-available', 'update-not-available', 'update-skipped', 'download-progress', 'update-downloaded', 'error']) {
    updater.on(name, (value) => seen.push(name === 'error' ? `error ${value.code}: ${value.message}` : name));
  }
  const downloaded = new Promise((resolve) => updater.once('update-downloaded', resolve));
  const failed = new Promise((resolve) => updater.once('error', resolve));
  updater.start();
  const update = await Promise.race([downloaded, failed.then((error) => assert.fail(`${error.code}: ${error.message}`))]);
  assert.deepEqual(
    seen.filter((name, at) => name !== 'download-progress' || seen[at - 1] !== 'download-progress'),
    ['checking-for-update', 'update-available', 'download-progress', 'update-downloaded'],
  );
  assert.equal(update.path, `${winPath(sample.state)}\\app-1.1.0.asar`);
  assert.equal(sample.helperRuns.length, 0, 'nothing starts before the quit');
  assert.deepEqual(sample.app.calls, []);

  const args = await quitByTheUser(sample);
  assert.equal(args[args.indexOf('--sha512') + 1], crypto.createHash('sha512').update(archive).digest('hex'));
  assert.deepEqual(args.slice(-2), ['--relaunch', 'never']);
  await sample.helperEnded();
  assert.ok(fs.readFileSync(path.join(sample.resources, 'app.asar')).equals(archive), `the new archive is not in place:\n${sample.output()}`);
  assert.ok(sample.output().includes('Application not relaunched: --relaunch never'), sample.output());
  assert.equal(sample.relaunchedYet(), false, 'handover.exe started the app');

  // The next start's auto-updater tells what became of it.
  const last = await sample.nextStart().createAutoUpdater({ ...options, currentVersion: '1.1.0' }).lastUpdate();
  assert.equal(last?.outcome, 'updated', `lastUpdate() gave ${JSON.stringify(last)}; handover's output:\n${sample.output()}`);
  assert.equal(last.version, '1.1.0');
  assert.deepEqual(seen.filter((name) => name.startsWith('error')), []);
});

const CLI = path.join(__dirname, '..', 'cli', 'handover-release.js');
const NATIVE = 'node_modules/native/build/Release/addon.node';
// A native module's file: its first line says which build it is (what the
// sample app records), the rest is binary.
const nativeModule = (build) => Buffer.concat([Buffer.from(`native module ${build}\n`), crypto.randomBytes(64 * 1024)]);
const INDEX = { 'node_modules/native/index.js': Buffer.from("module.exports = require('./build/Release/addon.node');\n") };
const OLD_UNPACKED = { [NATIVE]: nativeModule('1.0.0'), ...INDEX };

// The files under `folder`, as { 'dir/name': bytes }.
function filesUnder(folder, prefix = '') {
  const found = {};
  for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
    const file = path.join(folder, entry.name);
    if (entry.isDirectory()) Object.assign(found, filesUnder(file, `${prefix}${entry.name}/`));
    else found[`${prefix}${entry.name}`] = fs.readFileSync(file);
  }
  return found;
}

// Release 1.1.0 as a publisher makes it: dist/app.asar (`archive`, or one
// made here) with dist/app.asar.unpacked beside it (`unpacked`, when it has
// files), signed by the CLI for Electron 30 on Windows x64; everything the
// CLI wrote beside the envelope (the tar, the chunk index) and the archive
// are served from 127.0.0.1. `check()` is the sample app's package asking
// for it, as version 1.0.0 on Electron 30.2.0.
async function publishedRelease(t, sample, { unpacked = {}, archive: given } = {}) {
  const dir = scratch(t);
  const key = signingKey();
  const keyFile = write(path.join(dir, 'key.pem'), key.privateKey.export({ type: 'pkcs8', format: 'pem' }));
  const archive = given ?? makeUnpackedAsar({ 'package.json': '{"name":"my-app","version":"1.1.0"}', 'main.js': crypto.randomBytes(64 * 1024) }, unpacked);
  const asar = write(path.join(dir, 'dist', 'app.asar'), archive);
  if (Object.keys(unpacked).length > 0) writeFolder(`${asar}.unpacked`, unpacked);
  const site = path.join(dir, 'site');
  fs.mkdirSync(site);
  const env = Object.fromEntries(Object.entries(process.env).filter(([name]) => !name.startsWith('HANDOVER_RELEASE_')));
  const args = ['manifest', '--asar', asar, '--version', '1.1.0', '--app-id', 'com.example.app', '--key', keyFile, '--out', path.join(site, 'stable.json'), '--electron', '>=30 <31', '--platform', 'win32', '--arch', 'x64'];
  const made = childProcess.spawnSync(process.execPath, [CLI, ...args], { env, encoding: 'utf8' });
  assert.equal(made.status, 0, made.stderr);
  const server = await releaseServer(t);
  server.serve('/updates/app.asar', archive);
  for (const name of fs.readdirSync(site)) server.serve(`/updates/${name}`, fs.readFileSync(path.join(site, name)));
  const check = () =>
    sample.launcher.checkForUpdate({
      url: server.url('/updates/stable.json'),
      publicKeys: [key.line],
      appId: 'com.example.app',
      currentVersion: '1.0.0',
      electronVersion: '30.2.0',
      stateDir: winPath(sample.state),
    });
  const tarRequests = () => server.requests.filter((request) => request.path === '/updates/app.asar.unpacked.tar');
  return { archive, check, tarRequests, served: fs.readdirSync(site) };
}

test('under Wine: a release whose native module changed replaces the archive and app.asar.unpacked as one unit', { skip, timeout: 240000 }, async (t) => {
  const NEW_UNPACKED = { [NATIVE]: nativeModule('1.1.0'), ...INDEX };
  const oldArchive = makeUnpackedAsar({ 'package.json': '{"name":"my-app","version":"1.0.0"}' }, OLD_UNPACKED);
  const sample = await runningSampleApp(t, oldArchive, { unpacked: OLD_UNPACKED, reads: [NATIVE] });
  assert.equal(sample.first[`unpacked.${NATIVE}`], 'native module 1.0.0');
  const { archive, check, tarRequests, served } = await publishedRelease(t, sample, { unpacked: NEW_UNPACKED });
  assert.ok(served.includes('app.asar.unpacked.tar'), served.join(', '));

  const update = await check();
  assert.equal(update?.version, '1.1.0');
  const downloaded = await sample.launcher.downloadUpdate(update);
  assert.equal(tarRequests().length, 1);
  // The tar's folder, extracted in the state folder and named as Windows names it.
  const extracted = `${winPath(sample.state)}\\1.1.0\\app.asar.unpacked`;
  assert.equal(downloaded.unpackedPath, extracted);
  assert.deepEqual(filesUnder(linuxPath(extracted)), NEW_UNPACKED);

  await sample.launcher.quitAndHandover({ update: downloaded });
  // Run from its copy outside the resources folder, with the folder.
  const copy = path.join(sample.state, 'handover.exe');
  assert.deepEqual(sample.helperRuns[0]?.args.slice(-2), ['--new-unpacked', extracted]);
  const relaunched = await assertUpdated(sample, archive, '1.1.0', { helper: copy });
  assert.ok(fs.readFileSync(copy).equals(fs.readFileSync(path.join(buildDir, 'handover.exe'))));

  assert.equal(relaunched[`unpacked.${NATIVE}`], 'native module 1.1.0');
  assert.ok(sample.output().includes('Asar file and unpacked folder replaced successfully.'), sample.output());
  assert.deepEqual(filesUnder(path.join(sample.resources, 'app.asar.unpacked')), NEW_UNPACKED);
  // The extracted folder was moved into place, as the archive was.
  assert.equal(fs.existsSync(linuxPath(extracted)), false);
  assert.equal(fs.existsSync(linuxPath(downloaded.path)), false);
  // Once lastUpdate() has seen the unit in place, nothing of its download is left.
  assert.deepEqual(fs.readdirSync(sample.state).filter((name) => /1\.1\.0/.test(name)), []);
  // No work file of the swap is left beside the pair.
  assert.deepEqual(fs.readdirSync(sample.resources).sort(), ['app.asar', 'app.asar.unpacked', 'handover.exe']);
});

test('under Wine: when app.asar.unpacked already holds what the new archive lists, only the archive is downloaded and replaced', { skip, timeout: 240000 }, async (t) => {
  const oldArchive = makeUnpackedAsar({ 'package.json': '{"name":"my-app","version":"1.0.0"}' }, OLD_UNPACKED);
  const sample = await runningSampleApp(t, oldArchive, { unpacked: OLD_UNPACKED, reads: [NATIVE] });
  const folder = path.join(sample.resources, 'app.asar.unpacked');
  const before = fs.statSync(path.join(folder, NATIVE));
  const { archive, check, tarRequests } = await publishedRelease(t, sample, { unpacked: OLD_UNPACKED });

  const downloaded = await sample.launcher.downloadUpdate(await check());
  assert.equal(downloaded.unpackedPath, null);
  assert.equal(tarRequests().length, 0);
  assert.equal(fs.existsSync(path.join(sample.state, '1.1.0')), false);

  await sample.launcher.quitAndHandover({ update: downloaded });
  assert.equal(sample.helperRuns[0]?.args.includes('--new-unpacked'), false);
  const relaunched = await assertUpdated(sample, archive, '1.1.0');
  assert.equal(relaunched[`unpacked.${NATIVE}`], 'native module 1.0.0');
  assert.ok(sample.output().includes('Asar file replaced successfully.'), sample.output());
  // The folder is the one that was there: not replaced, not touched.
  const after = fs.statSync(path.join(folder, NATIVE));
  assert.deepEqual([after.ino, after.mtimeMs], [before.ino, before.mtimeMs]);
  assert.deepEqual(filesUnder(folder), OLD_UNPACKED);
  assert.equal(fs.existsSync(path.join(sample.state, 'handover.exe')), false);
});

test('under Wine: the testing entry fetches only what changed, reading the installed archive at its Z: path, and hands it over', { skip, timeout: 240000 }, async (t) => {
  const blob = crypto.randomBytes(512 * 1024);
  const oldArchive = makeAsar({ 'package.json': '{"name":"my-app","version":"1.0.0"}', 'main.js': blob });
  const newArchive = makeAsar({ 'package.json': '{"name":"my-app","version":"1.1.0"}', 'main.js': blob });
  const sample = await runningSampleApp(t, oldArchive);
  const { check, served } = await publishedRelease(t, sample, { archive: newArchive });
  assert.ok(served.includes('app.asar.chunks'), served.join(', '));

  const downloaded = await sample.launcher.downloadUpdate(await check());
  assert.equal(downloaded.way, 'ranges', JSON.stringify(downloaded.reasons));
  assert.ok(downloaded.differential.reusedBytes > newArchive.length / 2, JSON.stringify(downloaded.differential));
  assert.ok(fs.readFileSync(linuxPath(downloaded.path)).equals(newArchive));

  await sample.launcher.quitAndHandover({ update: downloaded });
  await assertUpdated(sample, newArchive, '1.1.0');
});

test('under Wine: the second update comes as a delta from the archive the first one put in place', { skip: skip || needsZstd, timeout: 300000 }, async (t) => {
  const blob = crypto.randomBytes(512 * 1024);
  const archiveOf = (version) => makeAsar({ 'package.json': `{"name":"my-app","version":"${version}"}`, 'main.js': Buffer.concat([Buffer.from(`version ${version}\n`), blob]) });
  const sample = await runningSampleApp(t, archiveOf('1.0.0'));
  const dir = scratch(t);
  const keyFile = path.join(dir, 'key.pem');
  const key = signingKey();
  write(keyFile, key.privateKey.export({ type: 'pkcs8', format: 'pem' }));
  const server = await releaseServer(t);
  const env = Object.fromEntries(Object.entries(process.env).filter(([name]) => !name.startsWith('HANDOVER_RELEASE_')));
  // Release `version` published by the CLI with `flags`, everything it wrote served under /updates.
  const publish = (version, flags = []) => {
    const asar = write(path.join(dir, 'dist', `app-${version}.asar`), archiveOf(version));
    const site = fs.mkdtempSync(path.join(dir, 'site-'));
    const args = ['manifest', '--asar', asar, '--version', version, '--app-id', 'com.example.app', '--key', keyFile, '--out', path.join(site, 'stable.json'), ...flags];
    const made = childProcess.spawnSync(process.execPath, [CLI, ...args], { env, encoding: 'utf8' });
    assert.equal(made.status, 0, made.stderr);
    server.serve(`/updates/app-${version}.asar`, fs.readFileSync(asar));
    for (const name of fs.readdirSync(site)) server.serve(`/updates/${name}`, fs.readFileSync(path.join(site, name)));
    return asar;
  };
  const options = { url: server.url('/updates/stable.json'), publicKeys: [key.line], appId: 'com.example.app', stateDir: winPath(sample.state) };

  // The first update, 1.0.0 to 1.1.0, handed over: the next start records
  // the signed hash of the archive put in place.
  const first = publish('1.1.0');
  const update = await sample.launcher.checkForUpdate({ ...options, currentVersion: '1.0.0' });
  await sample.launcher.quitAndHandover({ update: await sample.launcher.downloadUpdate(update) });
  await assertUpdated(sample, fs.readFileSync(first), '1.1.0');
  const record = JSON.parse(fs.readFileSync(path.join(sample.state, 'installed-archive.json'), 'utf8'));
  assert.deepEqual([record.path, record.sha512], [`${winPath(sample.resources)}\\app.asar`, crypto.createHash('sha512').update(fs.readFileSync(first)).digest('base64')]);

  // The second, to 1.2.0, published with a delta from 1.1.0: the app that
  // runs 1.1.0 fetches only the delta.
  const second = publish('1.2.0', ['--delta-from', first]);
  const next = sample.nextStart();
  const downloaded = await next.downloadUpdate(await next.checkForUpdate({ ...options, currentVersion: '1.1.0' }));
  assert.equal(downloaded.way, 'delta', JSON.stringify(downloaded.reasons));
  assert.ok(fs.readFileSync(linuxPath(downloaded.path)).equals(fs.readFileSync(second)));
  const fetched = server.requests.map((request) => request.path).filter((name) => name.includes('1.2.0'));
  assert.deepEqual(fetched, ['/updates/app-1.2.0.asar.from-1.1.0.zst']);
});
