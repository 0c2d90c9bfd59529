'use strict';
// What the package learns of the running app and acts through: the
// platform, the environment, the resources folder, the executable, the pid,
// the file system, spawn, fetch, the clock, the state folder and Electron's
// app, powerMonitor and windows. Each is the piece the app injected
// (`seams`: handover/testing, the tests), else the real one: Node's process,
// and Electron's pieces in its main process.
//
// This is the package's one boundary with Electron: no other module
// requires 'electron' or 'original-fs', or asks whether it runs in Electron.
// (The hashing and chunking threads pick their own plain file system: a
// thread cannot be handed the app's.) Every piece is read at each call, so
// that a seam set or mocked after the launcher was made still counts.

const nodePath = require('path');
const { pathModuleFor } = require('./platform-path.js');
const { defaultFetch } = require('../download/transport.js');

// This package's folder, where bin/handover.exe is looked for last.
const PACKAGE_DIR = nodePath.resolve(__dirname, '..', '..');

const inElectron = () => Boolean(process.versions.electron);

// The launcher's clock when none is given: the process's own timers.
const processClock = () => ({ now: () => Date.now(), setTimeout, clearTimeout });

// `seams` (every piece optional): platform, arch, env, pid, resourcesPath
// (present and undefined: not packaged), execPath, packageDir, fs, spawn,
// fetch, clock, now, stateDir, app, powerMonitor, browserWindows.
function surroundingsOf(seams = {}) {
  const platform = () => seams.platform ?? process.platform;
  return {
    platform,
    arch: () => seams.arch ?? process.arch,
    env: () => seams.env ?? process.env,
    pid: () => seams.pid ?? process.pid,
    resourcesPath: () => ('resourcesPath' in seams ? seams.resourcesPath : process.resourcesPath),
    execPath: () => seams.execPath ?? process.execPath,
    packageDir: () => seams.packageDir ?? PACKAGE_DIR,
    // The path module of the app's platform: a Windows app tested elsewhere
    // names its files by Windows' rules.
    path: () => pathModuleFor(platform()),
    fs: () => fileSystemOf(seams),
    spawn: () => seams.spawn ?? require('child_process').spawn,
    fetch: () => seams.fetch ?? fetchOf(),
    clock: () => seams.clock ?? processClock(),
    now: () => (seams.now ? seams.now() : seams.clock ? seams.clock.now() : Date.now()),
    stateDir: () => seams.stateDir,
    app: () => appOf(seams),
    session: () => sessionOf(seams),
    powerMonitor: () => powerMonitorOf(seams),
    // The Electron a release's runtime range is compared with; null outside it.
    electronVersion: () => process.versions.electron ?? null,
  };
}

// Electron's `fs` looks into any path ending in .asar as an archive; its
// `original-fs` is the plain file system, which the swap, the downloads and
// every probe of the archive's folder need.
function fileSystemOf(seams) {
  if (seams.fs) return seams.fs;
  if (inElectron()) return require('original-fs');
  return require('fs');
}

// Electron's net.fetch in the main process, so that the system's proxy
// settings and certificate store apply; Node's global fetch elsewhere.
function fetchOf() {
  if (inElectron() && process.type === 'browser') {
    const { net } = require('electron');
    if (net && typeof net.fetch === 'function') return (url, init) => net.fetch(url, init);
  }
  return defaultFetch();
}

// Electron's app: the one given (null: none), else Electron's own where
// there is one (the main process), else null.
function appOf(seams) {
  if (seams.app !== undefined) return seams.app;
  return (inElectron() && require('electron').app) || null;
}

// Electron's powerMonitor and open windows, for the end of the session;
// null pieces where there are none (a stand-in app without them).
function sessionOf(seams) {
  if (seams.app) return { powerMonitor: seams.powerMonitor ?? null, windows: seams.browserWindows ?? (() => []) };
  if (!inElectron()) return { powerMonitor: null, windows: () => [] };
  const { powerMonitor, BrowserWindow } = require('electron');
  return { powerMonitor, windows: () => BrowserWindow.getAllWindows() };
}

// Electron's powerMonitor, for the auto-updater's wake-up: the one given,
// none beside a stand-in app, Electron's own in its main process, else none.
function powerMonitorOf(seams) {
  if (seams.powerMonitor) return seams.powerMonitor;
  if (seams.app || !inElectron()) return null;
  return require('electron').powerMonitor ?? null;
}

module.exports = { surroundingsOf };
