'use strict';
// The publisher's CLI, run as a real child process: keygen, manifest, sign
// (rotation and renewal) and verify, and the app taking what it published
// from a real HTTP server on 127.0.0.1.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { spawnSync, execFile } = require('child_process');
const { checkForUpdate, downloadUpdate } = require('../index.js');
const envelopes = require('../lib/release/envelope.js');
const { scratch, write } = require('./support.js');
const { makeAsar, sha512, signingKey, manifestFields, envelopeFor, releaseServer, DAY } = require('./release-support.js');

const CLI = path.join(__dirname, '..', 'cli', 'handover-release.js');
const PASSPHRASE = 'correct horse "battery" $staple';

// The CLI with `env` added to an environment free of the release variables.
function cli(args, env = {}) {
  const clean = Object.fromEntries(Object.entries(process.env).filter(([name]) => !name.startsWith('HANDOVER_RELEASE_')));
  const result = spawnSync(process.execPath, [CLI, ...args], { env: { ...clean, ...env }, encoding: 'utf8' });
  return { status: result.status, stdout: result.stdout, stderr: result.stderr };
}

// The same, without blocking this process: for a CLI that fetches from this
// test's server.
function cliAsync(args, env = {}) {
  const clean = Object.fromEntries(Object.entries(process.env).filter(([name]) => !name.startsWith('HANDOVER_RELEASE_')));
  return new Promise((resolve) => {
    execFile(process.execPath, [CLI, ...args], { env: { ...clean, ...env }, encoding: 'utf8' }, (error, stdout, stderr) => {
      resolve({ status: error ? error.code : 0, stdout, stderr });
    });
  });
}

function ok(result, what) {
  assert.equal(result.status, 0, `${what}: ${result.stderr}`);
  return result;
}

function keygen(dir, name, env = {}) {
  const file = path.join(dir, name);
  const result = ok(cli(['keygen', '--out', file], env), `keygen ${name}`);
  return { file, line: result.stdout.trim(), result };
}

const archive = makeAsar({ 'package.json': '{"name":"app","version":"1.3.0"}', 'main.js': 'console.log("hi")' });

test('the round trip: keygen, manifest, verify, and the app checks and downloads what was published', async (t) => {
  const dir = scratch(t);
  const key = keygen(dir, 'release.pem', { HANDOVER_RELEASE_PASSPHRASE: PASSPHRASE });
  // Standard output holds the public-key line and nothing else.
  assert.match(key.result.stdout, /^ed25519:[A-Za-z0-9+/]{43}=\n$/);
  assert.match(key.result.stderr, /encrypted with HANDOVER_RELEASE_PASSPHRASE/);
  assert.equal(fs.statSync(key.file).mode & 0o777, 0o600);
  const pem = fs.readFileSync(key.file, 'utf8');
  assert.match(pem, /^-----BEGIN ENCRYPTED PRIVATE KEY-----\n/);
  assert.ok(!pem.includes(PASSPHRASE));
  // The key is never written over another.
  const again = cli(['keygen', '--out', key.file]);
  assert.equal(again.status, 1);
  assert.match(again.stderr, /exists already/);
  assert.equal(again.stdout, '');
  assert.equal(fs.readFileSync(key.file, 'utf8'), pem);

  const asar = write(path.join(dir, 'dist', 'app-1.3.0.asar'), archive);
  const notes = write(path.join(dir, 'notes.md'), 'Faster start; fewer bugs.\n');
  const out = path.join(dir, 'dist', 'beta.json');
  const made = cli(
    ['manifest', '--asar', asar, '--version', '1.3.0', '--app-id', 'com.example.app', '--channel', 'beta', '--expires-in', '10', '--notes', notes, '--key', key.file, '--out', out],
    { HANDOVER_RELEASE_PASSPHRASE: PASSPHRASE },
  );
  ok(made, 'manifest');
  assert.equal(made.stdout, '');
  const envelope = JSON.parse(fs.readFileSync(out, 'utf8'));
  assert.equal(envelope.payloadType, 'application/vnd.handover.manifest+json');
  const manifest = JSON.parse(Buffer.from(envelope.payload, 'base64'));
  // The chunk index written beside the envelope is checked in release-files.test.js.
  assert.equal(manifest.archive.chunks.url, 'app-1.3.0.asar.chunks');
  delete manifest.archive.chunks;
  assert.deepEqual(
    { ...manifest, releasedAt: typeof manifest.releasedAt, expiresAt: typeof manifest.expiresAt },
    {
      schema: 1,
      appId: 'com.example.app',
      channel: 'beta',
      version: '1.3.0',
      releasedAt: 'string',
      expiresAt: 'string',
      archive: { url: 'app-1.3.0.asar', size: archive.length, sha512: sha512(archive) },
      notes: 'Faster start; fewer bugs.\n',
    },
  );
  const days = (Date.parse(manifest.expiresAt) - Date.parse(manifest.releasedAt)) / DAY;
  assert.equal(days, 10);
  assert.ok(Math.abs(Date.parse(manifest.releasedAt) - Date.now()) < 5 * 60 * 1000);

  const verified = ok(cli(['verify', out, '--public-key', key.line, '--asar', asar]), 'verify');
  assert.match(verified.stdout, /^OK: com\.example\.app beta 1\.3\.0, archive app-1\.3\.0\.asar .*matches .*signed by [0-9a-f]{64}\n$/);

  // Published on a static host: the app finds, downloads and verifies it.
  const server = await releaseServer(t);
  server.serve('/updates/beta.json', fs.readFileSync(out));
  server.serve('/updates/app-1.3.0.asar', archive);
  const update = await checkForUpdate({
    url: server.url('/updates/beta.json'),
    publicKeys: [key.line],
    appId: 'com.example.app',
    channel: 'beta',
    currentVersion: '1.2.0',
    stateDir: path.join(dir, 'state'),
  });
  assert.equal(update.archive.url, server.url('/updates/app-1.3.0.asar'));
  const downloaded = await downloadUpdate(update);
  assert.ok(fs.readFileSync(downloaded.path).equals(archive));
});

test('verify says no, with status 1, to a foreign key, a changed archive, a changed envelope and an expired one', (t) => {
  const dir = scratch(t);
  const key = signingKey();
  const asar = write(path.join(dir, 'app.asar'), archive);
  const envelopeFile = write(path.join(dir, 'stable.json'), envelopeFor(manifestFields(archive), [key]));
  ok(cli(['verify', envelopeFile, '--public-key', key.line, '--asar', asar]), 'the good release');

  const changedAsar = Buffer.from(archive);
  changedAsar[changedAsar.length - 1] ^= 1;
  const changedEnvelope = Buffer.from(fs.readFileSync(envelopeFile));
  changedEnvelope[100] ^= 1;
  const expired = envelopeFor(manifestFields(archive, { expiresAt: new Date(Date.now() - 1000).toISOString() }), [key]);
  const cases = [
    ['a foreign key', envelopeFile, signingKey().line, asar, /signed by no trusted key/],
    ['a changed archive', envelopeFile, key.line, write(path.join(dir, 'changed.asar'), changedAsar), /does not match the manifest's SHA-512/],
    ['a changed envelope', write(path.join(dir, 'changed.json'), changedEnvelope), key.line, asar, /refused/],
    ['an expired envelope', write(path.join(dir, 'expired.json'), expired), key.line, asar, /expired at .*renew it with: handover-release sign/],
    ['a file that is no archive', envelopeFile, key.line, write(path.join(dir, 'page.html'), '<html></html>'), /not a well-formed asar archive/],
  ];
  for (const [name, file, line, asarFile, message] of cases) {
    const result = cli(['verify', file, '--public-key', line, '--asar', asarFile]);
    assert.equal(result.status, 1, `${name}: ${result.stderr}`);
    assert.match(result.stderr, message, name);
    assert.equal(result.stdout, '', name);
  }
});

test('verify --app-id and --channel refuse a release for another app or channel with the app\'s own words', (t) => {
  const dir = scratch(t);
  const key = signingKey();
  const file = write(path.join(dir, 'stable.json'), envelopeFor(manifestFields(archive), [key]));
  ok(cli(['verify', file, '--public-key', key.line, '--app-id', 'com.example.app', '--channel', 'stable']), 'the right app and channel');
  const cases = [
    [['--app-id', 'com.example.other'], /The update is for appId "com\.example\.app", not "com\.example\.other"\. Nothing was installed\./],
    [['--channel', 'beta'], /The update is for channel "stable", not "beta"\./],
  ];
  for (const [extra, message] of cases) {
    const result = cli(['verify', file, '--public-key', key.line, ...extra]);
    assert.equal(result.status, 1, result.stderr);
    assert.match(result.stderr, message);
    assert.equal(result.stdout, '');
  }
});

test('verify --url fetches the envelope and the archive as the app does, so a wrong upload shows', async (t) => {
  const dir = scratch(t);
  const key = signingKey();
  const server = await releaseServer(t);
  const envelope = envelopeFor(manifestFields(archive, { version: '1.3.0', archive: { url: 'app-1.3.0.asar', size: archive.length, sha512: sha512(archive) } }), [key]);
  const local = write(path.join(dir, 'stable.json'), envelope);
  server.serve('/updates/stable.json', envelope);
  server.serve('/updates/app-1.3.0.asar', archive);
  const verify = (url, ...extra) => cliAsync(['verify', '--url', url, '--public-key', key.line, ...extra]);

  const good = ok(await verify(server.url('/updates/stable.json'), '--app-id', 'com.example.app'), 'the published release');
  assert.match(good.stdout, new RegExp(`^OK: com\\.example\\.app stable 1\\.3\\.0, archive ${server.url('/updates/app-1.3.0.asar').replace(/\./g, '\\.')} \\(${archive.length} bytes, fetched and verified\\)`));
  assert.ok(server.requests.some((request) => request.path === '/updates/app-1.3.0.asar'));
  ok(await verify(server.url('/updates/stable.json'), local), 'with the local file that was uploaded');

  // A forgotten --url at publication: the archive was uploaded elsewhere.
  server.serve('/elsewhere/stable.json', envelope);
  // The wrong bytes under the archive's name.
  server.serve('/wrong/stable.json', envelope);
  server.serve('/wrong/app-1.3.0.asar', makeAsar({ 'package.json': '{"version":"1.2.0"}' }));
  const other = write(path.join(dir, 'other.json'), envelopeFor(manifestFields(archive, { version: '1.3.1' }), [key]));
  const cases = [
    ['the archive is not where the manifest says', [server.url('/elsewhere/stable.json')], /elsewhere\/app-1\.3\.0\.asar: HTTP 404/],
    ['another file under the archive\'s name', [server.url('/wrong/stable.json')], /wrong\/app-1\.3\.0\.asar (announced|ended after) \d+ of/],
    ['no envelope at the URL', [server.url('/nothing.json')], /HTTP 404/],
    ['another app', [server.url('/updates/stable.json'), '--app-id', 'com.example.other'], /The update is for appId "com\.example\.app"/],
    ['a local file that is not the published one', [server.url('/updates/stable.json'), other], /is not the file/],
    ['plain http: off this machine', ['http://updates.example.com/stable.json'], /plain http: off this machine/],
  ];
  for (const [name, [url, ...extra], message] of cases) {
    const result = await verify(url, ...extra);
    assert.equal(result.status, 1, `${name}: ${result.stderr}`);
    assert.match(result.stderr, message, name);
    assert.equal(result.stdout, '', name);
  }
  const usage = await verify('stable.json');
  assert.equal(usage.status, 2, usage.stderr);
});

test('manifest --downgrade signs the withdrawal: apps on a higher version are offered the release', async (t) => {
  const dir = scratch(t);
  const key = keygen(dir, 'key.pem');
  const asar = write(path.join(dir, 'app-1.3.0.asar'), archive);
  const out = path.join(dir, 'stable.json');
  ok(cli(['manifest', '--asar', asar, '--version', '1.3.0', '--app-id', 'com.example.app', '--key', key.file, '--out', out, '--downgrade']), 'manifest');
  const manifest = JSON.parse(Buffer.from(JSON.parse(fs.readFileSync(out, 'utf8')).payload, 'base64'));
  assert.equal(manifest.downgrade, true);
  // Renewed, it stays a withdrawal.
  ok(cli(['sign', out, '--key', key.file, '--expires-in', '5']), 'renew');
  assert.equal(JSON.parse(Buffer.from(JSON.parse(fs.readFileSync(out, 'utf8')).payload, 'base64')).downgrade, true);

  const server = await releaseServer(t);
  server.serve('/stable.json', fs.readFileSync(out));
  const options = { url: server.url('/stable.json'), publicKeys: [key.line], appId: 'com.example.app', currentVersion: '1.5.0', stateDir: path.join(dir, 'state') };
  assert.equal((await checkForUpdate(options)).version, '1.3.0');
  // Without --downgrade, the app on 1.5.0 keeps it.
  fs.rmSync(out);
  ok(cli(['manifest', '--asar', asar, '--version', '1.3.0', '--app-id', 'com.example.app', '--key', key.file, '--out', out]), 'manifest');
  assert.equal(JSON.parse(Buffer.from(JSON.parse(fs.readFileSync(out, 'utf8')).payload, 'base64')).downgrade, undefined);
  server.serve('/stable.json', fs.readFileSync(out));
  assert.equal(await checkForUpdate(options), null);
});

test('keys come from files or HANDOVER_RELEASE_KEY, never from the command line', (t) => {
  const dir = scratch(t);
  const asar = write(path.join(dir, 'app.asar'), archive);
  const plain = keygen(dir, 'plain.pem');
  const encrypted = keygen(dir, 'encrypted.pem', { HANDOVER_RELEASE_PASSPHRASE: PASSPHRASE });
  const pem = fs.readFileSync(plain.file, 'utf8');
  const out = path.join(dir, 'out.json');
  const manifest = (...extra) => ['manifest', '--asar', asar, '--version', '1.3.0', '--app-id', 'com.example.app', '--out', out, ...extra];

  // From the environment, as a CI secret.
  ok(cli(manifest(), { HANDOVER_RELEASE_KEY: pem }), 'a key from HANDOVER_RELEASE_KEY');
  ok(cli(['verify', out, '--public-key', plain.line]), 'verify');

  const refusals = [
    ['a PEM key as an argument', manifest(`--key=${pem}`), {}, 2, /never read from the command line/],
    ['a PEM key as the next word', manifest('--key', pem), {}, 2, /--key/],
    ['a passphrase option', manifest('--key', encrypted.file, '--passphrase', PASSPHRASE), {}, 2, /Unknown option '--passphrase'/],
    ['no key at all', manifest(), {}, 2, /no key/],
    ['an encrypted key without its passphrase', manifest('--key', encrypted.file), {}, 1, /is encrypted: set HANDOVER_RELEASE_PASSPHRASE/],
    ['a wrong passphrase', manifest('--key', encrypted.file), { HANDOVER_RELEASE_PASSPHRASE: 'wrong' }, 1, /could not be decrypted/],
    ['an empty passphrase', manifest('--key', encrypted.file), { HANDOVER_RELEASE_PASSPHRASE: '' }, 1, /set but empty/],
    ['a key file that is no key', manifest('--key', asar), {}, 1, /holds no Ed25519 private key/],
    ['a version that is no version', manifest('--key', plain.file).map((a) => (a === '1.3.0' ? 'v1.3' : a)), {}, 2, /not a semantic version/],
    ['an archive URL no app can fetch', manifest('--key', plain.file, '--url', 'ftp://example.com/app.asar'), {}, 2, /--url must be https:/],
  ];
  for (const [name, args, env, status, message] of refusals) {
    fs.rmSync(out, { force: true });
    const result = cli(args, env);
    assert.equal(result.status, status, `${name}: ${result.stderr}`);
    assert.match(result.stderr, message, name);
    assert.ok(!result.stderr.includes(PASSPHRASE) && !result.stderr.includes(pem), `${name}: a secret in the output`);
    assert.equal(fs.existsSync(out), false, name);
  }
});

test('manifest refuses a file that is not a well-formed asar archive', (t) => {
  const dir = scratch(t);
  const key = keygen(dir, 'key.pem');
  const out = path.join(dir, 'out.json');
  for (const [name, bytes] of [['a zip', Buffer.from('PK\x03\x04rest of a zip', 'latin1')], ['a cut-off archive', archive.subarray(0, archive.length - 3)]]) {
    const asar = write(path.join(dir, 'app.asar'), bytes);
    const result = cli(['manifest', '--asar', asar, '--version', '1.0.0', '--app-id', 'a', '--key', key.file, '--out', out]);
    assert.equal(result.status, 1, name);
    assert.match(result.stderr, /is not a well-formed asar archive/, name);
    assert.equal(fs.existsSync(out), false, name);
  }
});

test("manifest refuses a --version that is not the archive's own, or an archive that names none", (t) => {
  const dir = scratch(t);
  const key = keygen(dir, 'key.pem');
  const out = path.join(dir, 'out.json');
  const cases = [
    ['another version', { 'package.json': '{"name":"app","version":"1.3.0"}' }, /the archive's package\.json says 1\.3\.0, not 1\.6\.0/],
    ['no package.json', { 'main.js': 'x' }, /holds no package\.json/],
    ['package.json in a folder only', { 'app/package.json': '{"version":"1.6.0"}' }, /holds no package\.json/],
    ['no version in it', { 'package.json': '{"name":"app"}' }, /package\.json \(in .*\) has no version/],
    ['a package.json that is not JSON', { 'package.json': '{"version": 1.6.0' }, /package\.json \(in .*\) is not a JSON object/],
  ];
  for (const [name, files, message] of cases) {
    const asar = write(path.join(dir, 'app.asar'), makeAsar(files));
    const result = cli(['manifest', '--asar', asar, '--version', '1.6.0', '--app-id', 'a', '--key', key.file, '--out', out]);
    assert.equal(result.status, 1, `${name}: ${result.stderr}`);
    assert.match(result.stderr, message, name);
    assert.equal(fs.existsSync(out), false, name);
  }
  const asar = write(path.join(dir, 'app.asar'), makeAsar({ 'package.json': '{"name":"app","version":"1.6.0"}' }));
  ok(cli(['manifest', '--asar', asar, '--version', '1.6.0', '--app-id', 'a', '--key', key.file, '--out', out]), 'the same version');
});

test('key rotation: sign adds the new key to a release the old key signed', (t) => {
  const dir = scratch(t);
  const asar = write(path.join(dir, 'app.asar'), archive);
  const oldKey = keygen(dir, 'old.pem');
  const newKey = keygen(dir, 'new.pem');
  const file = path.join(dir, 'stable.json');
  ok(cli(['manifest', '--asar', asar, '--version', '1.3.0', '--app-id', 'a', '--key', oldKey.file, '--out', file]), 'manifest');
  const before = JSON.parse(fs.readFileSync(file, 'utf8'));

  // The new key alone does not vouch for a release it cannot check.
  const refused = cli(['sign', file, '--key', newKey.file]);
  assert.equal(refused.status, 1);
  assert.match(refused.stderr, /carries no valid signature by a key given here/);
  assert.deepEqual(JSON.parse(fs.readFileSync(file, 'utf8')), before);

  ok(cli(['sign', file, '--key', newKey.file, '--public-key', oldKey.line]), 'sign');
  const after = JSON.parse(fs.readFileSync(file, 'utf8'));
  assert.equal(after.payload, before.payload);
  assert.equal(after.signatures.length, 2);
  for (const line of [oldKey.line, newKey.line]) ok(cli(['verify', file, '--public-key', line]), `verify with ${line}`);
  // Signing again with a key that signed already replaces its signature.
  ok(cli(['sign', file, '--key', newKey.file]), 'sign again');
  assert.equal(JSON.parse(fs.readFileSync(file, 'utf8')).signatures.length, 2);
});

test('renewal is one command: sign --expires-in gives a new expiry and keeps every other field', (t) => {
  const dir = scratch(t);
  const key = keygen(dir, 'key.pem', { HANDOVER_RELEASE_PASSPHRASE: PASSPHRASE });
  const other = signingKey();
  const pem = envelopes.loadPrivateKey(fs.readFileSync(key.file), PASSPHRASE);
  const fields = { ...manifestFields(archive, { expiresAt: new Date(Date.now() - DAY).toISOString().replace(/\.\d+Z$/, 'Z') }), laterField: [1, 'two'] };
  const file = write(path.join(dir, 'stable.json'), envelopeFor(fields, [{ privateKey: pem }, other]));
  assert.equal(cli(['verify', file, '--public-key', key.line]).status, 1);

  // A renewal does not drop another key's signature unless told to.
  const refused = cli(['sign', file, '--expires-in', '30', '--key', key.file], { HANDOVER_RELEASE_PASSPHRASE: PASSPHRASE });
  assert.equal(refused.status, 1, refused.stderr);
  assert.match(refused.stderr, new RegExp(`would drop the signatures of ${other.keyid}, whose keys are not given.*--drop-signature`));
  assert.equal(cli(['verify', file, '--public-key', key.line]).status, 1);
  const misplaced = cli(['sign', file, '--drop-signature', other.keyid, '--key', key.file], { HANDOVER_RELEASE_PASSPHRASE: PASSPHRASE });
  assert.equal(misplaced.status, 2, misplaced.stderr);

  const renewed = cli(['sign', file, '--expires-in', '30', '--key', key.file, '--drop-signature', other.keyid], { HANDOVER_RELEASE_PASSPHRASE: PASSPHRASE });
  ok(renewed, 'renew');
  assert.match(renewed.stderr, new RegExp(`dropped the signatures of ${other.keyid}`));
  ok(cli(['verify', file, '--public-key', key.line]), 'verify the renewed release');
  const envelope = JSON.parse(fs.readFileSync(file, 'utf8'));
  const manifest = JSON.parse(Buffer.from(envelope.payload, 'base64'));
  const inDays = (Date.parse(manifest.expiresAt) - Date.now()) / DAY;
  assert.ok(inDays > 29.9 && inDays <= 30, `expires in ${inDays} days`);
  assert.deepEqual({ ...manifest, expiresAt: null }, { schema: 1, ...fields, expiresAt: null });
  assert.deepEqual(envelope.signatures.map((s) => s.keyid), [envelopes.parsePublicKey(key.line).keyid]);
});

test('key rotation with two encrypted keys: each --key has its own passphrase variable', (t) => {
  const dir = scratch(t);
  const asar = write(path.join(dir, 'app.asar'), archive);
  const oldKey = keygen(dir, 'old.pem', { HANDOVER_RELEASE_PASSPHRASE: 'old secret' });
  const newKey = keygen(dir, 'new.pem', { HANDOVER_RELEASE_PASSPHRASE: 'new secret' });
  const out = path.join(dir, 'stable.json');
  const manifest = ['manifest', '--asar', asar, '--version', '1.3.0', '--app-id', 'a', '--key', oldKey.file, '--key', newKey.file, '--out', out];

  ok(cli(manifest, { HANDOVER_RELEASE_PASSPHRASE_1: 'old secret', HANDOVER_RELEASE_PASSPHRASE_2: 'new secret' }), 'both keys, each its own');
  for (const line of [oldKey.line, newKey.line]) ok(cli(['verify', out, '--public-key', line]), 'verify');
  // The shared variable serves a key without its own.
  fs.rmSync(out);
  ok(cli(manifest, { HANDOVER_RELEASE_PASSPHRASE: 'old secret', HANDOVER_RELEASE_PASSPHRASE_2: 'new secret' }), 'one shared, one own');

  const refusals = [
    ['the shared passphrase for both', { HANDOVER_RELEASE_PASSPHRASE: 'old secret' }, /new\.pem could not be decrypted: a wrong HANDOVER_RELEASE_PASSPHRASE\?/],
    ['a wrong own passphrase', { HANDOVER_RELEASE_PASSPHRASE_1: 'old secret', HANDOVER_RELEASE_PASSPHRASE_2: 'old secret' }, /new\.pem could not be decrypted: a wrong HANDOVER_RELEASE_PASSPHRASE_2\?/],
    ['none for the second', { HANDOVER_RELEASE_PASSPHRASE_1: 'old secret' }, /new\.pem is encrypted: set HANDOVER_RELEASE_PASSPHRASE/],
    ['an empty own passphrase', { HANDOVER_RELEASE_PASSPHRASE_1: '', HANDOVER_RELEASE_PASSPHRASE: 'old secret' }, /HANDOVER_RELEASE_PASSPHRASE_1 is set but empty/],
  ];
  for (const [name, env, message] of refusals) {
    fs.rmSync(out, { force: true });
    const result = cli(manifest, env);
    assert.equal(result.status, 1, `${name}: ${result.stderr}`);
    assert.match(result.stderr, message, name);
    assert.ok(!result.stderr.includes('secret'), `${name}: a passphrase in the output`);
    assert.equal(fs.existsSync(out), false, name);
  }
});

test('a wrong command line: status 2 and the usage text', () => {
  for (const args of [[], ['publish'], ['keygen'], ['verify', 'x.json'], ['sign'], ['keygen', '--out', 'k.pem', '--expires-in', '-1']]) {
    const result = cli(args);
    assert.equal(result.status, 2, `${args.join(' ')}: ${result.stderr}`);
    assert.match(result.stderr, /handover-release/);
  }
  const help = cli(['--help']);
  assert.equal(help.status, 0);
  assert.match(help.stdout, /^Usage: handover-release <command>/);
});

test('staged rollout: manifest --rollout sets the share; sign --rollout widens or halts it and signs anew', (t) => {
  const dir = scratch(t);
  const asar = write(path.join(dir, 'app.asar'), archive);
  const key = keygen(dir, 'key.pem');
  const file = path.join(dir, 'stable.json');
  const made = ok(cli(['manifest', '--asar', asar, '--version', '1.3.0', '--app-id', 'a', '--rollout', '5', '--key', key.file, '--out', file]), 'manifest');
  assert.match(made.stderr, /rollout 5 %/);
  const manifestOf = () => JSON.parse(Buffer.from(JSON.parse(fs.readFileSync(file, 'utf8')).payload, 'base64'));
  const first = manifestOf();
  assert.deepEqual(first.rollout, { percentage: 5 });

  for (const [percentage, said] of [['25', /rollout 25 %/], ['0', /rollout halted \(0 %\)/], ['100', /rollout 100 %/]]) {
    const signed = ok(cli(['sign', file, '--rollout', percentage, '--key', key.file]), `sign --rollout ${percentage}`);
    assert.match(signed.stderr, said);
    assert.deepEqual(manifestOf(), { ...first, rollout: { percentage: Number(percentage) } }, 'every other field stays, the expiry too');
    const verified = ok(cli(['verify', file, '--public-key', key.line]), 'verify');
    assert.equal(/rollout (\d+) %/.exec(verified.stdout)?.[1], percentage === '100' ? undefined : percentage);
  }

  // Without --rollout the manifest has none: every install takes it.
  ok(cli(['manifest', '--asar', asar, '--version', '1.3.0', '--app-id', 'a', '--key', key.file, '--out', file]), 'manifest');
  assert.equal(manifestOf().rollout, undefined);

  for (const bad of ['101', '-1', '12.5', '5%', '', 'x', '0x10']) {
    for (const args of [
      ['manifest', '--asar', asar, '--version', '1.3.0', '--app-id', 'a', '--key', key.file, '--out', file, `--rollout=${bad}`],
      ['sign', file, '--key', key.file, `--rollout=${bad}`],
    ]) {
      const result = cli(args);
      assert.equal(result.status, 2, `${args[0]} --rollout ${JSON.stringify(bad)}: ${result.stderr}`);
      assert.match(result.stderr, /--rollout takes a whole percentage from 0 to 100/);
    }
  }
  assert.equal(manifestOf().rollout, undefined, 'a refused command changes nothing');
});

test('the default archive URL is the file name, encoded: names with ":", "#", "?" or "%" are fetched as that file', async (t) => {
  const dir = scratch(t);
  const key = keygen(dir, 'key.pem');
  const server = await releaseServer(t);
  for (const name of ['app:1.3.0.asar', 'app#1.3.0.asar', 'app?v=1.3.0.asar', 'app%201.3.0.asar', 'app 1.3.0.asar']) {
    const asar = write(path.join(dir, 'dist', name), archive);
    const out = path.join(dir, 'dist', 'stable.json');
    ok(cli(['manifest', '--asar', asar, '--version', '1.3.0', '--app-id', 'com.example.app', '--key', key.file, '--out', out]), `manifest ${name}`);
    ok(cli(['verify', out, '--public-key', key.line, '--asar', asar]), `verify ${name}`);
    server.serve('/updates/stable.json', fs.readFileSync(out));
    server.serve(`/updates/${encodeURIComponent(name)}`, archive);
    const update = await checkForUpdate({
      url: server.url('/updates/stable.json'),
      publicKeys: [key.line],
      appId: 'com.example.app',
      currentVersion: '1.2.0',
      stateDir: path.join(scratch(t), 'state'),
    });
    assert.ok(fs.readFileSync((await downloadUpdate(update)).path).equals(archive), name);
  }
});

test('manifest and verify refuse an archive URL that no app can fetch as the file', (t) => {
  const dir = scratch(t);
  const key = signingKey();
  const asar = write(path.join(dir, 'app.asar'), archive);
  const out = path.join(dir, 'out.json');
  const cases = [
    ['a scheme no app fetches', 'app:1.3.0.asar', /must be https: \(or relative\), got app:1\.3\.0\.asar \(read as a app: URL\)/],
    ['a fragment', 'app#1.3.0.asar', /has a fragment \(#1\.3\.0\.asar\), which is never fetched/],
  ];
  for (const [name, url, message] of cases) {
    // The CLI refuses it as --url...
    const made = cli(['manifest', '--asar', asar, '--version', '1.3.0', '--app-id', 'a', '--url', url, '--out', out], {
      HANDOVER_RELEASE_KEY: key.privateKey.export({ type: 'pkcs8', format: 'pem' }),
    });
    assert.equal(made.status, 2, `${name}: ${made.stderr}`);
    assert.match(made.stderr, message, name);
    assert.equal(fs.existsSync(out), false, name);
    // ...and verify refuses a manifest that carries it, however it was signed.
    write(out, envelopeFor(manifestFields(archive, { archive: { ...manifestFields(archive).archive, url } }), [key]));
    const verified = cli(['verify', out, '--public-key', key.line]);
    assert.equal(verified.status, 1, `${name}: ${verified.stdout}`);
    assert.match(verified.stderr, message, name);
    fs.rmSync(out);
  }
});
