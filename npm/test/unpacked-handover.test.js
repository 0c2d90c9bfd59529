'use strict';
// The launcher with an update that brings app.asar.unpacked: the folder goes
// to the helper, the helper runs from a checked copy outside the resources
// folder, the pending record names the pair; a helper that cannot replace
// the folder, or a platform that cannot, is refused before anything changes.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { createHandover } = require('../testing.js');
const { scratch, write, winPath, windowsApp, recordingSpawn, recordingApp, electronFuses } = require('./support.js');
const { makeUnpackedAsar, writeFolder } = require('./unpacked-support.js');
const { isInside } = require('../lib/handover/unpacked-handover.js');

const NATIVE = 'node_modules/native/addon.node';
const NEW_FILES = { [NATIVE]: 'native v2', 'node_modules/native/index.js': 'module.exports = 2' };
const newArchive = makeUnpackedAsar({ 'main.js': 'v2' }, NEW_FILES);
const HELPER = 'MZ ...\0Path to the new app.asar file\0Path to the new app.asar.unpacked folder, replaced together with the archive\0...';
const OLD_HELPER = 'MZ ...\0Path to the new app.asar file\0new-unpacked\0...';

// A packaged Windows app (windowsApp) with a downloaded update of the
// archive above, its folder extracted in downloads/1.2.0 (`folder`: false
// for an update that brings none), and the helper's bytes `helper`.
function appWithUpdate(t, { helper = HELPER, folder = true, files = NEW_FILES, ...seams } = {}) {
  const spawn = recordingSpawn({ pid: 99 });
  const sample = windowsApp(t, { spawn, helper: false, ...seams });
  write(path.join(sample.resources, 'handover.exe'), helper);
  writeFolder(path.join(sample.resources, 'app.asar.unpacked'), { [NATIVE]: 'native v1', 'node_modules/native/index.js': 'module.exports = 2' });
  const downloads = path.join(sample.dir, 'downloads');
  const asar = write(path.join(downloads, 'app-1.2.0.asar'), newArchive);
  const unpackedPath = folder ? writeFolder(path.join(downloads, '1.2.0', 'app.asar.unpacked'), files) : null;
  const update = { path: winPath(asar), version: '1.2.0', size: newArchive.length, unpackedPath: unpackedPath && winPath(unpackedPath) };
  return { ...sample, spawn, update, unpackedPath };
}

test('the update\'s folder goes to the helper, which runs from a checked copy in the state folder', async (t) => {
  const sample = appWithUpdate(t);
  assert.equal(await sample.launcher.startHandover({ update: sample.update }), 99);
  const [call] = sample.spawn.calls;
  const copy = path.join(sample.stateDir, 'handover.exe');
  assert.equal(call.file, winPath(copy));
  assert.equal(fs.readFileSync(copy, 'utf8'), HELPER);
  assert.deepEqual(call.args.slice(-2), ['--new-unpacked', winPath(sample.unpackedPath)]);
  const pending = JSON.parse(fs.readFileSync(path.join(sample.stateDir, 'pending-update.json'), 'utf8'));
  assert.deepEqual([pending.asar, pending.newAsar, pending.newUnpacked], [sample.win('resources\\app.asar'), sample.update.path, sample.update.unpackedPath]);
  assert.deepEqual(fs.readdirSync(sample.stateDir).sort(), ['handover.exe', 'pending-update.json']);

  // A copy left from before with other bytes is replaced; the same one is used as it is.
  fs.writeFileSync(copy, 'MZ an older helper');
  await sample.launcher.startHandover({ update: sample.update });
  assert.equal(fs.readFileSync(copy, 'utf8'), HELPER);
  assert.equal(sample.spawn.calls[1].file, winPath(copy));
});

test('a helper outside the resources folder is started where it is', async (t) => {
  const sample = appWithUpdate(t);
  const helper = write(path.join(sample.dir, 'tools', 'handover.exe'), HELPER);
  await sample.launcher.startHandover({ update: sample.update, helperPath: winPath(helper) });
  assert.equal(sample.spawn.calls[0].file, winPath(helper));
  assert.ok(!fs.existsSync(path.join(sample.stateDir, 'handover.exe')));
});

test('an update that brings no folder: no --new-unpacked, no copy; one that needs a folder is refused', async (t) => {
  // The installed folder already holds what the new archive lists.
  const matching = appWithUpdate(t, { folder: false, helper: OLD_HELPER });
  writeFolder(path.join(matching.resources, 'app.asar.unpacked'), NEW_FILES);
  await matching.launcher.startHandover({ update: matching.update });
  assert.ok(!matching.spawn.calls[0].args.includes('--new-unpacked'));
  assert.equal(matching.spawn.calls[0].file, matching.win('resources\\handover.exe'));
  assert.equal(JSON.parse(fs.readFileSync(path.join(matching.stateDir, 'pending-update.json'), 'utf8')).newUnpacked, null);

  const needing = appWithUpdate(t, { folder: false });
  const check = await needing.launcher.canSwapAsar({ update: needing.update });
  assert.equal(check.reason, 'unpacked-mismatch');
  assert.match(check.detail, /addon\.node \(other content\)/);
  assert.match(check.detail, /Swapping only the archive would break the app/);
});

test('refusals before anything changes: an old helper, a changed download, a folder on Linux', async (t) => {
  const old = appWithUpdate(t, { helper: OLD_HELPER });
  const refused = await old.launcher.canSwapAsar({ update: old.update });
  assert.equal(refused.reason, 'unpacked-mismatch');
  assert.match(refused.detail, /cannot replace it \(it has no --new-unpacked option\)/);
  await assert.rejects(old.launcher.startHandover({ update: old.update }), { code: 'ERR_HANDOVER_REFUSED', reason: 'unpacked-mismatch' });

  const changed = appWithUpdate(t, { files: { ...NEW_FILES, [NATIVE]: 'native v3' } });
  const answer = await changed.launcher.canSwapAsar({ update: changed.update });
  assert.equal(answer.reason, 'unpacked-mismatch');
  assert.match(answer.detail, /1\.2\.0\\app\.asar\.unpacked does not hold .*addon\.node \(other content\)\. The downloaded folder changed since it was checked/);

  const gone = appWithUpdate(t);
  fs.rmSync(gone.unpackedPath, { recursive: true });
  await assert.rejects(gone.launcher.canSwapAsar({ update: gone.update }), { code: 'ERR_HANDOVER_OPTIONS', message: /unpacked folder was not found/ });

  for (const sample of [old, changed]) {
    assert.equal(sample.spawn.calls.length, 0);
    assert.ok(!fs.existsSync(path.join(sample.stateDir, 'pending-update.json')));
  }

  const dir = scratch(t);
  const resources = path.join(dir, 'resources');
  write(path.join(resources, 'app.asar'), 'old');
  writeFolder(path.join(resources, 'app.asar.unpacked'), {});
  const asar = write(path.join(dir, 'app-1.2.0.asar'), newArchive);
  const folder = writeFolder(path.join(dir, '1.2.0', 'app.asar.unpacked'), NEW_FILES);
  const app = recordingApp();
  const linux = createHandover({ platform: 'linux', env: {}, app, paths: { resourcesPath: resources, execPath: path.join(dir, 'app') }, stateDir: path.join(dir, 'state') });
  await assert.rejects(linux.quitAndHandover({ update: { path: asar, version: '1.2.0', size: newArchive.length, unpackedPath: folder } }), {
    code: 'ERR_HANDOVER_REFUSED',
    reason: 'unpacked-mismatch',
  });
  assert.equal(fs.readFileSync(path.join(resources, 'app.asar'), 'utf8'), 'old');
  assert.deepEqual(app.calls, []);
});

test('quitAndHandover starts the copy at will-quit, with the folder', async (t) => {
  const app = recordingApp();
  const sample = appWithUpdate(t, { app, fuses: electronFuses('0') });
  await sample.launcher.quitAndHandover({ update: sample.update });
  assert.equal(sample.spawn.calls[0].file, winPath(path.join(sample.stateDir, 'handover.exe')));
  assert.deepEqual(sample.spawn.calls[0].args.slice(-2), ['--new-unpacked', winPath(sample.unpackedPath)]);
  assert.deepEqual(app.calls, ['quit', 'exit 0']);
});

test('inside the resources folder: by path parts, ignoring case on Windows', () => {
  const win = require('path').win32;
  const cases = [
    ['C:\\App\\resources', 'C:\\App\\resources\\app.asar.unpacked\\node_modules\\handover\\bin\\handover.exe', true],
    ['C:\\App\\resources', 'c:\\app\\RESOURCES\\handover.exe', true],
    ['C:\\App\\resources', 'C:\\App\\resources-old\\handover.exe', false],
    ['C:\\App\\resources', 'C:\\App\\handover.exe', false],
    ['C:\\App\\resources', 'D:\\App\\resources\\handover.exe', false],
  ];
  for (const [folder, file, inside] of cases) assert.equal(isInside(win, folder, file, { ignoreCase: true }), inside, file);
});

// The built handover.exe, when there is one: it takes --new-unpacked, as its
// usage text says and the launcher's probe finds; the same program with that
// usage line blanked out stands for a helper from before the option, and
// gets the refusal.
const buildDir = process.env.HANDOVER_BUILD_DIR;
test('the built handover.exe takes --new-unpacked; a helper without the option\'s usage line is refused', { skip: buildDir ? false : 'HANDOVER_BUILD_DIR is not set' }, async (t) => {
  const { helperTakesNewUnpacked } = require('../lib/handover/unpacked-handover.js');
  const helper = path.join(buildDir, 'handover.exe');
  const env = { ...process.env, WINEPREFIX: process.env.WINEPREFIX || path.join(require('os').homedir(), '.wine-handover'), WINEDEBUG: '-all', WINEDLLOVERRIDES: 'mscoree,mshtml=' };
  const help = require('child_process').spawnSync('wine', [helper, '--help'], { env, encoding: 'utf8' });
  const usage = `${help.stdout}${help.stderr}`;
  assert.match(usage, /^\s+-{1,2}new-asar\b/m);
  assert.match(usage, /^\s+-{1,2}new-unpacked\b/m);
  assert.equal(helperTakesNewUnpacked(fs, helper), true);

  const built = fs.readFileSync(helper);
  const current = appWithUpdate(t, { helper: built });
  assert.deepEqual(await current.launcher.canSwapAsar({ update: current.update }), { ok: true });

  let older = Buffer.from(built);
  for (const encoding of ['latin1', 'utf16le']) {
    const line = Buffer.from('Path to the new app.asar.unpacked folder, replaced together with the archive', encoding);
    for (let at = older.indexOf(line); at !== -1; at = older.indexOf(line, at)) older.fill(encoding === 'latin1' ? 0x20 : 0, at, at + line.length);
  }
  assert.equal(older.length, built.length);
  const old = appWithUpdate(t, { helper: older });
  const refused = await old.launcher.canSwapAsar({ update: old.update });
  assert.equal(refused.reason, 'unpacked-mismatch');
  assert.match(refused.detail, /cannot replace it \(it has no --new-unpacked option\)/);
  await assert.rejects(old.launcher.startHandover({ update: old.update }), { code: 'ERR_HANDOVER_REFUSED', reason: 'unpacked-mismatch' });
  assert.equal(old.spawn.calls.length, 0);
});

test('a unit swap that left no result counts as updated only when the folder beside the archive is the new one too', async (t) => {
  for (const [folderInPlace, outcome] of [[false, 'interrupted'], [true, 'updated']]) {
    const sample = appWithUpdate(t);
    const update = { ...sample.update, sha512: require('crypto').createHash('sha512').update(newArchive).digest('base64') };
    await sample.launcher.startHandover({ update });
    // The helper ended after it put the archive in place, before its result.
    fs.writeFileSync(path.join(sample.resources, 'app.asar'), newArchive);
    if (folderInPlace) writeFolder(path.join(sample.resources, 'app.asar.unpacked'), NEW_FILES);
    assert.equal((await sample.launcher.lastUpdate()).outcome, outcome, `folder in place: ${folderInPlace}`);
  }
});

test('once the unit is in place, the tar its folder came from and the emptied version folder are removed; after a failure both stay', async (t) => {
  for (const [outcome, removed] of [['updated', true], ['relaunch-failed', true], ['failed', false]]) {
    const sample = appWithUpdate(t);
    const downloads = path.join(sample.dir, 'downloads');
    const tar = write(path.join(downloads, 'app-1.2.0.asar.unpacked.tar'), 'the verified tar');
    await sample.launcher.startHandover({ update: sample.update });
    // The helper moved the folder into place (or not), and wrote its result.
    if (removed) fs.renameSync(sample.unpackedPath, path.join(sample.resources, 'app.asar.unpacked.moved'));
    const result = { outcome, message: 'done', error: outcome === 'failed' ? 'Error: it failed' : null, relaunchedPid: null, time: new Date().toISOString(), log: null };
    fs.writeFileSync(path.join(sample.stateDir, 'last-update.json'), JSON.stringify(result));
    assert.equal((await sample.launcher.lastUpdate()).outcome, outcome);
    assert.equal(fs.existsSync(tar), !removed, `${outcome}: the tar`);
    assert.equal(fs.existsSync(path.join(downloads, '1.2.0')), !removed, `${outcome}: the version folder`);
    assert.ok(fs.existsSync(path.join(downloads, 'app-1.2.0.asar')), `${outcome}: the archive's download is the helper's to move`);
  }

  // A version folder that still holds something is left; so is a folder
  // downloadUpdate did not make.
  const kept = appWithUpdate(t);
  const downloads = path.join(kept.dir, 'downloads');
  const tar = write(path.join(downloads, 'app-1.2.0.asar.unpacked.tar'), 'the verified tar');
  await kept.launcher.startHandover({ update: kept.update });
  fs.writeFileSync(path.join(kept.stateDir, 'last-update.json'), JSON.stringify({ outcome: 'updated', message: 'done', error: null, time: new Date().toISOString(), log: null }));
  await kept.launcher.lastUpdate();
  assert.ok(fs.existsSync(kept.unpackedPath));
  assert.equal(fs.existsSync(tar), false);

  const elsewhere = appWithUpdate(t);
  const other = writeFolder(path.join(elsewhere.dir, 'mine', 'app.asar.unpacked'), NEW_FILES);
  const mine = write(path.join(elsewhere.dir, 'app-1.2.0.asar.unpacked.tar'), 'not ours');
  await elsewhere.launcher.startHandover({ update: { ...elsewhere.update, unpackedPath: winPath(other) } });
  fs.writeFileSync(path.join(elsewhere.stateDir, 'last-update.json'), JSON.stringify({ outcome: 'updated', message: 'done', error: null, time: new Date().toISOString(), log: null }));
  await elsewhere.launcher.lastUpdate();
  assert.ok(fs.existsSync(mine) && fs.existsSync(other));
});
