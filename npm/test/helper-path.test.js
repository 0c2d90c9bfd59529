'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { createLauncher } = require('../lib/handover/launcher.js');
const { scratch, write, winPath, wineFs } = require('./support.js');

// Where handover.exe may stand: beside the archive (extraResources /
// extraResource), unpacked from the archive (asarUnpack), or in the package's
// own bin/ (development, nothing packaged).
const places = {
  resources: 'resources/handover.exe',
  unpacked: 'resources/app.asar.unpacked/node_modules/handover/bin/handover.exe',
  own: 'node_modules/handover/bin/handover.exe',
};

const cases = [
  { name: 'all three: the resources folder wins', present: ['resources', 'unpacked', 'own'], expected: 'resources' },
  { name: 'unpacked and own: the unpacked copy', present: ['unpacked', 'own'], expected: 'unpacked' },
  { name: "only the package's own", present: ['own'], expected: 'own' },
  { name: 'none', present: [], expected: null },
  { name: 'a folder named handover.exe is no helper', present: ['own'], folders: ['resources'], expected: 'own' },
  { name: 'no resources folder (plain Node)', present: ['resources', 'own'], noResources: true, expected: 'own' },
];

// The same search in Windows paths (over Wine's Z: drive) and POSIX paths.
const flavours = [
  { platform: 'win32', toPath: winPath, fs: wineFs },
  { platform: 'linux', toPath: (p) => p, fs },
];

for (const flavour of flavours) {
  test(`helperPath search order (${flavour.platform})`, (t) => {
    for (const c of cases) {
      const dir = scratch(t);
      for (const place of c.present) write(path.join(dir, places[place]), 'MZ');
      for (const place of c.folders ?? []) fs.mkdirSync(path.join(dir, places[place]), { recursive: true });
      const launcher = createLauncher({
        platform: flavour.platform,
        fs: flavour.fs,
        resourcesPath: c.noResources ? undefined : flavour.toPath(path.join(dir, 'resources')),
        packageDir: flavour.toPath(path.join(dir, 'node_modules/handover')),
      });
      const expected = c.expected === null ? null : flavour.toPath(path.join(dir, places[c.expected]));
      assert.equal(launcher.helperPath(), expected, c.name);
    }
  });
}
