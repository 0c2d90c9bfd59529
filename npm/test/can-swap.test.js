'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { createHandover } = require('../testing.js');
const { scratch, write, winPath, windowsApp, fuseExecutable, electronFuses, makeReadOnly, recordingApp } = require('./support.js');
const { makeAsar, asarHeader } = require('./release-support.js');

function linuxApp(t, env = {}) {
  const dir = scratch(t);
  const resources = path.join(dir, 'my-app', 'resources');
  write(path.join(resources, 'app.asar'), 'old');
  const launcher = createHandover({
    platform: 'linux',
    env,
    fs,
    paths: { resourcesPath: resources, execPath: path.join(dir, 'my-app', 'my-app') },
  });
  return { dir, resources, launcher };
}

function macApp(t, { signed }) {
  const dir = scratch(t);
  const contents = path.join(dir, 'My App.app', 'Contents');
  write(path.join(contents, 'Resources', 'app.asar'), 'old');
  if (signed) write(path.join(contents, '_CodeSignature', 'CodeResources'), '<plist/>');
  const launcher = createHandover({
    platform: 'darwin',
    env: {},
    fs,
    paths: { resourcesPath: path.join(contents, 'Resources'), execPath: path.join(contents, 'MacOS', 'My App') },
  });
  return { dir, launcher };
}

function assertRefused(check, reason, detailPattern) {
  assert.equal(check.ok, false);
  assert.equal(check.reason, reason);
  assert.match(check.detail, detailPattern);
}

test('Windows: ok with the helper beside the archive, a writable folder and no integrity fuse', async (t) => {
  for (const fuses of [null, electronFuses('0'), electronFuses('r')]) {
    const { launcher, resources } = windowsApp(t, { fuses });
    const before = fs.readdirSync(resources).sort();
    assert.deepEqual(await launcher.canSwapAsar(), { ok: true }, `fuses ${fuses}`);
    // The writability probe leaves nothing behind.
    assert.deepEqual(fs.readdirSync(resources).sort(), before);
  }
});

test('Windows: the integrity fuse on refuses, naming the executable', async (t) => {
  const { launcher } = windowsApp(t, { fuses: electronFuses('1') });
  assertRefused(await launcher.canSwapAsar(), 'asar-integrity-fuse', /My App\.exe.*EnableEmbeddedAsarIntegrityValidation fuse on/);
});

test('Windows: the fuse is read from appExecutable when given', async (t) => {
  const { launcher, dir } = windowsApp(t);
  const other = fuseExecutable(path.join(dir, 'other.exe'), electronFuses('1'));
  assertRefused(await launcher.canSwapAsar({ appExecutable: winPath(other) }), 'asar-integrity-fuse', /other\.exe/);
});

test('appPath, which is easily taken for app.getAppPath(), is refused as an option, naming its new name', async (t) => {
  const { launcher, win } = windowsApp(t);
  await assert.rejects(launcher.canSwapAsar({ appPath: win('My App.exe') }), {
    code: 'ERR_HANDOVER_OPTIONS',
    message: /appPath is now appExecutable: the app's executable \(process\.execPath\), not app\.getAppPath\(\)/,
  });
});

test('Windows: the app executable must be a Windows program that exists', async (t) => {
  const { launcher, dir, win } = windowsApp(t);
  fs.mkdirSync(path.join(dir, 'a folder.exe'));
  const cases = [
    // app.getAppPath() of a packaged app: the archive.
    { appExecutable: win('resources\\app.asar'), detail: /app\.asar, is not a Windows program: pass process\.execPath, not app\.getAppPath\(\)/ },
    { appExecutable: winPath(write(path.join(dir, 'script.exe'), '#!/bin/sh\n')), detail: /script\.exe, is not a Windows program/ },
    { appExecutable: winPath(write(path.join(dir, 'empty.exe'), '')), detail: /empty\.exe, is not a Windows program/ },
    { appExecutable: winPath(path.join(dir, 'gone.exe')), detail: /gone\.exe, could not be read \(ENOENT\)/ },
    { appExecutable: winPath(path.join(dir, 'a folder.exe')), detail: /a folder\.exe, could not be read \(EISDIR\)/ },
  ];
  for (const c of cases) assertRefused(await launcher.canSwapAsar({ appExecutable: c.appExecutable }), 'not-an-executable', c.detail);
});

test('the archive to replace must be a file that exists, on every platform', async (t) => {
  const { launcher, dir, win } = windowsApp(t);
  const linux = linuxApp(t);
  fs.mkdirSync(path.join(dir, 'My App', 'resources', 'folder.asar'));
  const cases = [
    // A misspelt name: handover would put the new archive there and start the old app.
    { launcher, oldAsar: win('resources\\app.asr'), detail: /app\.asr, does not exist \(ENOENT\)\.$/ },
    { launcher, oldAsar: win('resources\\folder.asar'), detail: /folder\.asar, is not a file\.$/ },
    // A missing folder is missing, not "not writable".
    { launcher, oldAsar: win('resourcs\\app.asar'), detail: /app\.asar, does not exist \(its folder .*resourcs does not exist\)\.$/ },
    { launcher: linux.launcher, oldAsar: path.join(linux.dir, 'nowhere', 'app.asar'), detail: /its folder .*nowhere does not exist/ },
  ];
  for (const c of cases) assertRefused(await c.launcher.canSwapAsar({ oldAsar: c.oldAsar }), 'old-archive-missing', c.detail);
});

test('an app that is not packaged (electron .) is refused; a packaged one, and no app at all, are not', async (t) => {
  for (const [isPackaged, expected] of [[false, 'not-packaged'], [true, null], [undefined, null]]) {
    const { launcher } = windowsApp(t, { app: recordingApp({ isPackaged }) });
    const check = await launcher.canSwapAsar();
    if (expected === null) assert.deepEqual(check, { ok: true }, `isPackaged ${isPackaged}`);
    else assertRefused(check, expected, /app\.isPackaged is false/);
  }
});

// A new archive whose header lists unpacked files: `listed` gives, per
// path, its content in the new version (and whether the header carries its
// integrity hash).
function withUnpacked(listed) {
  const tree = { files: { 'main.js': { size: 2, offset: '0' } } };
  for (const [name, { content, integrity = true }] of Object.entries(listed)) {
    const parts = name.split('/');
    let folder = tree;
    for (const part of parts.slice(0, -1)) folder = folder.files[part] ??= { files: {} };
    const bytes = Buffer.from(content);
    const node = { size: bytes.length, unpacked: true };
    if (integrity) {
      node.integrity = { algorithm: 'SHA256', hash: require('crypto').createHash('sha256').update(bytes).digest('hex'), blockSize: 4194304, blocks: [] };
    }
    folder.files[parts.at(-1)] = node;
  }
  return Buffer.concat([asarHeader(tree), Buffer.from('{}')]);
}

test('the new archive may only list unpacked files that app.asar.unpacked holds as listed', async (t) => {
  const installed = { 'native/addon.node': 'addon v1', 'native/lib.dll': 'library', 'bin/tool.exe': 'MZ tool' };
  const cases = [
    { name: 'all the same', listed: { 'native/addon.node': { content: 'addon v1' }, 'bin/tool.exe': { content: 'MZ tool' } }, wrong: null },
    { name: 'none listed', listed: {}, wrong: null },
    { name: 'one missing', listed: { 'native/new.node': { content: 'x' } }, wrong: /native\/new\.node \(missing\)/ },
    { name: 'another size', listed: { 'native/addon.node': { content: 'addon v2!' } }, wrong: /native\/addon\.node \(8 bytes, not 9\)/ },
    { name: 'same size, other content', listed: { 'native/addon.node': { content: 'addon v2' } }, wrong: /native\/addon\.node \(other content\)/ },
    { name: 'same size, no hash to tell', listed: { 'native/addon.node': { content: 'addon v2', integrity: false } }, wrong: null },
    {
      name: 'many: the first few named, the rest counted',
      listed: Object.fromEntries(['a', 'b', 'c', 'd', 'e'].map((n) => [`gone/${n}.node`, { content: n }])),
      wrong: /gone\/a\.node \(missing\), gone\/b\.node \(missing\), gone\/c\.node \(missing\) and 2 more\. Swapping only the archive would break the app/,
    },
  ];
  for (const c of cases) {
    const { launcher, resources, win } = windowsApp(t);
    for (const [name, content] of Object.entries(installed)) write(path.join(resources, 'app.asar.unpacked', name), content);
    write(path.join(resources, 'app-update.asar'), withUnpacked(c.listed));
    const check = await launcher.canSwapAsar({ newAsar: win('resources\\app-update.asar') });
    if (c.wrong === null) assert.deepEqual(check, { ok: true }, c.name);
    else assertRefused(check, 'unpacked-mismatch', c.wrong);
  }
});

test('a new archive with no unpacked files needs no app.asar.unpacked', async (t) => {
  const { launcher, resources, win } = windowsApp(t);
  write(path.join(resources, 'app-update.asar'), makeAsar({ 'main.js': 'new' }));
  assert.deepEqual(await launcher.canSwapAsar({ newAsar: win('resources\\app-update.asar') }), { ok: true });
});

test('Windows: no helper anywhere', async (t) => {
  const { launcher, dir } = windowsApp(t, { helper: false });
  assertRefused(await launcher.canSwapAsar(), 'no-helper', /handover\.exe was not found; looked at .*resources\\handover\.exe/);
  const missing = winPath(path.join(dir, 'nowhere', 'handover.exe'));
  assertRefused(await windowsApp(t).launcher.canSwapAsar({ helperPath: missing }), 'no-helper', /was not found at .*nowhere/);
});

test('Windows: a resources folder this user cannot write to', async (t) => {
  const { launcher, resources } = windowsApp(t);
  if (!makeReadOnly(t, resources)) return;
  assertRefused(await launcher.canSwapAsar(), 'resources-not-writable', /resources, is not writable by this user/);
});

test('Linux: ok in a writable folder', async (t) => {
  assert.deepEqual(await linuxApp(t).launcher.canSwapAsar(), { ok: true });
});

test('Linux: AppImage and snap refuse', async (t) => {
  const cases = [
    { env: { APPIMAGE: '/home/me/My-App.AppImage' }, reason: 'appimage', detail: /AppImage/ },
    { env: { SNAP: '/snap/my-app/12' }, reason: 'snap', detail: /snap/ },
  ];
  for (const c of cases) assertRefused(await linuxApp(t, c.env).launcher.canSwapAsar(), c.reason, c.detail);
});

test('Linux: a read-only resources folder', async (t) => {
  const { launcher, resources } = linuxApp(t);
  if (!makeReadOnly(t, resources)) return;
  assertRefused(await launcher.canSwapAsar(), 'resources-not-writable', /not writable by this user/);
});

test('Linux: the folder of oldAsar is the one that counts', async (t) => {
  const { launcher, dir } = linuxApp(t);
  const elsewhere = path.join(dir, 'elsewhere');
  write(path.join(elsewhere, 'app.asar'), 'old');
  if (!makeReadOnly(t, elsewhere)) return;
  assert.deepEqual(await launcher.canSwapAsar(), { ok: true });
  assertRefused(await launcher.canSwapAsar({ oldAsar: path.join(elsewhere, 'app.asar') }), 'resources-not-writable', /elsewhere/);
});

test('macOS: a signed bundle refuses, an unsigned one is ok', async (t) => {
  assertRefused(await macApp(t, { signed: true }).launcher.canSwapAsar(), 'signed-app-bundle', /My App\.app is signed/);
  assert.deepEqual(await macApp(t, { signed: false }).launcher.canSwapAsar(), { ok: true });
});

test('relative paths are refused, not checked', async (t) => {
  const { launcher } = linuxApp(t);
  await assert.rejects(launcher.canSwapAsar({ oldAsar: 'resources/app.asar' }), {
    code: 'ERR_HANDOVER_OPTIONS',
    message: /oldAsar must be an absolute path, got "resources\/app.asar"\. Nothing has changed\./,
  });
});
