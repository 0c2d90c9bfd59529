'use strict';
// Private feeds against real HTTP servers on 127.0.0.1 (each on its own
// port, so each its own origin): the app's headers go to the manifest's
// origin only, and a list of mirrors is tried in order while they fail to
// answer, never past one that answered wrong.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const http = require('http');
const path = require('path');
const { checkForUpdate, downloadUpdate } = require('../index.js');
const { scratch } = require('./support.js');
const { makeAsar, signingKey, manifestFields, envelopeFor } = require('./release-support.js');

const key = signingKey();
const otherKey = signingKey();
const archive = makeAsar({ 'package.json': '{"name":"app","version":"1.2.0"}', 'main.js': 'console.log(2)' });
const TOKEN = 'Bearer s3cret-feed-token';
const headers = { Authorization: TOKEN, 'X-Feed-Key': 'k-42' };

// A server on 127.0.0.1 that answers `routes[path]`: { body } (200),
// { status }, { redirect } (302 to that URL) or { stall } (one byte, then
// nothing), and records each request's path and headers.
async function server(t, routes = {}) {
  const requests = [];
  const http_ = http.createServer((req, res) => {
    const route = routes[req.url];
    requests.push({ path: req.url, headers: req.headers });
    if (!route) {
      res.writeHead(404).end('not here');
    } else if (route.redirect) {
      res.writeHead(302, { location: route.redirect }).end();
    } else if (route.stall) {
      res.writeHead(200, { 'content-length': 1000 });
      res.write('{');
    } else if (route.status) {
      res.writeHead(route.status).end('<html>down</html>');
    } else {
      res.writeHead(200, { 'content-length': route.body.length }).end(route.body);
    }
  });
  await new Promise((resolve) => http_.listen(0, '127.0.0.1', resolve));
  t.after(() => {
    http_.closeAllConnections();
    return new Promise((resolve) => http_.close(resolve));
  });
  const base = `http://127.0.0.1:${http_.address().port}`;
  return { base, routes, requests, url: (p) => `${base}${p}` };
}

// A URL on 127.0.0.1 where nothing listens: a connection refused.
async function deadUrl() {
  const probe = http.createServer();
  await new Promise((resolve) => probe.listen(0, '127.0.0.1', resolve));
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return `http://127.0.0.1:${port}/stable.json`;
}

const envelope = (fields = {}, keys = [key]) => envelopeFor(manifestFields(archive, { version: '1.2.0', ...fields }), keys);

function check(t, url, more = {}) {
  return checkForUpdate({ url, publicKeys: [key.line], appId: 'com.example.app', currentVersion: '1.0.0', stateDir: path.join(scratch(t), 'state'), ...more });
}

const carries = (request) => request.headers.authorization === TOKEN && request.headers['x-feed-key'] === 'k-42';
const bare = (request) => request.headers.authorization === undefined && request.headers['x-feed-key'] === undefined;

test('headers go with the manifest and the archive on the manifest origin, and are kept nowhere', async (t) => {
  const feed = await server(t, { '/stable.json': { body: envelope() }, '/app.asar': { body: archive } });
  const update = await check(t, feed.url('/stable.json'), { headers });
  const downloaded = await downloadUpdate(update);
  assert.deepEqual(feed.requests.map((r) => [r.path, carries(r)]), [['/stable.json', true], ['/app.asar', true]]);
  assert.ok(!JSON.stringify(update).includes('s3cret'), 'the update holds no header');
  for (const file of fs.readdirSync(path.dirname(downloaded.path))) {
    assert.ok(!fs.readFileSync(path.join(path.dirname(downloaded.path), file)).includes('s3cret'), `${file} holds the token`);
  }

  // Given to the download of an update checked without them.
  const plain = await server(t, { '/stable.json': { body: envelope() }, '/app.asar': { body: archive } });
  await downloadUpdate(await check(t, plain.url('/stable.json')), { headers });
  assert.deepEqual(plain.requests.map((r) => [r.path, carries(r)]), [['/stable.json', false], ['/app.asar', true]]);
});

test('headers never reach another origin: an archive elsewhere, a redirect away, and back again', async (t) => {
  const cdn = await server(t, { '/app.asar': { body: archive } });
  const feed = await server(t);
  const cases = [
    { name: 'archive on another host', archiveUrl: cdn.url('/app.asar'), expect: [['feed', '/stable.json', true], ['cdn', '/app.asar', false]] },
    {
      name: 'archive redirected to another host',
      archiveUrl: '/redirected.asar',
      routes: { '/redirected.asar': { redirect: cdn.url('/app.asar') } },
      expect: [['feed', '/stable.json', true], ['feed', '/redirected.asar', true], ['cdn', '/app.asar', false]],
    },
    {
      name: 'away and back: once a redirect left the origin, never again in that chain',
      archiveUrl: '/away.asar',
      routes: { '/away.asar': { redirect: cdn.url('/back') }, '/home.asar': { body: archive } },
      cdnRoutes: { '/back': { redirect: feed.url('/home.asar') } },
      expect: [['feed', '/stable.json', true], ['feed', '/away.asar', true], ['cdn', '/back', false], ['feed', '/home.asar', false]],
    },
  ];
  for (const c of cases) {
    feed.requests.length = 0;
    cdn.requests.length = 0;
    Object.assign(feed.routes, { '/stable.json': { body: envelope({ archive: { ...manifestFields(archive).archive, url: c.archiveUrl } }) } }, c.routes);
    Object.assign(cdn.routes, c.cdnRoutes);
    await downloadUpdate(await check(t, feed.url('/stable.json'), { headers }));
    const seen = [...feed.requests.map((r) => ['feed', r]), ...cdn.requests.map((r) => ['cdn', r])];
    const order = (a) => c.expect.findIndex(([host, p]) => host === a[0] && p === a[1].path);
    seen.sort((a, b) => order(a) - order(b));
    assert.deepEqual(seen.map(([host, r]) => [host, r.path, carries(r)]), c.expect, c.name);
    assert.ok(seen.every(([host, r]) => host === 'feed' || bare(r)), c.name);
  }

  // The envelope itself redirected away: the other host gets no headers.
  const elsewhere = await server(t, { '/real.json': { body: envelope() } });
  const moved = await server(t, { '/stable.json': { redirect: elsewhere.url('/real.json') } });
  await check(t, moved.url('/stable.json'), { headers });
  assert.ok(carries(moved.requests[0]));
  assert.ok(bare(elsewhere.requests[0]));
});

test('mirrors: tried in order while they fail to answer; the first that answers is judged, and its archive URL is relative to it', async (t) => {
  const down = await server(t, { '/stable.json': { status: 503 } });
  const good = await server(t, { '/stable.json': { body: envelope() }, '/app.asar': { body: archive } });
  const never = await server(t, { '/stable.json': { body: envelope() } });
  const dead = await deadUrl();
  const update = await check(t, [dead, down.url('/stable.json'), good.url('/stable.json'), never.url('/stable.json')], { headers });
  assert.equal(update.version, '1.2.0');
  assert.equal(update.archive.url, good.url('/app.asar'));
  assert.equal(down.requests.length, 1);
  assert.ok(carries(down.requests[0]) && carries(good.requests[0]), 'each mirror is a manifest origin of its own');
  assert.equal(never.requests.length, 0);
  await downloadUpdate(update);
  assert.deepEqual(good.requests.map((r) => r.path), ['/stable.json', '/app.asar']);
});

test('mirrors: an answer that fails is final, and the next mirror is never asked; one that does not come in time is none', async (t) => {
  const cases = [
    { name: 'signed by another key', route: { body: envelope({}, [otherKey]) }, code: 'ERR_HANDOVER_SIGNATURE' },
    { name: 'another app', route: { body: envelope({ appId: 'com.other.app' }) }, code: 'ERR_HANDOVER_WRONG_APP' },
    { name: 'an expired manifest', route: { body: envelope({ releasedAt: '2020-01-01T00:00:00Z', expiresAt: '2020-02-01T00:00:00Z' }) }, code: 'ERR_HANDOVER_EXPIRED' },
    { name: 'not found (an answer, not an outage)', route: { status: 404 }, code: 'ERR_HANDOVER_DOWNLOAD' },
  ];
  for (const c of cases) {
    const bad = await server(t, { '/stable.json': c.route });
    const next = await server(t, { '/stable.json': { body: envelope() } });
    await assert.rejects(check(t, [bad.url('/stable.json'), next.url('/stable.json')]), { code: c.code }, c.name);
    assert.equal(next.requests.length, 0, c.name);
  }

  // An envelope that never arrives whole within timeoutMs is no answer either.
  const stalled = await server(t, { '/stable.json': { stall: true } });
  const after = await server(t, { '/stable.json': { body: envelope() } });
  const update = await check(t, [stalled.url('/stable.json'), after.url('/stable.json')], { timeoutMs: 2000 });
  assert.equal(update.archive.url, after.url('/app.asar'));

  // None answers: one error naming each.
  const down = await server(t, { '/stable.json': { status: 502 } });
  const dead = await deadUrl();
  await assert.rejects(check(t, [dead, down.url('/stable.json')]), (error) => {
    assert.equal(error.code, 'ERR_HANDOVER_DOWNLOAD');
    assert.match(error.message, /could not be fetched from any of the 2 mirrors/);
    assert.ok(error.message.includes(dead) && error.message.includes('HTTP 502'), error.message);
    return true;
  });
});

test('options: a list of absolute URLs, each under the transport rule before any fetch; headers that are headers', async (t) => {
  const feed = await server(t, { '/stable.json': { body: envelope() } });
  const cases = [
    [{ url: [] }, 'ERR_HANDOVER_OPTIONS', /empty list/],
    [{ url: [feed.url('/stable.json'), 'stable.json'] }, 'ERR_HANDOVER_OPTIONS', /in each place of the list/],
    [{ url: [feed.url('/stable.json'), 'http://mirror.example.com/stable.json'] }, 'ERR_HANDOVER_INSECURE', /mirror\.example\.com/],
    [{ headers: 'Bearer x' }, 'ERR_HANDOVER_OPTIONS', /headers must be an object/],
    [{ headers: { 'bad name': 'x' } }, 'ERR_HANDOVER_OPTIONS', /"bad name" is not a valid header/],
    [{ headers: { authorization: 'a\r\nx-injected: 1' } }, 'ERR_HANDOVER_OPTIONS', /"authorization" is not a valid header/],
    [{ headers: { authorization: 42 } }, 'ERR_HANDOVER_OPTIONS', /string value/],
  ];
  for (const [options, code, message] of cases) {
    await assert.rejects(check(t, options.url ?? feed.url('/stable.json'), options), (error) => {
      assert.equal(error.code, code, JSON.stringify(options));
      assert.match(error.message, message);
      assert.ok(!error.message.includes('\r'));
      return true;
    });
  }
  assert.equal(feed.requests.length, 0, 'nothing was fetched');

  // Headers for an update that no check made here: its manifest's origin is unknown.
  const update = await check(t, feed.url('/stable.json'));
  await assert.rejects(downloadUpdate({ ...update }, { headers, dir: scratch(t) }), { code: 'ERR_HANDOVER_OPTIONS', message: /headers need the update that checkForUpdate resolved with/ });
});
