'use strict';
// The downloads of versions that are of no more use are removed from the
// state folder: after a download (every other version) and after a check
// (versions installed or older, and those the loop breaker skips); never
// what a pending hand-over or a running download needs, never anything that
// is not ours, never through a link.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { createUpdater } = require('../lib/updater.js');
const { removeLeftovers, versionsOfFile, LOCK_IN_USE_MS } = require('../lib/download/leftovers.js');
const { scratch, write } = require('./support.js');
const { makeAsar } = require('./release-support.js');
const { makeUnpackedAsar, writeFolder } = require('./unpacked-support.js');
const { cliFeed } = require('./publish-support.js');

const listing = (dir) => fs.readdirSync(dir).sort();

// A release of `version` whose archive keeps assets/data.bin unpacked,
// written as a publisher's build leaves it: app.asar and app.asar.unpacked.
function build(dir, version) {
  const data = `data of ${version}`;
  const asar = write(path.join(dir, version, 'app.asar'), makeUnpackedAsar({ 'package.json': JSON.stringify({ name: 'app', version }) }, { 'assets/data.bin': data }));
  writeFolder(`${asar}.unpacked`, { 'assets/data.bin': data });
  return asar;
}

test('a download keeps only itself; a check removes what it will not offer again, and keeps the offered version', async (t) => {
  const dir = scratch(t);
  const feed = await cliFeed(t);
  const stateDir = path.join(dir, 'state');
  // The installed app, whose unpacked folder the updates change.
  const installedAsar = build(path.join(dir, 'installed'), '1.0.0');
  const updater = createUpdater();
  const check = async (currentVersion = '1.0.0') =>
    updater.checkForUpdate({ url: feed.url, publicKeys: [feed.line], appId: 'com.example.app', currentVersion, stateDir });

  feed.publish(build(dir, '1.1.0'), '1.1.0');
  const first = await updater.downloadUpdate(await check(), { installedAsar });
  assert.equal(first.unpackedPath, path.join(stateDir, '1.1.0', 'app.asar.unpacked'));
  // A download of another version, cut off and never resumed.
  write(path.join(stateDir, 'app-1.0.5.asar.partial'), 'some bytes');
  write(path.join(stateDir, 'app-1.0.5.asar.partial.json'), '{}');
  const records = listing(stateDir).filter((name) => !name.startsWith('app-') && !/^\d/.test(name));

  // 1.1.0 is offered again, and stays.
  assert.equal((await check()).version, '1.1.0');
  assert.ok(listing(stateDir).includes('app-1.1.0.asar.unpacked.tar'));

  feed.publish(build(dir, '1.2.0'), '1.2.0');
  const second = await updater.downloadUpdate(await check(), { installedAsar });
  assert.equal(second.version, '1.2.0');
  assert.deepEqual(listing(stateDir), [...records, '1.2.0', 'app-1.2.0.asar', 'app-1.2.0.asar.unpacked.tar'].sort());

  // Once 1.2.0 runs, its download is of no more use.
  assert.equal(await check('1.2.0'), null);
  assert.deepEqual(listing(stateDir), records);
});

// A state folder holding the download files of `versions`, each as a whole
// download leaves it (archive, tar, extracted folder) plus a resume record.
function stateWith(t, versions) {
  const stateDir = path.join(scratch(t), 'state');
  for (const version of versions) {
    write(path.join(stateDir, `app-${version}.asar`), 'archive');
    write(path.join(stateDir, `app-${version}.asar.unpacked.tar.partial.json`), '{}');
    writeFolder(path.join(stateDir, version, 'app.asar.unpacked'), { 'assets/data.bin': 'data' });
  }
  return stateDir;
}

const filesOf = (version) => [`app-${version}.asar`, `app-${version}.asar.unpacked.tar.partial.json`, version];

test('what is kept: the version asked for, a pending hand-over, a download that holds its lock', async (t) => {
  const hourAgo = (Date.now() - LOCK_IN_USE_MS - 60 * 1000) / 1000;
  const cases = [
    ['nothing else', () => {}, ['1.2.0']],
    ['the version a pending hand-over names', (dir) => write(path.join(dir, 'pending-update.json'), JSON.stringify({ version: '1.1.0', newAsar: path.join(dir, 'app-1.1.0.asar') })), ['1.1.0', '1.2.0']],
    [
      'the versions of the pair a pending hand-over puts in place',
      (dir) => write(path.join(dir, 'pending-update.json'), JSON.stringify({ version: null, newAsar: path.join(dir, 'app-1.0.0.asar'), newUnpacked: path.join(dir, '1.1.0', 'app.asar.unpacked') })),
      ['1.0.0', '1.1.0', '1.2.0'],
    ],
    ['a download at work (a fresh lock)', (dir) => write(path.join(dir, 'app-1.1.0.asar.unpacked.tar.lock'), '{}'), ['1.1.0', '1.2.0']],
    [
      'not a lock left an hour ago',
      (dir) => fs.utimesSync(write(path.join(dir, 'app-1.1.0.asar.lock'), '{}'), hourAgo, hourAgo),
      ['1.2.0'],
    ],
  ];
  for (const [name, arrange, kept] of cases) {
    const stateDir = stateWith(t, ['1.0.0', '1.1.0', '1.2.0']);
    arrange(stateDir);
    await removeLeftovers({ fs, path, dir: stateDir, keep: ['1.2.0'] });
    const left = listing(stateDir).filter((entry) => entry !== 'pending-update.json' && !entry.endsWith('.lock'));
    assert.deepEqual(left, kept.flatMap(filesOf).sort(), name);
  }
  // A pending record that cannot be read: what it names is unknown, so nothing goes.
  const stateDir = stateWith(t, ['1.0.0', '1.1.0']);
  write(path.join(stateDir, 'pending-update.json'), '{"version": "1.0');
  assert.deepEqual(await removeLeftovers({ fs, path, dir: stateDir }), []);
  assert.equal(listing(stateDir).length, 7);
});

test('only our own names are removed, and no link is followed or removed', async (t) => {
  const stateDir = stateWith(t, ['1.0.0']);
  const outside = scratch(t);
  const target = write(path.join(outside, 'precious.asar'), 'keep me');
  writeFolder(path.join(outside, 'folder', 'app.asar.unpacked'), { 'x.bin': 'keep me too' });
  const foreign = ['notes.txt', 'app-latest.asar', 'app-1.0.0.zip', 'handover.exe', 'install-id.json', 'v1.0.0', '01.0.0'];
  for (const name of foreign) write(path.join(stateDir, name), 'not ours');
  write(path.join(stateDir, '1.0.0', 'user-file.txt'), 'not ours');
  fs.symlinkSync(target, path.join(stateDir, 'app-0.9.0.asar'));
  fs.symlinkSync(path.join(outside, 'folder'), path.join(stateDir, '0.8.0'));
  fs.symlinkSync(target, path.join(stateDir, '1.0.0', 'app.asar.unpacked', 'link.asar'));

  const removed = await removeLeftovers({ fs, path, dir: stateDir });
  assert.deepEqual(removed.sort(), ['1.0.0/app.asar.unpacked', 'app-1.0.0.asar', 'app-1.0.0.asar.unpacked.tar.partial.json']);
  assert.deepEqual(listing(stateDir), [...foreign, '0.8.0', '1.0.0', 'app-0.9.0.asar'].sort());
  assert.deepEqual(listing(path.join(stateDir, '1.0.0')), ['user-file.txt']);
  assert.equal(fs.readFileSync(target, 'utf8'), 'keep me');
  assert.deepEqual(listing(path.join(outside, 'folder', 'app.asar.unpacked')), ['x.bin']);
  // A folder that is not there, or not readable, is nothing to tidy.
  assert.deepEqual(await removeLeftovers({ fs, path, dir: path.join(outside, 'none') }), []);
});

test('a download file belongs to the versions its name can be read as', () => {
  const table = [
    ['app-1.2.0.asar', ['1.2.0']],
    ['app-1.2.0.asar.br.partial.json', ['1.2.0']],
    ['app-1.2.0-beta.1+build.5.asar.unpacked.tar.lock', ['1.2.0-beta.1+build.5']],
    ['app-1.0.0-rc.asar.asar', ['1.0.0-rc', '1.0.0-rc.asar']],
    ['app-1.2.0.asarx', []],
    ['app-1.2.asar', []],
    ['app-.asar', []],
    ['1.2.0.asar', []],
  ];
  for (const [name, versions] of table) assert.deepEqual(versionsOfFile(name), versions, name);
});
