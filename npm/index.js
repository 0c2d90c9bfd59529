'use strict';
// The launcher's entry point, for the Electron main process. The ESM entry
// (index.mjs) re-exports these same functions: one module instance for both.

const { createLauncher } = require('./lib/launcher.js');

const launcher = createLauncher();

exports.helperPath = launcher.helperPath;
exports.canSwapAsar = launcher.canSwapAsar;
exports.startHandover = launcher.startHandover;
exports.quitAndHandover = launcher.quitAndHandover;
