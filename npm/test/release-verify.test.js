'use strict';
// handover-release verify over every file a manifest signs (the chunk index,
// the compressed archive, the unpacked tar and its compressed form), from
// files and from a real HTTP server on 127.0.0.1; --header for a private
// feed; and no secret (a URL's user information, a header value) in
// anything the CLI prints.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const http = require('http');
const path = require('path');
const zlib = require('zlib');
const { spawnSync, execFile } = require('child_process');
const { scratch, write } = require('./support.js');
const { sha512, signingKey, envelopeAround, releaseServer, manifestFields, envelopeFor } = require('./release-support.js');
const { makeUnpackedAsar, writeFolder } = require('./unpacked-support.js');
const { pseudoRandom } = require('./chunk-support.js');
const { chunkBuffer } = require('../lib/chunks/chunker.js');
const { encodeChunkIndex } = require('../lib/chunks/chunk-index.js');

const CLI = path.join(__dirname, '..', 'cli', 'handover-release.js');

function environment(env) {
  const clean = Object.fromEntries(Object.entries(process.env).filter(([name]) => !name.startsWith('HANDOVER_RELEASE_')));
  return { ...clean, ...env };
}

function cli(args, env = {}) {
  const result = spawnSync(process.execPath, [CLI, ...args], { env: environment(env), encoding: 'utf8' });
  return { status: result.status, stdout: result.stdout, stderr: result.stderr };
}

// The same, without blocking this process: for a CLI that fetches from this test's server.
function cliAsync(args, env = {}) {
  return new Promise((resolve) => {
    execFile(process.execPath, [CLI, ...args], { env: environment(env), encoding: 'utf8' }, (error, stdout, stderr) => {
      resolve({ status: error ? error.code : 0, stdout, stderr });
    });
  });
}

const UNPACKED = { 'node_modules/native/build/Release/addon.node': pseudoRandom(20 * 1024, 'addon'), 'node_modules/native/index.js': 'module.exports = 2' };
// Several chunks long, so that an index of other bytes differs in one chunk.
const archive = makeUnpackedAsar({ 'package.json': '{"name":"app","version":"1.3.0"}', 'blob.bin': pseudoRandom(300 * 1024, 'blob') }, UNPACKED);
// The same length, one byte near the end changed.
const otherArchive = Buffer.from(archive);
otherArchive[otherArchive.length - 10] ^= 1;

// A release with every side file: dist/app.asar (and its folder) published
// by the CLI with --compress into site/: the envelope, the tar, the chunk
// index and both .br files.
function publish(t) {
  const dir = scratch(t);
  const key = signingKey();
  const asar = write(path.join(dir, 'dist', 'app.asar'), archive);
  writeFolder(`${asar}.unpacked`, UNPACKED);
  const site = path.join(dir, 'site');
  const env = { HANDOVER_RELEASE_KEY: key.privateKey.export({ type: 'pkcs8', format: 'pem' }) };
  const made = cli(
    ['manifest', '--asar', asar, '--version', '1.3.0', '--app-id', 'com.example.app', '--out', path.join(site, 'stable.json'), '--electron', '30', '--platform', 'win32', '--arch', 'x64', '--compress'],
    env,
  );
  assert.equal(made.status, 0, made.stderr);
  assert.deepEqual(fs.readdirSync(site).sort(), ['app.asar.br', 'app.asar.chunks', 'app.asar.unpacked.tar', 'app.asar.unpacked.tar.br', 'stable.json']);
  return { dir, key, asar, site };
}

const payloadOf = (file) => JSON.parse(Buffer.from(JSON.parse(fs.readFileSync(file, 'utf8')).payload, 'base64'));

// A copy of the published site to spoil: remove or change a file, or sign a
// manifest that names another file of its own (as a pipeline that signed a
// stale file would).
function siteCopy(release, name) {
  const site = path.join(release.dir, `site-${name.replace(/\W+/g, '-')}`);
  fs.cpSync(release.site, site, { recursive: true });
  const envelope = path.join(site, 'stable.json');
  return {
    site,
    envelope,
    remove: (file) => fs.rmSync(path.join(site, file)),
    flip: (file, at) => {
      const bytes = fs.readFileSync(path.join(site, file));
      bytes[at] ^= 1;
      fs.writeFileSync(path.join(site, file), bytes);
    },
    sign: (field, file, bytes) => {
      fs.writeFileSync(path.join(site, file), bytes);
      const payload = payloadOf(envelope);
      const [top, side] = field.split('.');
      payload[top][side] = { ...payload[top][side], size: bytes.length, sha512: sha512(bytes) };
      fs.writeFileSync(envelope, envelopeAround(JSON.stringify(payload), [release.key]));
    },
  };
}

const tarOf = (release) => fs.readFileSync(path.join(release.site, 'app.asar.unpacked.tar'));
const brotli = (bytes) => zlib.brotliCompressSync(bytes);

// Each: a name, how the site is spoilt, the message of verify from files,
// and that of verify --url (the same when not given).
const SPOILT = [
  ['a missing chunk index', (c) => c.remove('app.asar.chunks'), /archive\.chunks: the chunk index \S*app\.asar\.chunks cannot be read \(ENOENT\)/, /archive\.chunks: the chunk index at \S*app\.asar\.chunks: .*HTTP 404/],
  [
    'a damaged chunk index',
    (c) => c.flip('app.asar.chunks', 50),
    /archive\.chunks: the chunk index \S*app\.asar\.chunks does not match the manifest's SHA-512 for archive\.chunks/,
    /archive\.chunks: the chunk index at \S*app\.asar\.chunks: .*does not match the SHA-512/,
  ],
  ['a signed chunk index of other bytes', (c) => c.sign('archive.chunks', 'app.asar.chunks', encodeChunkIndex(chunkBuffer(otherArchive))), /archive\.chunks: .* does not describe the archive: its chunk \d+ is not the archive's chunk \d+/],
  ['a signed chunk index that does not parse', (c) => c.sign('archive.chunks', 'app.asar.chunks', encodeChunkIndex(chunkBuffer(archive)).subarray(0, 100)), /archive\.chunks: .* does not parse: the chunk index is 100 bytes, not/],
  ['a missing compressed archive', (c) => c.remove('app.asar.br'), /archive\.compressed: the compressed archive \S*app\.asar\.br cannot be read \(ENOENT\)/, /archive\.compressed: .*app\.asar\.br: .*HTTP 404/],
  ['a signed .br of other bytes', (c) => c.sign('archive.compressed', 'app.asar.br', brotli(otherArchive)), /archive\.compressed: .*app\.asar\.br decodes to other bytes than the archive: not its signed SHA-512/],
  ['a signed .br that decodes to more', (c) => c.sign('archive.compressed', 'app.asar.br', brotli(Buffer.concat([archive, Buffer.from('more')]))), /archive\.compressed: .* decodes to more than the archive's \d+ signed bytes/],
  ['a signed .br that decodes to less', (c) => c.sign('archive.compressed', 'app.asar.br', brotli(archive.subarray(1))), /archive\.compressed: .* decodes to \d+ bytes, not the archive's \d+/],
  ['a signed .br cut short', (c) => c.sign('archive.compressed', 'app.asar.br', brotli(archive).subarray(0, 200)), /archive\.compressed: .* is not a whole Brotli stream/],
  ['a missing compressed tar', (c) => c.remove('app.asar.unpacked.tar.br'), /unpacked\.compressed: the compressed tar \S*app\.asar\.unpacked\.tar\.br cannot be read \(ENOENT\)/, /unpacked\.compressed: .*HTTP 404/],
  [
    'a signed tar .br of other bytes',
    (c) => {
      const tar = Buffer.from(fs.readFileSync(path.join(c.site, 'app.asar.unpacked.tar')));
      tar[1000] ^= 1;
      c.sign('unpacked.compressed', 'app.asar.unpacked.tar.br', brotli(tar));
    },
    /unpacked\.compressed: .*app\.asar\.unpacked\.tar\.br decodes to other bytes than the unpacked tar: not its signed SHA-512/,
  ],
];

test('verify checks every side file, from files and from the server: a missing or wrong one fails, naming it', async (t) => {
  const release = publish(t);
  const server = await releaseServer(t);
  const serveSite = (prefix, site) => {
    for (const name of fs.readdirSync(site)) server.serve(`${prefix}/${name}`, fs.readFileSync(path.join(site, name)));
    server.serve(`${prefix}/app.asar`, archive);
    return server.url(`${prefix}/stable.json`);
  };
  const fromFiles = (envelope) => cli(['verify', envelope, '--public-key', release.key.line, '--asar', release.asar]);
  const fromServer = (url) => cliAsync(['verify', '--url', url, '--public-key', release.key.line]);

  // The release as published: each file named and checked.
  const good = fromFiles(path.join(release.site, 'stable.json'));
  assert.equal(good.status, 0, good.stderr);
  for (const name of ['archive.chunks app.asar.chunks', 'archive.compressed app.asar.br', 'unpacked.compressed app.asar.unpacked.tar.br']) {
    assert.match(good.stdout, new RegExp(`${name.replace(/\./g, '\\.')} \\(\\d+ bytes, matches [^)]+\\)`), name);
  }
  assert.match(good.stdout, /^OK: com\.example\.app stable 1\.3\.0 for win32 x64, /);
  const fetched = await fromServer(serveSite('/good', release.site));
  assert.equal(fetched.status, 0, fetched.stderr);
  assert.equal(fetched.stdout.match(/fetched and verified/g).length, 5, fetched.stdout);
  for (const name of ['app.asar.chunks', 'app.asar.br', 'app.asar.unpacked.tar', 'app.asar.unpacked.tar.br']) {
    assert.ok(server.requests.some((request) => request.path === `/good/${name}`), name);
  }

  for (const [name, spoil, fileMessage, urlMessage = fileMessage] of SPOILT) {
    const copy = siteCopy(release, name);
    spoil(copy);
    const local = fromFiles(copy.envelope);
    assert.equal(local.status, 1, `${name}: ${local.stdout}${local.stderr}`);
    assert.match(local.stderr, fileMessage, name);
    assert.equal(local.stdout, '', name);
    const remote = await fromServer(serveSite(`/${path.basename(copy.site)}`, copy.site));
    assert.equal(remote.status, 1, `${name} (--url): ${remote.stdout}${remote.stderr}`);
    assert.match(remote.stderr, urlMessage, `${name} (--url)`);
    assert.equal(remote.stdout, '', `${name} (--url)`);
  }
});

// A server on 127.0.0.1 that serves `files` ({ path: bytes }) only to a
// request that carries the header `name` with `value` (when given), and
// records each request's path and that header.
async function privateServer(t, files, { name = 'authorization', value = null } = {}) {
  const requests = [];
  const server = http.createServer((req, res) => {
    const path = new URL(req.url, 'http://127.0.0.1').pathname;
    requests.push({ path, header: req.headers[name] ?? null });
    if (value !== null && req.headers[name] !== value) {
      res.writeHead(401, { 'content-type': 'text/plain' });
      res.end('Unauthorized');
      return;
    }
    const bytes = files[path];
    if (bytes === undefined) {
      res.writeHead(404, { 'content-type': 'text/plain' });
      res.end('Not Found');
      return;
    }
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': String(bytes.length) });
    res.end(bytes);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => new Promise((resolve) => server.close(resolve)));
  const base = `http://127.0.0.1:${server.address().port}`;
  return { base, url: (p) => `${base}${p}`, requests, files };
}

const TOKEN = 'Bearer hunter2-private-feed-token';

test('verify --url --header checks a private feed: the header goes with every request to its origin, and is never printed', async (t) => {
  const release = publish(t);
  // The chunk index is on another origin (a CDN), which an app never sends its private headers to.
  const cdn = await privateServer(t, { '/cdn/app.asar.chunks': fs.readFileSync(path.join(release.site, 'app.asar.chunks')) });
  const payload = payloadOf(path.join(release.site, 'stable.json'));
  payload.archive.chunks.url = cdn.url('/cdn/app.asar.chunks');
  const files = { '/feed/stable.json': Buffer.from(envelopeAround(JSON.stringify(payload), [release.key])), '/feed/app.asar': archive };
  for (const name of ['app.asar.br', 'app.asar.unpacked.tar', 'app.asar.unpacked.tar.br']) files[`/feed/${name}`] = fs.readFileSync(path.join(release.site, name));
  const feed = await privateServer(t, files, { value: TOKEN });
  const verify = (...extra) => cliAsync(['verify', '--url', feed.url('/feed/stable.json'), '--public-key', release.key.line, ...extra]);
  const secretIn = (result) => result.stdout.includes('hunter2') || result.stderr.includes('hunter2');

  const refused = await verify();
  assert.equal(refused.status, 1, refused.stderr);
  assert.match(refused.stderr, /HTTP 401/);
  const wrong = await verify('--header', 'Authorization: Bearer hunter2-but-wrong');
  assert.equal(wrong.status, 1, wrong.stderr);
  assert.match(wrong.stderr, /HTTP 401/);
  assert.ok(!secretIn(wrong), wrong.stderr);

  feed.requests.length = 0;
  const good = await verify('--header', `Authorization: ${TOKEN}`, '--header', 'X-Feed: hunter2-second-header');
  assert.equal(good.status, 0, good.stderr);
  assert.ok(!secretIn(good), good.stdout);
  assert.match(good.stdout, /archive\.chunks http:\/\/127\.0\.0\.1:\d+\/cdn\/app\.asar\.chunks \(\d+ bytes, fetched and verified\)/);
  assert.deepEqual(
    feed.requests.map((request) => request.path).sort(),
    ['/feed/app.asar', '/feed/app.asar.br', '/feed/app.asar.unpacked.tar', '/feed/app.asar.unpacked.tar.br', '/feed/stable.json'],
  );
  assert.ok(feed.requests.every((request) => request.header === TOKEN));
  assert.deepEqual(cdn.requests, [{ path: '/cdn/app.asar.chunks', header: null }]);

  // A failing run with the right header names the file, not the header.
  delete feed.files['/feed/app.asar.unpacked.tar.br'];
  const failing = await verify('--header', `Authorization: ${TOKEN}`);
  assert.equal(failing.status, 1, failing.stderr);
  assert.match(failing.stderr, /unpacked\.compressed: the compressed tar at \S+\/feed\/app\.asar\.unpacked\.tar\.br: .*HTTP 404/);
  assert.ok(!secretIn(failing), failing.stderr);

  // --header is for --url, and takes 'Name: value'.
  for (const [args, message] of [
    [['verify', path.join(release.site, 'stable.json'), '--public-key', release.key.line, '--header', `Authorization: ${TOKEN}`], /--header goes with --url/],
    [['verify', '--url', feed.url('/feed/stable.json'), '--public-key', release.key.line, '--header', 'hunter2-without-a-name'], /--header number 1 is not a valid 'Name: value' header/],
    [['verify', '--url', feed.url('/feed/stable.json'), '--public-key', release.key.line, '--header', 'Bad Name hunter2: x'], /--header number 1 is not a valid/],
    [['verify', '--url', feed.url('/feed/stable.json'), '--public-key', release.key.line, '--header', `Authorization: ${TOKEN}`, '--header', 'authorization: hunter2'], /--header authorization is given twice/],
  ]) {
    const result = cli(args);
    assert.equal(result.status, 2, result.stderr);
    assert.match(result.stderr, message);
    assert.ok(!secretIn(result), result.stderr);
  }
});

test("a URL's user name and password are never printed, whatever fails", async (t) => {
  const dir = scratch(t);
  const key = signingKey();
  const server = await releaseServer(t);
  const plain = makeUnpackedAsar({ 'package.json': '{"name":"app","version":"1.2.0"}' }, {});
  const asar = write(path.join(dir, 'app.asar'), plain);
  const withUser = (url) => url.replace(/^(https?:\/\/)/, '$1deployer:pa55-w0rd-xyz@');
  // A manifest signed by another tool, naming the archive with credentials.
  const leaky = envelopeFor(manifestFields(plain, { archive: { url: withUser(server.url('/leaky/app.asar')), size: plain.length, sha512: sha512(plain) } }), [key]);
  server.serve('/leaky/stable.json', leaky);
  server.serve('/leaky/app.asar', plain);
  server.serve('/plain/stable.json', envelopeFor(manifestFields(plain), [key]));
  const leakyFile = write(path.join(dir, 'leaky.json'), leaky);
  const out = path.join(dir, 'out', 'stable.json');

  const runs = [
    ['the envelope URL', ['verify', '--url', withUser(server.url('/plain/stable.json')), '--public-key', key.line], 2, /--url http:\/\/\*\*\*@127\.0\.0\.1:\d+\/plain\/stable\.json carries a user name or password/],
    ['an envelope URL that does not parse', ['verify', '--url', withUser('http://[127.0.0.1/stable.json'), '--public-key', key.line], 2, /--url must be the envelope's absolute URL/],
    ['a signed archive URL, fetched', ['verify', '--url', server.url('/leaky/stable.json'), '--public-key', key.line], 1, /the archive URL http:\/\/\*\*\*@127\.0\.0\.1:\d+\/leaky\/app\.asar carries a user name or password/],
    ['a signed archive URL, from the file', ['verify', leakyFile, '--public-key', key.line], 1, /carries a user name or password, which apps never send/],
    ['manifest --url', ['manifest', '--asar', asar, '--version', '1.2.0', '--app-id', 'a', '--out', out, '--url', withUser('https://cdn.example.com/app.asar')], 2, /--url https:\/\/\*\*\*@cdn\.example\.com\/app\.asar carries a user name or password/],
    ['manifest --url relative to the scheme', ['manifest', '--asar', asar, '--version', '1.2.0', '--app-id', 'a', '--out', out, '--url', '//deployer:pa55-w0rd-xyz@cdn.example.com/app.asar'], 2, /--url \/\/\*\*\*@cdn\.example\.com\/app\.asar carries/],
    ['manifest --url without its slashes', ['manifest', '--asar', asar, '--version', '1.2.0', '--app-id', 'a', '--out', out, '--url=https:deployer:pa55-w0rd-xyz@cdn.example.com/app.asar'], 2, /--url https:\*\*\*:\*\*\*@cdn\.example\.com\/app\.asar carries/],
  ];
  for (const [name, args, status, message] of runs) {
    const result = await cliAsync(args, { HANDOVER_RELEASE_KEY: key.privateKey.export({ type: 'pkcs8', format: 'pem' }) });
    assert.equal(result.status, status, `${name}: ${result.stderr}`);
    assert.match(result.stderr, message, name);
    const output = result.stdout + result.stderr;
    for (const secret of ['pa55-w0rd-xyz', 'pa55%2Dw0rd', 'deployer']) assert.ok(!output.includes(secret), `${name}: ${output}`);
  }
  assert.ok(!fs.existsSync(out));
});
