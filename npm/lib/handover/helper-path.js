'use strict';
// Where handover.exe is: beside the app's resources, in the copy of this
// package that the app ships unpacked, or in this package's own bin folder.
// `ctx` is the launcher's context (surroundings.js).

const HELPER_NAME = 'handover.exe';
const PACKAGE_NAME = require('../../package.json').name;

function isFile(ctx, file) {
  try {
    return ctx.fs().statSync(file).isFile();
  } catch {
    return false;
  }
}

// The places looked at, in order.
function helperCandidates(ctx) {
  const path = ctx.path();
  const resources = ctx.resourcesPath();
  const candidates = [];
  if (resources) {
    candidates.push(path.join(resources, HELPER_NAME));
    candidates.push(path.join(resources, 'app.asar.unpacked', 'node_modules', PACKAGE_NAME, 'bin', HELPER_NAME));
  }
  candidates.push(path.join(ctx.packageDir(), 'bin', HELPER_NAME));
  return candidates;
}

function helperPath(ctx) {
  return helperCandidates(ctx).find((file) => isFile(ctx, file)) ?? null;
}

module.exports = { HELPER_NAME, isFile, helperCandidates, helperPath };
