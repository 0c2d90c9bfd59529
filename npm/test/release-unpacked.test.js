'use strict';
// The publisher's side of app.asar.unpacked, through the real CLI: the pair
// check, the deterministic tar, --electron, and verify over the tar.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { spawnSync, execFileSync } = require('child_process');
const { scratch, write } = require('./support.js');
const { signingKey, releaseServer } = require('./release-support.js');
const { createUpdater } = require('../lib/updater.js');
const { makeUnpackedAsar, writeFolder, DEVICE_NAMES } = require('./unpacked-support.js');
const { readTarEntries } = require('../lib/unpacked/tar.js');
const { parseManifest } = require('../lib/release/manifest.js');

const CLI = path.join(__dirname, '..', 'cli', 'handover-release.js');

function cli(args, env = {}) {
  const clean = Object.fromEntries(Object.entries(process.env).filter(([name]) => !name.startsWith('HANDOVER_RELEASE_')));
  const result = spawnSync(process.execPath, [CLI, ...args], { env: { ...clean, ...env }, encoding: 'utf8' });
  return { status: result.status, stdout: result.stdout, stderr: result.stderr };
}

const LONG = `node_modules/${'a-rather-long-package-name/'.repeat(4)}build/Release/addon.node`;
const UNPACKED = { 'node_modules/native/build/Release/addon.node': 'native v2', 'node_modules/native/index.js': 'module.exports = 2', [LONG]: 'long' };
const asarBytes = makeUnpackedAsar({ 'package.json': '{"name":"app","version":"1.3.0"}' }, UNPACKED);

// The platform and architecture every release here is built for: this
// machine's, so that the app in the round trip takes it.
const TARGET = ['--platform', process.platform, '--arch', process.arch];

// A release folder: dist/app.asar with dist/app.asar.unpacked beside it, and a key.
function release(t, unpacked = UNPACKED) {
  const dir = scratch(t);
  const key = signingKey();
  const keyFile = write(path.join(dir, 'key.pem'), key.privateKey.export({ type: 'pkcs8', format: 'pem' }));
  const asar = write(path.join(dir, 'dist', 'app.asar'), asarBytes);
  writeFolder(`${asar}.unpacked`, unpacked);
  const out = path.join(dir, 'site', 'stable.json');
  fs.mkdirSync(path.dirname(out));
  const manifest = (...extra) => cli(['manifest', '--asar', asar, '--version', '1.3.0', '--app-id', 'com.example.app', '--key', keyFile, '--out', out, ...TARGET, ...extra]);
  return { dir, key, keyFile, asar, out, manifest, tar: path.join(dir, 'site', 'app.asar.unpacked.tar') };
}

const payloadOf = (out) => JSON.parse(Buffer.from(JSON.parse(fs.readFileSync(out, 'utf8')).payload, 'base64'));

async function tarNames(file) {
  const handle = await fs.promises.open(file, 'r');
  try {
    return (await readTarEntries(handle, (await handle.stat()).size)).map((entry) => `${entry.type}:${entry.name}`);
  } finally {
    await handle.close();
  }
}

test('the folder beside the archive is packed into a tar the manifest names, and verify checks it', async (t) => {
  const r = release(t);
  const made = r.manifest('--electron', '>=30 <31');
  assert.equal(made.status, 0, made.stderr);
  const manifest = payloadOf(r.out);
  const tarBytes = fs.readFileSync(r.tar);
  assert.deepEqual(manifest.unpacked, { url: 'app.asar.unpacked.tar', size: tarBytes.length, sha512: require('crypto').createHash('sha512').update(tarBytes).digest('base64') });
  assert.deepEqual(manifest.runtime, { electron: '>=30 <31' });
  // Sorted, folders before what they hold, the long name whole.
  const names = await tarNames(r.tar);
  assert.deepEqual(names.filter((name) => name.startsWith('file:')), [`file:${LONG}`, 'file:node_modules/native/build/Release/addon.node', 'file:node_modules/native/index.js']);
  assert.equal(names[0], 'folder:node_modules');
  // Another tar reader agrees: names, long name, contents.
  const listed = execFileSync('tar', ['-tvf', r.tar], { encoding: 'utf8' });
  assert.ok(listed.includes(LONG), listed);
  assert.match(listed, /^-rw-r--r-- 0\/0 +4 1970-01-01 00:00 /m);
  assert.equal(execFileSync('tar', ['-xOf', r.tar, LONG], { encoding: 'utf8' }), 'long');

  // A renewed expiry keeps both fields, and the tar still verifies.
  const renewed = cli(['sign', r.out, '--key', r.keyFile, '--expires-in', '5']);
  assert.equal(renewed.status, 0, renewed.stderr);
  assert.deepEqual([payloadOf(r.out).unpacked, payloadOf(r.out).runtime], [manifest.unpacked, manifest.runtime]);
  const ok = cli(['verify', r.out, '--public-key', r.key.line, '--asar', r.asar]);
  assert.equal(ok.status, 0, ok.stderr);
  assert.match(ok.stdout, /unpacked app\.asar\.unpacked\.tar \(\d+ bytes, matches .*\), Electron >=30 <31, expires/);

  // A tar that differs, or that misses a file the archive lists, is refused.
  const changed = Buffer.from(tarBytes);
  changed[600] ^= 1;
  const other = write(path.join(r.dir, 'other.tar'), changed);
  const bad = cli(['verify', r.out, '--public-key', r.key.line, '--asar', r.asar, '--unpacked-tar', other]);
  assert.equal(bad.status, 1);
  assert.match(bad.stderr, /does not match the manifest's SHA-512 for unpacked/);
  const missing = cli(['verify', r.out, '--public-key', r.key.line, '--asar', r.asar, '--unpacked-tar', path.join(r.dir, 'none.tar')]);
  assert.equal(missing.status, 1);
  assert.match(missing.stderr, /cannot be read/);
});

test('the same folder gives the same tar bytes, whatever its times, modes and creation order', (t) => {
  const first = release(t);
  assert.equal(first.manifest('--electron', '30').status, 0);
  const bytes = fs.readFileSync(first.tar);
  // The same files, made in another order, with other times and modes.
  const second = release(t, Object.fromEntries(Object.entries(UNPACKED).reverse()));
  const addon = path.join(`${second.asar}.unpacked`, 'node_modules/native/build/Release/addon.node');
  fs.utimesSync(addon, new Date('2030-01-01'), new Date('2030-01-01'));
  fs.chmodSync(addon, 0o700);
  assert.equal(second.manifest('--electron', '30').status, 0);
  assert.ok(fs.readFileSync(second.tar).equals(bytes));
});

test('a folder that does not hold what the archive lists is refused, naming the first files', (t) => {
  const cases = [
    ['a missing file', { 'node_modules/native/index.js': 'module.exports = 2', [LONG]: 'long' }, /addon\.node \(missing\)/],
    ['other content', { ...UNPACKED, 'node_modules/native/index.js': 'module.exports = 3' }, /index\.js \(other content\)/],
    ['another size', { ...UNPACKED, [LONG]: 'longer' }, /addon\.node \(6 bytes, not 4\)/],
    ['everything wrong', {}, /\(missing\), .*\(missing\), .*\(missing\)$/m],
  ];
  for (const [name, files, message] of cases) {
    const r = release(t, files);
    const result = r.manifest('--electron', '30');
    assert.equal(result.status, 1, name);
    assert.match(result.stderr, /does not hold the unpacked files/, name);
    assert.match(result.stderr, message, name);
    assert.ok(!fs.existsSync(r.out), name);
    assert.ok(!fs.existsSync(r.tar), name);
  }
});

test('a folder with a .node file needs --electron; a range that does not parse is a usage error', (t) => {
  const r = release(t);
  const without = r.manifest();
  assert.equal(without.status, 1);
  assert.match(without.stderr, /native modules need --electron <range>/);
  assert.ok(!fs.existsSync(r.out));
  const wrong = r.manifest('--electron', 'not a range');
  assert.equal(wrong.status, 2);
  assert.match(wrong.stderr, /--electron "not a range" is not a semver range/);

  // --unpacked names another folder, --unpacked-url the tar's URL.
  const moved = release(t);
  const folder = path.join(moved.dir, 'elsewhere');
  fs.renameSync(`${moved.asar}.unpacked`, folder);
  const made = moved.manifest('--unpacked', folder, '--unpacked-url', 'https://cdn.example.com/u.tar', '--electron', '30');
  assert.equal(made.status, 0, made.stderr);
  assert.equal(payloadOf(moved.out).unpacked.url, 'https://cdn.example.com/u.tar');
  fs.rmSync(path.join(folder, LONG));
  const refused = moved.manifest('--unpacked', folder, '--electron', '30');
  assert.equal(refused.status, 1);
  assert.match(refused.stderr, /a-rather-long-package-name.*\(missing\)/);
});

test('no folder: no unpacked field; a folder holding a link or a name Windows cannot take is refused', (t) => {
  const r = release(t, {});
  fs.rmSync(`${r.asar}.unpacked`, { recursive: true });
  // An archive that lists no unpacked file (one that does is refused without its folder).
  fs.writeFileSync(r.asar, makeUnpackedAsar({ 'package.json': '{"name":"app","version":"1.3.0"}' }, {}));
  const made = r.manifest();
  assert.equal(made.status, 0, made.stderr);
  assert.equal(payloadOf(r.out).unpacked, undefined);
  assert.equal(payloadOf(r.out).runtime, undefined);

  // What no app would extract is not packed either.
  const cases = [
    ['a link', (folder) => fs.symlinkSync('/etc/passwd', path.join(folder, 'node_modules', 'passwd')), /node_modules\/passwd is neither a regular file nor a folder/],
    ['names equal but for case', (folder) => write(path.join(folder, 'node_modules', 'Native', 'x.js'), 'x'), /node_modules\/native.*differs from "node_modules\/Native" only in case/],
    ['a device name', (folder) => write(path.join(folder, 'node_modules', 'aux.js'), 'x'), /reserved device name aux\.js/],
  ];
  for (const [name, spoil, message] of cases) {
    const spoilt = release(t);
    spoil(`${spoilt.asar}.unpacked`);
    const result = spoilt.manifest('--electron', '30');
    assert.equal(result.status, 1, name);
    assert.match(result.stderr, message, name);
    assert.ok(!fs.existsSync(spoilt.out) && !fs.existsSync(spoilt.tar), name);
  }
});

test('a device name with spaces or dots before its extension is refused in the folder, as the app refuses it in the tar', async (t) => {
  for (const [name, refused] of DEVICE_NAMES.filter(([, refused]) => refused)) {
    const r = release(t);
    write(path.join(`${r.asar}.unpacked`, 'node_modules', ...name.split('/')), 'x');
    const result = r.manifest('--electron', '30');
    assert.equal(result.status, 1, `${name}: ${result.stderr}`);
    assert.match(result.stderr, /reserved device name|ending in a dot/, name);
    assert.ok(!fs.existsSync(r.out) && !fs.existsSync(r.tar), name);
  }
  const r = release(t);
  const taken = DEVICE_NAMES.filter(([, refused]) => !refused).map(([name]) => `node_modules/${name}`);
  for (const name of taken) write(path.join(`${r.asar}.unpacked`, ...name.split('/')), 'x');
  const made = r.manifest('--electron', '30');
  assert.equal(made.status, 0, made.stderr);
  const names = await tarNames(r.tar);
  for (const name of taken) assert.ok(names.includes(`file:${name}`), name);
});

test('a header that lists an unpacked file named with "..", "." or an empty part is refused, whatever lies where it points', (t) => {
  const cases = [
    // [name in the header, where a path join of it onto the folder lands]
    ['../outside.bin', (folder) => path.join(folder, '..', 'outside.bin'), /"\.\.\/outside\.bin" \(its name has a "\.\." part\)/],
    ['./inside.bin', (folder) => path.join(folder, 'inside.bin'), /"\.\/inside\.bin" \(its name has a "\." part\)/],
    ['/inside.bin', (folder) => path.join(folder, 'inside.bin'), /"\/inside\.bin" \(its name has an empty part\)/],
  ];
  for (const [name, landing, message] of cases) {
    const r = release(t);
    write(r.asar, makeUnpackedAsar({ 'package.json': '{"name":"app","version":"1.3.0"}' }, { ...UNPACKED, [name]: 'beside' }));
    write(landing(`${r.asar}.unpacked`), 'beside');
    const result = r.manifest('--electron', '30');
    assert.equal(result.status, 1, `${name}: ${result.stderr}`);
    assert.match(result.stderr, /lists unpacked files no app would take/, name);
    assert.match(result.stderr, message, name);
    assert.ok(!fs.existsSync(r.out) && !fs.existsSync(r.tar), name);
  }
});

test('the app reads runtime and unpacked, and refuses a range or a tar field that is wrong', () => {
  const base = {
    schema: 1,
    appId: 'a',
    channel: 'stable',
    version: '1.0.0',
    releasedAt: '2026-01-01T00:00:00Z',
    expiresAt: '2026-02-01T00:00:00Z',
    archive: { url: 'a.asar', size: 1, sha512: 'A'.repeat(86) + '==' },
  };
  const bytes = (fields) => Buffer.from(JSON.stringify({ ...base, ...fields }));
  const unpacked = { url: 'a.asar.unpacked.tar', size: 1024, sha512: 'g'.repeat(86) + '==' };
  const read = parseManifest(bytes({ unpacked, runtime: { electron: '^30.1.0' } }));
  assert.deepEqual([read.unpacked, read.runtime], [{ ...unpacked, compressed: null }, { electron: '^30.1.0' }]);
  assert.deepEqual([parseManifest(bytes({})).unpacked, parseManifest(bytes({})).runtime], [null, { electron: null }]);
  const compressed = { url: 'a.asar.unpacked.tar.br', size: 10, sha512: 'w'.repeat(86) + '==', encoding: 'br' };
  assert.deepEqual(parseManifest(bytes({ unpacked: { ...unpacked, compressed } })).unpacked.compressed, compressed);
  assert.deepEqual(parseManifest(bytes({ target: { platform: 'win32', arch: 'arm64' } })).target, { platform: 'win32', arch: 'arm64' });
  assert.equal(parseManifest(bytes({})).target, null);
  for (const [fields, message] of [
    [{ runtime: { electron: 'thirty' } }, /runtime\.electron "thirty" is not a semver range/],
    [{ runtime: { electron: '' } }, /runtime\.electron "" is not a semver range/],
    [{ runtime: 30 }, /runtime is not an object/],
    [{ unpacked: { ...unpacked, size: 0 } }, /unpacked\.size/],
    [{ unpacked: { ...unpacked, url: '' } }, /unpacked\.url/],
    [{ unpacked: { ...unpacked, sha512: 'x' } }, /unpacked\.sha512/],
    [{ unpacked: { ...unpacked, compressed: { url: 'x.br', size: 1, sha512: 'w'.repeat(86) + '==' } } }, /unpacked\.compressed\.encoding/],
    [{ target: 'win32' }, /target is not an object/],
    [{ target: { platform: 'windows', arch: 'x64' } }, /target\.platform "windows"/],
    [{ target: { platform: 'win32', arch: '' } }, /target\.arch ""/],
  ]) {
    assert.throws(() => parseManifest(bytes(fields)), (error) => error.code === 'ERR_HANDOVER_MANIFEST' && message.test(error.message));
  }
});

test('the round trip: what the CLI publishes, the app checks, downloads and extracts as the folder it was made from', async (t) => {
  const r = release(t);
  assert.equal(r.manifest('--electron', '>=30 <31').status, 0);
  const server = await releaseServer(t);
  server.serve('/app/stable.json', fs.readFileSync(r.out));
  server.serve('/app/app.asar', fs.readFileSync(r.asar));
  server.serve('/app/app.asar.unpacked.tar', fs.readFileSync(r.tar));
  const installedAsar = path.join(r.dir, 'installed', 'resources', 'app.asar');
  writeFolder(`${installedAsar}.unpacked`, { ...UNPACKED, 'node_modules/native/build/Release/addon.node': 'native v1' });
  const updater = createUpdater();
  const options = { url: server.url('/app/stable.json'), publicKeys: [r.key.line], appId: 'com.example.app', currentVersion: '1.2.0', stateDir: path.join(r.dir, 'state') };
  const skipped = [];
  assert.equal(await updater.checkForUpdate({ ...options, electronVersion: '31.0.0', onSkipped: (s) => skipped.push(s) }), null);
  assert.deepEqual(skipped, [{ version: '1.3.0', reason: 'runtime', required: '>=30 <31', running: '31.0.0' }]);
  const update = await updater.checkForUpdate({ ...options, electronVersion: '30.2.0' });
  const downloaded = await updater.downloadUpdate(update, { installedAsar });
  for (const [name, content] of Object.entries(UNPACKED)) {
    assert.equal(fs.readFileSync(path.join(downloaded.unpackedPath, ...name.split('/')), 'utf8'), content, name);
  }
});
