'use strict';
// The update's download against a plain fetch-to-file of the same file, in
// the same run: a signed 150 MiB asar archive served from 127.0.0.1 by a
// separate process (node:http), downloaded with downloadUpdate (streamed,
// hashed, size-capped, asar-checked, flushed and renamed into place) and with
// fetch piped into a file. Each way runs five times, alternating; the best
// of each counts. Prints the throughputs and their ratio, the growth of the
// peak resident memory over the update's download beyond what a plain
// streamed fetch takes, and the time to verify an envelope.
// Exits 1 when over budget: a ratio below 0.9, or more than 32 MiB of memory.
//   node bench/release-download.js [MiB]

const fs = require('fs');
const os = require('os');
const path = require('path');
const crypto = require('crypto');
const { fork } = require('child_process');
const { Readable } = require('stream');
const { pipeline } = require('stream/promises');
const { createUpdater } = require('../lib/updater.js');
const envelopes = require('../lib/release/envelope.js');
const { manifestBytes, timestamp } = require('../lib/release/manifest.js');

const mebibytes = Number(process.argv[2] ?? 150);
const runs = 5;
const ratioBudget = 0.9;
const memoryBudgetMiB = 32;

// The server, run as the child: serves the files of a folder, with a
// Content-Length, from disk.
if (process.argv[2] === '--serve') {
  const http = require('http');
  const root = process.argv[3];
  const server = http.createServer((req, res) => {
    const file = path.join(root, path.basename(new URL(req.url, 'http://127.0.0.1').pathname));
    fs.stat(file, (error, stat) => {
      if (error) {
        res.writeHead(404);
        res.end();
        return;
      }
      res.writeHead(200, { 'content-length': stat.size, etag: `"${stat.size}-${stat.mtimeMs}"` });
      fs.createReadStream(file, { highWaterMark: 1 << 20 }).pipe(res);
    });
  });
  server.listen(0, '127.0.0.1', () => process.send(server.address().port));
  return;
}

// An asar archive of `size` bytes: a header naming one file that fills the
// rest. The contents repeat one random MiB: the hash costs the same.
function writeArchive(file, size) {
  const tree = (blobSize) => JSON.stringify({ files: { 'main.js': { size: 1, offset: '0' }, 'blob.bin': { size: blobSize, offset: '1' } } });
  const headerFor = (json) => {
    const padded = Math.ceil(json.length / 4) * 4;
    const header = Buffer.alloc(16 + padded);
    header.writeUInt32LE(4, 0);
    header.writeUInt32LE(8 + padded, 4);
    header.writeUInt32LE(4 + padded, 8);
    header.writeInt32LE(json.length, 12);
    header.write(json, 16);
    return header;
  };
  let header = headerFor(tree(size));
  header = headerFor(tree(size - header.length - 1));
  const fd = fs.openSync(file, 'w');
  fs.writeSync(fd, header);
  fs.writeSync(fd, Buffer.from('x'));
  const chunk = crypto.randomBytes(1 << 20);
  for (let left = size - header.length - 1; left > 0; left -= chunk.length) fs.writeSync(fd, chunk, 0, Math.min(left, chunk.length));
  fs.closeSync(fd);
}

function sha512Of(file) {
  const hash = crypto.createHash('sha512');
  const fd = fs.openSync(file, 'r');
  const buffer = Buffer.alloc(1 << 20);
  for (let n; (n = fs.readSync(fd, buffer)) > 0; ) hash.update(buffer.subarray(0, n));
  fs.closeSync(fd);
  return hash.digest('base64');
}

async function plainFetchToFile(url, file) {
  const response = await fetch(url);
  await pipeline(Readable.fromWeb(response.body), fs.createWriteStream(file));
}

const seconds = (start) => Number(process.hrtime.bigint() - start) / 1e9;
const peakMiB = () => process.resourceUsage().maxRSS / 1024;

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'handover-release-bench-'));
  const server = fork(__filename, ['--serve', path.join(dir, 'www')], { stdio: 'inherit' });
  try {
    fs.mkdirSync(path.join(dir, 'www'));
    const archive = path.join(dir, 'www', 'app.asar');
    const size = mebibytes * 1024 * 1024;
    writeArchive(archive, size);
    const key = crypto.generateKeyPairSync('ed25519').privateKey;
    const now = Date.now();
    const payload = manifestBytes({
      appId: 'com.example.bench',
      channel: 'stable',
      version: '2.0.0',
      releasedAt: timestamp(new Date(now)),
      expiresAt: timestamp(new Date(now + 86400000)),
      archive: { url: 'app.asar', size, sha512: sha512Of(archive) },
    });
    const envelopeText = envelopes.envelopeText(envelopes.signEnvelope(payload, [key]));
    fs.writeFileSync(path.join(dir, 'www', 'stable.json'), envelopeText);
    const port = await new Promise((resolve) => server.once('message', resolve));
    const base = `http://127.0.0.1:${port}`;

    // The envelope's verification alone, the app's per-check cost.
    const trusted = [envelopes.parsePublicKey(envelopes.publicKeyLine(key))];
    const bytes = Buffer.from(envelopeText);
    for (let i = 0; i < 50; i += 1) envelopes.verifyEnvelope(bytes, trusted);
    const verifyRounds = 500;
    let start = process.hrtime.bigint();
    for (let i = 0; i < verifyRounds; i += 1) envelopes.verifyEnvelope(bytes, trusted);
    const verifyMs = (seconds(start) * 1000) / verifyRounds;

    const updater = createUpdater();
    const check = () =>
      updater.checkForUpdate({
        url: `${base}/stable.json`,
        publicKeys: [envelopes.publicKeyLine(key)],
        appId: 'com.example.bench',
        currentVersion: '1.0.0',
        stateDir: fs.mkdtempSync(path.join(dir, 'state-')),
      });
    // Warms the code paths and the connection pool on a small file.
    await plainFetchToFile(`${base}/stable.json`, path.join(dir, 'warm'));
    await check();

    // Alternating, the plain fetch first: V8 frees the transport's received
    // chunks only once about 64 MiB of them have piled up, so any streamed
    // download, the plain one too, raises the peak by that much. Measured
    // after the plain fetch has done so, the growth is what the update's
    // download holds beyond the transport: its ring, its thread, and the
    // archive if it held it.
    const ours = [];
    const plain = [];
    let rssGrowthMiB = 0;
    let plainGrowthMiB = 0;
    for (let run = 0; run < runs; run += 1) {
      const file = path.join(dir, `plain-${run}.asar`);
      let peakBefore = peakMiB();
      start = process.hrtime.bigint();
      await plainFetchToFile(`${base}/app.asar`, file);
      plain.push(seconds(start));
      if (run === 0) plainGrowthMiB = peakMiB() - peakBefore;
      if (fs.statSync(file).size !== size) throw new Error('the plain fetch did not get the whole file');
      fs.rmSync(file);

      const update = await check();
      peakBefore = peakMiB();
      start = process.hrtime.bigint();
      const result = await updater.downloadUpdate(update);
      ours.push(seconds(start));
      if (run === 0) rssGrowthMiB = peakMiB() - peakBefore;
      fs.rmSync(path.dirname(result.path), { recursive: true, force: true });
    }

    const best = (times) => Math.min(...times);
    const rate = (time) => mebibytes / time;
    const ratio = rate(best(ours)) / rate(best(plain));
    console.log(
      `release download: ${mebibytes} MiB from 127.0.0.1, downloadUpdate ${rate(best(ours)).toFixed(0)} MiB/s ` +
        `(runs ${ours.map((t) => t.toFixed(2)).join(', ')} s), plain fetch to file ${rate(best(plain)).toFixed(0)} MiB/s ` +
        `(runs ${plain.map((t) => t.toFixed(2)).join(', ')} s), ratio ${ratio.toFixed(2)}, budget ${ratioBudget}`,
    );
    console.log(
      `release download: peak resident memory +${rssGrowthMiB.toFixed(1)} MiB over the download, budget +${memoryBudgetMiB} MiB ` +
        `(beyond the +${plainGrowthMiB.toFixed(1)} MiB that the plain fetch raised it by first)`,
    );
    console.log(`release envelope: verified in ${verifyMs.toFixed(3)} ms (Ed25519 over ${bytes.length} bytes, mean of ${verifyRounds})`);
    let failed = false;
    if (ratio < ratioBudget) {
      console.log(`FAIL: the update's download is slower than ${ratioBudget} of a plain fetch to file`);
      failed = true;
    }
    if (rssGrowthMiB > memoryBudgetMiB) {
      console.log("FAIL: the update's download holds more memory than its budget");
      failed = true;
    }
    process.exitCode = failed ? 1 : 0;
  } finally {
    server.kill();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});
