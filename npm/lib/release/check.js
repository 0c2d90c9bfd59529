'use strict';
// checkForUpdate: fetches the envelope, verifies its signature over the
// exact bytes, and only then reads the manifest and judges it (app,
// channel, expiry; then rollback, target, runtime, rollout and the loop
// breaker, in offer.js). Every check fails closed, with one HandoverError
// code per attack.
//
// `ctx` is the update client's context (updater.js): the surroundings
// (handover/surroundings.js), the outcomes record, and `origins`, where each
// update found keeps how it was fetched, so that downloadUpdate goes the
// same way.

const { HandoverError } = require('../errors.js');
const { parsePublicKey, verifyEnvelope } = require('./envelope.js');
const { parseManifest } = require('./manifest.js');
const { isVersion } = require('./version.js');
const { offeredHere, tidyStateDir } = require('./offer.js');
const { CHUNKER } = require('../chunks/chunker.js');
const { publishedDeltas } = require('../download/delta.js');
const { prepareHashing } = require('../download/file-sink.js');
const { checkTransport, fetchEnvelopeFromMirrors, privateHeaders, secretFor } = require('../download/transport.js');

const DEFAULT_CHANNEL = 'stable';
// A version whose hand-over failed this many times is no longer offered.
const DEFAULT_MAX_ATTEMPTS = 2;
// How long a check waits for the whole envelope.
const DEFAULT_CHECK_TIMEOUT_MS = 60 * 1000;

function optionsError(what) {
  return new HandoverError('ERR_HANDOVER_OPTIONS', `Cannot check for an update: ${what}. Nothing was fetched.`);
}

function manifestError(what) {
  return new HandoverError('ERR_HANDOVER_MANIFEST', `The update's manifest is malformed: ${what}. Nothing was installed.`);
}

// Refuses a manifest for another app or channel than `expected` names; a
// field left out of `expected` is not checked.
function checkAppAndChannel(manifest, expected) {
  for (const field of ['appId', 'channel']) {
    if (expected[field] !== undefined && manifest[field] !== expected[field]) {
      throw new HandoverError(
        'ERR_HANDOVER_WRONG_APP',
        `The update is for ${field} ${JSON.stringify(manifest[field])}, not ${JSON.stringify(expected[field])}. Nothing was installed.`,
      );
    }
  }
}

// The envelope's verified manifest, judged as every app judges it before
// its version: signature, form, app and channel, the archive's URL (resolved
// against the envelope's and under the same transport rule) and expiry.
function readRelease(bytes, { trusted, appId, channel, url, allowInsecureTransport, now }) {
  const { payload, verifiedBy } = verifyEnvelope(bytes, trusted);
  const manifest = parseManifest(payload);
  checkAppAndChannel(manifest, { appId, channel });
  let archiveUrl;
  try {
    archiveUrl = new URL(manifest.archive.url, url);
  } catch {
    throw manifestError(`archive.url ${JSON.stringify(manifest.archive.url)} is not a URL`);
  }
  checkTransport(archiveUrl, { allowInsecureTransport, what: 'archive URL', badScheme: manifestError });
  // A time that cannot be read never counts as not yet passed.
  const expires = Date.parse(manifest.expiresAt);
  if (!Number.isFinite(expires)) throw manifestError(`expiresAt ${manifest.expiresAt} cannot be read as a time`);
  if (expires <= now) {
    throw new HandoverError(
      'ERR_HANDOVER_EXPIRED',
      `The update's manifest expired at ${manifest.expiresAt}: the publisher may have forgotten to renew its signature (handover-release sign --expires-in <days>), or a server is replaying an old manifest. Nothing was installed.`,
    );
  }
  return { manifest, archiveUrl, verifiedBy };
}

// `userData/handover` of Electron's app, the state folder when none is given.
function defaultStateDir(ctx) {
  const app = ctx.app();
  if (!app) throw optionsError("stateDir is needed outside Electron's main process");
  return ctx.path().join(app.getPath('userData'), 'handover');
}

function absoluteDir(ctx, name, value, failure = optionsError) {
  if (typeof value !== 'string' || !ctx.path().isAbsolute(value)) {
    throw failure(`${name} must be an absolute path, got ${JSON.stringify(value)}`);
  }
  return value;
}

// `url`: one envelope URL, or a list of mirrors tried in order.
function envelopeUrls(given) {
  const list = Array.isArray(given) ? given : [given];
  if (list.length === 0) throw optionsError('url must be an absolute URL or a list of them, got an empty list');
  return list.map((text) => {
    try {
      return new URL(text);
    } catch {
      throw optionsError(`url must be an absolute URL${Array.isArray(given) ? ' in each place of the list' : ''}, got ${JSON.stringify(text)}`);
    }
  });
}

// The keys the envelope must be signed by, from their public-key lines.
function trustedKeys(options) {
  if (!Array.isArray(options.publicKeys) || options.publicKeys.length === 0) {
    throw optionsError('publicKeys must list at least one public-key line');
  }
  return options.publicKeys.map((line) => {
    try {
      return parsePublicKey(line);
    } catch (error) {
      throw optionsError(error.message);
    }
  });
}

// The version that runs: `currentVersion`, else Electron's app.getVersion().
function currentVersionOf(ctx, options) {
  let currentVersion = options.currentVersion;
  if (currentVersion === undefined) {
    const app = ctx.app();
    if (!app) throw optionsError("currentVersion is needed outside Electron's main process");
    currentVersion = app.getVersion();
  }
  if (!isVersion(currentVersion)) throw optionsError(`the running version ${JSON.stringify(currentVersion)} is not a semantic version`);
  return currentVersion;
}

// checkForUpdate's options, checked, with what is left out filled in.
function checkOptions(ctx, options) {
  if (options === null || typeof options !== 'object') throw optionsError('the options must be an object with url, publicKeys and appId');
  const urls = envelopeUrls(options.url);
  const trusted = trustedKeys(options);
  if (typeof options.appId !== 'string' || options.appId === '') throw optionsError('appId must be a non-empty string');
  const channel = options.channel ?? DEFAULT_CHANNEL;
  if (typeof channel !== 'string' || channel === '') throw optionsError('channel must be a non-empty string');
  for (const flag of ['allowDowngrade', 'allowInsecureTransport', 'ignoreRollout']) {
    if (options[flag] !== undefined && typeof options[flag] !== 'boolean') throw optionsError(`${flag} must be true or false`);
  }
  const currentVersion = currentVersionOf(ctx, options);
  if (options.fetch !== undefined && typeof options.fetch !== 'function') throw optionsError('fetch must be a function');
  const maxAttempts = options.maxAttempts ?? DEFAULT_MAX_ATTEMPTS;
  if (!Number.isSafeInteger(maxAttempts) || maxAttempts <= 0) throw optionsError(`maxAttempts must be a positive integer, got ${JSON.stringify(maxAttempts)}`);
  if (options.onSkipped !== undefined && typeof options.onSkipped !== 'function') throw optionsError('onSkipped must be a function');
  if (options.signal !== undefined && !(options.signal instanceof AbortSignal)) throw optionsError('signal must be an AbortSignal');
  const timeoutMs = options.timeoutMs ?? DEFAULT_CHECK_TIMEOUT_MS;
  if (!Number.isSafeInteger(timeoutMs) || timeoutMs <= 0) throw optionsError(`timeoutMs must be a positive integer, got ${JSON.stringify(timeoutMs)}`);
  const electronVersion = options.electronVersion ?? ctx.electronVersion();
  if (electronVersion !== null && typeof electronVersion !== 'string') throw optionsError('electronVersion must be a string');
  return {
    urls,
    headers: privateHeaders(options.headers, optionsError),
    trusted,
    appId: options.appId,
    channel,
    currentVersion,
    allowDowngrade: options.allowDowngrade === true,
    allowInsecureTransport: options.allowInsecureTransport === true,
    ignoreRollout: options.ignoreRollout === true,
    stateDir: absoluteDir(ctx, 'stateDir', options.stateDir ?? ctx.stateDir() ?? defaultStateDir(ctx)),
    fetch: options.fetch ?? ctx.fetch(),
    maxAttempts,
    onSkipped: options.onSkipped,
    signal: options.signal,
    timeoutMs,
    electronVersion,
  };
}

// The chunk index and the compressed file (of the archive, or of the
// unpacked tar), with absolute URLs, when the manifest has them in a form
// this version uses; one whose URL the transport rule refuses is left out
// (the plain file does without it).
function sideFiles(file, base, allowInsecureTransport) {
  const usable = {
    chunks: file.chunks?.chunker === CHUNKER ? file.chunks : null,
    compressed: file.compressed?.encoding === 'br' ? file.compressed : null,
  };
  const files = {};
  for (const [name, file] of Object.entries(usable)) {
    if (file === null) continue;
    try {
      const url = new URL(file.url, base);
      checkTransport(url, { allowInsecureTransport, what: `${name} URL`, badScheme: (message) => new Error(message) });
      files[name] = { ...file, url: url.href };
    } catch {
      // Left out: the archive itself is still there.
    }
  }
  return files;
}

// The tar of app.asar.unpacked, its URL made absolute and checked like the
// archive's, with its compressed file when the release has one this
// version uses (resolved like the archive's side files); null when the
// release has no tar.
function unpackedOf(manifest, settings, manifestUrl) {
  if (manifest.unpacked === null) return null;
  let url;
  try {
    url = new URL(manifest.unpacked.url, manifestUrl);
  } catch {
    throw manifestError(`unpacked.url ${JSON.stringify(manifest.unpacked.url)} is not a URL`);
  }
  checkTransport(url, { allowInsecureTransport: settings.allowInsecureTransport, what: 'unpacked tar URL', badScheme: manifestError });
  const { size, sha512 } = manifest.unpacked;
  return { url: url.href, size, sha512, ...sideFiles({ compressed: manifest.unpacked.compressed }, manifestUrl, settings.allowInsecureTransport) };
}

// The update checkForUpdate resolves with, from the verified manifest.
function updateOf(manifest, archiveUrl, unpacked, manifestUrl, settings) {
  return {
    appId: manifest.appId,
    channel: manifest.channel,
    version: manifest.version,
    notes: manifest.notes,
    releasedAt: manifest.releasedAt,
    expiresAt: manifest.expiresAt,
    archive: {
      url: archiveUrl.href,
      size: manifest.archive.size,
      sha512: manifest.archive.sha512,
      ...sideFiles(manifest.archive, manifestUrl, settings.allowInsecureTransport),
      ...publishedDeltas(manifest.archive, manifestUrl, settings.allowInsecureTransport),
    },
    unpacked,
    runtime: { electron: manifest.runtime.electron },
    target: manifest.target === null ? null : { ...manifest.target },
    downgrade: manifest.downgrade,
    rollout: { percentage: manifest.rollout.percentage },
  };
}

async function checkForUpdate(ctx, options) {
  const settings = checkOptions(ctx, options);
  for (const url of settings.urls) {
    checkTransport(url, { allowInsecureTransport: settings.allowInsecureTransport, what: 'envelope URL', badScheme: optionsError });
  }

  const fetched = await fetchEnvelopeFromMirrors(settings.fetch, settings.urls, (url) => ({
    signal: settings.signal,
    timeoutMs: settings.timeoutMs,
    allowInsecureTransport: settings.allowInsecureTransport,
    secret: secretFor(url, settings.headers),
  }));
  // The mirror that answered is the manifest's URL from here on: the
  // archive's URL is relative to it, and private headers go to its origin.
  const { url: manifestUrl, bytes } = fetched;
  const { manifest, archiveUrl } = readRelease(bytes, { ...settings, url: manifestUrl, now: ctx.now() });
  const unpacked = unpackedOf(manifest, settings, manifestUrl);
  const offered = await offeredHere(ctx, manifest, settings);
  await tidyStateDir(ctx, settings, offered ? manifest.version : null);
  if (!offered) return null;

  const update = updateOf(manifest, archiveUrl, unpacked, manifestUrl, settings);
  ctx.origins.set(update, {
    stateDir: settings.stateDir,
    fetch: settings.fetch,
    allowInsecureTransport: settings.allowInsecureTransport,
    manifestOrigin: manifestUrl.origin,
    headers: settings.headers,
  });
  // The download usually follows: its hashing thread starts now.
  prepareHashing();
  return update;
}

module.exports = { checkForUpdate, readRelease, checkAppAndChannel, defaultStateDir, absoluteDir, DEFAULT_CHECK_TIMEOUT_MS };
