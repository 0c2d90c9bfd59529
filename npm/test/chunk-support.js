'use strict';
// Shared by the chunk tests: bytes that look random but are the same on
// every run, so that the chunk boundaries a test relies on never move, and a
// static file server on 127.0.0.1 that honours single ranges and counts what
// it serves.

const crypto = require('crypto');
const http = require('http');
const zlib = require('zlib');

// `length` bytes of AES-128-CTR keystream under a key made from `seed`.
function pseudoRandom(length, seed = 'seed') {
  const key = crypto.createHash('sha256').update(String(seed)).digest().subarray(0, 16);
  const cipher = crypto.createCipheriv('aes-128-ctr', key, Buffer.alloc(16));
  return Buffer.concat([cipher.update(Buffer.alloc(length)), cipher.final()]);
}

// The SHA-256 of each chunk of a chunk list, as hex, in order.
function chunkHashes({ hashes }) {
  const list = [];
  for (let at = 0; at < hashes.length; at += 32) list.push(hashes.subarray(at, at + 32).toString('hex'));
  return list;
}

// A static file server on 127.0.0.1 with strong ETags, Range (one range:
// "bytes=a-b" or "bytes=a-") and If-Range. `served` counts the body bytes
// it sent, `requests` lists { path, range }, `connections` the connections
// opened, `servedByPath` the bytes per path. serve(path, bytes, behaviour)
// puts a file up; behaviour may be:
//   ignoreRange   answer a range request with the whole file (200)
//   wrongRange    answer a range request with the part one byte further on
//   gzip          send bodies gzipped, with Content-Encoding: gzip
//   etags         an ETag per request, in turn (default: one from the bytes)
//   etag          null: no ETag (a body cut off cannot be resumed)
//   cutAfter      cut the connection after this many body bytes of the first
//                 response
//   rangeFault    what befalls every answer to a range request: 'reset' (the
//                 connection ends before the headers), 'cut' (it ends after
//                 `faultAfter` body bytes), 'stall' (no byte after those);
//                 a range no longer than that arrives whole
//   status        answer everything with this status
function rangeServer(t) {
  const files = new Map();
  const stats = { served: 0, servedByPath: {}, requests: [], connections: 0 };
  const count = (path, bytes) => {
    stats.served += bytes;
    stats.servedByPath[path] = (stats.servedByPath[path] ?? 0) + bytes;
  };
  const sockets = new Set();
  const server = http.createServer((req, res) => {
    const path = new URL(req.url, 'http://127.0.0.1').pathname;
    stats.requests.push({ path, range: req.headers.range ?? null });
    const file = files.get(path);
    if (!file || file.status) {
      res.writeHead(file?.status ?? 404, { 'content-type': 'text/html' });
      res.end('<html>no</html>');
      return;
    }
    const etag = file.etags ? file.etags[(file.count++) % file.etags.length] : file.etag;
    const headers = { 'accept-ranges': 'bytes' };
    if (etag) headers.etag = etag;
    let body = file.bytes;
    let status = 200;
    const range = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range ?? '');
    const ifRange = req.headers['if-range'];
    if (range && file.rangeFault === 'reset') {
      req.socket.destroy();
      return;
    }
    if (range && !file.ignoreRange && (ifRange === undefined || ifRange === etag)) {
      const start = Number(range[1]) + (file.wrongRange ? 1 : 0);
      const end = Math.min(range[2] === '' ? file.bytes.length - 1 : Number(range[2]) + (file.wrongRange ? 1 : 0), file.bytes.length - 1);
      if (start > end) {
        res.writeHead(416, { 'content-range': `bytes */${file.bytes.length}` });
        res.end();
        return;
      }
      status = 206;
      headers['content-range'] = `bytes ${start}-${end}/${file.bytes.length}`;
      body = file.bytes.subarray(start, end + 1);
    }
    if (file.gzip) {
      body = zlib.gzipSync(body);
      headers['content-encoding'] = 'gzip';
    }
    headers['content-length'] = String(body.length);
    res.writeHead(status, headers);
    // A range shorter than `faultAfter` arrives whole.
    const rangeFault = status === 206 && file.rangeFault && file.faultAfter < body.length;
    if (file.cutAfter !== undefined || rangeFault) {
      const cut = body.subarray(0, file.cutAfter ?? file.faultAfter);
      delete file.cutAfter;
      count(path, cut.length);
      if (file.rangeFault === 'stall') res.write(cut);
      else res.write(cut, () => setTimeout(() => res.socket?.destroy(), 20));
      return;
    }
    count(path, body.length);
    res.end(body);
  });
  server.on('connection', (socket) => {
    stats.connections += 1;
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  t.after(() => {
    for (const socket of sockets) socket.destroy();
    return new Promise((resolve) => server.close(resolve));
  });
  return new Promise((resolve) =>
    server.listen(0, '127.0.0.1', () => {
      const base = `http://127.0.0.1:${server.address().port}`;
      const serve = (path, bytes, behaviour = {}) => {
        const etag = `"${crypto.createHash('sha256').update(bytes).digest('hex').slice(0, 16)}"`;
        files.set(path, { bytes: Buffer.from(bytes), etag, count: 0, ...behaviour });
        return new URL(path, base);
      };
      resolve({ base, serve, stats, remove: (path) => files.delete(path) });
    }),
  );
}

module.exports = { pseudoRandom, chunkHashes, rangeServer };
