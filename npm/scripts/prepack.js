'use strict';
// Run by `npm pack` and `npm publish`, never on install: puts the prebuilt
// handover.exe at bin/handover.exe. HANDOVER_EXE names the file to ship (the
// release passes its reproducible build); without it, the repository's
// `windows` preset builds one.

const fs = require('fs');
const path = require('path');
const { execFileSync } = require('child_process');

const packageDir = path.resolve(__dirname, '..');
const repoRoot = path.resolve(packageDir, '..');
const target = path.join(packageDir, 'bin', 'handover.exe');

function buildWithCMake() {
  const run = (args) => execFileSync('cmake', args, { cwd: repoRoot, stdio: ['ignore', 'inherit', 'inherit'] });
  run(['--preset', 'windows']);
  run(['--build', '--preset', 'windows', '--target', 'handover']);
  return path.join(repoRoot, 'build', 'windows', 'handover.exe');
}

function fail(message) {
  console.error(`prepack: ${message}`);
  process.exit(1);
}

const source = process.env.HANDOVER_EXE ? path.resolve(process.env.HANDOVER_EXE) : buildWithCMake();
let head;
try {
  const fd = fs.openSync(source, 'r');
  head = Buffer.alloc(2);
  fs.readSync(fd, head, 0, 2, 0);
  fs.closeSync(fd);
} catch (error) {
  fail(`cannot read ${source}: ${error.message}`);
}
// Every Windows executable starts with "MZ": anything else is not the program.
if (head.toString('latin1') !== 'MZ') fail(`${source} is not a Windows executable`);

fs.mkdirSync(path.dirname(target), { recursive: true });
fs.copyFileSync(source, target);
console.error(`prepack: ${source} -> ${path.relative(packageDir, target)}`);
