'use strict';
// handover/testing: the whole package over pieces an app injects (platform,
// paths, Electron's app, spawn, fetch, file system, clock, state folder), so
// that an app can test its own update flow without Electron, Windows or a
// network; and createWine, to drive the real handover.exe under Wine from
// such a test. The ESM entry (testing.mjs) re-exports it.

const { createHandover } = require('./lib/handover.js');
const { createWine } = require('./lib/wine.js');

exports.createHandover = createHandover;
exports.createWine = createWine;
