'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { createLauncher } = require('../lib/launcher.js');
const { scratch, write, winPath, windowsApp, fuseExecutable, electronFuses, makeReadOnly } = require('./support.js');

function linuxApp(t, env = {}) {
  const dir = scratch(t);
  const resources = path.join(dir, 'my-app', 'resources');
  write(path.join(resources, 'app.asar'), 'old');
  const launcher = createLauncher({
    platform: 'linux',
    env,
    fs,
    resourcesPath: resources,
    execPath: path.join(dir, 'my-app', 'my-app'),
  });
  return { dir, resources, launcher };
}

function macApp(t, { signed }) {
  const dir = scratch(t);
  const contents = path.join(dir, 'My App.app', 'Contents');
  write(path.join(contents, 'Resources', 'app.asar'), 'old');
  if (signed) write(path.join(contents, '_CodeSignature', 'CodeResources'), '<plist/>');
  const launcher = createLauncher({
    platform: 'darwin',
    env: {},
    fs,
    resourcesPath: path.join(contents, 'Resources'),
    execPath: path.join(contents, 'MacOS', 'My App'),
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

test('Windows: the fuse is read from appPath when given', async (t) => {
  const { launcher, dir } = windowsApp(t);
  const other = fuseExecutable(path.join(dir, 'other.exe'), electronFuses('1'));
  assertRefused(await launcher.canSwapAsar({ appPath: winPath(other) }), 'asar-integrity-fuse', /other\.exe/);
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
  fs.mkdirSync(elsewhere);
  if (!makeReadOnly(t, elsewhere)) return;
  assert.deepEqual(await launcher.canSwapAsar(), { ok: true });
  assertRefused(await launcher.canSwapAsar({ oldAsar: path.join(elsewhere, 'app.asar') }), 'resources-not-writable', /elsewhere/);
});

test('macOS: a signed bundle refuses, an unsigned one is ok', async (t) => {
  assertRefused(await macApp(t, { signed: true }).launcher.canSwapAsar(), 'signed-app-bundle', /My App\.app is signed/);
  assert.deepEqual(await macApp(t, { signed: false }).launcher.canSwapAsar(), { ok: true });
});

test('Windows: an executable that cannot be read is an error, not an answer', async (t) => {
  const { launcher, dir } = windowsApp(t);
  await assert.rejects(launcher.canSwapAsar({ appPath: winPath(path.join(dir, 'gone.exe')) }), {
    code: 'ERR_HANDOVER_OPTIONS',
    message: /the app's executable, Z:\\.*gone\.exe, could not be read \(ENOENT\)\. Nothing has changed\./,
  });
});

test('relative paths are refused, not checked', async (t) => {
  const { launcher } = linuxApp(t);
  await assert.rejects(launcher.canSwapAsar({ oldAsar: 'resources/app.asar' }), {
    code: 'ERR_HANDOVER_OPTIONS',
    message: /oldAsar must be an absolute path, got "resources\/app.asar"\. Nothing has changed\./,
  });
});
