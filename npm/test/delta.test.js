'use strict';
// downloadUpdate with deltas in the manifest, against a server on
// 127.0.0.1: the delta from the installed archive (by its SHA-512) is
// fetched and decoded with the installed archive as its dictionary; a
// delta that cannot give the signed archive falls back to the next way with
// its reason, and nothing of it is left behind. The deltas need a Node whose
// zlib has zstd with dictionaries: on another Node only the `no-zstd`
// fallback runs here (zstd-node.test.js runs this file on such a Node too).
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');
const { checkForUpdate, downloadUpdate } = require('../index.js');
const { createOutcomes } = require('../lib/handover/outcome.js');
const { hasZstdDictionary } = require('../lib/download/delta.js');
const { scratch, write } = require('./support.js');
const { makeAsar, sha512, signingKey, manifestFields, envelopeFor, releaseServer } = require('./release-support.js');

const zstd = hasZstdDictionary();
const needsZstd = zstd ? false : `this Node (${process.version}) has no zstd with dictionaries`;
const key = signingKey();

const blob = crypto.randomBytes(512 * 1024);
const oldArchive = makeAsar({ 'package.json': '{"name":"app","version":"1.1.0"}', 'main.js': 'version 1.1.0', 'lib/blob.bin': blob });
const olderArchive = makeAsar({ 'package.json': '{"name":"app","version":"1.0.0"}', 'main.js': 'version 1.0.0', 'lib/blob.bin': blob.subarray(1000) });
const newArchive = makeAsar({
  'package.json': '{"name":"app","version":"1.2.0"}',
  'main.js': 'version 1.2.0, a little longer',
  'lib/blob.bin': Buffer.concat([blob.subarray(0, 4096), Buffer.from('inserted'), blob.subarray(4096)]),
});

// The zstd frame of `bytes` with `base` as its dictionary, as the publisher makes it.
function deltaOf(base, bytes) {
  const { constants } = zlib;
  const windowLog = Math.ceil(Math.log2(base.length + bytes.length));
  return zlib.zstdCompressSync(bytes, { dictionary: base, pledgedSrcSize: bytes.length, params: { [constants.ZSTD_c_compressionLevel]: 19, [constants.ZSTD_c_windowLog]: windowLog } });
}

// A release of newArchive with a delta from each of `deltas` ({ version,
// base, bytes, behaviour }; bytes default: the true delta from base), the
// plain archive, and the update checkForUpdate resolves with.
async function release(t, { deltas = [], installed = oldArchive } = {}) {
  const server = await releaseServer(t);
  const dir = scratch(t);
  const entries = deltas.map(({ version, base, bytes = deltaOf(base, newArchive), behaviour = {}, signed = bytes }) => {
    const name = `/app.asar.from-${version}.zst`;
    server.serve(name, bytes, behaviour);
    return { from: { version, sha512: sha512(base) }, url: name.slice(1), size: signed.length, sha512: sha512(signed) };
  });
  const archive = { url: 'app.asar', size: newArchive.length, sha512: sha512(newArchive), ...(entries.length > 0 ? { deltas: entries } : {}) };
  server.serve('/stable.json', envelopeFor(manifestFields(newArchive, { archive }), [key]));
  server.serve('/app.asar', newArchive);
  const stateDir = path.join(dir, 'state');
  const installedAsar = installed === null ? path.join(dir, 'resources', 'app.asar') : write(path.join(dir, 'resources', 'app.asar'), installed);
  const options = { url: server.url('/stable.json'), publicKeys: [key.line], appId: 'com.example.app', currentVersion: '1.1.0', stateDir };
  const update = await checkForUpdate(options);
  return { server, stateDir, installedAsar, update, target: path.join(stateDir, 'app-1.2.0.asar') };
}

// The ways left, as [way, reason]: the ranges and the compressed file,
// which these releases do not offer, are left too (for `not-offered`).
const left = (result) => result.reasons.map(({ way, reason }) => [way, reason]);
const NOT_OFFERED = [
  ['ranges', 'not-offered'],
  ['compressed', 'not-offered'],
];
const fetched = (server) => server.requests.map((request) => request.path).filter((name) => name !== '/stable.json');
const workFiles = (stateDir) => fs.readdirSync(stateDir).filter((name) => name.includes('.partial'));

test('without zstd in this Node the delta is left with no-zstd, and the archive comes another way', { skip: zstd && 'this Node has zstd with dictionaries' }, async (t) => {
  const { server, update, installedAsar, target } = await release(t, { deltas: [{ version: '1.1.0', base: oldArchive, bytes: Buffer.from('never fetched') }] });
  const result = await downloadUpdate(update, { installedAsar });
  assert.equal(result.way, 'whole');
  assert.deepEqual(left(result), [['delta', 'no-zstd'], ...NOT_OFFERED]);
  assert.match(result.reasons[0].message, /Node 22\.19 or later on 22\.x, or 24\.6 or later/);
  assert.deepEqual(fetched(server), ['/app.asar']);
  assert.ok(fs.readFileSync(target).equals(newArchive));
});

test('the delta from the installed archive is fetched and decoded, and the result says way delta', { skip: needsZstd }, async (t) => {
  const deltas = [
    { version: '1.0.0', base: olderArchive },
    { version: '1.1.0', base: oldArchive },
  ];
  const { server, update, installedAsar, target, stateDir } = await release(t, { deltas });
  assert.deepEqual(
    update.archive.deltas.map((delta) => [delta.from.version, delta.url]),
    deltas.map(({ version }) => [version, server.url(`/app.asar.from-${version}.zst`)]),
  );
  const progress = [];
  const logged = [];
  const logger = { info: (line) => logged.push(line), warn: (line) => logged.push(line) };
  const result = await downloadUpdate(update, { installedAsar, onProgress: (p) => progress.push(p), logger });
  assert.equal(result.way, 'delta');
  assert.deepEqual(result.reasons, []);
  assert.ok(fs.readFileSync(target).equals(newArchive));
  assert.deepEqual(fetched(server), ['/app.asar.from-1.1.0.zst']);
  const delta = deltaOf(oldArchive, newArchive);
  assert.deepEqual(progress.at(-1), { ...progress.at(-1), transferred: delta.length, total: delta.length });
  assert.ok(logged.some((line) => /the archive came by the delta way/.test(line)), logged.join('\n'));
  assert.deepEqual(workFiles(stateDir), []);
  // The installed archive's hash is remembered with its size and time.
  const record = JSON.parse(fs.readFileSync(path.join(stateDir, 'installed-archive.json'), 'utf8'));
  assert.deepEqual([record.path, record.size, record.sha512], [installedAsar, oldArchive.length, sha512(oldArchive)]);
});

test('an installed archive that is not the one a delta starts from takes no delta, and says why', { skip: needsZstd }, async (t) => {
  const tampered = Buffer.from(oldArchive);
  tampered[tampered.length - 1] ^= 1;
  const { server, update, installedAsar, target } = await release(t, { deltas: [{ version: '1.1.0', base: oldArchive }], installed: tampered });
  const result = await downloadUpdate(update, { installedAsar });
  assert.equal(result.way, 'whole');
  assert.deepEqual(left(result), [['delta', 'no-delta-from-installed'], ...NOT_OFFERED]);
  assert.match(result.reasons[0].message, /the release has deltas from 1\.1\.0, none from the installed archive .*app\.asar/);
  assert.deepEqual(fetched(server), ['/app.asar']);
  assert.ok(fs.readFileSync(target).equals(newArchive));
});

test('a delta that cannot give the signed archive falls back to the whole file with its reason, and leaves nothing', { skip: needsZstd }, async (t) => {
  const wrong = Buffer.from(newArchive);
  wrong[wrong.length - 10] ^= 1;
  const real = deltaOf(oldArchive, newArchive);
  const cases = [
    ['decodes short', { bytes: deltaOf(oldArchive, newArchive.subarray(0, -1)) }, 'decode-error', /decodes to \d+ bytes, not the \d+ the update was signed with/],
    ['decodes long', { bytes: deltaOf(oldArchive, Buffer.concat([newArchive, Buffer.from('more')])) }, 'decode-error', /decodes to more than the \d+ bytes/],
    ['decodes to other bytes', { bytes: deltaOf(oldArchive, wrong) }, 'hash-mismatch', /decodes to other bytes than the signed ones/],
    ['made from another base', { bytes: deltaOf(olderArchive, newArchive) }, null, /./],
    ['no zstd frame', { bytes: crypto.randomBytes(300) }, 'decode-error', /is no zstd frame for the installed archive/],
    ['sent past its signed size', { bytes: real, behaviour: { extra: Buffer.from('tail') } }, 'hash-mismatch', /more than the \d+ bytes the update was signed with/],
    ['not its signed bytes', { bytes: real, signed: Buffer.concat([real, Buffer.from('x')]) }, 'hash-mismatch', /announced \d+ of the \d+ bytes|does not match the SHA-512/],
    ['missing on the server', { bytes: real, behaviour: { status: 404 } }, 'http-error', /404/],
  ];
  for (const [name, delta, reason, message] of cases) {
    const { update, installedAsar, target, stateDir } = await release(t, { deltas: [{ version: '1.1.0', base: oldArchive, ...delta }] });
    const result = await downloadUpdate(update, { installedAsar });
    assert.equal(result.way, 'whole', name);
    assert.deepEqual(left(result).slice(1), NOT_OFFERED, name);
    assert.equal(result.reasons[0].way, 'delta', name);
    // A frame from another base is refused one way or the other, never taken.
    if (reason === null) assert.ok(['decode-error', 'hash-mismatch'].includes(result.reasons[0].reason), name);
    else assert.equal(result.reasons[0].reason, reason, name);
    assert.match(result.reasons[0].message, message, name);
    assert.ok(fs.readFileSync(target).equals(newArchive), name);
    assert.deepEqual(workFiles(stateDir), [], name);
  }
});

test('a cut delta is kept and resumed by the next call', { skip: needsZstd }, async (t) => {
  const delta = deltaOf(oldArchive, newArchive);
  const { server, update, installedAsar, target, stateDir } = await release(t, { deltas: [{ version: '1.1.0', base: oldArchive, behaviour: { cutAfter: 100 } }] });
  server.serve('/app.asar', newArchive, { status: 503 });
  await assert.rejects(downloadUpdate(update, { installedAsar }), { code: 'ERR_HANDOVER_DOWNLOAD' });
  assert.equal(fs.statSync(path.join(stateDir, 'app-1.2.0.asar.zst.partial')).size, 100);
  const result = await downloadUpdate(update, { installedAsar });
  assert.equal(result.way, 'delta');
  const asked = server.requests.filter((request) => request.path === '/app.asar.from-1.1.0.zst');
  assert.deepEqual(asked.map((request) => request.range), [null, 'bytes=100-']);
  assert.ok(fs.readFileSync(target).equals(newArchive));
  assert.equal(delta.length > 100, true);
});

test('the hash a hand-over recorded picks the delta without reading the archive, until the archive changes', { skip: needsZstd }, async (t) => {
  const { update, installedAsar, stateDir, target } = await release(t, { deltas: [{ version: '1.1.0', base: oldArchive }] });
  // The archive in the app's place after a hand-over of 1.1.0, and the
  // record of that hand-over's outcome.
  const stamp = new Date('2026-02-01T10:00:00Z');
  fs.utimesSync(installedAsar, stamp, stamp);
  const outcomes = createOutcomes({ fs: () => fs, now: () => Date.now(), path: () => path });
  const hex = crypto.createHash('sha512').update(oldArchive).digest('hex');
  await outcomes.begin(stateDir, { version: '1.1.0', sha512: hex, asar: installedAsar });
  await outcomes.finish(stateDir, 'updated', 'Done.');
  assert.equal((await outcomes.lastUpdate(stateDir)).outcome, 'updated');
  // Its bytes change behind the record's back, its size and time kept: the
  // record is believed, the delta decodes to other bytes, and is left.
  const changed = Buffer.from(oldArchive);
  changed[200] ^= 1;
  fs.writeFileSync(installedAsar, changed);
  fs.utimesSync(installedAsar, stamp, stamp);
  const first = await downloadUpdate(update, { installedAsar });
  assert.deepEqual(left(first).slice(1), NOT_OFFERED);
  assert.ok(['hash-mismatch', 'decode-error'].includes(first.reasons[0].reason), first.reasons[0].reason);
  // A delta that failed so forgets the record: the next call hashes the archive.
  assert.equal(fs.existsSync(path.join(stateDir, 'installed-archive.json')), false);
  fs.rmSync(target);
  const second = await downloadUpdate(update, { installedAsar });
  assert.deepEqual(left(second), [['delta', 'no-delta-from-installed'], ...NOT_OFFERED]);
});

test('no installed archive, or differential: false, leaves the delta with its reason', { skip: needsZstd }, async (t) => {
  const missing = await release(t, { deltas: [{ version: '1.1.0', base: oldArchive }], installed: null });
  const result = await downloadUpdate(missing.update, { installedAsar: missing.installedAsar });
  assert.deepEqual(left(result), [['delta', 'no-installed-archive'], ...NOT_OFFERED]);
  assert.match(result.reasons[0].message, /the installed archive .* could not be read \(ENOENT\)/);

  const off = await release(t, { deltas: [{ version: '1.1.0', base: oldArchive }] });
  const plain = await downloadUpdate(off.update, { installedAsar: off.installedAsar, differential: false });
  assert.equal(plain.way, 'whole');
  assert.deepEqual(left(plain), [['delta', 'disabled'], ['ranges', 'disabled'], ['compressed', 'not-offered']]);
  assert.deepEqual(fetched(off.server), ['/app.asar']);
});

test('a cut whole download with fewer bytes left than the delta is resumed instead; with more, the delta is taken', { skip: needsZstd }, async (t) => {
  const delta = deltaOf(oldArchive, newArchive);
  for (const [remaining, way] of [
    [delta.length - 1, 'whole'],
    [delta.length + 1000, 'delta'],
  ]) {
    const { server, update, installedAsar, target, stateDir } = await release(t, { deltas: [{ version: '1.1.0', base: oldArchive, behaviour: { status: 503 } }] });
    server.serve('/app.asar', newArchive, { cutAfter: newArchive.length - remaining });
    await assert.rejects(downloadUpdate(update, { installedAsar }), { code: 'ERR_HANDOVER_DOWNLOAD' });
    assert.equal(fs.statSync(path.join(stateDir, 'app-1.2.0.asar.partial')).size, newArchive.length - remaining);
    server.serve('/app.asar.from-1.1.0.zst', delta);
    const result = await downloadUpdate(update, { installedAsar });
    assert.equal(result.way, way, JSON.stringify(result.reasons));
    if (way === 'whole') assert.deepEqual(left(result)[0], ['delta', 'resume-pending']);
    assert.ok(fs.readFileSync(target).equals(newArchive));
    assert.deepEqual(workFiles(stateDir), []);
  }
});
