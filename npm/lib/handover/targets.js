'use strict';
// The paths a swap works on, from the app's options and the running app:
// the archive to replace, the app's executable, the helper, and the new
// archive. Each is checked, so that nothing starts with a path that cannot
// be meant. `ctx` is the launcher's context (surroundings.js).

const { HandoverError } = require('../errors.js');
const { isFile } = require('./helper-path.js');

function optionsError(what) {
  return new HandoverError('ERR_HANDOVER_OPTIONS', `Cannot start the update: ${what}. Nothing has changed.`);
}

function requireAbsolute(ctx, name, value, failure = optionsError) {
  if (typeof value !== 'string' || value === '' || !ctx.path().isAbsolute(value)) {
    throw failure(`${name} must be an absolute path, got ${JSON.stringify(value)}`);
  }
  return value;
}

// The archive to replace (app.asar in the resources folder unless given),
// the app's executable and the helper given, if any.
function swapTargets(ctx, options) {
  if (options.appPath !== undefined) {
    throw optionsError('appPath is now appExecutable: the app\'s executable (process.execPath), not app.getAppPath(), which is the archive');
  }
  const resources = ctx.resourcesPath();
  let oldAsar = options.oldAsar;
  if (oldAsar === undefined) {
    if (!resources) throw optionsError('oldAsar is needed, since process.resourcesPath is not set (not a packaged Electron app)');
    oldAsar = ctx.path().join(resources, 'app.asar');
  }
  return {
    oldAsar: requireAbsolute(ctx, 'oldAsar', oldAsar),
    appExecutable: requireAbsolute(ctx, 'appExecutable', options.appExecutable ?? ctx.execPath()),
    helperPath: options.helperPath === undefined ? undefined : requireAbsolute(ctx, 'helperPath', options.helperPath),
  };
}

// The new archive: `newAsar`, or the `path` of an update that
// downloadUpdate resolved with, which must still have the size it was
// verified with.
function newArchive(ctx, options) {
  if (options.update === undefined) {
    const newAsar = requireAbsolute(ctx, 'newAsar', options.newAsar);
    if (!isFile(ctx, newAsar)) throw optionsError(`the new archive was not found at ${newAsar}`);
    return newAsar;
  }
  if (options.newAsar !== undefined) throw optionsError('give either newAsar or update, not both');
  const { update } = options;
  if (update === null || typeof update !== 'object' || typeof update.path !== 'string') {
    throw optionsError('update must be what downloadUpdate resolved with (it has the downloaded path)');
  }
  const newAsar = requireAbsolute(ctx, 'update.path', update.path);
  let size;
  try {
    size = ctx.fs().statSync(newAsar).size;
  } catch {
    throw optionsError(`the downloaded update was not found at ${newAsar}`);
  }
  if (size !== update.size) throw optionsError(`the downloaded update at ${newAsar} is ${size} bytes, not the ${update.size} it was verified with`);
  return newAsar;
}

module.exports = { optionsError, requireAbsolute, swapTargets, newArchive };
