'use strict';
// The deltas a release publishes, through the real CLI (a child process):
// `manifest --delta-from` and `--delta-from-dir` write one per older
// archive and sign them in archive.deltas; a renewal keeps them; `verify`
// decodes each with its old archive and refuses one that gives other
// bytes; and an app that runs the old release downloads the delta from a
// server on 127.0.0.1. Deltas need a Node whose zlib has zstd with
// dictionaries: on another Node only the refusal runs here
// (zstd-node.test.js runs this file on such a Node too).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');
const { spawnSync, execFile } = require('child_process');
const envelopes = require('../lib/release/envelope.js');
const { parseManifest } = require('../lib/release/manifest.js');
const { hasZstdDictionary } = require('../lib/download/delta.js');
const { checkForUpdate, downloadUpdate } = require('../index.js');
const { scratch, write } = require('./support.js');
const { makeAsar, sha512, signingKey, manifestFields, envelopeFor, releaseServer } = require('./release-support.js');
const { pseudoRandom } = require('./chunk-support.js');

const CLI = path.join(__dirname, '..', 'cli', 'handover-release.js');
const zstd = hasZstdDictionary();
const needsZstd = zstd ? false : `this Node (${process.version}) has no zstd with dictionaries`;

const blob = pseudoRandom(256 * 1024, 'blob');
// Release `version` of the app: the same blob with a few bytes of its own.
function archiveOf(version) {
  const edit = Buffer.from(`release ${version}`);
  return makeAsar({ 'package.json': JSON.stringify({ name: 'app', version }), 'main.js': `version ${version}`, 'lib/blob.bin': Buffer.concat([blob.subarray(0, 1000), edit, blob.subarray(1000)]) });
}

function environment(key) {
  const clean = Object.fromEntries(Object.entries(process.env).filter(([name]) => !name.startsWith('HANDOVER_RELEASE_')));
  return key ? { ...clean, HANDOVER_RELEASE_KEY: key.privateKey.export({ type: 'pkcs8', format: 'pem' }) } : clean;
}

function cli(args, key) {
  const result = spawnSync(process.execPath, [CLI, ...args], { env: environment(key), encoding: 'utf8' });
  return { status: result.status, stdout: result.stdout, stderr: result.stderr };
}

// The same, without blocking this process: for a CLI that fetches from this test's server.
function cliAsync(args) {
  return new Promise((resolve) => {
    execFile(process.execPath, [CLI, ...args], { env: environment(null), encoding: 'utf8' }, (error, stdout, stderr) => resolve({ status: error ? error.code : 0, stdout, stderr }));
  });
}

// A publishing folder: the new archive build/app.asar (version 2.0.0), the
// older releases' archives in releases/ (app-<v>.asar), and site/ for
// what the CLI writes.
function workspace(t, olderVersions = ['1.0.0', '1.1.0']) {
  const dir = scratch(t);
  const key = signingKey();
  const asar = write(path.join(dir, 'build', 'app.asar'), archiveOf('2.0.0'));
  const older = Object.fromEntries(olderVersions.map((version) => [version, write(path.join(dir, 'releases', `app-${version}.asar`), archiveOf(version))]));
  const site = path.join(dir, 'site');
  const manifest = (...flags) => cli(['manifest', '--asar', asar, '--version', '2.0.0', '--app-id', 'com.example.app', '--out', path.join(site, 'stable.json'), ...flags], key);
  const read = () => parseManifest(envelopes.verifyEnvelope(fs.readFileSync(path.join(site, 'stable.json')), [envelopes.parsePublicKey(key.line)]).payload);
  return { dir, key, asar, older, site, manifest, read };
}

test('without zstd in this Node, --delta-from is refused before anything is written, naming the Node it needs', { skip: zstd && 'this Node has zstd with dictionaries' }, (t) => {
  const space = workspace(t);
  for (const flags of [['--delta-from', space.older['1.1.0']], ['--delta-from-dir', path.dirname(space.older['1.1.0'])]]) {
    const made = space.manifest(...flags);
    assert.equal(made.status, 1, made.stderr);
    assert.match(made.stderr, /needs Node's zstd with dictionaries \(Node 22\.19 or later on 22\.x, or 24\.6 or later\); this is Node 20\./);
    assert.equal(fs.existsSync(space.site), false);
  }
});

test('the delta options are checked before any work', (t) => {
  const space = workspace(t);
  const cases = [
    [['--deltas', '2'], 2, /--deltas goes with --delta-from-dir/],
    [['--delta-from-dir', space.dir, '--deltas', '0'], 2, /--deltas takes a number of releases from 1 to 100, got "0"/],
    [['--delta-from-dir', space.dir, '--deltas', 'all'], 2, /--deltas takes a number/],
  ];
  for (const [flags, status, message] of cases) {
    const made = space.manifest(...flags);
    assert.equal(made.status, status, made.stderr);
    assert.match(made.stderr, message);
    assert.equal(fs.existsSync(space.site), false);
  }
});

test('manifest --delta-from writes a delta per old archive, each decoding with it to the new archive, and signs them', { skip: needsZstd }, (t) => {
  const space = workspace(t);
  const made = space.manifest('--delta-from', space.older['1.0.0'], '--delta-from', space.older['1.1.0']);
  assert.equal(made.status, 0, made.stderr);
  assert.deepEqual(fs.readdirSync(space.site).sort(), ['app.asar.chunks', 'app.asar.from-1.0.0.zst', 'app.asar.from-1.1.0.zst', 'stable.json']);
  const newBytes = fs.readFileSync(space.asar);
  const { deltas } = space.read().archive;
  assert.deepEqual(
    deltas.map((delta) => delta.from),
    ['1.0.0', '1.1.0'].map((version) => ({ version, sha512: sha512(fs.readFileSync(space.older[version])) })),
  );
  for (const delta of deltas) {
    const bytes = fs.readFileSync(path.join(space.site, delta.url));
    assert.deepEqual([delta.url, delta.size, delta.sha512], [`app.asar.from-${delta.from.version}.zst`, bytes.length, sha512(bytes)]);
    assert.ok(bytes.length < 2000, `${bytes.length} bytes`);
    const decoded = zlib.zstdDecompressSync(bytes, { dictionary: fs.readFileSync(space.older[delta.from.version]) });
    assert.ok(decoded.equals(newBytes));
    assert.match(made.stderr, new RegExp(`wrote .*app\\.asar\\.from-${delta.from.version.replace(/\./g, '\\.')}\\.zst: ${bytes.length} bytes, the delta from ${delta.from.version}`));
  }

  // The same version twice, or the new archive itself, is refused.
  const twin = write(path.join(space.dir, 'other', 'app-1.1.0.asar'), makeAsar({ 'package.json': JSON.stringify({ name: 'app', version: '1.1.0' }), 'main.js': 'a rebuild' }));
  const refusals = [
    [['--delta-from', space.older['1.1.0'], '--delta-from', twin], /both say version 1\.1\.0 but differ/],
    [['--delta-from', space.asar], /is the new archive itself/],
    [['--delta-from', path.join(space.dir, 'missing.asar')], /missing\.asar cannot be read \(ENOENT\)/],
  ];
  for (const [flags, message] of refusals) {
    const refused = space.manifest(...flags);
    assert.equal(refused.status, 1, refused.stderr);
    assert.match(refused.stderr, message);
  }
});

test('manifest --delta-from-dir takes the last --deltas releases below the new version, read from their own package.json', { skip: needsZstd }, (t) => {
  const space = workspace(t, ['0.9.0', '1.0.0', '1.1.0', '1.2.0-beta.1', '1.2.0', '3.0.0']);
  const releases = path.dirname(space.older['1.0.0']);
  // Named by anything: the version is the archive's own.
  fs.renameSync(space.older['1.0.0'], path.join(releases, 'first.asar'));
  write(path.join(releases, 'notes.txt'), 'not a release');
  write(path.join(releases, 'broken.asar'), 'not an archive');
  fs.copyFileSync(space.asar, path.join(releases, 'app-2.0.0.asar'));

  assert.equal(space.manifest('--delta-from-dir', releases).status, 0);
  assert.deepEqual(space.read().archive.deltas.map((delta) => delta.from.version), ['1.2.0', '1.2.0-beta.1', '1.1.0']);
  const made = space.manifest('--delta-from-dir', releases, '--deltas', '5');
  assert.equal(made.status, 0, made.stderr);
  assert.deepEqual(space.read().archive.deltas.map((delta) => delta.from.version), ['1.2.0', '1.2.0-beta.1', '1.1.0', '1.0.0', '0.9.0']);

  const empty = fs.mkdtempSync(path.join(space.dir, 'empty-'));
  const none = space.manifest('--delta-from-dir', empty);
  assert.equal(none.status, 0, none.stderr);
  assert.match(none.stderr, /found no release below 2\.0\.0 in .*: no delta/);
  assert.deepEqual(space.read().archive.deltas, []);
});

test('a renewal (sign --expires-in, --rollout) keeps the deltas', { skip: needsZstd }, (t) => {
  const space = workspace(t);
  assert.equal(space.manifest('--delta-from', space.older['1.1.0'], '--delta-from', space.older['1.0.0']).status, 0);
  const { deltas } = space.read().archive;
  assert.equal(deltas.length, 2);
  const envelope = path.join(space.site, 'stable.json');
  for (const flags of [['--expires-in', '90'], ['--rollout', '40']]) {
    const renewed = cli(['sign', envelope, ...flags], space.key);
    assert.equal(renewed.status, 0, renewed.stderr);
    assert.deepEqual(space.read().archive.deltas, deltas, flags[0]);
  }
  assert.equal(space.read().rollout.percentage, 40);
});

test('verify decodes each delta with its old archive, and refuses one that gives other bytes', { skip: needsZstd }, async (t) => {
  const space = workspace(t);
  // The old archives beside the envelope, as a site that keeps every release has them.
  fs.mkdirSync(space.site);
  for (const [version, file] of Object.entries(space.older)) fs.copyFileSync(file, path.join(space.site, `app-${version}.asar`));
  assert.equal(space.manifest('--delta-from', space.older['1.0.0'], '--delta-from', space.older['1.1.0']).status, 0);
  const envelope = path.join(space.site, 'stable.json');
  const ok = cli(['verify', envelope, '--public-key', space.key.line, '--asar', space.asar]);
  assert.equal(ok.status, 0, ok.stderr);
  assert.match(ok.stdout, /, delta from 1\.0\.0 app\.asar\.from-1\.0\.0\.zst \(\d+ bytes, matches .*app\.asar\.from-1\.0\.0\.zst\), delta from 1\.1\.0 /);
  assert.equal(ok.stderr, '');

  // Old archives not at hand: checked for size and hash, and said so; given with --delta-base, decoded.
  for (const version of Object.keys(space.older)) fs.rmSync(path.join(space.site, `app-${version}.asar`));
  const unchecked = cli(['verify', envelope, '--public-key', space.key.line, '--asar', space.asar]);
  assert.equal(unchecked.status, 0, unchecked.stderr);
  assert.match(unchecked.stderr, /warning: archive\.deltas\[0\]: the delta from 1\.0\.0 .*: its old archive \(version 1\.0\.0\) is not at hand, so only its size and SHA-512 were checked: give it with --delta-base <file>/);
  const based = cli(['verify', envelope, '--public-key', space.key.line, '--asar', space.asar, '--delta-base', space.older['1.0.0'], '--delta-base', space.older['1.1.0']]);
  assert.equal(based.status, 0, based.stderr);
  assert.equal(based.stderr, '');

  // A signed delta that does not give the archive: the publisher is told.
  const newBytes = fs.readFileSync(space.asar);
  const oldBytes = fs.readFileSync(space.older['1.1.0']);
  const other = Buffer.from(newBytes);
  other[other.length - 5] ^= 1;
  const frame = (bytes) => zlib.zstdCompressSync(bytes, { dictionary: oldBytes, pledgedSrcSize: bytes.length });
  const cases = [
    ['other bytes', frame(other), /decodes from .*app-1\.1\.0\.asar to other bytes than the archive: not its signed SHA-512/],
    ['short', frame(newBytes.subarray(1)), /decodes from .* to \d+ bytes, not the archive's \d+/],
    ['long', frame(Buffer.concat([newBytes, Buffer.from('!')])), /decodes from .* to more than the archive's \d+ signed bytes/],
    ['no frame', pseudoRandom(500, 'junk'), /is not a zstd frame that decodes from/],
  ];
  for (const [name, bytes, message] of cases) {
    const site = path.join(space.dir, `site-${name.replace(/\W/g, '-')}`);
    fs.mkdirSync(site);
    fs.writeFileSync(path.join(site, 'app.asar.from-1.1.0.zst'), bytes);
    const delta = { from: { version: '1.1.0', sha512: sha512(oldBytes) }, url: 'app.asar.from-1.1.0.zst', size: bytes.length, sha512: sha512(bytes) };
    fs.writeFileSync(path.join(site, 'stable.json'), envelopeFor(manifestFields(newBytes, { version: '2.0.0', archive: { ...manifestFields(newBytes).archive, deltas: [delta] } }), [space.key]));
    const refused = cli(['verify', path.join(site, 'stable.json'), '--public-key', space.key.line, '--asar', space.asar, '--delta-base', space.older['1.1.0']]);
    assert.equal(refused.status, 1, `${name}: ${refused.stderr}`);
    assert.match(refused.stderr, message, name);
    assert.match(refused.stderr, /archive\.deltas\[0\]: the delta from 1\.1\.0 /, name);
  }

  // Published: fetched as an app fetches it, and decoded with --delta-base.
  const server = await releaseServer(t);
  for (const name of fs.readdirSync(space.site)) server.serve(`/${name}`, fs.readFileSync(path.join(space.site, name)));
  server.serve('/app.asar', newBytes);
  const url = server.url('/stable.json');
  const fetched = await cliAsync(['verify', '--url', url, '--public-key', space.key.line, '--delta-base', space.older['1.1.0'], '--delta-base', space.older['1.0.0']]);
  assert.equal(fetched.status, 0, fetched.stderr);
  assert.match(fetched.stdout, /delta from 1\.1\.0 http:\/\/127\.0\.0\.1:\d+\/app\.asar\.from-1\.1\.0\.zst \(\d+ bytes, fetched and verified\)/);
  server.serve('/app.asar.from-1.1.0.zst', Buffer.from('x'));
  const damaged = await cliAsync(['verify', '--url', url, '--public-key', space.key.line]);
  assert.equal(damaged.status, 1, damaged.stderr);
  assert.match(damaged.stderr, /archive\.deltas\[1\]: the delta from 1\.1\.0 at http:\/\/127\.0\.0\.1:\d+\/app\.asar\.from-1\.1\.0\.zst/);
});

test('an app that runs the old release downloads the published delta', { skip: needsZstd }, async (t) => {
  const space = workspace(t);
  assert.equal(space.manifest('--delta-from-dir', path.dirname(space.older['1.0.0']), '--compress').status, 0);
  const server = await releaseServer(t);
  for (const name of fs.readdirSync(space.site)) server.serve(`/${name}`, fs.readFileSync(path.join(space.site, name)));
  server.serve('/app.asar', fs.readFileSync(space.asar));
  const stateDir = path.join(space.dir, 'state');
  const update = await checkForUpdate({ url: server.url('/stable.json'), publicKeys: [space.key.line], appId: 'com.example.app', currentVersion: '1.1.0', stateDir });
  const result = await downloadUpdate(update, { installedAsar: space.older['1.1.0'] });
  assert.equal(result.way, 'delta');
  assert.ok(fs.readFileSync(result.path).equals(fs.readFileSync(space.asar)));
  const paths = server.requests.map((request) => request.path);
  assert.deepEqual(paths, ['/stable.json', '/app.asar.from-1.1.0.zst']);
});
