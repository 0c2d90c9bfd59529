'use strict';
// The download of what changed, on its own: a new archive assembled from an
// installed one and ranges fetched from a loopback server that counts what
// it serves; every way it gives up leaves no work file behind.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { CHUNKER, chunkBuffer } = require('../lib/chunks/chunker.js');
const { encodeChunkIndex } = require('../lib/chunks/chunk-index.js');
const { downloadDifferential, Fallback } = require('../lib/chunks/differential.js');
const { scratch } = require('./support.js');
const { makeAsar, sha512 } = require('./release-support.js');
const { pseudoRandom, rangeServer } = require('./chunk-support.js');

// An app's files: many small modules and one large bundle.
function appFiles() {
  const files = {};
  for (let i = 0; i < 150; i += 1) files[`node_modules/m${i}/index.js`] = pseudoRandom(2000 + ((i * 997) % 12000), `module ${i}`).toString('base64');
  files['dist/bundle.js'] = pseudoRandom(900 * 1024, 'bundle').toString('base64');
  return files;
}

const oldFiles = appFiles();
const oldArchive = makeAsar(oldFiles);

async function setUp(t, newArchive, { behaviour = {}, index, chunks = {} } = {}) {
  const dir = scratch(t);
  const installedAsar = path.join(dir, 'installed', 'app.asar');
  fs.mkdirSync(path.dirname(installedAsar));
  fs.writeFileSync(installedAsar, oldArchive);
  const server = await rangeServer(t);
  const indexBytes = index ?? encodeChunkIndex(chunkBuffer(newArchive));
  const job = {
    fs,
    fetch: globalThis.fetch,
    url: server.serve('/app.asar', newArchive, behaviour),
    archive: { size: newArchive.length, sha512: sha512(newArchive) },
    chunks: { url: server.serve('/app.asar.chunks', indexBytes), size: indexBytes.length, sha512: sha512(indexBytes), chunker: CHUNKER, ...chunks },
    installedAsar,
    work: path.join(dir, 'app-2.asar.work'),
  };
  return { job, server, dir, indexBytes };
}

// The bytes of `after`'s chunks that `before` does not have.
function changedBytes(before, after) {
  const old = new Set();
  const list = chunkBuffer(before);
  for (let i = 0; i < list.lengths.length; i += 1) old.add(list.hashes.subarray(i * 32, i * 32 + 32).toString('hex'));
  const fresh = chunkBuffer(after);
  let bytes = 0;
  for (let i = 0; i < fresh.lengths.length; i += 1) if (!old.has(fresh.hashes.subarray(i * 32, i * 32 + 32).toString('hex'))) bytes += fresh.lengths[i];
  return bytes;
}

test('the new archive is assembled from the installed one and the changed ranges, for a fraction of its size', async (t) => {
  const moved = { ...oldFiles };
  delete moved['node_modules/m3/index.js'];
  delete moved['node_modules/m4/index.js'];
  moved['node_modules/new/index.js'] = pseudoRandom(9000, 'added').toString('base64');
  moved['lib/moved.js'] = moved['node_modules/m7/index.js'];
  delete moved['node_modules/m7/index.js'];
  const bundle = oldFiles['dist/bundle.js'];
  const cases = [
    ['a few files changed among many', makeAsar({ ...oldFiles, 'node_modules/m10/index.js': 'changed', 'node_modules/m90/index.js': 'changed too' })],
    ['an insertion near the start of the large bundle', makeAsar({ ...oldFiles, 'dist/bundle.js': `${bundle.slice(0, 3000)}/* hotfix */${bundle.slice(3000)}` })],
    ['files added, removed and moved', makeAsar(moved)],
  ];
  for (const [name, newArchive] of cases) {
    const { job, server, indexBytes } = await setUp(t, newArchive);
    const progress = [];
    const result = await downloadDifferential({ ...job, onProgress: (p) => progress.push(p) });
    assert.ok(fs.readFileSync(job.work).equals(newArchive), name);
    const ideal = changedBytes(oldArchive, newArchive);
    assert.equal(server.stats.served, result.fetchedBytes, name);
    assert.ok(result.fetchedBytes - indexBytes.length <= 1.2 * ideal + 64 * 1024, `${name}: fetched ${result.fetchedBytes} for ${ideal} changed`);
    assert.ok(result.fetchedBytes < newArchive.length / 4, `${name}: fetched ${result.fetchedBytes} of ${newArchive.length}`);
    assert.equal(result.reusedBytes + result.fetchedBytes - indexBytes.length, newArchive.length, name);
    assert.equal(result.requests, server.stats.requests.length, name);
    assert.ok(server.stats.requests.slice(1).every((r) => /^bytes=\d+-\d+$/.test(r.range)), name);
    const last = progress.at(-1);
    assert.deepEqual(last, { fetched: result.fetchedBytes - indexBytes.length, reused: result.reusedBytes, total: result.fetchedBytes - indexBytes.length }, name);
  }
});

test('whenever this way cannot give the signed archive it falls back, and leaves no work file', async (t) => {
  const newArchive = makeAsar({ ...oldFiles, 'node_modules/m10/index.js': 'changed' });
  const otherIndex = encodeChunkIndex(chunkBuffer(Buffer.concat([newArchive.subarray(1), Buffer.of(0)])));
  const wrongTotal = encodeChunkIndex(chunkBuffer(newArchive));
  wrongTotal.writeUInt16LE(wrongTotal.readUInt16LE(36) + 1, 36);
  const liar = path.join(scratch(t), 'liar.asar');
  // Same size, other bytes: an installed archive that is not what its chunks
  // said. The first open (the chunker's) finds the true one, the copies the liar.
  fs.writeFileSync(liar, Buffer.from(oldArchive).fill(7, 100000, 200000));
  let opens = 0;
  const lyingFs = {
    promises: { ...fs.promises, open: (file, ...rest) => fs.promises.open(file.endsWith('app.asar') && (opens += 1) > 1 ? liar : file, ...rest) },
  };
  const cases = [
    ['an index that does not match its hash', { chunks: { sha512: sha512(Buffer.from('other')) } }, /does not match its signed/, 'hash-mismatch'],
    ['an index larger than signed', { chunks: { size: 100 } }, /larger than its signed/, 'hash-mismatch'],
    ['an index not found', { chunks: { url: null } }, /HTTP 404/, 'http-error'],
    ['an index of another chunker', { chunks: { chunker: 'other' } }, /cut by other/, 'bad-index'],
    ['an index whose chunks do not add up', { index: wrongTotal }, /in all, not/, 'bad-index'],
    ['an index of other bytes', { index: otherIndex }, /assembled archive does not match/, 'hash-mismatch'],
    ['no installed archive', { installedAsar: 'missing.asar' }, /could not be read \(ENOENT\)/, 'no-installed-archive'],
    ['an installed archive unlike its chunks', { fs: lyingFs }, /assembled archive does not match/, 'hash-mismatch'],
    ['a server that ignores ranges', { behaviour: { ignoreRange: true } }, /HTTP 200/, 'range-refused'],
    ['a server that sends other bytes', { behaviour: {}, serveOther: true }, /assembled archive does not match/, 'hash-mismatch'],
    ['a connection cut in a range', { behaviour: { cutAfter: 2000 } }, /broke off/, 'transport'],
    ['every range cut after 1000 bytes', { behaviour: { rangeFault: 'cut', faultAfter: 1000 } }, /broke off/, 'transport'],
    ['every range reset before its headers', { behaviour: { rangeFault: 'reset' } }, /could not be fetched/, 'transport'],
    ['a range that stalls', { behaviour: { rangeFault: 'stall', faultAfter: 1000 }, idleTimeoutMs: 300 }, /no byte arrived for 0\.3 s/, 'idle-timeout'],
  ];
  for (const [name, { chunks, index, behaviour, installedAsar, fs: seam, serveOther, idleTimeoutMs }, message, reason] of cases) {
    const { job, server, dir } = await setUp(t, newArchive, { index, behaviour, chunks });
    if (chunks?.url === null) job.chunks.url = new URL('/nothing', server.base);
    if (installedAsar) job.installedAsar = path.join(dir, installedAsar);
    if (seam) job.fs = seam;
    if (serveOther) server.serve('/app.asar', Buffer.from(newArchive).fill(1, 5000, 6000));
    if (idleTimeoutMs) job.transport = { idleTimeoutMs };
    const error = await downloadDifferential(job).then(() => assert.fail(`${name}: resolved`), (failure) => failure);
    assert.ok(error instanceof Fallback, `${name}: ${error.stack}`);
    assert.match(error.message, message, name);
    assert.equal(error.reason, reason, name);
    assert.ok(!fs.existsSync(job.work), `${name}: the work file is gone`);
  }
});

test('an abort fails the download and leaves no work file', async (t) => {
  const newArchive = makeAsar({ ...oldFiles, 'node_modules/m10/index.js': 'changed', 'dist/bundle.js': 'x'.repeat(300000) });
  for (const when of ['before', 'copying', 'fetching']) {
    const { job } = await setUp(t, newArchive);
    const controller = new AbortController();
    if (when === 'before') controller.abort();
    const onProgress = ({ fetched, reused }) => {
      if ((when === 'copying' && reused > 0) || (when === 'fetching' && fetched > 0)) controller.abort();
    };
    await assert.rejects(downloadDifferential({ ...job, signal: controller.signal, onProgress }), { code: 'ERR_HANDOVER_ABORTED' }, when);
    assert.ok(!fs.existsSync(job.work), when);
  }
});
