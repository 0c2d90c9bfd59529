'use strict';
// The package's entry point, for the Electron main process: the update client
// (check, download) and the launcher (hand over). The ESM entry (index.mjs)
// re-exports these same functions: one module instance for both.

const { createLauncher } = require('./lib/launcher.js');
const { createUpdater } = require('./lib/updater.js');
const { HandoverError } = require('./lib/errors.js');

const launcher = createLauncher();
const updater = createUpdater();

exports.helperPath = launcher.helperPath;
exports.canSwapAsar = launcher.canSwapAsar;
exports.startHandover = launcher.startHandover;
exports.quitAndHandover = launcher.quitAndHandover;
exports.checkForUpdate = updater.checkForUpdate;
exports.downloadUpdate = updater.downloadUpdate;
exports.HandoverError = HandoverError;
