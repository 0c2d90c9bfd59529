'use strict';
// Shared by the release tests: asar archives made in memory, signing keys,
// signed envelopes, and a static file server on 127.0.0.1 (node:http, with
// ETag, Range ("bytes=a-" and "bytes=a-b") and If-Range) whose files can
// misbehave on purpose.

const crypto = require('crypto');
const http = require('http');
const zlib = require('zlib');
const envelopes = require('../lib/release/envelope.js');
const { manifestBytes, timestamp } = require('../lib/release/manifest.js');

// An asar archive holding `files` ({ 'dir/name': content }), as the asar
// tool lays one out: the size pickle, the header pickle, then the contents.
function makeAsar(files) {
  const root = { files: {} };
  const contents = [];
  let offset = 0;
  for (const [name, content] of Object.entries(files)) {
    const bytes = Buffer.from(content);
    const parts = name.split('/');
    let folder = root;
    for (const part of parts.slice(0, -1)) {
      folder.files[part] ??= { files: {} };
      folder = folder.files[part];
    }
    folder.files[parts.at(-1)] = { size: bytes.length, offset: String(offset) };
    contents.push(bytes);
    offset += bytes.length;
  }
  return Buffer.concat([asarHeader(root), ...contents]);
}

// The two pickles before an archive's contents, for the header `tree`.
function asarHeader(tree) {
  return asarHeaderOfText(JSON.stringify(tree));
}

// The same for a header given as JSON text (one too deep for JSON.stringify).
function asarHeaderOfText(text) {
  const json = Buffer.from(text, 'utf8');
  const padded = Math.ceil(json.length / 4) * 4;
  const headerPickle = Buffer.alloc(8 + padded);
  headerPickle.writeUInt32LE(4 + padded, 0);
  headerPickle.writeInt32LE(json.length, 4);
  json.copy(headerPickle, 8);
  const sizePickle = Buffer.alloc(8);
  sizePickle.writeUInt32LE(4, 0);
  sizePickle.writeUInt32LE(headerPickle.length, 4);
  return Buffer.concat([sizePickle, headerPickle]);
}

function sha512(bytes) {
  return crypto.createHash('sha512').update(bytes).digest('base64');
}

// A signing key: the private key, its public-key line and its key id.
function signingKey() {
  const { privateKey } = crypto.generateKeyPairSync('ed25519');
  const line = envelopes.publicKeyLine(privateKey);
  return { privateKey, line, keyid: envelopes.parsePublicKey(line).keyid };
}

const DAY = 24 * 60 * 60 * 1000;

// The fields of a release manifest, with defaults for a current release of
// com.example.app on the stable channel.
function manifestFields(archive, fields = {}) {
  return {
    appId: 'com.example.app',
    channel: 'stable',
    version: '1.2.0',
    releasedAt: timestamp(new Date(Date.now() - DAY)),
    expiresAt: timestamp(new Date(Date.now() + 30 * DAY)),
    archive: { url: 'app.asar', size: archive.length, sha512: sha512(archive) },
    ...fields,
  };
}

// The text of an envelope around the manifest `fields`, signed by `keys`.
function envelopeFor(fields, keys) {
  return envelopes.envelopeText(envelopes.signEnvelope(manifestBytes(fields), keys.map((key) => key.privateKey)));
}

// An envelope around any payload bytes: for manifests no publisher would
// sign, to test what the app does with them once the signature holds.
function envelopeAround(payload, keys) {
  return envelopes.envelopeText(envelopes.signEnvelope(Buffer.from(payload), keys.map((key) => key.privateKey)));
}

// A static file server on 127.0.0.1. serve(path, body, behaviour) puts a
// file up; behaviour may make it misbehave:
//   status        answer with this status and a short text body
//   redirect      answer 302 to this path
//   etag          the ETag to send (default: a strong one from the bytes; null: none)
//   ignoreRange   send the whole file even when a range is asked for
//   rangeAlways   send the asked range even when If-Range does not match
//   extra         bytes sent after the file (Content-Length left out)
//   cutAfter      the first `cuts` responses (default 1) end the connection after this many body bytes
//   stallAfter    the body stops after this many bytes, until the client goes
//   hang          no answer at all, until the client goes
//   contentLength a Content-Length header to send instead of the true one
//   rangeStatus   answer any request with a Range with this status (an error page)
//   rangeShift    answer a range from this many bytes later than asked
//   gzip          'always': send the file gzip-encoded whatever was asked;
//                 'accepted': only when the request accepts gzip
//   gate          a promise: every answer waits until it settles
// `requests` records each request's path, Range and If-Range.
async function releaseServer(t) {
  const files = new Map();
  const requests = [];
  const sockets = new Set();
  const server = http.createServer((req, res) => {
    const path = new URL(req.url, 'http://127.0.0.1').pathname;
    requests.push({ path, range: req.headers.range ?? null, ifRange: req.headers['if-range'] ?? null });
    const file = files.get(path);
    if (!file) {
      res.writeHead(404, { 'content-type': 'text/html' });
      res.end('<html><body>Not Found</body></html>');
      return;
    }
    respond(file, req, res);
  });
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => {
    for (const socket of sockets) socket.destroy();
    return new Promise((resolve) => server.close(resolve));
  });
  const base = `http://127.0.0.1:${server.address().port}`;

  function serve(path, body, behaviour = {}) {
    const bytes = Buffer.from(body);
    const etag = behaviour.etag === undefined ? `"${crypto.createHash('sha256').update(bytes).digest('hex').slice(0, 16)}"` : behaviour.etag;
    files.set(path, { bytes, etag, cuts: behaviour.cuts ?? 1, ...behaviour });
    return `${base}${path}`;
  }

  return { base, url: (path) => `${base}${path}`, serve, requests, remove: (path) => files.delete(path) };
}

function respond(file, req, res) {
  if (file.hang) return;
  if (file.gate) {
    file.gate.then(() => respond({ ...file, gate: null }, req, res));
    return;
  }
  if (file.status) {
    res.writeHead(file.status, { 'content-type': 'text/html' });
    res.end(`<html><body>Error ${file.status}</body></html>`);
    return;
  }
  if (file.redirect) {
    res.writeHead(302, { location: file.redirect });
    res.end();
    return;
  }
  if (file.rangeStatus && req.headers.range) {
    res.writeHead(file.rangeStatus, { 'content-type': 'text/html' });
    res.end(`<html><body>Error ${file.rangeStatus}</body></html>`);
    return;
  }
  const headers = { 'accept-ranges': 'bytes', 'content-type': 'application/octet-stream' };
  if (file.etag) headers.etag = file.etag;
  const gzip = file.gzip === 'always' || (file.gzip === 'accepted' && /\bgzip\b/.test(req.headers['accept-encoding'] ?? ''));
  if (gzip) headers['content-encoding'] = 'gzip';
  const bytes = gzip ? zlib.gzipSync(file.bytes) : file.bytes;
  let start = 0;
  let end = bytes.length;
  let status = 200;
  const range = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range ?? '');
  const ifRange = req.headers['if-range'];
  const rangeHolds = range && !gzip && !file.ignoreRange && (file.rangeAlways || ifRange === undefined || ifRange === file.etag);
  if (rangeHolds) {
    start = Number(range[1]) + (file.rangeShift ?? 0);
    if (start >= bytes.length) {
      res.writeHead(416, { 'content-range': `bytes */${bytes.length}` });
      res.end();
      return;
    }
    if (range[2] !== '') end = Math.min(Number(range[2]) + 1 + (file.rangeShift ?? 0), bytes.length);
    status = 206;
    headers['content-range'] = `bytes ${start}-${end - 1}/${bytes.length}`;
  }
  let body = bytes.subarray(start, end);
  if (file.extra) {
    body = Buffer.concat([body, file.extra]);
  } else {
    headers['content-length'] = String(file.contentLength ?? body.length);
  }
  res.writeHead(status, headers);
  if (file.cutAfter !== undefined && file.cuts > 0) {
    file.cuts -= 1;
    res.write(body.subarray(0, file.cutAfter), () => setTimeout(() => res.socket?.destroy(), 20));
    return;
  }
  if (file.stallAfter !== undefined) {
    res.write(body.subarray(0, file.stallAfter));
    delete file.stallAfter;
    return;
  }
  res.end(body);
}

module.exports = { makeAsar, asarHeader, asarHeaderOfText, sha512, signingKey, manifestFields, envelopeFor, envelopeAround, releaseServer, DAY };
