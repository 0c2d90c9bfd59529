'use strict';
// The package as a developer gets it: `npm pack` with the built handover.exe,
// installed into a scratch project, then required, imported and type-checked
// there.
const test = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('child_process');
const fs = require('fs');
const path = require('path');
const { scratch, write } = require('./support.js');

const buildDir = process.env.HANDOVER_BUILD_DIR;
const skip = buildDir ? false : 'HANDOVER_BUILD_DIR is not set (scripts/test sets it to build/windows)';
const packageDir = path.resolve(__dirname, '..');

// npm run by `npm test` passes its own settings down as npm_* variables;
// the npm runs here start from the machine's settings instead.
function cleanEnv(extra = {}) {
  const env = {};
  for (const [name, value] of Object.entries(process.env)) {
    if (!/^npm_/i.test(name)) env[name] = value;
  }
  return { ...env, ...extra };
}

function run(command, args, cwd, extra) {
  try {
    return execFileSync(command, args, { cwd, env: cleanEnv(extra), encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  } catch (error) {
    assert.fail(`${command} ${args.join(' ')} failed in ${cwd}:\n${error.stdout}${error.stderr}`);
  }
}

function node(project, args) {
  return JSON.parse(run(process.execPath, args, project));
}

test('npm pack gives a package that installs, requires, imports and type-checks', { skip, timeout: 300000 }, (t) => {
  const exe = path.join(buildDir, 'handover.exe');
  const dir = scratch(t);
  const packed = path.join(dir, 'packed');
  fs.mkdirSync(packed);

  const [pack] = JSON.parse(run('npm', ['pack', '--json', '--pack-destination', packed], packageDir, { HANDOVER_EXE: exe }));
  // Every module of lib/ and cli/ (whatever its folder), the entries and
  // their types, the helper: nothing of the tests, the benchmarks or the
  // scripts.
  const modules = (folder) =>
    fs
      .readdirSync(path.join(packageDir, folder), { recursive: true })
      .map((name) => `${folder}/${name.split(path.sep).join('/')}`)
      .filter((name) => name.endsWith('.js'));
  const expected = [
    'LICENSE',
    'README.md',
    'bin/handover.exe',
    ...modules('cli'),
    ...modules('lib'),
    'index.d.mts',
    'index.d.ts',
    'index.js',
    'index.mjs',
    'package.json',
    'testing.d.mts',
    'testing.d.ts',
    'testing.js',
    'testing.mjs',
  ];
  assert.deepEqual(pack.files.map((f) => f.path).sort(), expected.sort());
  // The package's license is the repository's.
  assert.ok(fs.readFileSync(path.join(packageDir, 'LICENSE')).equals(fs.readFileSync(path.join(packageDir, '..', 'LICENSE'))));

  const project = path.join(dir, 'project');
  write(path.join(project, 'package.json'), JSON.stringify({ name: 'scratch-app', version: '1.0.0', private: true }));
  const typescript = require('typescript/package.json').version;
  run('npm', ['install', '--prefer-offline', '--no-audit', '--no-fund', path.join(packed, pack.filename), `typescript@${typescript}`], project);

  const installed = JSON.parse(fs.readFileSync(path.join(project, 'node_modules', 'handover', 'package.json'), 'utf8'));
  for (const script of ['preinstall', 'install', 'postinstall']) assert.equal(installed.scripts?.[script], undefined, script);
  for (const field of ['os', 'cpu', 'optionalDependencies', 'peerDependencies']) assert.equal(installed[field], undefined, field);
  // One runtime dependency, pinned: the Electron range's parser.
  assert.deepEqual(installed.dependencies, { semver: require('semver/package.json').version });
  assert.equal(installed.license, 'MIT');
  assert.equal(installed.repository.type, 'git');

  // The publisher's CLI, as npx runs it from the project.
  const help = run(path.join(project, 'node_modules', '.bin', 'handover-release'), ['--help'], project);
  assert.match(help, /^Usage: handover-release <command>/);
  // And under the package's own name, which `npx handover` resolves to this
  // package (a bin named otherwise would have npx ask the registry for a
  // package of that name, whoever owns it).
  const bins = Object.fromEntries(Object.entries(installed.bin).map(([name, file]) => [name, path.posix.normalize(file)]));
  assert.deepEqual(bins, { handover: 'cli/handover-release.js', 'handover-release': 'cli/handover-release.js' });
  assert.equal(run(path.join(project, 'node_modules', '.bin', 'handover'), ['--help'], project), help);
  assert.equal(run('npx', ['--no-install', 'handover', '--help'], project), help);

  // CommonJS: the functions and the error class, and handover.exe where build configs find it.
  const cjs = node(project, [
    '-e',
    `const h = require('handover');
     const exe = require.resolve('handover/handover.exe');
     console.log(JSON.stringify({ names: Object.keys(h).sort(), types: Object.values(h).map((f) => typeof f), exe, helper: h.helperPath() }));`,
  ]);
  const exported = ['HandoverError', 'canSwapAsar', 'cancelInstallOnQuit', 'checkForUpdate', 'createAutoUpdater', 'downloadUpdate', 'helperPath', 'installOnQuit', 'isHandoverError', 'lastUpdate', 'quitAndHandover', 'resetUpdateAttempts', 'startHandover', 'updateAttempts'];
  assert.deepEqual(cjs.names, exported);
  assert.ok(cjs.types.every((type) => type === 'function'));
  assert.equal(cjs.exe, path.join(project, 'node_modules', 'handover', 'bin', 'handover.exe'));
  assert.equal(cjs.helper, cjs.exe);
  assert.ok(fs.readFileSync(cjs.exe).equals(fs.readFileSync(exe)), 'the packed handover.exe is not the built one');

  // ESM: the same function objects as CommonJS's, not a second copy.
  const esm = node(project, [
    '--input-type=module',
    '-e',
    `import * as h from 'handover';
     import { createRequire } from 'module';
     const cjs = createRequire(import.meta.url)('handover');
     const names = Object.keys(h).sort();
     console.log(JSON.stringify({ names, same: names.every((n) => h[n] === cjs[n]) }));`,
  ]);
  assert.deepEqual(esm.names, exported);
  assert.equal(esm.same, true);

  // The testing entry, from both module systems: one function, the same object.
  const testing = node(project, [
    '--input-type=module',
    '-e',
    `import * as t from 'handover/testing';
     import { createRequire } from 'module';
     const cjs = createRequire(import.meta.url)('handover/testing');
     const made = t.createHandover({ platform: 'win32' });
     console.log(JSON.stringify({ names: Object.keys(t), same: t.createHandover === cjs.createHandover, made: Object.keys(made).sort() }));`,
  ]);
  assert.deepEqual(testing.names, ['createHandover', 'createWine']);
  assert.equal(testing.same, true);
  assert.deepEqual(testing.made, exported.filter((name) => !/Error$/.test(name)));

  // Types: the typed usage of the tests, compiled against the installed package.
  const types = path.join(project, 'types');
  fs.cpSync(path.join(__dirname, 'types'), types, { recursive: true });
  for (const tsconfig of [types, path.join(types, 'dom')]) {
    run(process.execPath, [path.join(project, 'node_modules', 'typescript', 'bin', 'tsc'), '-p', tsconfig], project);
  }
});
