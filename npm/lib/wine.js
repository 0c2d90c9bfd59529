'use strict';
// What a test needs to drive the real handover.exe under Wine from Linux or
// macOS: Wine's mapping of its Z: drive onto the host's root, a file system
// that reaches the host file behind a Z:\ path, and a spawn that starts a
// Windows program through `wine`. Together with createHandover({ platform:
// 'win32' }), every step (check, download, hand-over, lastUpdate) works on
// Windows paths, as on Windows, while the files are the host's.

const fs = require('fs');
const childProcess = require('child_process');
const nodePath = require('path');

const DRIVE = /^z:\\/i;

// `options.wine`: the wine program (default 'wine', found on PATH);
// `options.env`: added to the environment of every program started (say,
// WINEPREFIX).
function createWine(options = {}) {
  const wine = options.wine ?? 'wine';
  const extraEnv = options.env ?? {};

  // An absolute host path as Wine names it: "/tmp/a b" is "Z:\tmp\a b".
  function windowsPath(hostPath) {
    if (typeof hostPath !== 'string' || !nodePath.posix.isAbsolute(hostPath)) {
      throw new TypeError(`windowsPath takes an absolute host path, got ${JSON.stringify(hostPath)}`);
    }
    return `Z:${nodePath.posix.normalize(hostPath).replace(/\//g, '\\')}`;
  }

  // The host path behind a Z:\ path; any other value as it is.
  function hostPath(value) {
    return typeof value === 'string' && DRIVE.test(value) ? value.slice(2).replace(/\\/g, '/') : value;
  }

  function mapArguments(target) {
    return new Proxy(target, {
      get(object, name) {
        const value = object[name];
        if (typeof value !== 'function') return value;
        return (...args) => value.apply(object, args.map(hostPath));
      },
    });
  }

  // Node's fs, with every Z:\ path argument taken to the host file.
  const wineFs = new Proxy(fs, {
    get(object, name) {
      if (name === 'promises') return mapArguments(fs.promises);
      return mapArguments(fs)[name];
    },
  });

  // child_process.spawn's signature: the Windows program `file` (a Z:\ path
  // or a host path) started through wine, with the arguments as given (a
  // Windows program reads Windows paths).
  function spawn(file, args = [], spawnOptions = {}) {
    const env = { ...process.env, WINEDEBUG: process.env.WINEDEBUG ?? '-all', ...extraEnv, ...spawnOptions.env };
    const cwd = spawnOptions.cwd === undefined ? undefined : hostPath(String(spawnOptions.cwd));
    return childProcess.spawn(wine, [file, ...args], { ...spawnOptions, env, cwd });
  }

  // What a program under Wine runs as (64-bit Wine, as the helper is
  // built): given to createHandover, a release's target is judged as on
  // Windows.
  return { platform: 'win32', arch: 'x64', windowsPath, hostPath, fs: wineFs, spawn };
}

module.exports = { createWine };
