'use strict';
// downloadUpdate against a real HTTP server on 127.0.0.1: streamed to disk,
// capped at the signed size, hashed, resumed, cancelled, and checked as an
// asar before it resolves.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('crypto');
const fs = require('fs');
const path = require('path');
const { checkForUpdate, downloadUpdate, HandoverError } = require('../index.js');
const { createUpdater } = require('../lib/updater.js');
const { scratch } = require('./support.js');
const { makeAsar, asarHeader, sha512, signingKey, manifestFields, envelopeFor, releaseServer } = require('./release-support.js');

const key = signingKey();
// Big enough to arrive in many chunks; random, so that no two parts agree.
const archive = makeAsar({ 'package.json': '{"name":"app"}', 'main.js': 'require("./lib")', 'lib/blob.bin': crypto.randomBytes(3 * 1024 * 1024) });
const olderArchive = makeAsar({ 'package.json': '{"name":"app"}', 'main.js': 'old', 'lib/blob.bin': crypto.randomBytes(3 * 1024 * 1024 - 2) });

// A published release of `bytes` (the signed archive) with the file the
// server actually sends at /app.asar being `served` (default: the same
// bytes), and the update that checkForUpdate resolves with.
async function release(t, { bytes = archive, served = bytes, behaviour = {}, version = '1.2.0' } = {}) {
  const server = await releaseServer(t);
  server.serve('/stable.json', envelopeFor(manifestFields(bytes, { version }), [key]));
  server.serve('/app.asar', served, behaviour);
  const stateDir = path.join(scratch(t), 'state');
  const options = { url: server.url('/stable.json'), publicKeys: [key.line], appId: 'com.example.app', currentVersion: '1.0.0', stateDir };
  const update = await checkForUpdate(options);
  const target = path.join(stateDir, `app-${version}.asar`);
  return { server, stateDir, options, update, target, partial: `${target}.partial` };
}

async function rejectsWith(promise, code, message) {
  await assert.rejects(promise, (error) => {
    assert.ok(error instanceof HandoverError, `not a HandoverError: ${error.stack}`);
    assert.equal(error.code, code, error.message);
    if (message) assert.match(error.message, message);
    return true;
  });
}

// Waits until `file` holds `size` bytes: a download the server holds there.
async function untilSize(file, size) {
  for (let waited = 0; !(fs.existsSync(file) && fs.statSync(file).size === size); waited += 20) {
    assert.ok(waited < 60000, 'the first bytes never arrived');
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

function archiveRequests(server) {
  return server.requests.filter((r) => r.path === '/app.asar');
}

test('the archive is streamed into stateDir, verified, and resolves with its path, version, size and hash', async (t) => {
  const { server, update, target, partial, stateDir } = await release(t);
  const progress = [];
  const result = await downloadUpdate(update, { onProgress: (p) => progress.push(p) });
  const reasons = [
    { file: 'archive', way: 'ranges', reason: 'not-offered', message: 'the release has no chunk index this version can use' },
    { file: 'archive', way: 'compressed', reason: 'not-offered', message: 'the release has no compressed archive this version can use' },
  ];
  const fields = { path: target, version: '1.2.0', size: archive.length, sha512: sha512(archive), differential: null, unpackedPath: null, unpackedWay: null };
  assert.deepEqual(result, { ...fields, way: 'whole', reasons });
  assert.ok(fs.readFileSync(target).equals(archive));
  assert.deepEqual(fs.readdirSync(stateDir).sort(), ['accepted-versions.json', 'app-1.2.0.asar']);
  assert.equal(fs.existsSync(partial), false);

  // Progress: rising, ends at the whole size, with a rate.
  assert.ok(progress.length >= 1);
  const last = progress.at(-1);
  assert.deepEqual([last.transferred, last.total], [archive.length, archive.length]);
  for (let i = 1; i < progress.length; i += 1) assert.ok(progress[i].transferred > progress[i - 1].transferred);
  for (const p of progress) assert.ok(Number.isFinite(p.bytesPerSecond) && p.bytesPerSecond >= 0);

  // Asked again, the verified file is not fetched again.
  assert.deepEqual(await downloadUpdate(update), { ...fields, way: 'cached', reasons: [] });
  assert.equal(archiveRequests(server).length, 1);

  // Into another folder with `dir`.
  const dir = path.join(scratch(t), 'downloads');
  assert.equal((await downloadUpdate(update, { dir })).path, path.join(dir, 'app-1.2.0.asar'));
});

test('onProgress is called at most about ten times a second', async (t) => {
  // A clock that moves 10 ms per reading: 100 readings make a second.
  let clock = 0;
  const { update } = await release(t);
  const { downloadUpdate: download } = createUpdater({
    now: () => {
      clock += 10;
      return clock;
    },
  });
  const times = [];
  await download(update, { dir: scratch(t), onProgress: () => times.push(clock) });
  for (let i = 1; i < times.length - 1; i += 1) assert.ok(times[i] - times[i - 1] >= 100, `calls ${times[i] - times[i - 1]} ms apart`);
});

test('a server that sends more than the signed size: ERR_HANDOVER_CHECKSUM, nothing beyond the size is written', async (t) => {
  const cases = [
    ['more bytes after the file, no Content-Length', { extra: Buffer.alloc(1024 * 1024, 0x41) }],
    ['a Content-Length above the size', { contentLength: archive.length + 1, extra: undefined }],
  ];
  for (const [name, behaviour] of cases) {
    const { update, partial, target } = await release(t, { behaviour });
    await rejectsWith(downloadUpdate(update), 'ERR_HANDOVER_CHECKSUM', /more than|announced/);
    assert.equal(fs.existsSync(partial), false, name);
    assert.equal(fs.existsSync(target), false, name);
  }
});

test('a short body: ERR_HANDOVER_DOWNLOAD, refused by its length, and nothing of it is kept', async (t) => {
  // The server's file is shorter than the signed one: it says so in its
  // Content-Length, or it just ends.
  const short = archive.subarray(0, archive.length - 1000);
  const cases = [
    ['announced', {}, new RegExp(`announced ${short.length} of the ${archive.length} bytes`)],
    ['no Content-Length', { extra: Buffer.alloc(0) }, new RegExp(`ended after ${short.length} of ${archive.length} bytes`)],
  ];
  for (const [name, behaviour, message] of cases) {
    const { update, partial, target, stateDir } = await release(t, { served: short, behaviour });
    await rejectsWith(downloadUpdate(update), 'ERR_HANDOVER_DOWNLOAD', message);
    assert.equal(fs.existsSync(partial), false, name);
    assert.equal(fs.existsSync(target), false, name);
    assert.deepEqual(fs.readdirSync(stateDir), ['accepted-versions.json'], name);
  }
});

test('one changed byte in the archive, or another signed archive at the URL: ERR_HANDOVER_CHECKSUM, the partial file removed', async (t) => {
  const changed = Buffer.from(archive);
  changed[archive.length - 10] ^= 0x01;
  const sameSizeOlder = makeAsar({ 'package.json': '{"name":"app"}', 'main.js': 'require("./lib")', 'lib/blob.bin': crypto.randomBytes(3 * 1024 * 1024) });
  assert.equal(sameSizeOlder.length, archive.length);
  for (const [name, served] of [['a changed byte', changed], ['an older signed archive of the same size', sameSizeOlder]]) {
    const { update, partial, target, stateDir } = await release(t, { served });
    await rejectsWith(downloadUpdate(update), 'ERR_HANDOVER_CHECKSUM', /does not match the SHA-512/);
    assert.equal(fs.existsSync(partial), false, name);
    assert.equal(fs.existsSync(target), false, name);
    assert.deepEqual(fs.readdirSync(stateDir), ['accepted-versions.json'], name);
  }
  // An older archive of another size is caught by its size first.
  const { update } = await release(t, { served: olderArchive });
  await rejectsWith(downloadUpdate(update), 'ERR_HANDOVER_DOWNLOAD', /announced/);
});

test('a file that is no asar archive: ERR_HANDOVER_ARCHIVE even when its hash was signed', async (t) => {
  const zip = Buffer.concat([Buffer.from('PK\x03\x04', 'latin1'), crypto.randomBytes(4000)]);
  const html = Buffer.from('<!DOCTYPE html><html><body>Service unavailable</body></html>'.padEnd(2000, ' '));
  const header = asarHeader({ files: { 'main.js': { size: 100, offset: '0' } } });
  const cut = Buffer.concat([header, Buffer.alloc(50)]);
  for (const [name, bytes] of [['a zip renamed .asar', zip], ['an HTML error page', html], ['a cut-off archive', cut]]) {
    const { update, partial, target } = await release(t, { bytes });
    await rejectsWith(downloadUpdate(update), 'ERR_HANDOVER_ARCHIVE', /is not a well-formed asar archive/);
    assert.equal(fs.existsSync(partial), false, name);
    assert.equal(fs.existsSync(target), false, name);
  }
});

test('a download cut off is resumed with Range and If-Range, also after a restart', async (t) => {
  const cutAfter = 1024 * 1024 + 17;
  const { server, update, partial, options } = await release(t, { behaviour: { cutAfter } });
  await rejectsWith(downloadUpdate(update), 'ERR_HANDOVER_DOWNLOAD', /kept, for a resume/);
  const kept = fs.statSync(partial).size;
  assert.ok(kept > 0 && kept <= cutAfter, `kept ${kept} bytes`);

  // A restart: a new updater, and a new check, find the partial file.
  const restarted = createUpdater();
  const again = await restarted.checkForUpdate(options);
  const result = await restarted.downloadUpdate(again);
  assert.ok(fs.readFileSync(result.path).equals(archive));
  const [first, second] = archiveRequests(server);
  assert.deepEqual(first, { path: '/app.asar', range: null, ifRange: null });
  assert.equal(second.range, `bytes=${kept}-`);
  assert.match(second.ifRange, /^"[0-9a-f]{16}"$/);
});

test('a resume starts over when the server ignores the range or the file changed', async (t) => {
  for (const [name, behaviour] of [['range ignored', { ignoreRange: true }], ['file changed', {}]]) {
    const { server, update, partial, target } = await release(t, { behaviour: { cutAfter: 500000, ...behaviour } });
    await rejectsWith(downloadUpdate(update), 'ERR_HANDOVER_DOWNLOAD');
    if (name === 'file changed') {
      // The bytes kept are of another file: the server's ETag moved on, and
      // its answer to If-Range is the whole new file.
      const bytes = fs.readFileSync(partial);
      bytes[10] ^= 0xff;
      fs.writeFileSync(partial, bytes);
      server.serve('/app.asar', archive, { etag: '"changed"' });
    }
    const result = await downloadUpdate(update);
    assert.ok(fs.readFileSync(target).equals(archive), name);
    assert.equal(result.path, target);
    const requests = archiveRequests(server);
    assert.equal(requests.length, 2, name);
    assert.ok(requests[1].range, name);
  }
});

test('a server that sends a range of a changed file is caught by the hash: ERR_HANDOVER_CHECKSUM, then a fresh start', async (t) => {
  const { server, update, partial, target } = await release(t, { behaviour: { cutAfter: 500000 } });
  await rejectsWith(downloadUpdate(update), 'ERR_HANDOVER_DOWNLOAD');
  const bytes = fs.readFileSync(partial);
  bytes[10] ^= 0xff;
  fs.writeFileSync(partial, bytes);
  server.serve('/app.asar', archive, { rangeAlways: true, etag: '"changed"' });
  await rejectsWith(downloadUpdate(update), 'ERR_HANDOVER_CHECKSUM');
  assert.equal(fs.existsSync(partial), false);
  await downloadUpdate(update);
  assert.ok(fs.readFileSync(target).equals(archive));
});

test('a server without ETag or Last-Modified cannot be resumed safely: the download starts over', async (t) => {
  const { server, update, target } = await release(t, { behaviour: { cutAfter: 500000, etag: null } });
  await rejectsWith(downloadUpdate(update), 'ERR_HANDOVER_DOWNLOAD');
  await downloadUpdate(update);
  assert.ok(fs.readFileSync(target).equals(archive));
  assert.equal(archiveRequests(server)[1].range, null);
});

test('an AbortSignal cancels the download and leaves a partial file that the next call resumes', async (t) => {
  const stallAfter = 2 * 1024 * 1024;
  const { server, update, partial, target } = await release(t, { behaviour: { stallAfter } });
  const controller = new AbortController();
  const cancelled = downloadUpdate(update, { signal: controller.signal });
  // The server stalls after stallAfter bytes; once they are on disk, the
  // abort must end the wait.
  await untilSize(partial, stallAfter);
  controller.abort();
  await rejectsWith(cancelled, 'ERR_HANDOVER_ABORTED', /cancelled/);
  assert.equal(fs.statSync(partial).size, stallAfter);
  assert.equal(fs.existsSync(target), false);

  await downloadUpdate(update);
  assert.ok(fs.readFileSync(target).equals(archive));
  assert.equal(archiveRequests(server).at(-1).range, `bytes=${stallAfter}-`);

  // An already aborted signal fetches nothing.
  const before = archiveRequests(server).length;
  const other = await release(t);
  await rejectsWith(downloadUpdate(other.update, { signal: AbortSignal.abort() }), 'ERR_HANDOVER_ABORTED');
  assert.equal(archiveRequests(server).length, before);
});

test('a transport failure or an HTTP error: ERR_HANDOVER_DOWNLOAD', async (t) => {
  const { server, update } = await release(t);
  for (const status of [403, 404, 503]) {
    server.serve('/app.asar', '', { status });
    await rejectsWith(downloadUpdate(update), 'ERR_HANDOVER_DOWNLOAD', new RegExp(`HTTP ${status}`));
  }
});

test('two downloads of one update at once: the second is refused, the first completes', async (t) => {
  const { update, target } = await release(t);
  const first = downloadUpdate(update);
  await rejectsWith(downloadUpdate(update), 'ERR_HANDOVER_OPTIONS', /running already/);
  assert.equal((await first).path, target);
});

test('an update not made by checkForUpdate is checked: ERR_HANDOVER_OPTIONS, or ERR_HANDOVER_INSECURE for plain http', async (t) => {
  const dir = scratch(t);
  const good = { version: '1.2.0', archive: { url: 'https://cdn.example.com/app.asar', size: 10, sha512: sha512(archive) } };
  const cases = [
    [undefined, 'ERR_HANDOVER_OPTIONS'],
    [{ ...good, version: 'latest' }, 'ERR_HANDOVER_OPTIONS'],
    [{ ...good, archive: { ...good.archive, size: -1 } }, 'ERR_HANDOVER_OPTIONS'],
    [{ ...good, archive: { ...good.archive, url: 'app.asar' } }, 'ERR_HANDOVER_OPTIONS'],
    [{ ...good, archive: { ...good.archive, url: 'http://cdn.example.com/app.asar' } }, 'ERR_HANDOVER_INSECURE'],
  ];
  for (const [update, code] of cases) await rejectsWith(downloadUpdate(update, { dir }), code);
  await rejectsWith(downloadUpdate(good, { dir: 'relative' }), 'ERR_HANDOVER_OPTIONS');
});

// A child process that checks and downloads the update with `options` and
// prints what became of it: { ok: true } or the error's name and code.
const downloadChild = `
const { checkForUpdate, downloadUpdate } = require(process.argv[1]);
(async () => {
  const update = await checkForUpdate(JSON.parse(process.argv[2]));
  await downloadUpdate(update);
  return { ok: true };
})().then(
  (result) => process.stdout.write(JSON.stringify(result)),
  (error) => process.stdout.write(JSON.stringify({ name: error.name, code: error.code ?? null, message: error.message })),
);
`;

async function downloadInChild(options) {
  const execFile = require('util').promisify(require('child_process').execFile);
  const { stdout } = await execFile(process.execPath, ['-e', downloadChild, path.join(__dirname, '..', 'index.js'), JSON.stringify(options)]);
  return JSON.parse(stdout);
}

test('two processes downloading one update: the second is refused with ERR_HANDOVER_BUSY while the first runs', async (t) => {
  const stallAfter = 1024 * 1024;
  const { update, partial, target, options } = await release(t, { behaviour: { stallAfter } });
  const controller = new AbortController();
  const first = downloadUpdate(update, { signal: controller.signal });
  await untilSize(partial, stallAfter);
  // The server holds the first download where it is, after stallAfter bytes.
  const second = await downloadInChild(options);
  assert.equal(second.name, 'HandoverError', second.message);
  assert.equal(second.code, 'ERR_HANDOVER_BUSY');
  assert.match(second.message, new RegExp(`\\(process ${process.pid}\\)`));
  assert.equal(fs.statSync(partial).size, stallAfter, 'the second process wrote nothing');

  controller.abort();
  await rejectsWith(first, 'ERR_HANDOVER_ABORTED');
  // The lock went with the first download: another process now finishes it.
  assert.deepEqual(await downloadInChild(options), { ok: true });
  assert.ok(fs.readFileSync(target).equals(archive));
  assert.equal(fs.existsSync(`${target}.lock`), false);
});

test('a lock is judged by its time alone: taken over once it has not been refreshed for a minute, whatever it names', async (t) => {
  const { spawn } = require('child_process');
  const sleeper = spawn(process.execPath, ['-e', 'setTimeout(() => {}, 60000)'], { stdio: 'ignore' });
  t.after(() => sleeper.kill());
  const gone = spawn(process.execPath, ['-e', ''], { stdio: 'ignore' });
  await new Promise((resolve) => gone.on('exit', resolve));
  const host = require('os').hostname();
  const ago = (ms) => new Date(Date.now() - ms);
  const cases = [
    // A pid says nothing across pid namespaces, hosts or reboots: a fresh
    // lock is held whatever process it names, a stale one is not.
    ['its process has ended, a minute ago', JSON.stringify({ pid: gone.pid, host }), ago(61 * 1000), null],
    ['its process has ended, just now (maybe in another pid namespace)', JSON.stringify({ pid: gone.pid, host }), null, 'ERR_HANDOVER_BUSY'],
    ['its pid runs again (after a reboot), a minute ago', JSON.stringify({ pid: sleeper.pid, host }), ago(61 * 1000), null],
    ['its process runs, just now', JSON.stringify({ pid: sleeper.pid, host }), null, 'ERR_HANDOVER_BUSY'],
    ['cut off while it was made, an hour ago', '', ago(60 * 60 * 1000), null],
    ['cut off while it was made, just now', '{"pid":', null, 'ERR_HANDOVER_BUSY'],
    ['made on another machine (a shared folder), two minutes ago', JSON.stringify({ pid: gone.pid, host: `not-${host}` }), ago(2 * 60 * 1000), null],
    ['made on another machine (a shared folder), just now', JSON.stringify({ pid: gone.pid, host: `not-${host}` }), null, 'ERR_HANDOVER_BUSY'],
    ['its time an hour ahead (a clock set back since)', JSON.stringify({ pid: gone.pid, host }), ago(-60 * 60 * 1000), null],
  ];
  for (const [name, text, time, code] of cases) {
    const { update, target } = await release(t);
    const lock = `${target}.lock`;
    fs.mkdirSync(path.dirname(lock), { recursive: true });
    fs.writeFileSync(lock, text);
    if (time) fs.utimesSync(lock, time, time);
    if (code === null) {
      assert.equal((await downloadUpdate(update)).path, target, name);
      assert.equal(fs.existsSync(lock), false, name);
    } else {
      await rejectsWith(downloadUpdate(update), code, /Another download of version 1\.2\.0/);
      assert.equal(fs.readFileSync(lock, 'utf8'), text, `${name}: the lock is left as it was`);
      assert.equal(fs.existsSync(target), false, name);
    }
  }
});

test('the file that takes the archive name is the file that was hashed; any failure is a HandoverError', async (t) => {
  // Another signed archive of the same size: what another writer could have
  // put at the work file's path.
  const other = makeAsar({ 'package.json': '{"name":"app"}', 'main.js': 'require("./lib")', 'lib/blob.bin': crypto.randomBytes(3 * 1024 * 1024) });
  assert.equal(other.length, archive.length);
  const replace = (file) => {
    fs.writeFileSync(`${file}.other`, other);
    fs.renameSync(`${file}.other`, file);
  };
  // Another writer's bytes in the same file (a second process resumed into
  // the work file): its device and inode are the ones written.
  const rewrite = (file) => fs.writeFileSync(file, other, { flag: 'r+' });
  const cases = [
    ['replaced before its structure is checked', 'open', replace, 'ERR_HANDOVER_CHECKSUM'],
    ['replaced just before the rename', 'rename', replace, 'ERR_HANDOVER_CHECKSUM'],
    ['removed just before the rename', 'rename', (file) => fs.rmSync(file), 'ERR_HANDOVER_DOWNLOAD'],
    ['rewritten in place after its last write, as it is opened to be placed', 'open', rewrite, 'ERR_HANDOVER_CHECKSUM'],
    ['rewritten in place just before the rename', 'rename', rewrite, 'ERR_HANDOVER_CHECKSUM'],
  ];
  for (const [name, when, change, code] of cases) {
    const { options, partial, target } = await release(t);
    // The file system as the downloader sees it, with `change` done to the
    // work file once the whole of it has been hashed.
    const hooked = Object.create(fs, { promises: { value: Object.create(fs.promises) } });
    let done = false;
    const once = (file) => {
      if (!done && file === partial) {
        done = true;
        change(partial);
      }
    };
    hooked.promises.open = async (file, flags, ...rest) => {
      if (when === 'open' && flags === 'r') once(file);
      return fs.promises.open(file, flags, ...rest);
    };
    hooked.promises.rename = async (from, to) => {
      if (when === 'rename') once(from);
      return fs.promises.rename(from, to);
    };
    const updater = createUpdater({ fs: hooked });
    await rejectsWith(updater.downloadUpdate(await updater.checkForUpdate(options)), code);
    assert.ok(done, `${name}: the change was made`);
    assert.equal(fs.existsSync(target), false, name);
    assert.equal(fs.existsSync(partial), false, name);
  }
});

test('the archive may redirect on this machine, but not to plain http: off it', async (t) => {
  const { server, update, target } = await release(t);
  server.serve('/app.asar', '', { redirect: 'http://updates.invalid/app.asar' });
  await rejectsWith(downloadUpdate(update), 'ERR_HANDOVER_INSECURE', /redirect from .* to http:\/\/updates\.invalid\/app\.asar is plain http:/);
  assert.equal(fs.existsSync(target), false);
  server.serve('/app.asar', '', { redirect: '/mirror/app.asar' });
  server.serve('/mirror/app.asar', archive);
  assert.ok(fs.readFileSync((await downloadUpdate(update)).path).equals(archive));
});

test('a resume the server refuses, or answers with another range, ends the partial file; the next whole download succeeds', async (t) => {
  const cutAfter = 500000;
  const cases = [
    // Any error status to the range request: the same call starts over.
    ['an error status to the range', { rangeStatus: 500 }, null],
    ['416 to the range', { rangeStatus: 416 }, null],
    // A 206 for another range than asked: refused, nothing kept.
    ['a range from elsewhere', { rangeShift: 1000 }, 'ERR_HANDOVER_CHECKSUM'],
    // An error for everything: refused, nothing kept for the next attempt.
    ['an error status for everything', { status: 503 }, 'ERR_HANDOVER_DOWNLOAD'],
  ];
  for (const [name, broken, code] of cases) {
    const { server, update, partial, target } = await release(t, { behaviour: { cutAfter } });
    await rejectsWith(downloadUpdate(update), 'ERR_HANDOVER_DOWNLOAD', /kept, for a resume/);
    assert.ok(fs.existsSync(partial), name);
    server.serve('/app.asar', archive, broken);
    if (code === null) {
      await downloadUpdate(update);
      assert.deepEqual(archiveRequests(server).map((r) => r.range !== null), [false, true, false], name);
    } else {
      await rejectsWith(downloadUpdate(update), code);
      assert.equal(fs.existsSync(partial), false, name);
      assert.equal(fs.existsSync(`${target}.partial.json`), false, name);
      server.serve('/app.asar', archive);
      await downloadUpdate(update);
      assert.equal(archiveRequests(server).at(-1).range, null, name);
    }
    assert.ok(fs.readFileSync(target).equals(archive), name);
  }
});

test('only the archive as far as it went is kept for a resume: not an error page, not a body without the signed size or a strong validator', async (t) => {
  const page = '<html>Service Unavailable</html>'.slice(0, 29);
  assert.equal(page.length, 29);
  const cases = [
    // A 29-byte error page sent with status 200: refused by its length.
    ['an error page with status 200', page, {}, /announced 29 of/],
    ['an error page with no length', page, { extra: Buffer.alloc(0) }, /ended after 29 of/],
    ['a weak ETag', archive, { etag: 'W/"weak"', cutAfter: 500000 }, /what arrived was removed/],
    ['no Content-Length', archive, { extra: Buffer.alloc(0), cutAfter: 500000 }, /what arrived was removed/],
  ];
  for (const [name, served, behaviour, message] of cases) {
    const { server, update, partial, target, stateDir } = await release(t, { served, behaviour });
    await rejectsWith(downloadUpdate(update), 'ERR_HANDOVER_DOWNLOAD', message);
    assert.deepEqual(fs.readdirSync(stateDir), ['accepted-versions.json'], name);
    // Once the host is fixed, even one that sends any range it is asked
    // for, the next attempt fetches the whole archive.
    server.serve('/app.asar', archive, { rangeAlways: true });
    await downloadUpdate(update);
    assert.ok(fs.readFileSync(target).equals(archive), name);
    assert.equal(archiveRequests(server).at(-1).range, null, name);
    assert.equal(fs.existsSync(partial), false, name);
  }
});

test('a compressed transfer: the archive is asked for unencoded, and one sent gzipped anyway is checked by its decoded bytes', async (t) => {
  for (const gzip of ['accepted', 'always']) {
    const { update, target } = await release(t, { behaviour: { gzip } });
    const result = await downloadUpdate(update);
    assert.ok(fs.readFileSync(result.path).equals(archive), gzip);
    assert.equal(result.path, target);
  }
  // Encoded, a cut body cannot be resumed: nothing of it is kept.
  const { update, stateDir } = await release(t, { behaviour: { gzip: 'always', cutAfter: 500000 } });
  await rejectsWith(downloadUpdate(update), 'ERR_HANDOVER_DOWNLOAD', /what arrived was removed/);
  assert.deepEqual(fs.readdirSync(stateDir), ['accepted-versions.json']);
  // The decoded bytes are capped at the signed size.
  const longer = Buffer.concat([archive, Buffer.alloc(4096)]);
  const capped = await release(t, { bytes: archive, served: longer, behaviour: { gzip: 'always' } });
  await rejectsWith(downloadUpdate(capped.update), 'ERR_HANDOVER_CHECKSUM', /more than/);
});

test('a lock held by another copy of the package in this process is not taken over; one with this pid left a minute ago is', async (t) => {
  // Another copy of the package, as an app that bundles one and has another
  // in node_modules loads it: its own modules, the same process.
  const copy = path.join(scratch(t), 'copy');
  fs.cpSync(path.join(__dirname, '..', 'lib'), path.join(copy, 'lib'), { recursive: true });
  fs.copyFileSync(path.join(__dirname, '..', 'package.json'), path.join(copy, 'package.json'));
  // Its runtime dependencies, as an installed copy finds them.
  fs.symlinkSync(path.join(__dirname, '..', 'node_modules'), path.join(copy, 'node_modules'), 'dir');
  const other = require(path.join(copy, 'lib', 'updater.js')).createUpdater();
  const stallAfter = 1024 * 1024;
  const { update, partial, target, options } = await release(t, { behaviour: { stallAfter } });
  const controller = new AbortController();
  const first = other.downloadUpdate(await other.checkForUpdate(options), { signal: controller.signal });
  await untilSize(partial, stallAfter);
  await rejectsWith(downloadUpdate(update), 'ERR_HANDOVER_BUSY', new RegExp(`\\(process ${process.pid}\\)`));
  controller.abort();
  await assert.rejects(first, { code: 'ERR_HANDOVER_ABORTED' });
  // One with this pid but not refreshed for a minute was left by an earlier
  // process that had this pid.
  const lock = `${target}.lock`;
  fs.writeFileSync(lock, JSON.stringify({ pid: process.pid, host: require('os').hostname(), token: 'earlier' }));
  await rejectsWith(downloadUpdate(update), 'ERR_HANDOVER_BUSY');
  const minuteAgo = new Date(Date.now() - 61 * 1000);
  fs.utimesSync(lock, minuteAgo, minuteAgo);
  assert.equal((await downloadUpdate(update)).path, target);
});

test('a server that stalls: ERR_HANDOVER_DOWNLOAD once no byte came for idleTimeoutMs, the lock released, what arrived kept for the next call', { timeout: 60000 }, async (t) => {
  const stallAfter = 64 * 1024;
  const { server, update, partial, target } = await release(t, { behaviour: { stallAfter } });
  const lines = [];
  const logger = { error: (line) => lines.push(line) };
  await rejectsWith(downloadUpdate(update, { idleTimeoutMs: 300, logger }), 'ERR_HANDOVER_DOWNLOAD', /broke off \(no byte arrived for 0\.3 s\)\. What arrived is kept, for a resume/);
  assert.equal(fs.existsSync(`${target}.lock`), false);
  assert.equal(fs.statSync(partial).size, stallAfter);
  assert.equal(lines.length, 1);
  assert.match(lines[0], /^handover: version 1\.2\.0: the download failed: .*no byte arrived for 0\.3 s/);

  // The next call, with the default limit, resumes where it stopped.
  await downloadUpdate(update);
  assert.ok(fs.readFileSync(target).equals(archive));
  assert.equal(archiveRequests(server).at(-1).range, `bytes=${stallAfter}-`);

  // A server that never answers at all ends the same way, with nothing kept.
  const silent = await release(t, { behaviour: { hang: true } });
  await rejectsWith(downloadUpdate(silent.update, { idleTimeoutMs: 300 }), 'ERR_HANDOVER_DOWNLOAD', /could not be fetched from .* \(no byte arrived for 0\.3 s\)/);
  assert.equal(fs.existsSync(`${silent.target}.lock`), false);
  assert.equal(fs.existsSync(silent.partial), false);
});

test('idleTimeoutMs and logger are checked: ERR_HANDOVER_OPTIONS', async (t) => {
  const { update } = await release(t);
  for (const options of [{ idleTimeoutMs: 0 }, { idleTimeoutMs: 1.5 }, { idleTimeoutMs: '300' }, { logger: 'console' }, { logger: { info: 'yes' } }]) {
    await rejectsWith(downloadUpdate(update, options), 'ERR_HANDOVER_OPTIONS', /idleTimeoutMs|logger/);
  }
});

test('the user information of a URL and the value of a private header appear in no message, cause or log line', async (t) => {
  const server = await releaseServer(t);
  const userInfo = 'alice-user:s3cr3t-pw';
  const secrets = [/alice-user/, /s3cr3t-pw/, /header-s3cr3t/];
  const withUser = (path) => server.url(path).replace('://', `://${userInfo}@`);
  const signed = (archiveUrl) => envelopeFor(manifestFields(archive, { archive: { url: archiveUrl, size: archive.length, sha512: sha512(archive) } }), [key]);
  server.serve('/stable.json', signed('app.asar'));
  server.serve('/credentials.json', signed(withUser('/app.asar')));
  const stateDir = path.join(scratch(t), 'state');
  const options = { publicKeys: [key.line], appId: 'com.example.app', currentVersion: '1.0.0', stateDir, headers: { authorization: 'Bearer header-s3cr3t' } };
  const lines = [];
  const logger = { info: (line) => lines.push(line), warn: (line) => lines.push(line), error: (line) => lines.push(line) };
  const cases = [
    ['an envelope URL with user information', () => checkForUpdate({ ...options, url: withUser('/stable.json') })],
    ['an archive URL with user information', async () => downloadUpdate(await checkForUpdate({ ...options, url: server.url('/credentials.json') }), { logger })],
    [
      'a redirect to a URL with user information',
      async () => {
        server.serve('/app.asar', '', { redirect: withUser('/elsewhere.asar') });
        return downloadUpdate(await checkForUpdate({ ...options, url: server.url('/stable.json') }), { logger });
      },
    ],
    [
      'a redirect to another scheme with user information',
      async () => {
        server.serve('/app.asar', '', { redirect: `ftp://${userInfo}@127.0.0.1/app.asar` });
        return downloadUpdate(await checkForUpdate({ ...options, url: server.url('/stable.json') }), { logger });
      },
    ],
    [
      'a private feed that refuses its token',
      async () => {
        server.serve('/app.asar', '', { status: 401 });
        return downloadUpdate(await checkForUpdate({ ...options, url: server.url('/stable.json') }), { logger });
      },
    ],
  ];
  for (const [name, attempt] of cases) {
    lines.length = 0;
    const error = await attempt().then(() => assert.fail(`${name}: resolved`), (failure) => failure);
    assert.ok(error instanceof HandoverError, `${name}: ${error.stack}`);
    // The message still says where: the host, without who.
    assert.match(error.message, /127\.0\.0\.1/, name);
    const told = [error.message, require('util').inspect(error, { depth: 10 }), ...lines].join('\n');
    for (const secret of secrets) assert.doesNotMatch(told, secret, name);
  }
});

test('a logger hears which way was taken, why the others were left, and a resume; one that throws does not break the download', async (t) => {
  const { update, partial } = await release(t, { behaviour: { cutAfter: 500000 } });
  await rejectsWith(downloadUpdate(update), 'ERR_HANDOVER_DOWNLOAD');
  assert.ok(fs.existsSync(partial));
  const lines = [];
  // Only info, as a logger may have: the other levels are left out.
  const result = await downloadUpdate(update, { logger: { info: (line) => lines.push(line) } });
  assert.equal(result.way, 'whole');
  assert.deepEqual(result.reasons.map((r) => [r.way, r.reason]), [['ranges', 'not-offered'], ['compressed', 'not-offered']]);
  assert.deepEqual(lines.map((line) => line.replace(/\d+/g, 'N')), [
    'handover: version N.N.N: the archive: the ranges way was left (not-offered): the release has no chunk index this version can use',
    'handover: version N.N.N: the archive: the compressed way was left (not-offered): the release has no compressed archive this version can use',
    'handover: version N.N.N: the archive: resuming http://N.N.N.N:N/app.asar from byte N of N',
    'handover: version N.N.N: the archive came by the whole way',
  ]);
  const throwing = await release(t);
  const thrower = () => {
    throw new Error('the log is full');
  };
  assert.equal((await downloadUpdate(throwing.update, { logger: { info: thrower, warn: thrower, error: thrower } })).way, 'whole');
});
