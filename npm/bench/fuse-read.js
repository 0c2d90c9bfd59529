'use strict';
// The fuse wire read on an executable of Electron's size: 150 MiB with the
// wire at the very end, so that the whole file is searched (the worst case),
// from the page cache. Prints the time and the memory it took; exits 1 when
// over budget: 1 s, and a peak of 32 MiB of resident memory over what the
// process had before it (a whole-file read would take 150 MiB).
//   node bench/fuse-read.js [MiB]

const fs = require('fs');
const os = require('os');
const path = require('path');
const { FUSE, SENTINEL, readFuseWire, isFuseOn } = require('../lib/handover/fuse-wire.js');

const mebibytes = Number(process.argv[2] ?? 150);
const timeBudgetMs = 1000;
const memoryBudgetMiB = 32;

async function main() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'handover-fuse-bench-'));
  const file = path.join(dir, 'electron.exe');
  try {
    const wire = Buffer.concat([SENTINEL, Buffer.from([1, 8]), Buffer.from('01011100', 'latin1')]);
    const fd = fs.openSync(file, 'w');
    const filler = Buffer.alloc(1 << 20, 0x90);
    for (let i = 0; i < mebibytes; i += 1) fs.writeSync(fd, filler);
    fs.writeSync(fd, wire);
    fs.closeSync(fd);

    const peakBefore = process.resourceUsage().maxRSS; // KiB
    await readFuseWire(fs.promises, file); // warms the page cache and the code
    const start = process.hrtime.bigint();
    const found = await readFuseWire(fs.promises, file);
    const ms = Number(process.hrtime.bigint() - start) / 1e6;
    const rssGrowthMiB = (process.resourceUsage().maxRSS - peakBefore) / 1024;

    const on = isFuseOn(found, FUSE.enableEmbeddedAsarIntegrityValidation);
    console.log(
      `fuse wire: ${mebibytes} MiB searched in ${ms.toFixed(0)} ms (${((mebibytes / ms) * 1000).toFixed(0)} MiB/s), ` +
        `peak resident memory +${rssGrowthMiB.toFixed(1)} MiB; budget ${timeBudgetMs} ms, +${memoryBudgetMiB} MiB`,
    );
    let failed = false;
    if (!on) {
      console.log('FAIL: the fuse wire at the end of the file was not read');
      failed = true;
    }
    if (ms > timeBudgetMs) {
      console.log('FAIL: the fuse wire read is over its time budget');
      failed = true;
    }
    if (rssGrowthMiB > memoryBudgetMiB) {
      console.log('FAIL: the fuse wire read holds more of the file than its memory budget');
      failed = true;
    }
    process.exitCode = failed ? 1 : 0;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

main();
