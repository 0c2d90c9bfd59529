'use strict';
// The files a release publishes beside its envelope: the chunk index and the
// Brotli-compressed archive, written by handover-release manifest (a real
// child process) and described, signed, in the manifest.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');
const { spawnSync } = require('child_process');
const envelopes = require('../lib/envelope.js');
const { parseManifest, manifestBytes } = require('../lib/manifest.js');
const { CHUNKER, chunkBuffer } = require('../lib/chunker.js');
const { parseChunkIndex } = require('../lib/chunk-index.js');
const { scratch, write } = require('./support.js');
const { makeAsar, sha512, signingKey, manifestFields } = require('./release-support.js');
const { pseudoRandom } = require('./chunk-support.js');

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
