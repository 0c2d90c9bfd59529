'use strict';
// The list of unpacked files, read before an update is handed over, on a
// header nested 20,000 folders deep (a hostile or broken archive): the walk
// must cost one step per level, not copy the path at every level. Prints
// the time; exits 1 over its budget of 2 s.
//   node bench/unpacked-files.js [depth]

const fs = require('fs');
const os = require('os');
const path = require('path');
const { unpackedFiles } = require('../lib/release/asar-header.js');
const { asarHeaderOfText } = require('../test/release-support.js');

const depth = Number(process.argv[2] ?? 20000);
const timeBudgetMs = 2000;

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'handover-unpacked-bench-'));
  const file = path.join(dir, 'app.asar');
  try {
    // As text: JSON.stringify would recurse as deep as the header.
    const leaf = '{"files":{"addon.node":{"size":1,"unpacked":true}}}';
    const json = '{"files":{"d":'.repeat(depth) + leaf + '}}'.repeat(depth);
    fs.writeFileSync(file, Buffer.concat([asarHeaderOfText(json), Buffer.from('x')]));

    const start = process.hrtime.bigint();
    const found = await unpackedFiles(fs.promises, file);
    const ms = Number(process.hrtime.bigint() - start) / 1e6;
    console.log(`unpacked files: a header ${depth} folders deep listed in ${ms.toFixed(0)} ms; budget ${timeBudgetMs} ms`);
    let failed = false;
    if (found.length !== 1 || found[0].path.length !== depth + 1) {
      console.log('FAIL: the unpacked file at the bottom was not listed with its whole path');
      failed = true;
    }
    if (ms > timeBudgetMs) {
      console.log('FAIL: the list of unpacked files is over its time budget');
      failed = true;
    }
    process.exitCode = failed ? 1 : 0;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main();
