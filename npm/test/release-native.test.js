'use strict';
// A release with native modules as the publisher makes it, through the real
// CLI: the archive's unpacked files need their folder, and a .node file ties
// the release to one platform and architecture, which the manifest signs as
// its target and a renewal keeps.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { scratch, write } = require('./support.js');
const { signingKey } = require('./release-support.js');
const { makeUnpackedAsar, writeFolder } = require('./unpacked-support.js');

const CLI = path.join(__dirname, '..', 'cli', 'handover-release.js');

function cli(args) {
  const clean = Object.fromEntries(Object.entries(process.env).filter(([name]) => !name.startsWith('HANDOVER_RELEASE_')));
  const result = spawnSync(process.execPath, [CLI, ...args], { env: clean, encoding: 'utf8' });
  return { status: result.status, stdout: result.stdout, stderr: result.stderr };
}

const PACKAGE = { 'package.json': '{"name":"app","version":"1.3.0"}' };
const NATIVE = {
  'node_modules/native/build/Release/addon.node': 'native',
  'node_modules/native/index.js': 'module.exports = 1',
  'node_modules/native/package.json': '{}',
  'node_modules/other/build/Release/other.node': 'other',
  'node_modules/other/index.js': 'module.exports = 2',
};

// dist/app.asar listing `unpacked`, with its folder beside it unless
// `folder` is false; `manifest(...)` publishes it into site/ (not made yet).
function release(t, unpacked, { folder = true } = {}) {
  const dir = scratch(t);
  const key = signingKey();
  const keyFile = write(path.join(dir, 'key.pem'), key.privateKey.export({ type: 'pkcs8', format: 'pem' }));
  const asar = write(path.join(dir, 'dist', 'app.asar'), makeUnpackedAsar(PACKAGE, unpacked));
  if (folder) writeFolder(`${asar}.unpacked`, unpacked);
  const site = path.join(dir, 'site');
  const out = path.join(site, 'stable.json');
  const manifest = (...extra) => cli(['manifest', '--asar', asar, '--version', '1.3.0', '--app-id', 'com.example.app', '--key', keyFile, '--out', out, ...extra]);
  return { dir, key, keyFile, asar, site, out, manifest };
}

const payloadOf = (out) => JSON.parse(Buffer.from(JSON.parse(fs.readFileSync(out, 'utf8')).payload, 'base64'));

test('an archive that lists unpacked files is refused without its folder, naming the count, the first files and --unpacked', (t) => {
  const r = release(t, NATIVE, { folder: false });
  const refused = r.manifest('--electron', '30', '--platform', 'win32', '--arch', 'x64');
  assert.equal(refused.status, 1, refused.stderr);
  assert.match(
    refused.stderr,
    /app\.asar lists 5 unpacked files \(node_modules\/native\/build\/Release\/addon\.node, node_modules\/native\/index\.js, node_modules\/native\/package\.json and 2 more\), but no folder \S+app\.asar\.unpacked was found: .*--unpacked <dir>\. Nothing was written/,
  );
  assert.ok(!fs.existsSync(r.site), 'nothing is written, not even the folder');

  const one = release(t, { 'node_modules/native/index.js': 'x' }, { folder: false });
  assert.match(one.manifest().stderr, /lists 1 unpacked file \(node_modules\/native\/index\.js\), but no folder/);

  // The folder given elsewhere is taken.
  const folder = writeFolder(path.join(r.dir, 'copied-unpacked'), NATIVE);
  const made = r.manifest('--unpacked', folder, '--electron', '30', '--platform', 'win32', '--arch', 'x64');
  assert.equal(made.status, 0, made.stderr);
  assert.equal(payloadOf(r.out).unpacked.url, 'app.asar.unpacked.tar');
});

test('a .node file needs --platform and --arch, which sign the target; a renewal keeps it', (t) => {
  const cases = [
    ['neither', [], 1, /holds a \.node file: native modules need --platform <win32\|linux\|darwin> --arch <x64\|arm64\|\.\.\.>/],
    ['no --electron either', null, 1, /native modules need --electron <range> and --platform <win32\|linux\|darwin> --arch/],
    ['--platform alone', ['--platform', 'win32'], 2, /--platform and --arch go together/],
    ['--arch alone', ['--arch', 'x64'], 2, /--platform and --arch go together/],
    ['a platform Node does not name', ['--platform', 'windows', '--arch', 'x64'], 2, /--platform takes win32, linux, darwin .*got "windows"/],
    ['an architecture Node does not name', ['--platform', 'win32', '--arch', 'amd64'], 2, /--arch takes one of .*x64.*got "amd64"/],
  ];
  for (const [name, extra, status, message] of cases) {
    const r = release(t, NATIVE);
    const result = extra === null ? r.manifest() : r.manifest('--electron', '30', ...extra);
    assert.equal(result.status, status, `${name}: ${result.stderr}`);
    assert.match(result.stderr, message, name);
    assert.ok(!fs.existsSync(r.out), name);
  }

  const r = release(t, NATIVE);
  const made = r.manifest('--electron', '30', '--platform', 'win32', '--arch', 'arm64');
  assert.equal(made.status, 0, made.stderr);
  assert.match(made.stderr, /for win32 arm64/);
  assert.deepEqual(payloadOf(r.out).target, { platform: 'win32', arch: 'arm64' });
  const renewed = cli(['sign', r.out, '--key', r.keyFile, '--expires-in', '3', '--rollout', '50']);
  assert.equal(renewed.status, 0, renewed.stderr);
  assert.deepEqual(payloadOf(r.out).target, { platform: 'win32', arch: 'arm64' });
  const verified = cli(['verify', r.out, '--public-key', r.key.line, '--asar', r.asar]);
  assert.equal(verified.status, 0, verified.stderr);
  assert.match(verified.stdout, /^OK: com\.example\.app stable 1\.3\.0 for win32 arm64, /);
});

test('without native modules the target is optional: signed when given, absent when not', (t) => {
  const scripts = { 'node_modules/tool/run.js': 'x' };
  const without = release(t, scripts);
  assert.equal(without.manifest().status, 0);
  assert.equal(payloadOf(without.out).target, undefined);
  const given = release(t, {}, { folder: false });
  const made = given.manifest('--platform', 'linux', '--arch', 'x64');
  assert.equal(made.status, 0, made.stderr);
  assert.deepEqual(payloadOf(given.out).target, { platform: 'linux', arch: 'x64' });
});
