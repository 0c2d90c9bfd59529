'use strict';
// The app's side of a signed release: checkForUpdate fetches the envelope,
// verifies its signature over the exact bytes, and only then reads the
// manifest and judges it (app, channel, expiry, rollback); downloadUpdate
// fetches the archive that manifest names and verifies it. Every check fails
// closed, with one HandoverError code per attack.
//
// Like the launcher, everything it learns from its surroundings (Electron's
// app, the file system, the clock, fetch) comes through `seams`, so that the
// tests run it outside Electron.

const { HandoverError } = require('./errors.js');
const { parsePublicKey, verifyEnvelope } = require('./envelope.js');
const { parseManifest, isTimestamp } = require('./manifest.js');
const { isVersion, compareVersions } = require('./version.js');
const { skippedForRuntime } = require('./runtime.js');
const { createStateStore } = require('./state.js');
const { inRollout, installIdOf } = require('./rollout.js');
const { createOutcomes } = require('./outcome.js');
const { createDownloader } = require('./download.js');
const { downloadUnpacked } = require('./unpacked-download.js');
const { createProgress } = require('./progress.js');
const { createTrail } = require('./download-trail.js');
const { prepareHashing } = require('./file-sink.js');
const { defaultFetch, checkTransport, fetchEnvelopeFromMirrors, DEFAULT_IDLE_TIMEOUT_MS } = require('./transport.js');
const { pathModuleFor } = require('./platform-path.js');
const { CHUNKER } = require('./chunker.js');
const { removeLeftovers } = require('./leftovers.js');
const { publishedDeltas, deltaWay } = require('./delta.js');

const DEFAULT_CHANNEL = 'stable';
// A version whose hand-over failed this many times is no longer offered.
const DEFAULT_MAX_ATTEMPTS = 2;
// How long a check waits for the whole envelope.
const DEFAULT_CHECK_TIMEOUT_MS = 60 * 1000;
// The record of the latest release each app has accepted per channel, in
// stateDir (its name is that of the earlier record of versions, which it
// replaces).
const ACCEPTED_RECORD = 'accepted-versions';

function optionsError(what) {
  return new HandoverError('ERR_HANDOVER_OPTIONS', `Cannot check for an update: ${what}. Nothing was fetched.`);
}

function manifestError(what) {
  return new HandoverError('ERR_HANDOVER_MANIFEST', `The update's manifest is malformed: ${what}. Nothing was installed.`);
}

// What checkForUpdate tells onSkipped about a release built for another
// platform or architecture than `running` ({ platform, arch }), else null.
function skippedForTarget(manifest, running) {
  const required = manifest.target;
  if (required === null || (required.platform === running.platform && required.arch === running.arch)) return null;
  return { version: manifest.version, reason: 'target', required: { ...required }, running: { ...running } };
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

const isPlainObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);

// The app's private headers (a token for a private feed), checked as
// header names and values; null when none are given. They are a secret:
// never logged, never written to the state folder, never in a message.
function privateHeaders(given, failure) {
  if (given === undefined || given === null) return null;
  if (typeof given !== 'object' || Array.isArray(given)) throw failure('headers must be an object of header names and values');
  const headers = {};
  for (const [name, value] of Object.entries(given)) {
    if (typeof value !== 'string') throw failure(`the header ${JSON.stringify(name)} must have a string value`);
    try {
      new Headers([[name, value]]);
    } catch {
      throw failure(`the header ${JSON.stringify(name)} is not a valid header name and value`);
    }
    headers[name.toLowerCase()] = value;
  }
  return Object.keys(headers).length === 0 ? null : headers;
}

// What a request to `url` may carry of the private headers: given only when
// the request starts on their origin, the manifest's.
function secretFor(url, headers) {
  return headers ? { origin: url.origin, headers } : null;
}

function createUpdater(seams = {}) {
  const now = () => (seams.now ? seams.now() : Date.now());
  // The app's platform's paths, as the launcher's: one state folder serves both.
  const paths = () => pathModuleFor(seams.platform ?? process.platform);
  // What a release's target is compared with: the running process's.
  const runningTarget = () => ({ platform: seams.platform ?? process.platform, arch: seams.arch ?? process.arch });

  function fileSystem() {
    if (seams.fs) return seams.fs;
    if (process.versions.electron) return require('original-fs');
    return require('fs');
  }

  const outcomes = seams.outcomes ?? createOutcomes({ fileSystem, now, pathModule: paths });

  // Electron's app, when this runs in Electron's main process.
  function electronApp() {
    if ('app' in seams) return seams.app;
    return process.versions.electron ? require('electron').app : undefined;
  }

  function defaultStateDir() {
    const app = electronApp();
    if (!app) throw optionsError("stateDir is needed outside Electron's main process");
    return paths().join(app.getPath('userData'), 'handover');
  }

  // Per update that checkForUpdate made: where its state lives and how it
  // was fetched, so that downloadUpdate goes the same way.
  const origins = new WeakMap();

  function absoluteDir(name, value, failure = optionsError) {
    if (typeof value !== 'string' || !paths().isAbsolute(value)) {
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

  function checkOptions(options) {
    if (options === null || typeof options !== 'object') throw optionsError('the options must be an object with url, publicKeys and appId');
    const urls = envelopeUrls(options.url);
    if (!Array.isArray(options.publicKeys) || options.publicKeys.length === 0) {
      throw optionsError('publicKeys must list at least one public-key line');
    }
    const trusted = options.publicKeys.map((line) => {
      try {
        return parsePublicKey(line);
      } catch (error) {
        throw optionsError(error.message);
      }
    });
    if (typeof options.appId !== 'string' || options.appId === '') throw optionsError('appId must be a non-empty string');
    const channel = options.channel ?? DEFAULT_CHANNEL;
    if (typeof channel !== 'string' || channel === '') throw optionsError('channel must be a non-empty string');
    for (const flag of ['allowDowngrade', 'allowInsecureTransport', 'ignoreRollout']) {
      if (options[flag] !== undefined && typeof options[flag] !== 'boolean') throw optionsError(`${flag} must be true or false`);
    }
    let currentVersion = options.currentVersion;
    if (currentVersion === undefined) {
      const app = electronApp();
      if (!app) throw optionsError("currentVersion is needed outside Electron's main process");
      currentVersion = app.getVersion();
    }
    if (!isVersion(currentVersion)) throw optionsError(`the running version ${JSON.stringify(currentVersion)} is not a semantic version`);
    if (options.fetch !== undefined && typeof options.fetch !== 'function') throw optionsError('fetch must be a function');
    const maxAttempts = options.maxAttempts ?? DEFAULT_MAX_ATTEMPTS;
    if (!Number.isSafeInteger(maxAttempts) || maxAttempts <= 0) throw optionsError(`maxAttempts must be a positive integer, got ${JSON.stringify(maxAttempts)}`);
    if (options.onSkipped !== undefined && typeof options.onSkipped !== 'function') throw optionsError('onSkipped must be a function');
    if (options.signal !== undefined && !(options.signal instanceof AbortSignal)) throw optionsError('signal must be an AbortSignal');
    const timeoutMs = options.timeoutMs ?? DEFAULT_CHECK_TIMEOUT_MS;
    if (!Number.isSafeInteger(timeoutMs) || timeoutMs <= 0) throw optionsError(`timeoutMs must be a positive integer, got ${JSON.stringify(timeoutMs)}`);
    const electronVersion = options.electronVersion ?? process.versions.electron ?? null;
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
      stateDir: absoluteDir('stateDir', options.stateDir ?? seams.stateDir ?? defaultStateDir()),
      fetch: options.fetch ?? seams.fetch ?? defaultFetch(),
      maxAttempts,
      onSkipped: options.onSkipped,
      signal: options.signal,
      timeoutMs,
      electronVersion,
    };
  }

  // The anti-rollback floor guards the manifest, not the version: per appId
  // and channel, the latest releasedAt accepted. An older manifest is an old
  // one replayed (ERR_HANDOVER_ROLLBACK); a newer one is accepted and raises
  // the floor, whatever version it names, so that a publisher can withdraw a
  // release and an app can leave a channel. Resolves whether the release is
  // offered: not the running version, and not below the running (or last
  // installed) version unless the publisher signed `downgrade: true` or the
  // app allows it. With `record` false (a release this install does not
  // take yet) the floor is checked but not raised.
  async function judgeRelease(manifest, settings, record = true) {
    const running = settings.currentVersion;
    // The last hand-over is settled first, whatever this check finds.
    const installed = await outcomes.installedVersion(settings.stateDir, { currentVersion: running });
    const store = createStateStore(fileSystem(), settings.stateDir, undefined, paths());
    const floors = await readFloors(store, settings);
    const key = [settings.appId, manifest.channel];
    const floor = floorOf(floors, key);
    const released = Date.parse(manifest.releasedAt);
    if (compareVersions(manifest.version, running) !== 0 && floor !== null && released < Date.parse(floor)) {
      throw new HandoverError(
        'ERR_HANDOVER_ROLLBACK',
        `The update's manifest was released at ${manifest.releasedAt}, before ${floor}, the latest release this app has accepted on channel ${JSON.stringify(manifest.channel)}: an old manifest replayed is refused. Nothing was installed.`,
      );
    }
    if (record && (floor === null || released > Date.parse(floor))) await store.write(ACCEPTED_RECORD, withFloor(floors, key, manifest));
    if (compareVersions(manifest.version, running) === 0) return false;
    const lowest = installed !== null && compareVersions(installed, running) > 0 ? installed : running;
    if (compareVersions(manifest.version, lowest) >= 0) return true;
    return manifest.downgrade || settings.allowDowngrade;
  }

  // The record of accepted releases: { appId: { channel: { releasedAt, version } } }.
  // The record of an earlier version held one version per appId, as a check
  // had seen it: no floor of releases, so such entries are dropped (migrated
  // away). Anything else that is not the record fails closed.
  async function readFloors(store, settings) {
    const damaged = () =>
      new HandoverError(
        'ERR_HANDOVER_STATE',
        `The update's state folder ${settings.stateDir} holds a record of accepted releases that is not one (${store.recordPath(ACCEPTED_RECORD)}). Nothing was installed.`,
      );
    const record = (await store.read(ACCEPTED_RECORD)) ?? {};
    if (!isPlainObject(record)) throw damaged();
    const floors = Object.create(null);
    for (const [appId, channels] of Object.entries(record)) {
      if (typeof channels === 'string' && isVersion(channels)) continue;
      if (!isPlainObject(channels)) throw damaged();
      floors[appId] = Object.create(null);
      for (const [channel, entry] of Object.entries(channels)) {
        if (!isPlainObject(entry) || !isTimestamp(entry.releasedAt)) throw damaged();
        floors[appId][channel] = { releasedAt: entry.releasedAt, version: entry.version };
      }
    }
    return floors;
  }

  // Own properties only: an appId or channel such as "constructor" names no floor.
  function floorOf(floors, [appId, channel]) {
    if (!Object.hasOwn(floors, appId) || !Object.hasOwn(floors[appId], channel)) return null;
    return floors[appId][channel].releasedAt;
  }

  function withFloor(floors, [appId, channel], manifest) {
    const channels = Object.hasOwn(floors, appId) ? floors[appId] : {};
    return { ...floors, [appId]: { ...channels, [channel]: { releasedAt: manifest.releasedAt, version: manifest.version } } };
  }

  // Whether this install is in the release's rollout; ignoreRollout (a
  // user's own "check for updates") takes it whatever the share, a halted
  // rollout (0 %) included.
  async function takesRollout(manifest, settings) {
    const { percentage } = manifest.rollout;
    if (settings.ignoreRollout || percentage === 100) return true;
    const installId = await installIdOf(createStateStore(fileSystem(), settings.stateDir, undefined, paths()));
    return inRollout(installId, manifest.appId, manifest.version, percentage);
  }

  // Whether this install takes the verified release now; when it does not,
  // onSkipped says why, where it is a skip rather than no update.
  async function offeredHere(manifest, settings) {
    // A release for another platform, architecture or Electron is skipped
    // before it counts as accepted: the floor it would set could refuse the
    // release published for this install. One for another target is still
    // judged against the floor (an old manifest replayed is refused as one),
    // and reported as skipped only where it would have been offered.
    const targetSkip = skippedForTarget(manifest, runningTarget());
    if (targetSkip !== null) {
      if (await judgeRelease(manifest, settings, false)) settings.onSkipped?.(targetSkip);
      return false;
    }
    const runtimeSkip = skippedForRuntime(manifest, settings);
    if (runtimeSkip !== null) {
      settings.onSkipped?.(runtimeSkip);
      return false;
    }
    const taken = await takesRollout(manifest, settings);
    if (!(await judgeRelease(manifest, settings, taken))) return false;
    if (!taken) {
      settings.onSkipped?.({ version: manifest.version, reason: 'rollout', percentage: manifest.rollout.percentage });
      return false;
    }

    // The loop breaker: a version whose hand-over failed maxAttempts times
    // would fail again at every start. The last hand-over's outcome is
    // counted first, whether or not the app asked lastUpdate() for it.
    const failedAttempts = (await outcomes.updateAttempts(settings.stateDir, { currentVersion: settings.currentVersion }))[manifest.version] ?? 0;
    if (failedAttempts >= settings.maxAttempts) {
      settings.onSkipped?.({ version: manifest.version, reason: 'attempts', failedAttempts, maxAttempts: settings.maxAttempts });
      return false;
    }
    return true;
  }

  // After a check, the downloads in the state folder that no check will
  // offer again are removed: versions at or below the running one (or the
  // last one installed), and those the loop breaker skips. The version
  // offered (`offered`, a signed downgrade included) stays, and so does any
  // newer download, until a newer one is downloaded. Tidying never fails a
  // check.
  async function tidyStateDir(settings, offered) {
    try {
      const running = { currentVersion: settings.currentVersion };
      const installed = await outcomes.installedVersion(settings.stateDir, running);
      const attempts = await outcomes.updateAttempts(settings.stateDir, running);
      const lowest = installed !== null && compareVersions(installed, settings.currentVersion) > 0 ? installed : settings.currentVersion;
      await removeLeftovers({
        fs: fileSystem(),
        path: paths(),
        dir: settings.stateDir,
        keep: offered === null ? [] : [offered],
        isLeftover: (version) => compareVersions(version, lowest) <= 0 || (attempts[version] ?? 0) >= settings.maxAttempts,
      });
    } catch {
      // Left for the next check.
    }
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

  async function checkForUpdate(options) {
    const settings = checkOptions(options);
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
    const { manifest, archiveUrl } = readRelease(bytes, { ...settings, url: manifestUrl, now: now() });
    const unpacked = unpackedOf(manifest, settings, manifestUrl);
    const offered = await offeredHere(manifest, settings);
    await tidyStateDir(settings, offered ? manifest.version : null);
    if (!offered) return null;

    const update = {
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
    origins.set(update, {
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

  function downloadError(what) {
    return new HandoverError('ERR_HANDOVER_OPTIONS', `Cannot download the update: ${what}. Nothing was fetched.`);
  }

  // The app's logger: an object whose info, warn and error, where present,
  // are functions (electron-log, console).
  function loggerOf(logger) {
    if (logger === undefined || logger === null) return null;
    if (typeof logger !== 'object' && typeof logger !== 'function') throw downloadError('logger must be an object with info, warn and error functions');
    for (const level of ['info', 'warn', 'error']) {
      if (logger[level] !== undefined && typeof logger[level] !== 'function') throw downloadError(`logger.${level} must be a function`);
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

  async function downloadUpdate(update, options = {}) {
    const archive = update?.archive;
    if (archive === null || typeof archive !== 'object' || !isVersion(update.version)) {
      throw downloadError('the update must be one that checkForUpdate resolved with');
    }
    if (!Number.isSafeInteger(archive.size) || archive.size <= 0 || typeof archive.sha512 !== 'string') {
      throw downloadError('the update has no archive size and hash');
    }
    let url;
    try {
      url = new URL(archive.url);
    } catch {
      throw downloadError(`the archive URL ${JSON.stringify(archive.url)} is not absolute`);
    }
    if (options === null || typeof options !== 'object') throw downloadError('the options must be an object');
    if (options.onProgress !== undefined && typeof options.onProgress !== 'function') throw downloadError('onProgress must be a function');
    if (options.differential !== undefined && typeof options.differential !== 'boolean') throw downloadError('differential must be true or false');
    const idleTimeoutMs = options.idleTimeoutMs ?? DEFAULT_IDLE_TIMEOUT_MS;
    if (!Number.isSafeInteger(idleTimeoutMs) || idleTimeoutMs <= 0) throw downloadError(`idleTimeoutMs must be a positive integer, got ${JSON.stringify(idleTimeoutMs)}`);
    const logger = loggerOf(options.logger);
    const origin = origins.get(update) ?? {};
    checkTransport(url, { allowInsecureTransport: origin.allowInsecureTransport, what: 'archive URL', badScheme: downloadError });
    const dir = options.dir ?? origin.stateDir ?? defaultStateDir();
    const headers = options.headers === undefined ? origin.headers : privateHeaders(options.headers, downloadError);
    // Private headers go to the manifest's origin only: without the update
    // that checkForUpdate made, that origin is not known.
    if (headers !== null && headers !== undefined && origin.manifestOrigin === undefined) {
      throw downloadError('headers need the update that checkForUpdate resolved with, which knows the origin of its manifest');
    }
    const unpacked = unpackedOfUpdate(update, origin);
    const installedAsar = installedAsarOf(options);
    const ranges = rangesOf(archive, options, installedAsar, origin.allowInsecureTransport);
    const packed = compressedOf(archive, 'archive', origin.allowInsecureTransport);
    const deltas = deltaWay(archive, { differential: options.differential, installedAsar, stateDir: origin.stateDir ?? dir, allowInsecureTransport: origin.allowInsecureTransport });
    const downloader = createDownloader({ fs: fileSystem(), now, path: paths() });
    const trail = createTrail(logger, update.version);
    const progress = createProgress(options.onProgress, now);
    const job = {
      fetch: options.fetch ?? origin.fetch ?? seams.fetch ?? defaultFetch(),
      version: update.version,
      dir: absoluteDir('dir', dir, downloadError),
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
      const extracted = await downloadUnpacked({ fs: fileSystem(), downloader, job, unpacked, archivePath: downloaded.path, installedAsar, path: paths() });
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

  // The update's unpacked tar (checked like the archive's fields), with its
  // compressed file or why there is none; null when the release has no tar.
  function unpackedOfUpdate(update, origin) {
    const unpacked = update.unpacked ?? null;
    if (unpacked === null) return null;
    if (typeof unpacked !== 'object' || !Number.isSafeInteger(unpacked.size) || unpacked.size <= 0 || typeof unpacked.sha512 !== 'string') {
      throw downloadError('the update has no unpacked tar size and hash');
    }
    let url;
    try {
      url = new URL(unpacked.url);
    } catch {
      throw downloadError(`the unpacked tar URL ${JSON.stringify(unpacked.url)} is not absolute`);
    }
    checkTransport(url, { allowInsecureTransport: origin.allowInsecureTransport, what: 'unpacked tar URL', badScheme: downloadError });
    const packed = compressedOf(unpacked, 'unpacked tar', origin.allowInsecureTransport);
    return { url: unpacked.url, size: unpacked.size, sha512: unpacked.sha512, ...packed };
  }

  // The installed archive, whose .unpacked folder may already hold what the
  // update needs and whose chunks a differential download reuses:
  // `installedAsar`, else app.asar in the resources folder; null outside a
  // packaged app.
  function installedAsarOf(options) {
    if (options.installedAsar !== undefined) return absoluteDir('installedAsar', options.installedAsar, downloadError);
    const resources = 'resourcesPath' in seams ? seams.resourcesPath : process.resourcesPath;
    return typeof resources === 'string' && resources !== '' ? paths().join(resources, 'app.asar') : null;
  }

  // A download that succeeded is the newest: the downloads of every other
  // version in its folder are removed (see leftovers.js for what stays).
  async function downloadThenTidy(update, options) {
    const downloaded = await downloadUpdate(update, options);
    const stateDir = origins.get(update)?.stateDir;
    const dir = paths().dirname(downloaded.path);
    await removeLeftovers({ fs: fileSystem(), path: paths(), dir, stateDirs: stateDir === undefined ? [dir] : [dir, stateDir], keep: [downloaded.version] });
    return downloaded;
  }

  return { checkForUpdate, downloadUpdate: downloadThenTidy };
}

module.exports = { createUpdater, readRelease, checkAppAndChannel, DEFAULT_CHECK_TIMEOUT_MS };
