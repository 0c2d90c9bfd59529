'use strict';
// downloadUpdate with a chunk index and a compressed archive in the
// manifest, against a loopback server that honours Range and counts what it
// serves: only what changed is fetched, every way that cannot work falls
// back to a whole download that gives the signed archive (and the result
// says which way it took and why it left the others), and nothing is left
// half-done.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');
const { checkForUpdate, downloadUpdate } = require('../index.js');
const { createUpdater } = require('../lib/updater.js');
const { createHandover } = require('../testing.js');
const { CHUNKER, chunkBuffer } = require('../lib/chunks/chunker.js');
const { encodeChunkIndex } = require('../lib/chunks/chunk-index.js');
const { scratch, winPath, wineFs } = require('./support.js');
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

// The Brotli bytes of `bytes`, made once, at a quality that takes no seconds.
const brotliMade = new Map();
function brotliOf(bytes) {
  if (!brotliMade.has(bytes)) brotliMade.set(bytes, zlib.brotliCompressSync(bytes, { params: { [zlib.constants.BROTLI_PARAM_QUALITY]: 5 } }));
  return brotliMade.get(bytes);
}

// A published release of `bytes` with a chunk index (`index`: its bytes,
// default the true one; null: none in the manifest) and, with `compress`,
// a compressed archive (`packed`: its bytes, default the true Brotli ones;
// `brBehaviour` how the server misbehaves with it).
async function release(t, { bytes = newArchive, served = bytes, behaviour = {}, index, packed, compress = packed !== undefined, brBehaviour = {}, installed = installedArchive } = {}) {
  const server = await rangeServer(t);
  const dir = scratch(t);
  const archive = { url: 'app.asar', size: bytes.length, sha512: sha512(bytes) };
  const indexBytes = index === undefined ? encodeChunkIndex(chunkBuffer(bytes)) : index;
  if (indexBytes !== null) {
    archive.chunks = { url: 'app.asar.chunks', size: indexBytes.length, sha512: sha512(indexBytes), chunker: CHUNKER };
    server.serve('/app.asar.chunks', indexBytes);
  }
  if (compress) {
    const brotli = packed ?? brotliOf(bytes);
    archive.compressed = { url: 'app.asar.br', size: brotli.length, sha512: sha512(brotli), encoding: 'br' };
    server.serve('/app.asar.br', brotli, brBehaviour);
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

// The reasons of a result as [way, reason] pairs, for the archive.
function reasonsOf(result) {
  return result.reasons.filter((r) => r.file === 'archive').map((r) => [r.way, r.reason]);
}

test('with a chunk index only the changed ranges are fetched, and the result says so', async (t) => {
  const { server, update, installedAsar, target, stateDir } = await release(t);
  assert.equal(update.archive.chunks.url, `${server.base}/app.asar.chunks`);
  const progress = [];
  const result = await downloadUpdate(update, { installedAsar, onProgress: (p) => progress.push(p) });
  assert.ok(fs.readFileSync(target).equals(newArchive));
  assert.deepEqual(leftIn(stateDir), ['app-1.2.0.asar']);
  assert.equal(result.way, 'ranges');
  assert.deepEqual(result.reasons, []);
  const { reusedBytes, fetchedBytes, requests } = result.differential;
  const served = server.stats.servedByPath;
  assert.equal(fetchedBytes, served['/app.asar'] + served['/app.asar.chunks']);
  assert.ok(served['/app.asar'] < newArchive.length / 5, `fetched ${served['/app.asar']} of ${newArchive.length}`);
  assert.equal(reusedBytes + served['/app.asar'], newArchive.length);
  assert.equal(requests, server.stats.requests.filter((r) => r.path !== '/stable.json').length);
  const last = progress.at(-1);
  assert.deepEqual([last.transferred, last.total, last.reused], [served['/app.asar'], served['/app.asar'], reusedBytes]);
  // A second call finds the archive in place and fetches nothing: no
  // progress is told, since nothing is fetched.
  const before = server.stats.served;
  const again = [];
  const cached = await downloadUpdate(update, { installedAsar, onProgress: (p) => again.push(p) });
  assert.deepEqual([cached.path, cached.way, cached.reasons, cached.differential], [target, 'cached', [], null]);
  assert.equal(server.stats.served, before);
  assert.deepEqual(again, []);
});

test('every way the differential download cannot work falls back to the whole archive, which arrives right', async (t) => {
  const wrongTotal = encodeChunkIndex(chunkBuffer(newArchive));
  wrongTotal.writeUInt16LE(wrongTotal.readUInt16LE(36) + 1, 36);
  // Each with the reason the ranges were left for.
  const cases = [
    { name: 'no index in the manifest', setup: { index: null }, reason: 'not-offered' },
    { name: 'an index that does not match its hash', tamperIndex: true, reason: 'hash-mismatch' },
    { name: 'an index whose chunks do not add up', setup: { index: wrongTotal }, reason: 'bad-index' },
    { name: 'no installed archive', setup: { installed: null }, reason: 'no-installed-archive' },
    { name: 'no installed archive known', options: { installedAsar: undefined }, reason: 'no-installed-archive' },
    { name: 'a server that ignores ranges', setup: { behaviour: { ignoreRange: true } }, reason: 'range-refused' },
    { name: 'an installed archive unlike its chunks', lying: true, reason: 'hash-mismatch' },
    { name: 'differential: false', options: { differential: false }, reason: 'disabled' },
  ];
  for (const { name, setup = {}, tamperIndex, lying, options = {}, reason } of cases) {
    const { server, update, installedAsar, target, stateDir } = await release(t, setup);
    if (tamperIndex) server.serve('/app.asar.chunks', Buffer.alloc(update.archive.chunks.size, 1));
    let download = downloadUpdate;
    if (lying) {
      // The archive is cut as it is (its first open), then read for the
      // copies as another file of its size.
      const liar = `${installedAsar}.liar`;
      fs.writeFileSync(liar, Buffer.from(installedArchive).fill(9, 2000, 400000));
      let opens = 0;
      const open = (file, ...rest) => fs.promises.open(file === installedAsar && (opens += 1) > 1 ? liar : file, ...rest);
      const seam = { ...fs, promises: { ...fs.promises, open } };
      download = createUpdater({ fs: seam }).downloadUpdate;
    }
    const result = await download(update, { installedAsar, dir: stateDir, ...options });
    assert.equal(result.differential, null, name);
    assert.equal(result.way, 'whole', name);
    assert.deepEqual(reasonsOf(result), [['ranges', reason], ['compressed', 'not-offered']], name);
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

test('a whole download prefers the compressed archive, keeps it after a resumable cut, and resumes it', async (t) => {
  // The compressed archive is cut, and the plain one cannot be had either:
  // the call fails, keeping the compressed bytes for the next.
  const { server, update, target, stateDir } = await release(t, { index: null, compress: true, behaviour: { status: 503 } });
  server.serve('/app.asar.br', brotliOf(newArchive), { cutAfter: 5000 });
  await assert.rejects(downloadUpdate(update), { code: 'ERR_HANDOVER_DOWNLOAD', message: /HTTP 503/ });
  assert.deepEqual(leftIn(stateDir), ['app-1.2.0.asar.br.partial', 'app-1.2.0.asar.br.partial.json']);
  const kept = fs.statSync(path.join(stateDir, 'app-1.2.0.asar.br.partial')).size;
  const result = await downloadUpdate(update);
  assert.deepEqual([result.way, result.differential], ['compressed', null]);
  assert.deepEqual(reasonsOf(result), [['ranges', 'not-offered']]);
  assert.ok(fs.readFileSync(target).equals(newArchive));
  assert.deepEqual(leftIn(stateDir), ['app-1.2.0.asar']);
  assert.equal(server.stats.servedByPath['/app.asar'], undefined);
  const resumed = server.stats.requests.filter((r) => r.path === '/app.asar.br');
  // On a busy machine the cut may come before any byte was written: then there is nothing to resume.
  assert.deepEqual(resumed.map((r) => r.range), [null, kept > 0 ? `bytes=${kept}-` : null]);
});

test('any failure of the compressed archive falls back to the plain one in the same call, and says why', async (t) => {
  const brotli = brotliOf(newArchive);
  const other = brotliOf(Buffer.from(newArchive).fill(0, 50, 60));
  const bomb = brotliOf(Buffer.alloc(64 * 1024 * 1024));
  const garbage = pseudoRandom(20000, 'not brotli');
  const cases = [
    ['404', { brBehaviour: { status: 404 } }, 'http-error', /HTTP 404/],
    ['wrong bytes of its size', { serveBr: Buffer.from(brotli).fill(1, 10, 20) }, 'hash-mismatch', /does not match the SHA-512/],
    ['cut by a server that cannot resume', { brBehaviour: { cutAfter: 5000, etag: null } }, 'transport', /broke off.*what arrived was removed/],
    ['cut by a server that can resume', { brBehaviour: { cutAfter: 5000 } }, 'transport', /broke off.*kept, for a resume/],
    ['a stall', { brBehaviour: { rangeFault: 'stall', cutAfter: 5000 }, idleTimeoutMs: 300 }, 'idle-timeout', /no byte arrived for 0\.3 s/],
    ['signed, decoding to other bytes', { packed: other }, 'hash-mismatch', /decodes to other bytes/],
    ['signed, decoding past its size', { packed: bomb }, 'decode-error', /decodes to more than/],
    ['signed, not decoding', { packed: garbage }, 'decode-error', /no Brotli stream|decodes to \d+ bytes/],
  ];
  for (const [name, { serveBr, idleTimeoutMs, ...setup }, reason, message] of cases) {
    const { server, update, target, stateDir } = await release(t, { index: null, compress: true, ...setup });
    if (serveBr) server.serve('/app.asar.br', serveBr);
    const lines = [];
    const logger = { info: (line) => lines.push(['info', line]), warn: (line) => lines.push(['warn', line]) };
    const result = await downloadUpdate(update, { logger, idleTimeoutMs });
    assert.equal(result.way, 'whole', name);
    assert.deepEqual(reasonsOf(result), [['ranges', 'not-offered'], ['compressed', reason]], name);
    assert.match(result.reasons.at(-1).message, message, name);
    assert.ok(fs.readFileSync(target).equals(newArchive), name);
    assert.equal(server.stats.servedByPath['/app.asar'], newArchive.length, name);
    // Nothing of the compressed way is left once the archive is in place.
    assert.deepEqual(leftIn(stateDir), ['app-1.2.0.asar'], name);
    // The logger heard the same, the failure as a warning.
    assert.ok(lines.some(([level, line]) => level === 'warn' && line.includes(`the compressed way was left (${reason})`)), `${name}: ${JSON.stringify(lines)}`);
    assert.ok(lines.some(([level, line]) => level === 'info' && /version 1\.2\.0: the archive came by the whole way/.test(line)), name);
  }
  assert.ok(bomb.length < newArchive.length);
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

test('a Brotli bomb: nothing written beyond the signed size, nothing left, and the plain archive fetched instead', async (t) => {
  const bomb = brotliOf(Buffer.alloc(64 * 1024 * 1024));
  const { update, stateDir, server } = await release(t, { index: null, packed: bomb, bytes: newArchive, behaviour: { status: 503 } });
  assert.ok(bomb.length < newArchive.length);
  // The decoding stops at the signed size: the work file never grows past it.
  const sizes = [];
  const watching = { ...fs, promises: { ...fs.promises, open: async (...args) => {
    const handle = await fs.promises.open(...args);
    const writev = handle.writev.bind(handle);
    handle.writev = async (buffers, position) => {
      sizes.push(position + buffers.reduce((sum, b) => sum + b.length, 0));
      return writev(buffers, position);
    };
    return handle;
  } } };
  await assert.rejects(createUpdater({ fs: watching }).downloadUpdate(update, { dir: stateDir }), { code: 'ERR_HANDOVER_DOWNLOAD', message: /HTTP 503/ });
  assert.ok(sizes.length > 0 && Math.max(...sizes) <= newArchive.length, `wrote up to ${Math.max(...sizes)}`);
  assert.deepEqual(leftIn(stateDir), []);
  server.serve('/app.asar', newArchive);
  const result = await downloadUpdate(update);
  assert.deepEqual(reasonsOf(result), [['ranges', 'not-offered'], ['compressed', 'decode-error']]);
});

test('a link that breaks range responses: the same call falls back to the whole archive, which arrives', async (t) => {
  // Most of the bundle changed: the ranges run well past 64 KiB.
  const changed = makeAsar({ ...oldFiles, 'dist/bundle.js': pseudoRandom(500 * 1024, 'another bundle').toString('base64') });
  const cases = [
    ['reset before the headers', { rangeFault: 'reset' }, 'transport', {}],
    ['cut after 64 KiB', { rangeFault: 'cut', faultAfter: 64 * 1024 }, 'transport', {}],
    ['stalled after 64 KiB', { rangeFault: 'stall', faultAfter: 64 * 1024 }, 'idle-timeout', { idleTimeoutMs: 300 }],
  ];
  for (const [name, behaviour, reason, options] of cases) {
    const { server, update, installedAsar, target, stateDir } = await release(t, { bytes: changed, behaviour });
    const progress = [];
    const result = await downloadUpdate(update, { installedAsar, onProgress: (p) => progress.push(p), ...options });
    assert.deepEqual([result.way, result.differential], ['whole', null], name);
    assert.deepEqual(reasonsOf(result), [['ranges', reason], ['compressed', 'not-offered']], name);
    assert.ok(fs.readFileSync(target).equals(changed), name);
    assert.deepEqual(leftIn(stateDir), ['app-1.2.0.asar'], name);
    assert.equal(server.stats.requests.filter((r) => r.path === '/app.asar' && r.range === null).length, 1, name);
    // What the ranges fetched before the fall stays counted: the figures never go back.
    for (let i = 1; i < progress.length; i += 1) assert.ok(progress[i].transferred >= progress[i - 1].transferred, name);
    const last = progress.at(-1);
    assert.equal(last.transferred, last.total, name);
    assert.ok(last.total >= changed.length, name);
    assert.equal(last.reused, 0, name);
  }
});

test("the testing entry on Windows paths (Wine's Z:) takes the ranges: the installed archive is read through its file system", async (t) => {
  const { server, installedAsar } = await release(t);
  const stateDir = path.join(scratch(t), 'state');
  const handover = createHandover({ platform: 'win32', fs: wineFs, paths: { resourcesPath: winPath(path.dirname(installedAsar)) } });
  const update = await handover.checkForUpdate({
    url: `${server.base}/stable.json`,
    publicKeys: [key.line],
    appId: 'com.example.app',
    currentVersion: '1.0.0',
    stateDir: winPath(stateDir),
  });
  const result = await handover.downloadUpdate(update);
  assert.deepEqual([result.way, result.reasons], ['ranges', []]);
  assert.ok(result.differential.reusedBytes > newArchive.length / 2);
  assert.equal(result.path, `${winPath(stateDir)}\\app-1.2.0.asar`);
  assert.ok(fs.readFileSync(path.join(stateDir, 'app-1.2.0.asar')).equals(newArchive));
});

test('a cut whole download waiting to be resumed goes first: the ranges and the compressed archive are left for it', async (t) => {
  const { server, update, installedAsar, target } = await release(t, { compress: true, behaviour: { cutAfter: 300000 }, brBehaviour: { status: 404 } });
  // No ranges, no compressed archive: the whole download is cut.
  await assert.rejects(downloadUpdate(update, { installedAsar, differential: false }), { code: 'ERR_HANDOVER_DOWNLOAD', message: /kept, for a resume/ });
  server.serve('/app.asar.br', brotliOf(newArchive));
  const result = await downloadUpdate(update, { installedAsar });
  assert.equal(result.way, 'whole');
  assert.deepEqual(reasonsOf(result), [['ranges', 'resume-pending'], ['compressed', 'resume-pending']]);
  assert.ok(fs.readFileSync(target).equals(newArchive));
  assert.match(server.stats.requests.at(-1).range, /^bytes=\d+-$/);
});
