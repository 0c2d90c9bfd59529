'use strict';
// downloadUpdate: the archive that checkForUpdate's update names, fetched
// the cheapest way that works and verified (download.js), then the
// unpacked folder where the release has one and the app needs it
// (unpacked-download.js); once it is in, the downloads of every other
// version are removed (leftovers.js).
//
// `ctx` is the update client's context (updater.js): the surroundings
// (handover/surroundings.js) and `origins`, where checkForUpdate left how
// each update was fetched.

const { HandoverError } = require('../errors.js');
const { isVersion } = require('../release/version.js');
const { defaultStateDir, absoluteDir } = require('../release/check.js');
const { createDownloader } = require('./download.js');
const { downloadUnpacked } = require('./unpacked-download.js');
const { createProgress } = require('./progress.js');
const { createTrail } = require('./download-trail.js');
const { removeLeftovers } = require('./leftovers.js');
const { checkTransport, privateHeaders, DEFAULT_IDLE_TIMEOUT_MS } = require('./transport.js');
const { deltaWay } = require('./delta.js');

function downloadOptionsError(what) {
  return new HandoverError('ERR_HANDOVER_OPTIONS', `Cannot download the update: ${what}. Nothing was fetched.`);
}

// The side file `name` of an update as downloadUpdate is given it, with
// its URL parsed, or null when it is absent or not one checkForUpdate made.
function sideFileOf(archive, name, kind, allowInsecureTransport) {
  const file = archive[name];
  if (file === null || typeof file !== 'object' || !Number.isSafeInteger(file.size) || file.size <= 0) return null;
  if (typeof file.sha512 !== 'string' || typeof file[kind] !== 'string') return null;
  try {
    const url = new URL(file.url);
    checkTransport(url, { allowInsecureTransport, what: `${name} URL`, badScheme: (message) => new Error(message) });
    return { url, size: file.size, sha512: file.sha512, [kind]: file[kind] };
  } catch {
    return null;
  }
}

// The app's logger: an object whose info, warn and error, where present,
// are functions (electron-log, console).
function loggerOf(logger) {
  if (logger === undefined || logger === null) return null;
  if (typeof logger !== 'object' && typeof logger !== 'function') throw downloadOptionsError('logger must be an object with info, warn and error functions');
  for (const level of ['info', 'warn', 'error']) {
    if (logger[level] !== undefined && typeof logger[level] !== 'function') throw downloadOptionsError(`logger.${level} must be a function`);
  }
  return logger;
}

// The compressed file of a whole download, when it is usable and saves
// bytes, or null with why not (`kind`: 'archive', 'unpacked tar').
function compressedOf(file, kind, allowInsecureTransport) {
  const packed = sideFileOf(file, 'compressed', 'encoding', allowInsecureTransport);
  if (packed === null) return { compressed: null, unavailable: { reason: 'not-offered', message: `the release has no compressed ${kind} this version can use` } };
  if (packed.size >= file.size) {
    return { compressed: null, unavailable: { reason: 'not-offered', message: `the compressed ${kind} (${packed.size} bytes) is no smaller than the ${kind} (${file.size})` } };
  }
  return { compressed: packed, unavailable: null };
}

// The chunk index and installed archive of a download of what changed,
// or null with why not.
function rangesOf(archive, options, installedAsar, allowInsecureTransport) {
  if (options.differential === false) return { differential: null, unavailable: { reason: 'disabled', message: 'differential: false was given' } };
  const chunks = sideFileOf(archive, 'chunks', 'chunker', allowInsecureTransport);
  if (chunks === null) return { differential: null, unavailable: { reason: 'not-offered', message: 'the release has no chunk index this version can use' } };
  if (installedAsar === null) {
    return { differential: null, unavailable: { reason: 'no-installed-archive', message: 'no installed archive is known outside a packaged app (installedAsar)' } };
  }
  return { differential: { chunks, installedAsar }, unavailable: null };
}

// The update's unpacked tar (checked like the archive's fields), with its
// compressed file or why there is none; null when the release has no tar.
function unpackedOfUpdate(update, origin) {
  const unpacked = update.unpacked ?? null;
  if (unpacked === null) return null;
  if (typeof unpacked !== 'object' || !Number.isSafeInteger(unpacked.size) || unpacked.size <= 0 || typeof unpacked.sha512 !== 'string') {
    throw downloadOptionsError('the update has no unpacked tar size and hash');
  }
  let url;
  try {
    url = new URL(unpacked.url);
  } catch {
    throw downloadOptionsError(`the unpacked tar URL ${JSON.stringify(unpacked.url)} is not absolute`);
  }
  checkTransport(url, { allowInsecureTransport: origin.allowInsecureTransport, what: 'unpacked tar URL', badScheme: downloadOptionsError });
  const packed = compressedOf(unpacked, 'unpacked tar', origin.allowInsecureTransport);
  return { url: unpacked.url, size: unpacked.size, sha512: unpacked.sha512, ...packed };
}

// The installed archive, whose .unpacked folder may already hold what the
// update needs and whose chunks a differential download reuses:
// `installedAsar`, else app.asar in the resources folder; null outside a
// packaged app.
function installedAsarOf(ctx, options) {
  if (options.installedAsar !== undefined) return absoluteDir(ctx, 'installedAsar', options.installedAsar, downloadOptionsError);
  const resources = ctx.resourcesPath();
  return typeof resources === 'string' && resources !== '' ? ctx.path().join(resources, 'app.asar') : null;
}

// The update's archive and the call's options, checked: the archive's URL,
// the way it is fetched (as checkForUpdate fetched the update, unless the
// options say otherwise), and where it goes.
function downloadSettings(ctx, update, options) {
  const archive = update?.archive;
  if (archive === null || typeof archive !== 'object' || !isVersion(update.version)) {
    throw downloadOptionsError('the update must be one that checkForUpdate resolved with');
  }
  if (!Number.isSafeInteger(archive.size) || archive.size <= 0 || typeof archive.sha512 !== 'string') {
    throw downloadOptionsError('the update has no archive size and hash');
  }
  let url;
  try {
    url = new URL(archive.url);
  } catch {
    throw downloadOptionsError(`the archive URL ${JSON.stringify(archive.url)} is not absolute`);
  }
  if (options === null || typeof options !== 'object') throw downloadOptionsError('the options must be an object');
  if (options.onProgress !== undefined && typeof options.onProgress !== 'function') throw downloadOptionsError('onProgress must be a function');
  if (options.differential !== undefined && typeof options.differential !== 'boolean') throw downloadOptionsError('differential must be true or false');
  const idleTimeoutMs = options.idleTimeoutMs ?? DEFAULT_IDLE_TIMEOUT_MS;
  if (!Number.isSafeInteger(idleTimeoutMs) || idleTimeoutMs <= 0) throw downloadOptionsError(`idleTimeoutMs must be a positive integer, got ${JSON.stringify(idleTimeoutMs)}`);
  const logger = loggerOf(options.logger);
  const origin = ctx.origins.get(update) ?? {};
  checkTransport(url, { allowInsecureTransport: origin.allowInsecureTransport, what: 'archive URL', badScheme: downloadOptionsError });
  const dir = options.dir ?? origin.stateDir ?? defaultStateDir(ctx);
  const headers = options.headers === undefined ? origin.headers : privateHeaders(options.headers, downloadOptionsError);
  // Private headers go to the manifest's origin only: without the update
  // that checkForUpdate made, that origin is not known.
  if (headers !== null && headers !== undefined && origin.manifestOrigin === undefined) {
    throw downloadOptionsError('headers need the update that checkForUpdate resolved with, which knows the origin of its manifest');
  }
  return { archive, url, idleTimeoutMs, logger, origin, dir, headers };
}

async function downloadUpdate(ctx, update, options = {}) {
  const { archive, url, idleTimeoutMs, logger, origin, dir, headers } = downloadSettings(ctx, update, options);
  const unpacked = unpackedOfUpdate(update, origin);
  const installedAsar = installedAsarOf(ctx, options);
  const ranges = rangesOf(archive, options, installedAsar, origin.allowInsecureTransport);
  const packed = compressedOf(archive, 'archive', origin.allowInsecureTransport);
  const deltas = deltaWay(archive, { differential: options.differential, installedAsar, stateDir: origin.stateDir ?? dir, allowInsecureTransport: origin.allowInsecureTransport });
  const downloader = createDownloader({ fs: ctx.fs(), now: ctx.now, path: ctx.path() });
  const trail = createTrail(logger, update.version);
  const progress = createProgress(options.onProgress, ctx.now);
  const job = {
    fetch: options.fetch ?? origin.fetch ?? ctx.fetch(),
    version: update.version,
    dir: absoluteDir(ctx, 'dir', dir, downloadOptionsError),
    signal: options.signal,
    transport: {
      allowInsecureTransport: origin.allowInsecureTransport,
      secret: headers ? { origin: origin.manifestOrigin, headers } : null,
      idleTimeoutMs,
    },
    progress,
    trail,
  };
  try {
    const downloaded = await downloader.download({
      ...job,
      url,
      archive: { size: archive.size, sha512: archive.sha512 },
      file: 'archive',
      delta: deltas.delta,
      differential: ranges.differential,
      compressed: packed.compressed,
      unavailable: { delta: deltas.unavailable, ranges: ranges.unavailable, compressed: packed.unavailable },
    });
    const extracted = await downloadUnpacked({ fs: ctx.fs(), downloader, job, unpacked, archivePath: downloaded.path, installedAsar, path: ctx.path() });
    progress.end();
    return {
      ...downloaded,
      reasons: trail.reasons,
      unpackedPath: extracted?.path ?? null,
      unpackedWay: extracted?.way ?? null,
    };
  } catch (error) {
    // A cancel is the app's own doing, not a failure to report.
    if (error?.code === 'ERR_HANDOVER_ABORTED') trail.info('the download was cancelled');
    else trail.error(`the download failed: ${error.message}`);
    throw error;
  }
}

// A download that succeeded is the newest: the downloads of every other
// version in its folder are removed (see leftovers.js for what stays).
async function downloadThenTidy(ctx, update, options) {
  const downloaded = await downloadUpdate(ctx, update, options);
  const stateDir = ctx.origins.get(update)?.stateDir;
  const dir = ctx.path().dirname(downloaded.path);
  await removeLeftovers({ fs: ctx.fs(), path: ctx.path(), dir, stateDirs: stateDir === undefined ? [dir] : [dir, stateDir], keep: [downloaded.version] });
  return downloaded;
}

module.exports = { downloadUpdate: downloadThenTidy };
