'use strict';
// One launcher and one update client over the same surroundings: the real
// process for the package's entry point, injected pieces for handover/testing.
// Both share the record of the last update, so that lastUpdate() and the
// loop breaker in checkForUpdate see one answer in a run. The auto-updater
// is made over their public functions.

const { createLauncher } = require('./handover/launcher.js');
const { createUpdater } = require('./updater.js');
const { createOutcomes } = require('./handover/outcome.js');
const { surroundingsOf } = require('./handover/surroundings.js');
const { createAutoUpdater, systemClock } = require('./auto-updater.js');

// The pieces a launcher and an update client take from `injected`.
const SEAMS = ['platform', 'arch', 'app', 'spawn', 'fetch', 'fs', 'clock', 'stateDir', 'env', 'pid', 'powerMonitor', 'browserWindows'];

// `injected` (every piece optional; what is left out is the real one):
//   platform   'win32', 'linux', 'darwin'
//   arch       the process's architecture ('x64', 'arm64', ...), which a
//              release's signed target is compared with
//   paths      { resourcesPath, execPath, packageDir }: the app's resources
//              folder (null: not packaged), its executable, and this
//              package's folder (where bin/handover.exe is looked for last)
//   app        Electron's app, or a stand-in with the same methods and events
//   spawn      child_process.spawn's signature
//   fetch      the fetch the update client uses
//   fs         Node's fs module
//   clock      { now(), setTimeout(fn, ms), clearTimeout(id) }
//   stateDir   the launcher's state folder
//   env, pid   the environment and the app's process id
//   powerMonitor, browserWindows   Electron's powerMonitor and
//              BrowserWindow.getAllWindows, for the end of the session (and
//              the powerMonitor's wake-up, for the auto-updater)
//   random     Math.random's signature, for the auto-updater's jitter
function createHandover(injected = {}) {
  const seams = seamsOf(injected);
  const surroundings = surroundingsOf(seams);
  seams.outcomes = createOutcomes(surroundings);

  const launcher = createLauncher(seams);
  const updater = createUpdater(seams);
  const client = { ...launcher, ...updater };
  const autoUpdates = {
    client,
    clock: () => injected.clock ?? systemClock,
    random: () => (injected.random ?? Math.random)(),
    powerMonitor: () => surroundings.powerMonitor(),
  };
  return { ...client, createAutoUpdater: (options) => createAutoUpdater(autoUpdates, options) };
}

// The seams of `injected`: each piece given (undefined is left out), and the
// app's paths as their own seams.
function seamsOf(injected) {
  const paths = injected.paths ?? {};
  const seams = {};
  const copy = (name, value) => {
    if (value !== undefined) seams[name] = value;
  };
  for (const name of SEAMS) copy(name, injected[name]);
  if ('resourcesPath' in paths) seams.resourcesPath = paths.resourcesPath ?? undefined;
  copy('execPath', paths.execPath);
  copy('packageDir', paths.packageDir);
  return seams;
}

module.exports = { createHandover };
