'use strict';
// Paths follow the platform the app runs on, not the host the code runs on:
// a Windows app tested on Linux (handover/testing, with platform 'win32')
// names its files by Windows' rules in every step, launcher and update client
// alike.

const nodePath = require('path');

function pathModuleFor(platform) {
  return platform === 'win32' ? nodePath.win32 : nodePath.posix;
}

module.exports = { pathModuleFor };
