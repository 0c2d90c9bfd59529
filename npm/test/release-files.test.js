'use strict';
// The files a release publishes beside its envelope: the chunk index, the
// Brotli-compressed archive and tar, written by handover-release manifest (a
// real child process) into the envelope's folder (made when missing) and
// described, signed, in the manifest.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');
const { spawnSync } = require('child_process');
const envelopes = require('../lib/release/envelope.js');
const { parseManifest, manifestBytes } = require('../lib/release/manifest.js');
const { CHUNKER, chunkBuffer } = require('../lib/chunks/chunker.js');
const { parseChunkIndex } = require('../lib/chunks/chunk-index.js');
const { scratch, write } = require('./support.js');
const { makeAsar, sha512, signingKey, manifestFields } = require('./release-support.js');
const { pseudoRandom } = require('./chunk-support.js');
const { makeUnpackedAsar, writeFolder } = require('./unpacked-support.js');

const CLI = path.join(__dirname, '..', 'cli', 'handover-release.js');
const archive = makeAsar({ 'package.json': '{"name":"app","version":"1.3.0"}', 'main.js': 'console.log(1);\n'.repeat(20000), 'blob.bin': pseudoRandom(200 * 1024, 'blob') });

function publish(dir, name, extra = []) {
  const key = signingKey();
  const asar = write(path.join(dir, 'build', name), archive);
  const out = path.join(dir, 'dist', 'stable.json');
  fs.mkdirSync(path.dirname(out), { recursive: true });
  const env = { ...process.env, HANDOVER_RELEASE_KEY: key.privateKey.export({ type: 'pkcs8', format: 'pem' }) };
  const result = spawnSync(process.execPath, [CLI, 'manifest', '--asar', asar, '--version', '1.3.0', '--app-id', 'com.example.app', '--out', out, ...extra], { env, encoding: 'utf8' });
  assert.equal(result.status, 0, result.stderr);
  const { payload } = envelopes.verifyEnvelope(fs.readFileSync(out), [envelopes.parsePublicKey(key.line)]);
  return { manifest: parseManifest(payload), dist: path.dirname(out), stderr: result.stderr };
}

test('manifest writes the chunk index beside the envelope and signs its size, hash and chunker', (t) => {
  const dir = scratch(t);
  const { manifest, dist, stderr } = publish(dir, 'app 1.3.0#.asar');
  assert.equal(manifest.archive.compressed, null);
  const { chunks } = manifest.archive;
  assert.equal(chunks.url, 'app%201.3.0%23.asar.chunks');
  assert.equal(chunks.chunker, CHUNKER);
  const index = fs.readFileSync(path.join(dist, 'app 1.3.0#.asar.chunks'));
  assert.equal(chunks.size, index.length);
  assert.equal(chunks.sha512, sha512(index));
  const parsed = parseChunkIndex(index, archive.length);
  assert.deepEqual(parsed.hashes, chunkBuffer(archive).hashes);
  assert.match(stderr, /app 1\.3\.0#\.asar\.chunks: \d+ bytes/);
  assert.deepEqual(fs.readdirSync(dist).sort(), ['app 1.3.0#.asar.chunks', 'stable.json']);
});

test('--compress writes the archive in Brotli beside the envelope; --no-chunks leaves the index out', (t) => {
  const dir = scratch(t);
  const { manifest, dist } = publish(dir, 'app.asar', ['--compress', '--no-chunks']);
  assert.equal(manifest.archive.chunks, null);
  const { compressed } = manifest.archive;
  const bytes = fs.readFileSync(path.join(dist, 'app.asar.br'));
  assert.deepEqual(compressed, { url: 'app.asar.br', size: bytes.length, sha512: sha512(bytes), encoding: 'br' });
  assert.ok(bytes.length < archive.length / 2);
  assert.deepEqual(zlib.brotliDecompressSync(bytes), archive);
  assert.deepEqual(fs.readdirSync(dist).sort(), ['app.asar.br', 'stable.json']);
});

test('the app reads the new fields, tolerates a chunker or an encoding it does not know, and refuses malformed ones', () => {
  const base = manifestFields(archive);
  const side = { url: 'app.asar.chunks', size: 70, sha512: sha512(Buffer.from('x')) };
  const read = (fields) => parseManifest(Buffer.from(JSON.stringify({ schema: 1, ...base, archive: { ...base.archive, ...fields } })));
  const parsed = read({ chunks: { ...side, chunker: 'other-chunker', extra: 1 }, compressed: { ...side, encoding: 'zstd' } });
  assert.deepEqual(parsed.archive.chunks, { ...side, chunker: 'other-chunker' });
  assert.deepEqual(parsed.archive.compressed, { ...side, encoding: 'zstd' });
  const cases = [
    [{ chunks: null }, /archive\.chunks is not an object/],
    [{ chunks: [] }, /archive\.chunks is not an object/],
    [{ chunks: { ...side, chunker: CHUNKER, url: '' } }, /archive\.chunks\.url/],
    [{ chunks: { ...side, chunker: CHUNKER, size: 0 } }, /archive\.chunks\.size/],
    [{ chunks: { ...side, chunker: CHUNKER, size: 1.5 } }, /archive\.chunks\.size/],
    [{ chunks: { ...side, chunker: CHUNKER, sha512: 'ab' } }, /archive\.chunks\.sha512/],
    [{ chunks: side }, /archive\.chunks\.chunker/],
    [{ compressed: { ...side, encoding: '' } }, /archive\.compressed\.encoding/],
    [{ compressed: { ...side, encoding: 'br', size: -1 } }, /archive\.compressed\.size/],
  ];
  for (const [fields, problem] of cases) {
    assert.throws(() => read(fields), (error) => error.code === 'ERR_HANDOVER_MANIFEST' && problem.test(error.message), JSON.stringify(fields));
    assert.throws(() => manifestBytes({ ...base, archive: { ...base.archive, ...fields } }), problem);
  }
});

// A release with an unpacked folder holding a native module, published with
// `extra` options into `out`: the CLI's result, and the tar's path.
function publishUnpacked(dir, out, extra = []) {
  const key = signingKey();
  // A native module is code, tables and padding: some of it compresses.
  const addon = Buffer.concat([pseudoRandom(8 * 1024, 'addon'), Buffer.alloc(32 * 1024)]);
  const unpacked = { 'node_modules/native/build/Release/addon.node': addon, 'node_modules/native/index.js': 'module.exports = 1' };
  const asar = write(path.join(dir, 'build', 'app.asar'), makeUnpackedAsar({ 'package.json': '{"name":"app","version":"1.3.0"}' }, unpacked));
  writeFolder(`${asar}.unpacked`, unpacked);
  const env = { ...process.env, HANDOVER_RELEASE_KEY: key.privateKey.export({ type: 'pkcs8', format: 'pem' }) };
  const args = ['manifest', '--asar', asar, '--version', '1.3.0', '--app-id', 'com.example.app', '--out', out, '--electron', '30', '--platform', 'win32', '--arch', 'x64', ...extra];
  const result = spawnSync(process.execPath, [CLI, ...args], { env, encoding: 'utf8' });
  return { result, key, asar, tar: path.join(path.dirname(out), 'app.asar.unpacked.tar') };
}

test('--compress also writes the unpacked tar in Brotli, signed as unpacked.compressed, the same bytes for the same folder', (t) => {
  const dir = scratch(t);
  const out = path.join(dir, 'site', 'stable.json');
  const first = publishUnpacked(dir, out, ['--compress']);
  assert.equal(first.result.status, 0, first.result.stderr);
  const payload = (file) => JSON.parse(Buffer.from(JSON.parse(fs.readFileSync(file, 'utf8')).payload, 'base64'));
  const tar = fs.readFileSync(first.tar);
  const compressed = fs.readFileSync(`${first.tar}.br`);
  assert.deepEqual(payload(out).unpacked.compressed, { url: 'app.asar.unpacked.tar.br', size: compressed.length, sha512: sha512(compressed), encoding: 'br' });
  assert.deepEqual(zlib.brotliDecompressSync(compressed), tar);
  assert.ok(compressed.length < tar.length / 2, `${compressed.length} of ${tar.length}`);
  assert.match(first.result.stderr, /wrote \S+app\.asar\.unpacked\.tar\.br: \d+ bytes/);

  // Made again from the same folder (newer times, another mode): the same bytes.
  const again = path.join(dir, 'again');
  const addon = path.join(`${first.asar}.unpacked`, 'node_modules', 'native', 'build', 'Release', 'addon.node');
  fs.utimesSync(addon, new Date('2031-01-01'), new Date('2031-01-01'));
  fs.chmodSync(addon, 0o755);
  const second = publishUnpacked(again, path.join(again, 'site', 'stable.json'), ['--compress']);
  assert.equal(second.result.status, 0, second.result.stderr);
  assert.ok(fs.readFileSync(`${second.tar}.br`).equals(compressed));

  // Without --compress, no compressed tar.
  const plain = path.join(dir, 'plain');
  const third = publishUnpacked(plain, path.join(plain, 'site', 'stable.json'));
  assert.equal(third.result.status, 0, third.result.stderr);
  assert.equal(payload(path.join(plain, 'site', 'stable.json')).unpacked.compressed, undefined);
  assert.ok(!fs.existsSync(`${third.tar}.br`));
});

test('--out into a folder that does not exist makes it, for manifest and sign; one that cannot be made is said', (t) => {
  const dir = scratch(t);
  const out = path.join(dir, 'new', 'deeper', 'stable.json');
  const made = publishUnpacked(dir, out, ['--compress']);
  assert.equal(made.result.status, 0, made.result.stderr);
  assert.deepEqual(fs.readdirSync(path.dirname(out)).sort(), ['app.asar.br', 'app.asar.chunks', 'app.asar.unpacked.tar', 'app.asar.unpacked.tar.br', 'stable.json']);
  const env = { ...process.env, HANDOVER_RELEASE_KEY: made.key.privateKey.export({ type: 'pkcs8', format: 'pem' }) };
  const renewed = path.join(dir, 'renewed', 'stable.json');
  const signed = spawnSync(process.execPath, [CLI, 'sign', out, '--expires-in', '5', '--out', renewed], { env, encoding: 'utf8' });
  assert.equal(signed.status, 0, signed.stderr);
  assert.ok(fs.existsSync(renewed));

  // Under a file, no folder can be made: said so, with nothing written.
  const blocked = path.join(write(path.join(dir, 'a-file'), 'x'), 'site', 'stable.json');
  const refused = publishUnpacked(path.join(dir, 'blocked'), blocked);
  assert.equal(refused.result.status, 1, refused.result.stderr);
  assert.match(refused.result.stderr, /the folder \S+a-file\/site could not be made \(ENOTDIR\)/);
  assert.doesNotMatch(refused.result.stderr, /\.tmp/);
});
