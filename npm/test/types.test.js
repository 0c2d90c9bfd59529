'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const { spawnSync } = require('child_process');

// The declarations against typed usage from both module systems, including
// misuses that must not compile (each marked @ts-expect-error in the files),
// without any platform types and with the DOM's (as in an Electron project).
test('the types compile typed usage from ESM and CommonJS and catch misuse', () => {
  const tsc = require.resolve('typescript/bin/tsc');
  for (const project of ['types', 'types/dom']) {
    const result = spawnSync(process.execPath, [tsc, '-p', path.join(__dirname, project)], { encoding: 'utf8' });
    assert.equal(result.status, 0, `tsc --noEmit -p ${project} failed:\n${result.stdout}${result.stderr}`);
  }
});
