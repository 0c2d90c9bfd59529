'use strict';
// checkForUpdate and the Electron a release needs (runtime.electron), against
// a real HTTP server on 127.0.0.1.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { createUpdater } = require('../lib/updater.js');
const { scratch } = require('./support.js');
const { makeAsar, signingKey, manifestFields, envelopeFor, envelopeAround, releaseServer } = require('./release-support.js');

const key = signingKey();
const archive = makeAsar({ 'main.js': 'v2' });

async function check(t, { runtime, version = '1.2.0', downgrade, options = {}, payload } = {}) {
  const server = await releaseServer(t);
  const fields = manifestFields(archive, { version, ...(runtime === undefined ? {} : { runtime }), ...(downgrade === undefined ? {} : { downgrade }) });
  const url = server.serve('/stable.json', payload === undefined ? envelopeFor(fields, [key]) : envelopeAround(payload(fields), [key]));
  const stateDir = path.join(scratch(t), 'state');
  const skipped = [];
  const update = await createUpdater().checkForUpdate({
    url,
    publicKeys: [key.line],
    appId: 'com.example.app',
    currentVersion: '1.0.0',
    stateDir,
    onSkipped: (info) => skipped.push(info),
    ...options,
  });
  const acceptedFile = path.join(stateDir, 'accepted-versions.json');
  return { version: update?.version ?? null, skipped, accepted: fs.existsSync(acceptedFile) ? JSON.parse(fs.readFileSync(acceptedFile, 'utf8')) : null, update };
}

test('a release for another Electron is skipped with reason runtime, and does not raise the version floor', async (t) => {
  const cases = [
    // [range, running, offered]
    ['>=30 <31', '30.1.2', true],
    ['^30.1.0', '30.0.9', false],
    ['>=30 <31', '31.0.0', false],
    ['30', '30.0.0-beta.3', true],
    ['>=30', '29.4.6', false],
  ];
  for (const [range, running, offered] of cases) {
    const result = await check(t, { runtime: { electron: range }, options: { electronVersion: running } });
    const name = `${range} on ${running}`;
    if (offered) {
      assert.equal(result.version, '1.2.0', name);
      assert.deepEqual(result.skipped, [], name);
      assert.deepEqual(result.update.runtime, { electron: range }, name);
      continue;
    }
    assert.equal(result.version, null, name);
    assert.deepEqual(result.skipped, [{ version: '1.2.0', reason: 'runtime', required: range, running }], name);
    assert.equal(result.accepted, null, name);
  }
});

test('outside Electron with no electronVersion, a release that names a range is skipped; one that names none is offered', async (t) => {
  assert.equal(process.versions.electron, undefined);
  const named = await check(t, { runtime: { electron: '>=30' } });
  assert.deepEqual(named.skipped, [{ version: '1.2.0', reason: 'runtime', required: '>=30', running: null }]);
  const none = await check(t);
  assert.equal(none.version, '1.2.0');
  assert.deepEqual(none.update.runtime, { electron: null });
});

test('the running version and a lower one are judged as before, whatever the range', async (t) => {
  const same = await check(t, { runtime: { electron: '>=99' }, version: '1.0.0', options: { electronVersion: '30.0.0' } });
  assert.deepEqual([same.version, same.skipped], [null, []]);
  // A lower version is no update (not a skip), unless a downgrade is allowed or signed.
  const lower = await check(t, { runtime: { electron: '>=99' }, version: '0.9.0', options: { electronVersion: '30.0.0' } });
  assert.deepEqual([lower.version, lower.skipped], [null, []]);
  const withdrawn = await check(t, { runtime: { electron: '>=99' }, version: '0.9.0', downgrade: true, options: { electronVersion: '30.0.0' } });
  assert.deepEqual(withdrawn.skipped, [{ version: '0.9.0', reason: 'runtime', required: '>=99', running: '30.0.0' }]);
  const downgrade = await check(t, { runtime: { electron: '>=99' }, version: '0.9.0', options: { electronVersion: '30.0.0', allowDowngrade: true } });
  assert.deepEqual(downgrade.skipped, [{ version: '0.9.0', reason: 'runtime', required: '>=99', running: '30.0.0' }]);
});

test('a signed range that does not parse is ERR_HANDOVER_MANIFEST; a wrong electronVersion is ERR_HANDOVER_OPTIONS', async (t) => {
  const payload = (fields) => JSON.stringify({ schema: 1, ...fields, runtime: { electron: '>=thirty' } });
  await assert.rejects(check(t, { payload }), (error) => error.code === 'ERR_HANDOVER_MANIFEST' && /runtime\.electron ">=thirty" is not a semver range/.test(error.message));
  await assert.rejects(check(t, { options: { electronVersion: 30 } }), { code: 'ERR_HANDOVER_OPTIONS' });
});
