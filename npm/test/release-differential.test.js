'use strict';
// downloadUpdate with a chunk index and a compressed archive in the
// manifest, against a loopback server that honours Range and counts what it
// serves: only what changed is fetched, every way that cannot work falls
// back to a whole download that gives the signed archive, and nothing is
// left half-done.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');
const { checkForUpdate, downloadUpdate } = require('../index.js');
const { createUpdater } = require('../lib/updater.js');
const { CHUNKER, chunkBuffer } = require('../lib/chunker.js');
const { encodeChunkIndex } = require('../lib/chunk-index.js');
const { scratch } = require('./support.js');
const { makeAsar, sha512, signingKey, manifestFields, envelopeFor } = require('./release-support.js');
const { pseudoRandom, rangeServer } = require('./chunk-support.js');

const key = signingKey();

function appFiles() {
  const files = { 'package.json': '{"name":"app"}' };
  for (let i = 0; i < 120; i += 1) files[`node_modules/m${i}/index.js`] = pseudoRandom(3000 + ((i * 991) % 9000), `module ${i}`).toString('base64');
  files['dist/bundle.js'] = pseudoRandom(700 * 1024, 'bundle').toString('base64');
  return files;
}
const oldFiles = appFiles();
const installedArchive = makeAsar(oldFiles);
const newArchive = makeAsar({ ...oldFiles, 'node_modules/m5/index.js': 'changed', 'node_modules/m80/index.js': 'changed too' });

// A published release of `bytes` with a chunk index (`index`: its bytes,
// default the true one; null: none in the manifest) and, with `compress`,
// a compressed archive (`packed`: its bytes, default the true Brotli ones).
async function release(t, { bytes = newArchive, served = bytes, behaviour = {}, index, packed, compress = packed !== undefined, installed = installedArchive } = {}) {
  const server = await rangeServer(t);
  const dir = scratch(t);
  const archive = { url: 'app.asar', size: bytes.length, sha512: sha512(bytes) };
  const indexBytes = index === undefined ? encodeChunkIndex(chunkBuffer(bytes)) : index;
  if (indexBytes !== null) {
    archive.chunks = { url: 'app.asar.chunks', size: indexBytes.length, sha512: sha512(indexBytes), chunker: CHUNKER };
    server.serve('/app.asar.chunks', indexBytes);
  }
  if (compress) {
    const brotli = packed ?? zlib.brotliCompressSync(bytes);
    archive.compressed = { url: 'app.asar.br', size: brotli.length, sha512: sha512(brotli), encoding: 'br' };
    server.serve('/app.asar.br', brotli);
  }
  server.serve('/stable.json', envelopeFor(manifestFields(bytes, { archive }), [key]));
  server.serve('/app.asar', served, behaviour);
  const installedAsar = path.join(dir, 'resources', 'app.asar');
  fs.mkdirSync(path.dirname(installedAsar));
  if (installed !== null) fs.writeFileSync(installedAsar, installed);
  const stateDir = path.join(dir, 'state');
  const update = await checkForUpdate({ url: `${server.base}/stable.json`, publicKeys: [key.line], appId: 'com.example.app', currentVersion: '1.0.0', stateDir });
  return { server, stateDir, update, installedAsar, target: path.join(stateDir, 'app-1.2.0.asar') };
}

function leftIn(stateDir) {
  return fs.readdirSync(stateDir).filter((name) => name !== 'accepted-versions.json').sort();
}

test('with a chunk index only the changed ranges are fetched, and the result says so', async (t) => {
  const { server, update, installedAsar, target, stateDir } = await release(t);
  assert.equal(update.archive.chunks.url, `${server.base}/app.asar.chunks`);
  const progress = [];
  const result = await downloadUpdate(update, { installedAsar, onProgress: (p) => progress.push(p) });
  assert.ok(fs.readFileSync(target).equals(newArchive));
  assert.deepEqual(leftIn(stateDir), ['app-1.2.0.asar']);
  const { reusedBytes, fetchedBytes, requests } = result.differential;
  const served = server.stats.servedByPath;
  assert.equal(fetchedBytes, served['/app.asar'] + served['/app.asar.chunks']);
  assert.ok(served['/app.asar'] < newArchive.length / 5, `fetched ${served['/app.asar']} of ${newArchive.length}`);
  assert.equal(reusedBytes + served['/app.asar'], newArchive.length);
  assert.equal(requests, server.stats.requests.filter((r) => r.path !== '/stable.json').length);
  const last = progress.at(-1);
  assert.deepEqual([last.transferred, last.total, last.reused], [served['/app.asar'], served['/app.asar'], reusedBytes]);
  // A second call finds the archive in place and fetches nothing.
  const before = server.stats.served;
  assert.equal((await downloadUpdate(update, { installedAsar })).path, target);
  assert.equal(server.stats.served, before);
});

test('every way the differential download cannot work falls back to the whole archive, which arrives right', async (t) => {
  const wrongTotal = encodeChunkIndex(chunkBuffer(newArchive));
  wrongTotal.writeUInt16LE(wrongTotal.readUInt16LE(36) + 1, 36);
  const cases = [
    { name: 'no index in the manifest', setup: { index: null } },
    { name: 'an index that does not match its hash', tamperIndex: true },
    { name: 'an index whose chunks do not add up', setup: { index: wrongTotal } },
    { name: 'no installed archive', setup: { installed: null } },
    { name: 'a server that ignores ranges', setup: { behaviour: { ignoreRange: true } } },
    { name: 'an installed archive unlike its chunks', lying: true },
    { name: 'differential: false', options: { differential: false } },
  ];
  for (const { name, setup = {}, tamperIndex, lying, options = {} } of cases) {
    const { server, update, installedAsar, target, stateDir } = await release(t, setup);
    if (tamperIndex) server.serve('/app.asar.chunks', Buffer.alloc(update.archive.chunks.size, 1));
    let download = downloadUpdate;
    if (lying) {
      // The archive is cut as it is, then read for the copies as another file of its size.
      const liar = `${installedAsar}.liar`;
      fs.writeFileSync(liar, Buffer.from(installedArchive).fill(9, 2000, 400000));
      const seam = { ...fs, promises: { ...fs.promises, open: (file, ...rest) => fs.promises.open(file === installedAsar ? liar : file, ...rest) } };
      download = createUpdater({ fs: seam }).downloadUpdate;
    }
    const result = await download(update, { installedAsar, dir: stateDir, ...options });
    assert.equal(result.differential, null, name);
    assert.ok(fs.readFileSync(target).equals(newArchive), name);
    assert.deepEqual(leftIn(stateDir), ['app-1.2.0.asar'], name);
    if (options.differential === false || setup.index === null) assert.equal(server.stats.servedByPath['/app.asar.chunks'], undefined, name);
  }
});

test('served bytes that are not the signed ones: ERR_HANDOVER_CHECKSUM after the one fallback, and nothing left', async (t) => {
  const served = Buffer.from(newArchive).fill(3, 100, 200);
  const { update, installedAsar, stateDir, server } = await release(t, { served });
  await assert.rejects(downloadUpdate(update, { installedAsar }), { code: 'ERR_HANDOVER_CHECKSUM' });
  assert.deepEqual(leftIn(stateDir), []);
  const whole = server.stats.requests.filter((r) => r.path === '/app.asar' && r.range === null);
  assert.equal(whole.length, 1);
});

test('an abort in the middle leaves nothing; the next call starts again and succeeds', async (t) => {
  const { update, installedAsar, stateDir, target } = await release(t);
  const controller = new AbortController();
  const running = downloadUpdate(update, {
    installedAsar,
    signal: controller.signal,
    // The first report comes with the first bytes copied or fetched.
    onProgress: () => controller.abort(),
  });
  await assert.rejects(running, { code: 'ERR_HANDOVER_ABORTED' });
  assert.deepEqual(leftIn(stateDir), []);
  const result = await downloadUpdate(update, { installedAsar });
  assert.notEqual(result.differential, null);
  assert.ok(fs.readFileSync(target).equals(newArchive));
});

test('a whole download prefers the compressed archive, resumes it after a cut, and checks the decoded bytes', async (t) => {
  {
    const { server, update, target, stateDir } = await release(t, { index: null, compress: true });
    server.serve('/app.asar.br', zlib.brotliCompressSync(newArchive), { cutAfter: 5000 });
    await assert.rejects(downloadUpdate(update), { code: 'ERR_HANDOVER_DOWNLOAD' });
    assert.deepEqual(leftIn(stateDir), ['app-1.2.0.asar.br.partial', 'app-1.2.0.asar.br.partial.json']);
    const kept = fs.statSync(path.join(stateDir, 'app-1.2.0.asar.br.partial')).size;
    const result = await downloadUpdate(update);
    assert.equal(result.differential, null);
    assert.ok(fs.readFileSync(target).equals(newArchive));
    assert.deepEqual(leftIn(stateDir), ['app-1.2.0.asar']);
    assert.equal(server.stats.servedByPath['/app.asar'], undefined);
    const resumed = server.stats.requests.filter((r) => r.path === '/app.asar.br');
    // On a busy machine the cut may come before any byte was written: then there is nothing to resume.
    assert.deepEqual(resumed.map((r) => r.range), [null, kept > 0 ? `bytes=${kept}-` : null]);
  }
  {
    // Signed, but the decoded bytes are not the archive: the plain one is fetched.
    const { server, update, target } = await release(t, { index: null, packed: zlib.brotliCompressSync(Buffer.from(newArchive).fill(0, 50, 60)) });
    await downloadUpdate(update);
    assert.ok(fs.readFileSync(target).equals(newArchive));
    assert.equal(server.stats.servedByPath['/app.asar'], newArchive.length);
  }
});

test('where the changed ranges cost more than the compressed archive, the compressed archive is fetched', async (t) => {
  const changed = makeAsar({ ...appFiles(), 'dist/bundle.js': 'x'.repeat(900 * 1024) });
  const { server, update, installedAsar, target } = await release(t, { bytes: changed, compress: true });
  const result = await downloadUpdate(update, { installedAsar });
  assert.equal(result.differential, null);
  assert.ok(fs.readFileSync(target).equals(changed));
  assert.equal(server.stats.servedByPath['/app.asar'], undefined);
  assert.equal(server.stats.servedByPath['/app.asar.br'], update.archive.compressed.size);
  // With changes that cost less than the compressed archive, the ranges win.
  const { update: small, installedAsar: installed, server: other } = await release(t, { compress: true });
  assert.notEqual((await downloadUpdate(small, { installedAsar: installed })).differential, null);
  assert.equal(other.stats.servedByPath['/app.asar.br'], undefined);
});

test('a Brotli bomb: ERR_HANDOVER_DOWNLOAD, nothing written beyond the signed size, and nothing left', async (t) => {
  const bomb = zlib.brotliCompressSync(Buffer.alloc(64 * 1024 * 1024));
  const { update, stateDir, server } = await release(t, { index: null, packed: bomb, bytes: newArchive });
  assert.ok(bomb.length < newArchive.length);
  await assert.rejects(downloadUpdate(update), { code: 'ERR_HANDOVER_DOWNLOAD', message: /decodes to more than/ });
  assert.deepEqual(leftIn(stateDir), []);
  assert.equal(server.stats.servedByPath['/app.asar'], undefined);
});
