'use strict';
// checkForUpdate against a real HTTP server on 127.0.0.1: what it resolves
// with, and the attack table, one HandoverError code per attack.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const http = require('http');
const path = require('path');
const { checkForUpdate, HandoverError } = require('../index.js');
const { createUpdater } = require('../lib/updater.js');
const envelopes = require('../lib/release/envelope.js');
const { timestamp } = require('../lib/release/manifest.js');
const { scratch, write } = require('./support.js');
const { makeAsar, signingKey, manifestFields, envelopeFor, envelopeAround, releaseServer, DAY } = require('./release-support.js');

const key = signingKey();
const otherKey = signingKey();
const archive = makeAsar({ 'package.json': '{"name":"app","version":"1.2.0"}', 'main.js': 'console.log(1)' });

// A server with the envelope of `fields` (signed by `keys`) at /feed/stable.json,
// and the options an app at version 1.0.0 checks it with.
async function published(t, { fields = {}, keys = [key], text, options = {} } = {}) {
  const server = await releaseServer(t);
  const url = server.serve('/feed/stable.json', text ?? envelopeFor(manifestFields(archive, fields), keys));
  const stateDir = path.join(scratch(t), 'state');
  return {
    server,
    stateDir,
    options: { url, publicKeys: [key.line], appId: 'com.example.app', currentVersion: '1.0.0', stateDir, ...options },
  };
}

function accepted(stateDir) {
  const file = path.join(stateDir, 'accepted-versions.json');
  return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')) : null;
}

// The floor of `appId` on `channel`: the latest release accepted there.
function floor(stateDir, appId = 'com.example.app', channel = 'stable') {
  return accepted(stateDir)?.[appId]?.[channel] ?? null;
}

// A time stamp `days` days before now: releases in the order they were made.
const daysAgo = (days) => timestamp(new Date(Date.now() - days * DAY));

async function rejectsWith(promise, code, message) {
  await assert.rejects(promise, (error) => {
    assert.ok(error instanceof HandoverError, `not a HandoverError: ${error.stack}`);
    assert.equal(error.code, code, error.message);
    if (message) assert.match(error.message, message);
    return true;
  });
}

test('a newer, validly signed release resolves with its version, notes, times and absolute archive URL', async (t) => {
  const fields = {
    version: '1.2.0',
    releasedAt: '2026-01-01T10:00:00Z',
    expiresAt: '2999-01-01T10:00:00.5+02:00',
    notes: 'Faster start.',
    archive: { ...manifestFields(archive).archive, url: '../archives/app-1.2.0.asar' },
    futureField: { x: 1 },
  };
  const { server, stateDir, options } = await published(t, { fields });
  const update = await checkForUpdate(options);
  const expected = manifestFields(archive, fields);
  assert.deepEqual(update, {
    appId: 'com.example.app',
    channel: 'stable',
    version: '1.2.0',
    notes: 'Faster start.',
    releasedAt: expected.releasedAt,
    expiresAt: expected.expiresAt,
    archive: { url: `${server.base}/archives/app-1.2.0.asar`, size: archive.length, sha512: expected.archive.sha512 },
    unpacked: null,
    runtime: { electron: null },
    target: null,
    downgrade: false,
    rollout: { percentage: 100 },
  });
  assert.deepEqual(accepted(stateDir), { 'com.example.app': { stable: { releasedAt: '2026-01-01T10:00:00Z', version: '1.2.0' } } });
});

test('the running version resolves as null: there is no update', async (t) => {
  for (const [current, offered] of [['1.2.0', '1.2.0'], ['1.2.0+build.7', '1.2.0+build.8']]) {
    const { options, stateDir } = await published(t, { fields: { version: offered }, options: { currentVersion: current } });
    assert.equal(await checkForUpdate(options), null, `${current} offered ${offered}`);
    assert.equal(floor(stateDir).version, offered);
  }
});

test('the envelope URL may redirect; the archive URL is relative to the URL the app asked for', async (t) => {
  const { server, options } = await published(t);
  const start = server.serve('/latest.json', '', { redirect: '/feed/stable.json' });
  const update = await checkForUpdate({ ...options, url: start });
  assert.equal(update.archive.url, `${server.base}/app.asar`);
});

test('during a key rotation an envelope signed by the old and the new key passes with either', async (t) => {
  for (const trusted of [[key.line], [otherKey.line], [otherKey.line, key.line]]) {
    const { options } = await published(t, { keys: [key, otherKey], options: { publicKeys: trusted } });
    assert.equal((await checkForUpdate(options)).version, '1.2.0');
  }
});

// The envelope's text with its payload (the manifest's bytes) changed by `edit`.
function withPayload(text, edit) {
  const envelope = JSON.parse(text);
  return JSON.stringify({ ...envelope, payload: edit(Buffer.from(envelope.payload, 'base64')).toString('base64') });
}

function withSignatures(text, edit) {
  const envelope = JSON.parse(text);
  return JSON.stringify({ ...envelope, signatures: edit(envelope.signatures) });
}

test('no valid signature by a trusted key: ERR_HANDOVER_SIGNATURE, and nothing is recorded', async (t) => {
  const good = envelopeFor(manifestFields(archive), [key]);
  const flipAt = (at) => (bytes) => {
    const copy = Buffer.from(bytes);
    copy[at] ^= 0x01;
    return copy;
  };
  const sig = (text) => Buffer.from(JSON.parse(text).signatures[0].sig, 'base64');
  const cases = [
    ['one byte of the manifest changed (first)', withPayload(good, flipAt(0))],
    ['one byte of the manifest changed (in the hash)', withPayload(good, (b) => flipAt(b.indexOf('sha512') + 12)(b))],
    ['one byte of the manifest changed (last)', withPayload(good, (b) => flipAt(b.length - 1)(b))],
    ['a byte added to the manifest', withPayload(good, (b) => Buffer.concat([b, Buffer.from(' ')]))],
    ['signed by an unknown key', envelopeFor(manifestFields(archive), [otherKey])],
    ['a truncated signature', withSignatures(good, ([s]) => [{ ...s, sig: sig(good).subarray(0, 63).toString('base64') }])],
    ['a garbage signature', withSignatures(good, ([s]) => [{ ...s, sig: Buffer.alloc(64, 7).toString('base64') }])],
    ['a signature with a stray character', withSignatures(good, ([s]) => [{ ...s, sig: `${s.sig.slice(0, 10)}!${s.sig.slice(10)}` }])],
    ['the trusted key id over another key\'s signature', withSignatures(envelopeFor(manifestFields(archive), [otherKey]), ([s]) => [{ ...s, keyid: key.keyid }])],
    ['no signatures', withSignatures(good, () => [])],
    ['a signature without a key id', withSignatures(good, ([s]) => [{ sig: s.sig }])],
    ['another payload type', JSON.stringify({ ...JSON.parse(good), payloadType: 'application/vnd.in-toto+json' })],
    ['not JSON', '<html><body>502 Bad Gateway</body></html>'],
    ['empty', ''],
  ];
  for (const [name, text] of cases) {
    const { options, stateDir } = await published(t, { text });
    await rejectsWith(checkForUpdate(options), 'ERR_HANDOVER_SIGNATURE', null);
    assert.equal(accepted(stateDir), null, name);
  }
});

test('"signed by no trusted key" names the trusted keys by their ed25519: lines and the signers by their key ids', async (t) => {
  const third = signingKey();
  const fourth = signingKey();
  const { options } = await published(t, { keys: [otherKey, third], options: { publicKeys: [key.line, fourth.line] } });
  await assert.rejects(checkForUpdate(options), (error) => {
    assert.equal(error.code, 'ERR_HANDOVER_SIGNATURE');
    assert.ok(
      error.message.includes(
        `signed by no trusted key. The trusted keys are ${key.line} (key id ${key.keyid}), ${fourth.line} (key id ${fourth.keyid}); ` +
          `it is signed by the keys with key ids ${otherKey.keyid}, ${third.keyid} (`,
      ),
      error.message,
    );
    return true;
  });
  // A key id that is no key id is shown quoted and cut short.
  const odd = withSignatures(envelopeFor(manifestFields(archive), [otherKey]), ([s]) => [{ ...s, keyid: `x\n${'y'.repeat(500)}` }]);
  const { options: oddOptions } = await published(t, { text: odd });
  await assert.rejects(checkForUpdate(oddOptions), (error) => {
    assert.match(error.message, /signed by the key with key id "x\\ny{62}" \(/);
    return true;
  });
  // A signature that names a trusted key but does not hold names that key's line.
  const otherSignature = JSON.parse(envelopeFor(manifestFields(archive, { version: '9.9.9' }), [key])).signatures[0].sig;
  const changed = withSignatures(envelopeFor(manifestFields(archive), [key]), ([s]) => [{ ...s, sig: otherSignature }]);
  const { options: changedOptions } = await published(t, { text: changed });
  await assert.rejects(checkForUpdate(changedOptions), (error) => {
    assert.ok(error.message.includes(`the signature it carries for the trusted key ${key.line} does not verify`), error.message);
    return true;
  });
});

test('any one byte of the envelope file changed gives ERR_HANDOVER_SIGNATURE', async (t) => {
  const good = Buffer.from(envelopeFor(manifestFields(archive), [key]));
  const server = await releaseServer(t);
  const stateDir = path.join(scratch(t), 'state');
  const options = { url: server.url('/e.json'), publicKeys: [key.line], appId: 'com.example.app', currentVersion: '1.0.0', stateDir };
  for (let at = 0; at < good.length; at += 1) {
    const changed = Buffer.from(good);
    changed[at] ^= 0x01;
    server.serve('/e.json', changed);
    const outcome = await checkForUpdate(options).then(
      () => 'resolved',
      (error) => error.code,
    );
    assert.equal(outcome, 'ERR_HANDOVER_SIGNATURE', `byte ${at} (${JSON.stringify(String.fromCharCode(good[at]))}) changed`);
  }
  assert.equal(accepted(stateDir), null);
});

test('a release for another app or channel: ERR_HANDOVER_WRONG_APP', async (t) => {
  for (const fields of [{ appId: 'com.example.other' }, { channel: 'beta' }]) {
    const { options, stateDir } = await published(t, { fields });
    await rejectsWith(checkForUpdate(options), 'ERR_HANDOVER_WRONG_APP');
    assert.equal(accepted(stateDir), null);
  }
  const { options } = await published(t, { fields: { channel: 'beta' }, options: { channel: 'beta' } });
  assert.equal((await checkForUpdate(options)).channel, 'beta');
});

test('the floor guards the manifest: an older releasedAt is a replay (ERR_HANDOVER_ROLLBACK); a lower version is no update unless downgrade is signed', async (t) => {
  const server = await releaseServer(t);
  const stateDir = path.join(scratch(t), 'state');
  const options = { url: server.url('/stable.json'), publicKeys: [key.line], appId: 'com.example.app', currentVersion: '1.0.0', stateDir };
  const publish = (fields, file = '/stable.json') => server.serve(file, envelopeFor(manifestFields(archive, fields), [key]));
  // Fixed once: a time stamp is to the second.
  const ago = Object.fromEntries([1, 2, 3, 4, 5, 6].map((days) => [days, daysAgo(days)]));
  const check = async (extra = {}) => (await checkForUpdate({ ...options, ...extra }))?.version ?? null;

  publish({ version: '1.5.0', releasedAt: ago[5] });
  assert.equal(await check(), '1.5.0');
  // An older manifest replayed: refused, whatever version it names.
  for (const version of ['1.2.0', '1.6.0']) {
    publish({ version, releasedAt: ago[6] });
    await rejectsWith(checkForUpdate(options), 'ERR_HANDOVER_ROLLBACK', /released at .*, before .*: an old manifest replayed is refused/);
    await rejectsWith(checkForUpdate({ ...options, allowDowngrade: true }), 'ERR_HANDOVER_ROLLBACK', null);
  }
  // 1.5.0 is pulled: the feed goes back to 1.2.0, released later. An app
  // still on 1.0.0 is offered it; one on 1.2.0 has no update, and no error.
  publish({ version: '1.2.0', releasedAt: ago[4] });
  assert.equal(await check(), '1.2.0');
  assert.equal(await check({ currentVersion: '1.2.0' }), null);
  // One that installed 1.5.0 keeps it, unless the publisher withdraws it
  // (a signed downgrade) or the app itself allows downgrades.
  assert.equal(await check({ currentVersion: '1.5.0' }), null);
  assert.equal(await check({ currentVersion: '1.5.0', allowDowngrade: true }), '1.2.0');
  publish({ version: '1.2.0', releasedAt: ago[3], downgrade: true });
  assert.equal(await check({ currentVersion: '1.5.0' }), '1.2.0');
  assert.deepEqual(floor(stateDir), { releasedAt: ago[3], version: '1.2.0' });
  // A manifest for the running version is no update, whatever the floor.
  publish({ version: '1.5.0', releasedAt: ago[5] });
  assert.equal(await check({ currentVersion: '1.5.0' }), null);
  assert.deepEqual(floor(stateDir), { releasedAt: ago[3], version: '1.2.0' });

  // Each channel has its own floor: checking beta once leaves stable as it was.
  publish({ version: '2.0.0-beta.1', channel: 'beta', releasedAt: ago[1] }, '/beta.json');
  assert.equal(await check({ url: server.url('/beta.json'), channel: 'beta' }), '2.0.0-beta.1');
  publish({ version: '1.9.0', releasedAt: ago[2] });
  assert.equal(await check(), '1.9.0');
  // Going back from beta to stable while running the beta: no update, no error.
  assert.equal(await check({ currentVersion: '2.0.0-beta.1' }), null);
});

test('an expired release: ERR_HANDOVER_EXPIRED, and it does not count as accepted', async (t) => {
  const fields = { version: '9.0.0', releasedAt: timestamp(new Date(Date.now() - 40 * DAY)), expiresAt: timestamp(new Date(Date.now() - 1000)) };
  const { options, stateDir } = await published(t, { fields });
  // The likely cause first: a renewal the publisher forgot; then a replay.
  await rejectsWith(
    checkForUpdate(options),
    'ERR_HANDOVER_EXPIRED',
    /expired at .*: the publisher may have forgotten to renew its signature \(handover-release sign --expires-in <days>\), or a server is replaying an old manifest\./,
  );
  assert.equal(accepted(stateDir), null);
  // The same envelope, one second before it expires, passes.
  const { checkForUpdate: checkEarlier } = createUpdater({ now: () => Date.parse(fields.expiresAt) - 1000 });
  assert.equal((await checkEarlier(options)).version, '9.0.0');
});

test('a validly signed manifest that is malformed: ERR_HANDOVER_MANIFEST', async (t) => {
  const base = manifestFields(archive);
  const cases = [
    ['not JSON', 'version=1.2.0'],
    ['an array', '[]'],
    ['schema 2', JSON.stringify({ ...base, schema: 2 })],
    ['no schema', JSON.stringify(base)],
    ['version not semver', JSON.stringify({ schema: 1, ...base, version: '1.2' })],
    ['expiresAt not RFC 3339', JSON.stringify({ schema: 1, ...base, expiresAt: 'next month' })],
    ['a day that does not exist', JSON.stringify({ schema: 1, ...base, expiresAt: '2099-02-30T00:00:00Z' })],
    ['no archive size', JSON.stringify({ schema: 1, ...base, archive: { ...base.archive, size: undefined } })],
    ['a size of 0', JSON.stringify({ schema: 1, ...base, archive: { ...base.archive, size: 0 } })],
    ['a hex hash', JSON.stringify({ schema: 1, ...base, archive: { ...base.archive, sha512: 'ab'.repeat(64) } })],
    ['a non-text note', JSON.stringify({ schema: 1, ...base, notes: 42 })],
    ['a downgrade that is not true or false', JSON.stringify({ schema: 1, ...base, downgrade: 'yes' })],
    ['an archive URL that is no web URL', JSON.stringify({ schema: 1, ...base, archive: { ...base.archive, url: 'file:///etc/passwd' } })],
  ];
  for (const [name, payload] of cases) {
    const { options, stateDir } = await published(t, { text: envelopeAround(payload, [key]) });
    await rejectsWith(checkForUpdate(options), 'ERR_HANDOVER_MANIFEST').catch((error) => assert.fail(`${name}: ${error.message}`));
    assert.equal(accepted(stateDir), null, name);
  }
});

test('an envelope over 64 KiB: ERR_HANDOVER_MANIFEST_TOO_LARGE, with or without a Content-Length', async (t) => {
  const huge = envelopeFor(manifestFields(archive, { notes: 'x'.repeat(70 * 1024) }), [key]);
  for (const extra of [undefined, Buffer.alloc(0)]) {
    // `extra` leaves the Content-Length out: the body is counted as it comes.
    const { server, options } = await published(t);
    server.serve('/feed/stable.json', huge, { extra });
    await rejectsWith(checkForUpdate(options), 'ERR_HANDOVER_MANIFEST_TOO_LARGE');
  }
});

test('plain http: off the loopback interface is refused before any connection: ERR_HANDOVER_INSECURE', async (t) => {
  const stateDir = path.join(scratch(t), 'state');
  const calls = [];
  const fetch = async (url) => {
    calls.push(url);
    return new Response(envelopeFor(manifestFields(archive, { archive: { ...manifestFields(archive).archive, url: 'https://cdn.example.com/app.asar' } }), [key]));
  };
  const options = { url: 'http://updates.example.com/stable.json', publicKeys: [key.line], appId: 'com.example.app', currentVersion: '1.0.0', stateDir, fetch };
  await rejectsWith(checkForUpdate(options), 'ERR_HANDOVER_INSECURE', /http:\/\/updates\.example\.com\/stable\.json/);
  assert.deepEqual(calls, []);
  // Allowed explicitly, the same URL is fetched.
  assert.equal((await checkForUpdate({ ...options, allowInsecureTransport: true })).version, '1.2.0');
  assert.deepEqual(calls, ['http://updates.example.com/stable.json']);
  // https: and loopback http: need no permission.
  assert.equal((await checkForUpdate({ ...options, url: 'https://updates.example.com/stable.json' })).version, '1.2.0');
  for (const host of ['localhost', '127.0.0.2', '[::1]']) {
    assert.equal((await checkForUpdate({ ...options, url: `http://${host}:8080/stable.json` })).version, '1.2.0', host);
  }

  // A signed manifest may not send the archive over plain http: either.
  const { options: feed } = await published(t, { fields: { archive: { ...manifestFields(archive).archive, url: 'http://cdn.example.com/app.asar' } } });
  await rejectsWith(checkForUpdate(feed), 'ERR_HANDOVER_INSECURE', /archive URL http:\/\/cdn\.example\.com\/app\.asar/);
});

test('a transport failure: ERR_HANDOVER_DOWNLOAD', async (t) => {
  const { server, options } = await published(t);
  for (const status of [404, 500]) {
    server.serve('/feed/stable.json', '', { status });
    await rejectsWith(checkForUpdate(options), 'ERR_HANDOVER_DOWNLOAD', new RegExp(`HTTP ${status}`));
  }
  server.serve('/feed/stable.json', envelopeFor(manifestFields(archive), [key]), { cutAfter: 40 });
  await rejectsWith(checkForUpdate(options), 'ERR_HANDOVER_DOWNLOAD');
  // A port nobody listens on.
  const port = await new Promise((resolve) => {
    const probe = http.createServer().listen(0, '127.0.0.1', () => {
      const { port: free } = probe.address();
      probe.close(() => resolve(free));
    });
  });
  await rejectsWith(checkForUpdate({ ...options, url: `http://127.0.0.1:${port}/stable.json` }), 'ERR_HANDOVER_DOWNLOAD', /ECONNREFUSED/);
});

test('a record of accepted versions that cannot be read, or is not one, fails closed: ERR_HANDOVER_STATE', async (t) => {
  const cases = [
    ['cut off', '{"com.example.app": "2.0', /could not be read/],
    ['not an object', '["2.0.0"]', /is not one/],
    ['not a version', '{"com.example.app": "two"}', /is not one/],
    ['a folder in its place', null, /could not be read/],
  ];
  for (const [name, text, message] of cases) {
    const { options, stateDir } = await published(t);
    const record = path.join(stateDir, 'accepted-versions.json');
    if (text === null) fs.mkdirSync(record, { recursive: true });
    else write(record, text);
    await rejectsWith(checkForUpdate(options), 'ERR_HANDOVER_STATE', message).catch((error) => assert.fail(`${name}: ${error.message}`));
  }
  // The record of the earlier form (one version per app, as a check had
  // seen it) is migrated: its versions are no floor, and they go.
  const { options, stateDir } = await published(t);
  write(path.join(stateDir, 'accepted-versions.json'), '{"com.example.other": "9.0.0", "com.example.app": "9.0.0"}');
  assert.equal((await checkForUpdate(options)).version, '1.2.0');
  assert.deepEqual(Object.keys(accepted(stateDir)), ['com.example.app']);
  assert.equal(floor(stateDir).version, '1.2.0');
  // A floor that is not a time stamp fails closed.
  write(path.join(stateDir, 'accepted-versions.json'), '{"com.example.app": {"stable": {"releasedAt": "yesterday"}}}');
  await rejectsWith(checkForUpdate(options), 'ERR_HANDOVER_STATE', /is not one/);
});

test('the state folder is written whole: no work file is left beside the record', async (t) => {
  const { options, stateDir } = await published(t);
  await checkForUpdate(options);
  assert.deepEqual(fs.readdirSync(stateDir), ['accepted-versions.json']);
});

test('options are checked before anything is fetched: ERR_HANDOVER_OPTIONS', async (t) => {
  const { options } = await published(t);
  const cases = [
    ['no options', undefined],
    ['a relative url', { ...options, url: '/feed/stable.json' }],
    ['a ftp: url', { ...options, url: 'ftp://example.com/stable.json' }],
    ['no public keys', { ...options, publicKeys: [] }],
    ['a public key that is no key line', { ...options, publicKeys: ['RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3'] }],
    ['a PEM public key', { ...options, publicKeys: [envelopes.parsePublicKey(key.line).key.export({ type: 'spki', format: 'pem' })] }],
    ['no appId', { ...options, appId: '' }],
    ['an empty channel', { ...options, channel: '' }],
    ['a running version that is no version', { ...options, currentVersion: 'v1' }],
    ['no running version outside Electron', { ...options, currentVersion: undefined }],
    ['no state folder outside Electron', { ...options, stateDir: undefined }],
    ['a relative state folder', { ...options, stateDir: 'state' }],
    ['allowDowngrade as text', { ...options, allowDowngrade: 'yes' }],
  ];
  for (const [name, value] of cases) {
    await rejectsWith(checkForUpdate(value), 'ERR_HANDOVER_OPTIONS').catch((error) => assert.fail(`${name}: ${error.message}`));
  }
});

test("in Electron the running version is app.getVersion() and the state is in userData's handover folder", async (t) => {
  const { options } = await published(t);
  const userData = scratch(t);
  const app = { getVersion: () => '1.2.0', getPath: (name) => (name === 'userData' ? userData : assert.fail(name)) };
  const { checkForUpdate: check } = createUpdater({ app });
  assert.equal(await check({ ...options, currentVersion: undefined, stateDir: undefined }), null);
  assert.equal(floor(path.join(userData, 'handover')).version, '1.2.0');
});

test('a redirect is checked like the URL it came from: plain http: off this machine, another scheme or a loop is refused', async (t) => {
  // .invalid names never resolve: nothing off this machine can be reached.
  const cases = [
    ['to plain http: off this machine', 'http://updates.invalid/stable.json', 'ERR_HANDOVER_INSECURE', /redirect from .* to http:\/\/updates\.invalid\/stable\.json is plain http:/],
    ['to a file: URL', 'file:///etc/passwd', 'ERR_HANDOVER_DOWNLOAD', /is not an http: or https: URL/],
    ['to itself, for ever', '/latest.json', 'ERR_HANDOVER_DOWNLOAD', /redirected more than 10 times/],
  ];
  for (const [name, location, code, message] of cases) {
    const { server, options } = await published(t);
    const start = server.serve('/latest.json', '', { redirect: location });
    await rejectsWith(checkForUpdate({ ...options, url: start }), code, message).catch((error) => assert.fail(`${name}: ${error.message}`));
  }
  // A fetch that hides where a redirect goes cannot be checked: refused.
  const { options } = await published(t);
  const opaque = async () => ({ type: 'opaqueredirect', status: 0, ok: false, headers: new Headers(), body: null });
  await rejectsWith(checkForUpdate({ ...options, fetch: opaque }), 'ERR_HANDOVER_DOWNLOAD', /does not tell where to/);
});

test('checkForUpdate can be cancelled, and gives up on an envelope that does not arrive within timeoutMs', async (t) => {
  const stalled = async () => {
    const { server, options } = await published(t);
    server.serve('/feed/stable.json', envelopeFor(manifestFields(archive), [key]), { stallAfter: 20 });
    return options;
  };
  const controller = new AbortController();
  const cancelled = checkForUpdate({ ...(await stalled()), signal: controller.signal });
  setTimeout(() => controller.abort(), 50);
  await rejectsWith(cancelled, 'ERR_HANDOVER_ABORTED', /cancelled/);
  await rejectsWith(checkForUpdate({ ...(await stalled()), signal: AbortSignal.abort() }), 'ERR_HANDOVER_ABORTED');
  await rejectsWith(checkForUpdate({ ...(await stalled()), timeoutMs: 200 }), 'ERR_HANDOVER_DOWNLOAD', /did not arrive .* within 0\.2 s/);
  for (const options of [{ timeoutMs: 0 }, { timeoutMs: '60000' }, { signal: {} }]) {
    await rejectsWith(checkForUpdate({ ...(await stalled()), ...options }), 'ERR_HANDOVER_OPTIONS');
  }
});
