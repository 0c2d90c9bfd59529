'use strict';
// Staged rollouts: the bucket of an install (a pure function), the install's
// id in the state folder, the manifest field, and checkForUpdate's decision
// against a real HTTP server on 127.0.0.1.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { checkForUpdate } = require('../index.js');
const { inRollout, installIdOf } = require('../lib/release/rollout.js');
const { createStateStore } = require('../lib/handover/state.js');
const { scratch, write, makeFifo } = require('./support.js');
const { makeAsar, signingKey, manifestFields, envelopeAround, releaseServer } = require('./release-support.js');

const APP = 'com.example.app';
// Ids whose SHA-256 of "<id>:com.example.app:1.2.0" starts with a0fb0630
// (0.6288 of the range) and 7a7874a8 (0.4784), worked out with sha256sum.
const ID_AT_63 = '00112233445566778899aabbccddeeff';
const ID_AT_48 = 'ffeeddccbbaa99887766554433221100';

// 10,000 install ids, the same at every run.
const ids = Array.from({ length: 10000 }, (_, i) => crypto.createHash('md5').update(`install ${i}`).digest('hex'));

test('the bucket: the hash of install id, app id and version, read as a number, against the percentage', () => {
  const cases = [
    // [installId, version, percentage, takes]
    [ID_AT_63, '1.2.0', 62, false],
    [ID_AT_63, '1.2.0', 63, true],
    [ID_AT_48, '1.2.0', 47, false],
    [ID_AT_48, '1.2.0', 48, true],
    [ID_AT_63, '1.2.0', 0, false],
    [ID_AT_63, '1.2.0', 100, true],
  ];
  for (const [installId, version, percentage, takes] of cases) {
    assert.equal(inRollout(installId, APP, version, percentage), takes, `${installId} ${version} at ${percentage} %`);
    // The same answer every time.
    assert.equal(inRollout(installId, APP, version, percentage), takes);
  }
  // The app id and the version are part of the draw: another version or app
  // gives another point.
  const points = new Set(['1.2.0', '1.2.1'].flatMap((v) => [APP, 'com.other.app'].map((a) => ids.slice(0, 50).map((id) => inRollout(id, a, v, 50)).join(''))));
  assert.equal(points.size, 4);
});

test('the bucket: widening keeps every install that had the release; shares within 2 points over 10,000 installs', () => {
  let previous = ids.map(() => false);
  for (let percentage = 0; percentage <= 100; percentage++) {
    const now = ids.map((id) => inRollout(id, APP, '2.0.0', percentage));
    previous.forEach((had, i) => assert.ok(!had || now[i], `install ${i} lost the release at ${percentage} %`));
    const share = (100 * now.filter(Boolean).length) / ids.length;
    assert.ok(Math.abs(share - percentage) <= 2, `${share} % of installs at ${percentage} %`);
    if (percentage === 0) assert.equal(share, 0, 'a halted rollout reaches nobody');
    if (percentage === 100) assert.equal(share, 100);
    previous = now;
  }
});

test('the install id: made once, 128 random bits, kept in stateDir; a damaged record is replaced', async (t) => {
  const stateDir = path.join(scratch(t), 'state');
  const store = createStateStore(fs, stateDir);
  const [first, second] = await Promise.all([installIdOf(store), installIdOf(store)]);
  assert.match(first, /^[0-9a-f]{32}$/);
  assert.equal(second, first, 'two calls at once agree');
  assert.equal(await installIdOf(createStateStore(fs, stateDir)), first);
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(stateDir, 'install-id.json'), 'utf8')), { installId: first });
  assert.deepEqual(fs.readdirSync(stateDir), ['install-id.json'], 'no work file is left');
  const other = await installIdOf(createStateStore(fs, path.join(scratch(t), 'state')));
  assert.notEqual(other, first);

  for (const damaged of ['', '{"installId":', '{"installId":"xyz"}', '[]']) {
    write(path.join(stateDir, 'install-id.json'), damaged);
    const replaced = await installIdOf(store);
    assert.match(replaced, /^[0-9a-f]{32}$/, JSON.stringify(damaged));
    assert.equal(await installIdOf(store), replaced);
  }
});

const key = signingKey();
const archive = makeAsar({ 'package.json': '{"name":"app","version":"1.2.0"}', 'main.js': 'console.log(1)' });

// An app at 1.0.0 whose install id is `installId`, and a server offering
// 1.2.0 with `rollout`.
async function rolledOut(t, rollout, { installId = ID_AT_63, options = {}, releasedAt } = {}) {
  const server = await releaseServer(t);
  const fields = manifestFields(archive, { version: '1.2.0', ...(rollout === undefined ? {} : { rollout }), ...(releasedAt === undefined ? {} : { releasedAt }) });
  // Signed as given, so that a malformed rollout reaches the app.
  const url = server.serve('/stable.json', envelopeAround(Buffer.from(JSON.stringify({ schema: 1, ...fields })), [key]));
  const stateDir = path.join(scratch(t), 'state');
  if (installId !== null) write(path.join(stateDir, 'install-id.json'), JSON.stringify({ installId }));
  const skipped = [];
  const check = (more = {}) =>
    checkForUpdate({ url, publicKeys: [key.line], appId: APP, currentVersion: '1.0.0', stateDir, onSkipped: (s) => skipped.push(s), ...options, ...more });
  return { check, skipped, stateDir };
}

test('checkForUpdate: an install outside the rollout resolves null and says why; ignoreRollout takes it', async (t) => {
  const cases = [
    // [rollout, takes]
    [undefined, true],
    [{ percentage: 100 }, true],
    [{ percentage: 63 }, true],
    [{ percentage: 62 }, false],
    [{ percentage: 0 }, false],
  ];
  for (const [rollout, takes] of cases) {
    const { check, skipped } = await rolledOut(t, rollout);
    const update = await check();
    const name = JSON.stringify(rollout);
    if (takes) {
      assert.equal(update?.version, '1.2.0', name);
      assert.deepEqual(skipped, [], name);
    } else {
      assert.equal(update, null, name);
      assert.deepEqual(skipped, [{ version: '1.2.0', reason: 'rollout', percentage: rollout.percentage }], name);
      // Asked again, the same answer; asked by the user, the release.
      assert.equal(await check(), null, name);
      assert.equal((await check({ ignoreRollout: true }))?.version, '1.2.0', name);
      assert.equal(skipped.length, 2, name);
    }
  }
});

test('checkForUpdate: a release this install does not take yet raises no floor; an older one is still refused', async (t) => {
  const { check, stateDir } = await rolledOut(t, { percentage: 62 });
  assert.equal(await check(), null);
  const accepted = path.join(stateDir, 'accepted-versions.json');
  assert.equal(fs.existsSync(accepted) ? JSON.parse(fs.readFileSync(accepted, 'utf8'))['com.example.app'] : undefined, undefined);

  // Outside the share, a manifest older than the floor is a replay all the same.
  const taken = await rolledOut(t, { percentage: 100 });
  assert.equal((await taken.check())?.version, '1.2.0');
  const replayed = await rolledOut(t, { percentage: 0 }, { releasedAt: '2020-01-01T00:00:00Z', options: { stateDir: taken.stateDir } });
  await assert.rejects(replayed.check(), { code: 'ERR_HANDOVER_ROLLBACK' });
  assert.deepEqual(replayed.skipped, []);
});

test('checkForUpdate: the install id is made at the first staged release and kept', async (t) => {
  const { check, stateDir } = await rolledOut(t, { percentage: 50 }, { installId: null });
  const first = await check();
  const { installId } = JSON.parse(fs.readFileSync(path.join(stateDir, 'install-id.json'), 'utf8'));
  assert.equal(first === null, !inRollout(installId, APP, '1.2.0', 50));
  for (let i = 0; i < 3; i++) assert.equal((await check()) === null, first === null);
});

test('checkForUpdate: an install-id.json that is a folder or a FIFO is replaced like a damaged one; the check returns', { timeout: 30000 }, async (t) => {
  const kinds = [
    ['a folder', (file) => write(path.join(file, 'inside.json'), '{}')],
    ['a FIFO', (file) => makeFifo(t, file)],
  ];
  for (const [name, make] of kinds) {
    const { check, stateDir } = await rolledOut(t, { percentage: 50 }, { installId: null });
    const record = path.join(stateDir, 'install-id.json');
    make(record);
    const first = await check();
    assert.ok(fs.statSync(record).isFile(), name);
    const { installId } = JSON.parse(fs.readFileSync(record, 'utf8'));
    assert.match(installId, /^[0-9a-f]{32}$/, name);
    assert.equal(first === null, !inRollout(installId, APP, '1.2.0', 50), name);
    assert.equal((await check()) === null, first === null, name);
    const leftovers = fs.readdirSync(stateDir).filter((file) => !['accepted-versions.json', 'install-id.json'].includes(file));
    assert.deepEqual(leftovers, [], `${name}: nothing is left aside`);
  }
});

test('checkForUpdate: ignoreRollout must be a boolean', async (t) => {
  const { check } = await rolledOut(t, { percentage: 10 });
  await assert.rejects(check({ ignoreRollout: 'yes' }), { code: 'ERR_HANDOVER_OPTIONS', message: /ignoreRollout must be true or false/ });
});

test('a signed rollout that is not an integer from 0 to 100: ERR_HANDOVER_MANIFEST', async (t) => {
  for (const rollout of [{ percentage: -1 }, { percentage: 101 }, { percentage: 12.5 }, { percentage: '50' }, {}, null, [50], 50]) {
    const { check } = await rolledOut(t, rollout);
    await assert.rejects(check(), { code: 'ERR_HANDOVER_MANIFEST', message: /rollout/ }, JSON.stringify(rollout));
  }
});
