'use strict';
// The package's entry point, for the Electron main process: the update client
// (check, download), the launcher (hand over), what became of the last
// update, and the auto-updater made of them. The ESM entry (index.mjs) re-exports these same functions: one
// module instance for both.

const { createHandover } = require('./lib/handover.js');
const { HandoverError, isHandoverError } = require('./lib/errors.js');

const handover = createHandover();

exports.helperPath = handover.helperPath;
exports.canSwapAsar = handover.canSwapAsar;
exports.startHandover = handover.startHandover;
exports.quitAndHandover = handover.quitAndHandover;
exports.installOnQuit = handover.installOnQuit;
exports.cancelInstallOnQuit = handover.cancelInstallOnQuit;
exports.lastUpdate = handover.lastUpdate;
exports.updateAttempts = handover.updateAttempts;
exports.resetUpdateAttempts = handover.resetUpdateAttempts;
exports.checkForUpdate = handover.checkForUpdate;
exports.downloadUpdate = handover.downloadUpdate;
exports.createAutoUpdater = handover.createAutoUpdater;
exports.HandoverError = HandoverError;
exports.isHandoverError = isHandoverError;
