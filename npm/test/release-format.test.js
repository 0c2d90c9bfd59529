'use strict';
// The pieces of the release format on their own: DSSE's PAE, public-key
// lines and key ids, version precedence, time stamps, and the asar structure.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const envelopes = require('../lib/release/envelope.js');
const { compareVersions, isVersion } = require('../lib/release/version.js');
const { isTimestamp } = require('../lib/release/manifest.js');
const { asarProblem } = require('../lib/release/asar-header.js');
const { scratch } = require('./support.js');
const { makeAsar, asarHeader, signingKey } = require('./release-support.js');

test("PAE is DSSE's: lengths in decimal bytes, fields joined by one space", () => {
  // The example of the DSSE protocol description.
  assert.equal(envelopes.pae('http://example.com/HelloWorld', Buffer.from('hello world')).toString(), 'DSSEv1 29 http://example.com/HelloWorld 11 hello world');
  assert.equal(envelopes.pae('t', Buffer.from('ü')).toString(), 'DSSEv1 1 t 2 ü');
  assert.equal(envelopes.pae('', Buffer.alloc(0)).toString(), 'DSSEv1 0  0 ');
});

test('a signature is over the PAE of the payload type and the payload, checkable with plain Node crypto', () => {
  const key = signingKey();
  const payload = Buffer.from('{"schema":1}');
  const envelope = envelopes.signEnvelope(payload, [key.privateKey]);
  assert.equal(envelope.payloadType, 'application/vnd.handover.manifest+json');
  assert.equal(envelope.payload, payload.toString('base64'));
  const [{ keyid, sig }] = envelope.signatures;
  assert.equal(keyid, key.keyid);
  const publicKey = crypto.createPublicKey(key.privateKey);
  const signed = Buffer.from(`DSSEv1 38 application/vnd.handover.manifest+json ${payload.length} ${payload}`);
  assert.ok(crypto.verify(null, signed, publicKey, Buffer.from(sig, 'base64')));
  assert.deepEqual(envelopes.verifyEnvelope(Buffer.from(envelopes.envelopeText(envelope)), [envelopes.parsePublicKey(key.line)]), {
    payload,
    verifiedBy: [key.keyid],
  });
});

test('a public-key line holds the raw key; the key id is the SHA-256 of its SPKI DER', () => {
  const key = signingKey();
  const publicKey = crypto.createPublicKey(key.privateKey);
  const der = publicKey.export({ type: 'spki', format: 'der' });
  assert.equal(key.line, `ed25519:${der.subarray(-32).toString('base64')}`);
  assert.equal(key.keyid, crypto.createHash('sha256').update(der).digest('hex'));
  assert.equal(envelopes.parsePublicKey(`  ${key.line}\n`).keyid, key.keyid);
  const bad = [
    key.line.slice(0, -2),
    key.line.replace('ed25519:', 'ed448:'),
    key.line.replace('ed25519:', ''),
    `${key.line.slice(0, -2)}B=`, // a last character whose spare bits are set
    publicKey.export({ type: 'spki', format: 'pem' }),
    42,
  ];
  for (const line of bad) assert.throws(() => envelopes.parsePublicKey(line), TypeError, String(line));
});

test('version precedence follows Semantic Versioning 2.0.0', () => {
  // Each lower than the next: the order of semver.org's examples and more.
  const ordered = [
    '0.0.0',
    '0.9.0',
    '1.0.0-0',
    '1.0.0-alpha',
    '1.0.0-alpha.1',
    '1.0.0-alpha.beta',
    '1.0.0-beta',
    '1.0.0-beta.2',
    '1.0.0-beta.11',
    '1.0.0-rc.1',
    '1.0.0',
    '1.0.1',
    '1.2.0',
    '1.10.0',
    '2.0.0',
    '10.0.0',
    '99999999999999999999.0.0',
  ];
  for (let i = 0; i < ordered.length; i += 1) {
    for (let j = 0; j < ordered.length; j += 1) {
      assert.equal(compareVersions(ordered[i], ordered[j]), Math.sign(i - j), `${ordered[i]} against ${ordered[j]}`);
    }
  }
  assert.equal(compareVersions('1.0.0+build.1', '1.0.0+build.2'), 0);
  assert.equal(compareVersions('1.0.0-rc.1+x', '1.0.0-rc.1'), 0);

  for (const text of ['1', '1.0', 'v1.0.0', '01.0.0', '1.0.0-01', '1.0.0-', '1.0.0+', '1.0.0-a..b', ' 1.0.0', '1.0.0\n', '', null, 1, `1.0.0-${'a'.repeat(300)}`]) {
    assert.equal(isVersion(text), false, JSON.stringify(text));
  }
  assert.throws(() => compareVersions('1.0', '1.0.0'), TypeError);
});

test('time stamps are RFC 3339 and name a real moment', () => {
  const cases = [
    ['2026-01-31T23:59:59Z', true],
    ['2026-01-31t23:59:59z', true],
    ['2026-01-31T23:59:59.123456+05:30', true],
    ['2028-02-29T00:00:00Z', true],
    ['2026-02-29T00:00:00Z', false],
    ['2026-13-01T00:00:00Z', false],
    ['2026-01-01T24:00:00Z', false],
    ['2026-01-01T00:00:00', false],
    ['2026-01-01 00:00:00Z', false],
    ['2026-01-01T00:00:00+25:00', false],
    ['2026-01-01', false],
    ['1767225600', false],
  ];
  for (const [text, expected] of cases) assert.equal(isTimestamp(text), expected, text);
});

test('the asar structure: the header parses, and every packed file lies inside the archive', async (t) => {
  const dir = scratch(t);
  const good = makeAsar({ 'a.txt': 'hello', 'dir/b.js': 'x'.repeat(100), 'dir/sub/c.bin': Buffer.alloc(10) });
  const header = (tree) => asarHeader(tree);
  const withFiles = (tree, after) => Buffer.concat([header(tree), Buffer.alloc(after)]);
  const badHeaderLength = Buffer.from(good);
  badHeaderLength.writeUInt32LE(good.length, 4);
  const cases = [
    ['an archive of three files', good, null],
    ['an empty archive', makeAsar({}), null],
    ['an unpacked file and a link', withFiles({ files: { 'native.node': { size: 9999, unpacked: true }, l: { link: 'a.txt' } } }, 0), null],
    ['a deep tree', withFiles(deepTree(1000), 1), null],
    ['empty', Buffer.alloc(0), /shorter than an asar header/],
    ['a zip', Buffer.concat([Buffer.from('PK\x03\x04', 'latin1'), Buffer.alloc(100)]), /does not start with an asar header/],
    ['an HTML page', Buffer.from('<html><body>Not Found</body></html>'), /does not start with an asar header/],
    ['cut off inside the header', good.subarray(0, 20), /does not fit/],
    ['cut off inside the files', good.subarray(0, good.length - 1), /lies beyond the end/],
    ['a header size beyond the file', badHeaderLength, /does not fit/],
    ['a file beyond the end', withFiles({ files: { a: { size: 10, offset: '5' } } }, 14), /a \(10 bytes at offset 5\) lies beyond/],
    ['a file without an offset', withFiles({ files: { a: { size: 1 } } }, 1), /has no offset/],
    ['a file with a numeric offset', withFiles({ files: { a: { size: 1, offset: 0 } } }, 1), /has no offset/],
    ['an entry that is nothing', withFiles({ files: { a: { size: -1, offset: '0' } } }, 1), /neither a folder, a link nor a file/],
    ['no folder at the top', withFiles({ file: {} }, 0), /no folder of files at the top/],
    ['a header that is not JSON', Buffer.concat([asarHeader({ files: {} }).subarray(0, 16), Buffer.from('{xx}')]), /not JSON|does not fit/],
  ];
  for (const [name, bytes, expected] of cases) {
    const file = path.join(dir, 'test.asar');
    fs.writeFileSync(file, bytes);
    const problem = await asarProblem(fs.promises, file);
    if (expected === null) assert.equal(problem, null, name);
    else assert.match(String(problem), expected, name);
  }
});

// A folder nested `depth` levels deep, with one file at the bottom.
function deepTree(depth) {
  const root = { files: {} };
  let folder = root;
  for (let i = 0; i < depth; i += 1) {
    folder.files.d = { files: {} };
    folder = folder.files.d;
  }
  folder.files.f = { size: 1, offset: '0' };
  return root;
}
