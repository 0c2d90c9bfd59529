'use strict';
// downloadUpdate for a release that carries app.asar.unpacked, against a real
// HTTP server on 127.0.0.1: nothing fetched when the installed folder already
// holds the files; else the tar fetched like the archive, extracted, checked;
// hostile tars refused with nothing left behind.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');
const { createUpdater } = require('../lib/updater.js');
const { writeFolderTar } = require('../lib/unpacked/tar.js');
const { createHandover } = require('../testing.js');
const { scratch, winPath, wineFs } = require('./support.js');
const { sha512, signingKey, manifestFields, envelopeFor, releaseServer } = require('./release-support.js');
const { makeUnpackedAsar, writeFolder, tarEntry, rawTar } = require('./unpacked-support.js');

const key = signingKey();
const NATIVE = 'node_modules/native/build/Release/addon.node';
const NEW_FILES = { [NATIVE]: crypto.randomBytes(256 * 1024), 'node_modules/native/index.js': 'module.exports = 2' };
const OLD_FILES = { [NATIVE]: crypto.randomBytes(256 * 1024 - 3), 'node_modules/native/index.js': 'module.exports = 2' };
const archive = makeUnpackedAsar({ 'package.json': '{"name":"app"}', 'main.js': 'require("native")' }, NEW_FILES);

async function tarOf(dir, files) {
  const chunks = [];
  await writeFolderTar(fs, writeFolder(path.join(dir, `src-${crypto.randomBytes(4).toString('hex')}`), files), (bytes) => chunks.push(bytes));
  return Buffer.concat(chunks);
}

// A published release of `archiveBytes` with `tar` as its unpacked tar, an
// installed app whose app.asar.unpacked holds `installed` (null: no folder),
// and the update that checkForUpdate resolves with. `packedTar`: the tar's
// compressed file in the manifest (true: the tar's Brotli bytes), served
// as `packedTarBehaviour` says.
// `windows`: the app is a Windows one (the testing entry on Windows paths,
// Wine's Z: standing for this host's root), and so are the paths it is given.
async function release(t, { tar, installed = OLD_FILES, tarBehaviour = {}, archiveBytes = archive, windows = false, archiveBehaviour = {}, packedTar, packedTarBehaviour = {} } = {}) {
  const dir = scratch(t);
  const tarBytes = tar ?? (await tarOf(dir, NEW_FILES));
  const server = await releaseServer(t);
  const unpacked = { url: 'tars/app.asar.unpacked.tar', size: tarBytes.length, sha512: sha512(tarBytes) };
  if (packedTar) {
    const brotli = packedTar === true ? zlib.brotliCompressSync(tarBytes) : packedTar;
    unpacked.compressed = { url: 'tars/app.asar.unpacked.tar.br', size: brotli.length, sha512: sha512(brotli), encoding: 'br' };
    server.serve('/tars/app.asar.unpacked.tar.br', brotli, packedTarBehaviour);
  }
  server.serve('/stable.json', envelopeFor(manifestFields(archiveBytes, { unpacked, runtime: { electron: '>=30' } }), [key]));
  server.serve('/app.asar', archiveBytes, archiveBehaviour);
  server.serve('/tars/app.asar.unpacked.tar', tarBytes, tarBehaviour);
  const installedAsar = path.join(dir, 'app', 'resources', 'app.asar');
  fs.mkdirSync(path.dirname(installedAsar), { recursive: true });
  if (installed !== null) writeFolder(`${installedAsar}.unpacked`, installed);
  const appPath = windows ? winPath : (p) => p;
  const stateDir = appPath(path.join(dir, 'state'));
  const updater = windows ? createHandover({ platform: 'win32', fs: wineFs, paths: { resourcesPath: appPath(path.dirname(installedAsar)) } }) : createUpdater();
  const update = await updater.checkForUpdate({
    url: server.url('/stable.json'),
    publicKeys: [key.line],
    appId: 'com.example.app',
    currentVersion: '1.0.0',
    electronVersion: '30.0.0',
    stateDir,
  });
  const progress = [];
  const download = (options = {}) => updater.downloadUpdate(update, { ...(windows ? {} : { installedAsar }), onProgress: (p) => progress.push(p), ...options });
  const tarRequests = () => server.requests.filter((r) => r.path === '/tars/app.asar.unpacked.tar');
  const packedTarRequests = () => server.requests.filter((r) => r.path === '/tars/app.asar.unpacked.tar.br');
  return { dir, server, stateDir, update, download, progress, tarRequests, packedTarRequests, tarBytes, installedAsar };
}

function filesUnder(folder) {
  const found = {};
  const walk = (dir, prefix) => {
    for (const name of fs.readdirSync(dir)) {
      const file = path.join(dir, name);
      if (fs.statSync(file).isDirectory()) walk(file, `${prefix}${name}/`);
      else found[`${prefix}${name}`] = fs.readFileSync(file);
    }
  };
  walk(folder, '');
  return found;
}

test('an installed folder that holds every listed file: nothing more is fetched, and unpackedPath is null', async (t) => {
  const r = await release(t, { installed: { ...NEW_FILES, 'extra.txt': 'kept' } });
  assert.equal(r.update.unpacked.url, `${r.server.base}/tars/app.asar.unpacked.tar`);
  const result = await r.download();
  assert.equal(result.unpackedPath, null);
  assert.equal(r.tarRequests().length, 0);
  assert.deepEqual(fs.readdirSync(r.stateDir).sort(), ['accepted-versions.json', 'app-1.2.0.asar']);
  // The tar is not fetched, so it is never in the total.
  assert.ok(r.progress.every((p) => p.total === archive.length));
  assert.deepEqual([r.progress.at(-1).transferred, r.progress.at(-1).total], [archive.length, archive.length]);
  assert.equal(result.unpackedWay, null);
});

test('an archive that lists no unpacked file needs no folder: the tar is not fetched, even with nothing installed', async (t) => {
  const plain = makeUnpackedAsar({ 'main.js': 'no native code' }, {});
  const r = await release(t, { archiveBytes: plain, installed: null });
  // Outside a packaged app there is no installed archive to compare with.
  assert.equal(process.resourcesPath, undefined);
  assert.equal((await r.download({ installedAsar: undefined })).unpackedPath, null);
  assert.equal(r.tarRequests().length, 0);
});

test('a changed native module: the tar is fetched, extracted beside the version, and checked', async (t) => {
  for (const installed of [OLD_FILES, null]) {
    const r = await release(t, { installed });
    const result = await r.download();
    const expected = path.join(r.stateDir, '1.2.0', 'app.asar.unpacked');
    assert.equal(result.unpackedPath, expected);
    assert.deepEqual(filesUnder(expected), Object.fromEntries(Object.entries(NEW_FILES).map(([name, content]) => [name, Buffer.from(content)])));
    assert.deepEqual([result.way, result.unpackedWay], ['whole', 'whole']);
    // The archive's part counts the archive; once its list shows that the
    // tar is needed, the total grows by the tar. Transferred only rises.
    const total = archive.length + r.tarBytes.length;
    assert.ok(r.progress.every((p) => p.total === archive.length || p.total === total));
    for (let i = 1; i < r.progress.length; i += 1) {
      assert.ok(r.progress[i].transferred > r.progress[i - 1].transferred);
      assert.ok(r.progress[i].total >= r.progress[i - 1].total);
    }
    assert.deepEqual([r.progress.at(-1).transferred, r.progress.at(-1).total, r.progress.at(-1).reused], [total, total, 0]);
    // Asked again, the verified archive and tar are not fetched again, and no figure is told.
    r.progress.length = 0;
    assert.deepEqual(await r.download(), { ...result, way: 'cached', unpackedWay: 'cached', reasons: [] });
    assert.equal(r.tarRequests().length, 1);
    assert.deepEqual(r.progress, []);
  }
});

test('a Windows app: unpackedPath is a Windows path, and the installed folder beside resources\\app.asar is the one compared', async (t) => {
  const changed = await release(t, { windows: true });
  const result = await changed.download();
  assert.equal(result.unpackedPath, `${changed.stateDir}\\1.2.0\\app.asar.unpacked`);
  assert.deepEqual(Object.keys(filesUnder(wineFs.realpathSync(result.unpackedPath))).sort(), Object.keys(NEW_FILES).sort());
  assert.equal(changed.tarRequests().length, 1);

  const same = await release(t, { windows: true, installed: NEW_FILES });
  assert.equal((await same.download()).unpackedPath, null);
  assert.equal(same.tarRequests().length, 0);
});

test('the tar is resumed after a cut, capped at its signed size, and its SHA-512 checked', async (t) => {
  const cut = await release(t, { tarBehaviour: { cutAfter: 100 * 1024 } });
  await assert.rejects(cut.download(), { code: 'ERR_HANDOVER_DOWNLOAD' });
  const result = await cut.download();
  assert.ok(result.unpackedPath !== null);
  assert.equal(cut.tarRequests().at(-1).range, `bytes=${100 * 1024}-`);

  const dir = scratch(t);
  const good = await tarOf(dir, NEW_FILES);
  const other = await tarOf(dir, { ...NEW_FILES, 'node_modules/native/index.js': 'module.exports = 3' });
  const changed = await release(t, { tar: good, tarBehaviour: {} });
  changed.server.serve('/tars/app.asar.unpacked.tar', other);
  await assert.rejects(changed.download(), { code: 'ERR_HANDOVER_CHECKSUM' });
  changed.server.serve('/tars/app.asar.unpacked.tar', good, { extra: Buffer.from('more') });
  await assert.rejects(changed.download(), { code: 'ERR_HANDOVER_CHECKSUM' });
  assert.ok(!fs.existsSync(path.join(changed.stateDir, '1.2.0')));
});

test('hostile tars are refused naming the entry, with nothing left behind', async (t) => {
  const native = NEW_FILES[NATIVE];
  const good = [tarEntry(NATIVE, { data: native }), tarEntry('node_modules/native/index.js', { data: NEW_FILES['node_modules/native/index.js'] })];
  const outside = path.join(scratch(t), 'outside-evil');
  const whole = rawTar(...good);
  const cases = [
    ['a ".." name', rawTar(...good, tarEntry('node_modules/../../evil', { data: 'x' })), /"node_modules\/\.\.\/\.\.\/evil": its name has a "\.\." part/],
    ['an absolute name', rawTar(...good, tarEntry(outside, { data: 'x' })), /its name is absolute/],
    ['a name in the prefix field that climbs out', rawTar(...good, tarEntry('evil', { data: 'x', prefix: '..' })), /"\.\.\/evil": its name has a "\.\." part/],
    ['a symbolic link', rawTar(...good, tarEntry('node_modules/link', { type: '2' })), /"node_modules\/link": it is not a regular file or a folder \(type "2"\)/],
    ['a hard link', rawTar(...good, tarEntry('node_modules/hard', { type: '1' })), /type "1"/],
    ['a character device', rawTar(...good, tarEntry('node_modules/dev', { type: '3' })), /type "3"/],
    ['a reserved device name', rawTar(...good, tarEntry('node_modules/native/CON.node', { data: 'x' })), /reserved device name CON\.node/],
    ['a drive', rawTar(...good, tarEntry('C:/evil', { data: 'x' })), /its name has a drive/],
    ['a colon (a stream)', rawTar(...good, tarEntry('node_modules/a.node:evil', { data: 'x' })), /its name holds a colon/],
    ['a trailing dot', rawTar(...good, tarEntry('node_modules/native.', { data: 'x' })), /ending in a dot or a space/],
    ['a backslash', rawTar(...good, tarEntry('node_modules\\..\\evil', { data: 'x' })), /backslash/],
    ['two names equal but for case', rawTar(...good, tarEntry('node_modules/Native/other.js', { data: 'x' })), /folder "node_modules\/Native" differs from "node_modules\/native" only in case/],
    ['two files equal but for case', rawTar(...good, tarEntry('node_modules/native/INDEX.js', { data: 'x' })), /differs from "node_modules\/native\/index\.js" only in case/],
    ['a file under a file', rawTar(...good, tarEntry('node_modules/native/index.js/x', { data: 'x' })), /its folder "node_modules\/native\/index\.js" is a file/],
    ['a truncated tar', whole.subarray(0, 512 + 1000), /the tar ends inside it/],
    ['no end marker', whole.subarray(0, whole.length - 1024), /ends before its end marker/],
    ['a damaged header', (() => { const bytes = Buffer.from(whole); bytes[10] ^= 1; return bytes; })(), /not a valid ustar header/],
    ['a folder missing a listed file', rawTar(good[1]), /does not hold the unpacked files the new archive lists: node_modules\/native\/build\/Release\/addon\.node \(missing\)/],
  ];
  for (const [name, tar, message] of cases) {
    const r = await release(t, { tar });
    await assert.rejects(r.download(), (error) => {
      assert.equal(error.code, 'ERR_HANDOVER_ARCHIVE', `${name}: ${error.message}`);
      assert.match(error.message, message, name);
      assert.match(error.message, /It was removed; nothing was installed\.$/, name);
      return true;
    });
    assert.deepEqual(fs.readdirSync(r.stateDir).sort(), ['accepted-versions.json', 'app-1.2.0.asar'], name);
    assert.ok(!fs.existsSync(outside), name);
    assert.ok(!fs.existsSync(path.join(r.dir, 'evil')) && !fs.existsSync(path.join(r.stateDir, '..', 'evil')), name);
  }
});

test('an archive that lists a file without its integrity hash brings the tar, even when the size matches', async (t) => {
  const hashless = makeUnpackedAsar({ 'main.js': 'x' }, NEW_FILES, { noIntegrity: true });
  const r = await release(t, { archiveBytes: hashless, installed: { ...NEW_FILES, [NATIVE]: crypto.randomBytes(NEW_FILES[NATIVE].length) } });
  const result = await r.download();
  assert.ok(fs.readFileSync(path.join(result.unpackedPath, NATIVE)).equals(NEW_FILES[NATIVE]));
  assert.equal(r.tarRequests().length, 1);
});

test('two instances extracting one version: one waits its turn (ERR_HANDOVER_BUSY), neither blames the release or removes the other\'s tar', async (t) => {
  const r = await release(t);
  const folder = path.join(r.stateDir, '1.2.0', 'app.asar.unpacked');
  const tar = path.join(r.stateDir, 'app-1.2.0.asar.unpacked.tar');
  // Each instance is an updater of its own, on a file system that holds it
  // at one step: the first right after its extraction took the folder's
  // name, the second right after it removed what had that name.
  const step = () => {
    let reached;
    let go;
    return { reached: new Promise((resolve) => (reached = resolve)), signal: () => reached(), gate: new Promise((resolve) => (go = resolve)), open: () => go() };
  };
  const placed = step();
  const removed = step();
  const hooked = (hooks) => Object.create(fs, { promises: { value: Object.assign(Object.create(fs.promises), hooks) } });
  const first = hooked({
    rename: async (from, to) => {
      await fs.promises.rename(from, to);
      if (to === folder) {
        placed.signal();
        await placed.gate;
      }
    },
  });
  const second = hooked({
    rm: async (file, options) => {
      await fs.promises.rm(file, options);
      if (file === folder) {
        removed.signal();
        await removed.gate;
      }
    },
  });
  const instance = async (fileSystem) => {
    const updater = createUpdater({ fs: fileSystem });
    const update = await updater.checkForUpdate({ url: r.server.url('/stable.json'), publicKeys: [key.line], appId: 'com.example.app', currentVersion: '1.0.0', electronVersion: '30.0.0', stateDir: r.stateDir });
    return updater.downloadUpdate(update, { installedAsar: r.installedAsar });
  };
  const settled = (promise) => promise.then((value) => ({ value }), (error) => ({ error }));

  const one = settled(instance(first));
  await placed.reached;
  const two = settled(instance(second));
  // The second instance ends, or reaches the folder while the first holds it.
  await Promise.race([two, removed.reached]);
  placed.open();
  const a = await one;
  removed.open();
  const b = await two;
  for (const [name, outcome] of [['first', a], ['second', b]]) {
    if (outcome.error) assert.equal(outcome.error.code, 'ERR_HANDOVER_BUSY', `${name}: ${outcome.error.message}`);
    else assert.equal(outcome.value.unpackedPath, folder, name);
  }
  assert.ok(a.value, 'the first instance, which began, finishes');
  assert.ok(fs.readFileSync(tar).equals(r.tarBytes), 'the verified tar is kept');
  assert.deepEqual(filesUnder(folder), Object.fromEntries(Object.entries(NEW_FILES).map(([name, content]) => [name, Buffer.from(content)])));
  // Once the first is done, the second's next call succeeds.
  assert.equal((await instance(fs)).unpackedPath, folder);
});

test('an archive downloaded by an earlier call counts as reused, not transferred: the total is the tar alone', async (t) => {
  const r = await release(t, { tarBehaviour: { status: 503 } });
  await assert.rejects(r.download(), { code: 'ERR_HANDOVER_DOWNLOAD', message: /HTTP 503/ });
  r.server.serve('/tars/app.asar.unpacked.tar', r.tarBytes);
  r.progress.length = 0;
  const result = await r.download();
  assert.deepEqual([result.way, result.unpackedWay], ['cached', 'whole']);
  const tar = r.tarBytes.length;
  assert.ok(r.progress.length > 0);
  assert.ok(r.progress.every((p) => p.total === tar && p.reused === archive.length && p.transferred <= tar));
  assert.equal(r.progress.at(-1).transferred, tar);
});

// A native module that compresses well, for the tar's compressed file.
const PACKABLE_FILES = { [NATIVE]: Buffer.from('native code '.repeat(40000)), 'node_modules/native/index.js': 'module.exports = 4' };
const packableArchive = makeUnpackedAsar({ 'package.json': '{"name":"app"}', 'main.js': 'require("native")' }, PACKABLE_FILES);

test("the tar's compressed file is fetched instead of the tar, and extracted the same", async (t) => {
  const tar = await tarOf(scratch(t), PACKABLE_FILES);
  const r = await release(t, { tar, archiveBytes: packableArchive, packedTar: true });
  assert.equal(r.update.unpacked.compressed.url, `${r.server.base}/tars/app.asar.unpacked.tar.br`);
  assert.equal(r.update.unpacked.compressed.encoding, 'br');
  const result = await r.download();
  assert.equal(result.unpackedWay, 'compressed');
  assert.deepEqual(result.reasons.filter((reason) => reason.file === 'unpacked'), []);
  assert.deepEqual(filesUnder(result.unpackedPath), Object.fromEntries(Object.entries(PACKABLE_FILES).map(([name, content]) => [name, Buffer.from(content)])));
  assert.deepEqual([r.tarRequests().length, r.packedTarRequests().length], [0, 1]);
  // The figures count the compressed file's bytes, not the tar's.
  const fetched = packableArchive.length + r.update.unpacked.compressed.size;
  assert.deepEqual([r.progress.at(-1).transferred, r.progress.at(-1).total], [fetched, fetched]);
  assert.deepEqual(fs.readdirSync(r.stateDir).sort(), ['1.2.0', 'accepted-versions.json', 'app-1.2.0.asar', 'app-1.2.0.asar.unpacked.tar']);
});

test("any failure of the tar's compressed file falls back to the plain tar, and says why", async (t) => {
  const dir = scratch(t);
  const tar = await tarOf(dir, PACKABLE_FILES);
  const brotli = zlib.brotliCompressSync(tar);
  const cases = [
    ['404', { packedTarBehaviour: { status: 404 } }, 'http-error'],
    ['wrong bytes of its size', { packedTarBehaviour: {}, serve: Buffer.from(brotli).fill(7, 20, 40) }, 'hash-mismatch'],
    ['cut by a server that cannot resume', { packedTarBehaviour: { cutAfter: 100, etag: null } }, 'transport'],
    ['signed, decoding past its size', { packedTar: zlib.brotliCompressSync(Buffer.alloc(16 * 1024 * 1024)) }, 'decode-error'],
    ['signed, decoding to other bytes', { packedTar: zlib.brotliCompressSync(Buffer.from(tar).fill(0, 600, 700)) }, 'hash-mismatch'],
  ];
  for (const [name, { serve, ...setup }, reason] of cases) {
    const r = await release(t, { tar, archiveBytes: packableArchive, packedTar: true, ...setup });
    if (serve) r.server.serve('/tars/app.asar.unpacked.tar.br', serve);
    const result = await r.download();
    assert.equal(result.unpackedWay, 'whole', name);
    assert.deepEqual(result.reasons.filter((entry) => entry.file === 'unpacked').map((entry) => [entry.way, entry.reason]), [['compressed', reason]], name);
    assert.ok(fs.readFileSync(path.join(result.unpackedPath, NATIVE)).equals(PACKABLE_FILES[NATIVE]), name);
    assert.equal(r.tarRequests().length, 1, name);
    assert.deepEqual(fs.readdirSync(r.stateDir).sort(), ['1.2.0', 'accepted-versions.json', 'app-1.2.0.asar', 'app-1.2.0.asar.unpacked.tar'], name);
  }
  // A compressed tar no smaller than the tar is not fetched.
  const r = await release(t, { packedTar: zlib.brotliCompressSync(crypto.randomBytes(600 * 1024)) });
  const result = await r.download();
  assert.deepEqual(result.reasons.filter((entry) => entry.file === 'unpacked').map((entry) => [entry.way, entry.reason]), [['compressed', 'not-offered']]);
  assert.equal(r.packedTarRequests().length, 0);
});
