'use strict';
// The names of the unpacked tar, checked as the app reads the tar before it
// extracts a byte, on a hostile tar: 1,000 entries, each named 2,000
// folders deep (about 4,000 bytes, in a PAX record; a 5.6 MB tar). The
// checks must cost the length of each name, not its length times its depth
// (which took minutes). Prints the time; exits 1 over its budget of 2 s.
//   node bench/tar-names.js [entries] [depth]

const fs = require('fs');
const os = require('os');
const path = require('path');
const { readTarEntries } = require('../lib/unpacked/tar.js');
const { tarEntry, rawTar } = require('../test/unpacked-support.js');

const count = Number(process.argv[2] ?? 1000);
const depth = Number(process.argv[3] ?? 2000);
const timeBudgetMs = 2000;

function paxPath(name) {
  const body = ` path=${name}\n`;
  let length = Buffer.byteLength(body) + 1;
  while (String(length).length + Buffer.byteLength(body) !== length) length = String(length).length + Buffer.byteLength(body);
  return tarEntry('PaxHeader', { type: 'x', data: `${length}${body}` });
}

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'handover-tar-bench-'));
  const file = path.join(dir, 'app.asar.unpacked.tar');
  try {
    const folders = 'd/'.repeat(depth - 1);
    const entries = [];
    for (let i = 0; i < count; i += 1) entries.push(paxPath(`${folders}f${i}`), tarEntry(`f${i}`, { data: 'x' }));
    fs.writeFileSync(file, rawTar(...entries));

    const handle = await fs.promises.open(file, 'r');
    let read;
    const start = process.hrtime.bigint();
    try {
      read = await readTarEntries(handle, (await handle.stat()).size);
    } finally {
      await handle.close();
    }
    const ms = Number(process.hrtime.bigint() - start) / 1e6;
    const size = (fs.statSync(file).size / 1e6).toFixed(1);
    console.log(`tar names: ${count} entries ${depth} folders deep (${size} MB) checked in ${ms.toFixed(0)} ms; budget ${timeBudgetMs} ms`);
    let failed = false;
    if (read.length !== count) {
      console.log('FAIL: not every entry was read');
      failed = true;
    }
    if (ms > timeBudgetMs) {
      console.log('FAIL: the tar names are over their time budget');
      failed = true;
    }
    process.exitCode = failed ? 1 : 0;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main();
