'use strict';
// Automatic updates in a few lines: a check when the app starts and then
// every few hours, the download, and the install when the user quits, told
// as events an app can show. It is made of the client's public functions
// (checkForUpdate, downloadUpdate, installOnQuit, quitAndHandover,
// lastUpdate), so that it does nothing an app could not do with them.
//
// One auto-updater's state is one object, `run`, made by createAutoUpdater
// and passed to every function here. What it acts through comes in
// `context`: the client, the clock ({ now, setTimeout, clearTimeout }), the
// random source of the jitter, and Electron's powerMonitor (null outside
// Electron).
//
// A cycle is one check, and when it finds an update, its download and its
// install on quit. One cycle runs at a time; the work of a cycle that was
// stopped runs down in the background, and none of its results is emitted.

const { EventEmitter } = require('events');
const { HandoverError } = require('./errors.js');

const MINUTE = 60 * 1000;
const HOUR = 60 * MINUTE;
const DEFAULT_INTERVAL_MS = 4 * HOUR;
// A fleet of installs checking more often than this would load the update
// server for nothing: no release cadence needs it.
const MIN_INTERVAL_MS = 15 * MINUTE;
// Up to this share of the wait is added at random, so that installs started
// together (a mass restart, a fleet waking at 9:00) do not all ask at once.
const JITTER = 0.1;
// After failed checks the wait doubles each time, up to this (or up to the
// interval, when that is longer).
const MAX_BACKOFF_MS = 24 * HOUR;
// setTimeout fires at once for a longer wait; a longer one is made of steps.
const MAX_TIMER_MS = 2 ** 31 - 1;

// The options that are the auto-updater's own (or that it wraps); every
// other one goes to checkForUpdate and to downloadUpdate as it was given, so
// that an option either of them learns works here unchanged.
const OWN_OPTIONS = new Set(['intervalMs', 'autoDownload', 'installOnQuit', 'onSkipped', 'onProgress']);
// What installOnQuit and quitAndHandover take of the options. `appPath` is
// passed on so that the launcher refuses it as it refuses it everywhere.
const HANDOVER_OPTIONS = ['stateDir', 'oldAsar', 'appExecutable', 'appPath', 'helperPath', 'relaunchOnFailure'];
// What lastUpdate takes of them.
const OUTCOME_OPTIONS = ['stateDir', 'currentVersion'];

function optionsError(what) {
  return new HandoverError('ERR_HANDOVER_OPTIONS', `Cannot set up automatic updates: ${what}. Nothing has changed.`);
}

// The time and timers of the process. A pending check does not keep a
// process alive by itself (an Electron app is kept alive by its app).
const systemClock = {
  now: () => Date.now(),
  setTimeout(callback, ms) {
    const timer = setTimeout(callback, ms);
    timer.unref?.();
    return timer;
  },
  clearTimeout: (timer) => clearTimeout(timer),
};

class AutoUpdater extends EventEmitter {
  #run;

  constructor(context, options) {
    super();
    this.#run = newRun(context, settingsOf(options), this);
  }

  // Reads what became of the last update, then checks, and then checks
  // again every interval; a second call does nothing.
  start() {
    startUpdates(this.#run);
  }

  // Clears the timers, stops what runs (a download keeps what arrived, for
  // a resume) and emits nothing more of it. An install already armed for
  // the quit stays armed.
  stop() {
    stopUpdates(this.#run);
  }

  // The user's own "Check for updates": it ignores the rollout. Resolves
  // with the update found (null: none, skipped, failed or stopped) once its
  // cycle has ended; never rejects.
  checkNow() {
    return userCheck(this.#run);
  }

  // Installs the downloaded update now: quits the app and hands over.
  // Resolves true once the hand-over is on its way, false when nothing was
  // done (the reason is emitted as an error); never rejects.
  quitAndInstall(options) {
    return installNow(this.#run, options);
  }

  // What became of the last update (null: there was none); read once.
  lastUpdate() {
    return lastUpdateOf(this.#run);
  }
}

function createAutoUpdater(context, options) {
  return new AutoUpdater(context, options);
}

// The options, checked, and split into what goes where.
function settingsOf(options) {
  if (options === null || typeof options !== 'object') throw optionsError('the options must be an object with url, publicKeys and appId');
  if (options.signal !== undefined) throw optionsError('signal is not taken: stop() cancels what runs');
  const asked = options.intervalMs ?? DEFAULT_INTERVAL_MS;
  if (typeof asked !== 'number' || !Number.isFinite(asked) || asked <= 0) {
    throw optionsError(`intervalMs must be a positive number of milliseconds, got ${String(asked)}`);
  }
  for (const flag of ['autoDownload', 'installOnQuit']) {
    if (options[flag] !== undefined && typeof options[flag] !== 'boolean') throw optionsError(`${flag} must be true or false`);
  }
  for (const hook of ['onSkipped', 'onProgress']) {
    if (options[hook] !== undefined && typeof options[hook] !== 'function') throw optionsError(`${hook} must be a function`);
  }
  const logger = options.logger;
  if (logger !== undefined && (logger === null || (typeof logger !== 'object' && typeof logger !== 'function'))) {
    throw optionsError('logger must be an object with info, warn and error methods');
  }
  const log = logOf(logger);
  if (asked < MIN_INTERVAL_MS) log.warn(`intervalMs ${asked} is below the shortest interval; checking every ${MIN_INTERVAL_MS / MINUTE} minutes.`);
  return {
    passed: Object.fromEntries(Object.entries(options).filter(([name]) => !OWN_OPTIONS.has(name))),
    handover: picked(options, HANDOVER_OPTIONS),
    outcome: picked(options, OUTCOME_OPTIONS),
    intervalMs: Math.max(asked, MIN_INTERVAL_MS),
    autoDownload: options.autoDownload ?? true,
    installOnQuit: options.installOnQuit ?? true,
    onSkipped: options.onSkipped,
    onProgress: options.onProgress,
    log,
  };
}

function picked(options, names) {
  const result = {};
  for (const name of names) if (options[name] !== undefined) result[name] = options[name];
  return result;
}

// The app's logger, called as its own method (electron-log and winston need
// their `this`); a level it lacks goes to its `info`. Without a logger,
// warnings and errors go to the console and the rest is not written. A
// logger that throws loses the line, nothing more. No line carries a URL's
// user info: an error's message names the URL it failed on.
function logOf(logger) {
  const line = (level, fallback) => (text) => {
    const message = withoutUserInfo(text);
    const method = logger?.[level] ?? logger?.info;
    try {
      if (typeof method === 'function') method.call(logger, message);
      else fallback?.(`handover: ${message}`);
    } catch {}
  };
  return { info: line('info', null), warn: line('warn', console.warn), error: line('error', console.error) };
}

// "https://user:token@host/x" as "https://host/x".
function withoutUserInfo(text) {
  return String(text).replace(/([a-z][a-z0-9+.-]*:\/\/)[^\s/?#@]*@/gi, '$1');
}

function newRun(context, settings, emitter) {
  return {
    context,
    settings,
    emitter,
    started: false,
    // Raised by stop(): work begun under an older generation is stale.
    generation: 0,
    timer: null,
    // When the pending check is due (the clock's time), and how long its
    // wait was: after a sleep the wait left is taken from the wall clock.
    dueAt: null,
    waitMs: null,
    lastCheckAt: null,
    // Failed cycles in a row: the back-off's exponent.
    failures: 0,
    cycle: null,
    // A stopped cycle still running down: the next one waits for it, so
    // that two downloads of one update never meet.
    settling: null,
    downloaded: null,
    downloadedByUser: false,
    armed: false,
    resume: null,
    lastRead: null,
  };
}

const live = (run, cycle) => cycle.generation === run.generation;

function startUpdates(run) {
  if (run.started) return;
  run.started = true;
  watchResume(run);
  const generation = run.generation;
  lastUpdateOf(run, { log: true }).then(() => {
    // A check the user began meanwhile stands for the first one; its end
    // schedules the next.
    if (run.generation !== generation || run.cycle !== null || run.timer !== null) return;
    beginCycle(run, { user: false });
  });
}

function stopUpdates(run) {
  run.started = false;
  run.generation += 1;
  clearTimer(run);
  unwatchResume(run);
  const cycle = run.cycle;
  if (cycle === null) return;
  run.cycle = null;
  run.settling = cycle.promise;
  cycle.controller.abort();
}

// A check asked for by the user joins the cycle that runs: its download, or
// a check of the user's own. A scheduled check that is still checking is
// awaited; its answer is the user's too, unless it skipped the release for
// the rollout, which the user's check ignores: then the user's check runs.
function userCheck(run) {
  const cycle = run.cycle;
  if (cycle === null) return beginCycle(run, { user: true });
  if (cycle.user || cycle.phase !== 'check') return cycle.promise;
  return cycle.promise.then((update) => (cycle.skipped?.reason === 'rollout' && live(run, cycle) ? userCheck(run) : update));
}

function beginCycle(run, { user }) {
  clearTimer(run);
  let resolve;
  const promise = new Promise((settle) => {
    resolve = settle;
  });
  const cycle = { user, generation: run.generation, phase: 'check', controller: new AbortController(), skipped: null, promise };
  run.cycle = cycle;
  runCycle(run, cycle).then(resolve, (error) => {
    run.settings.log.error(`Automatic update ended unexpectedly: ${describe(error)}`);
    resolve(null);
  });
  return promise;
}

// The cycle's steps, then its end: the next check is scheduled before the
// last event goes out, so that a listener may begin another check.
async function runCycle(run, cycle) {
  if (run.settling !== null) {
    const settling = run.settling;
    await settling;
    if (run.settling === settling) run.settling = null;
  }
  let ending;
  try {
    ending = await cycleSteps(run, cycle);
  } catch (error) {
    ending = { update: null, failed: true, events: [['error', error]] };
  }
  if (!live(run, cycle)) return null;
  finishCycle(run, cycle, ending.failed);
  for (const [name, ...args] of ending.events) emitNow(run, name, ...args);
  return ending.update;
}

// Check, download, arm the install on quit. Resolves with the update found
// and the events that end the cycle; rejects with what failed.
async function cycleSteps(run, cycle) {
  const { settings } = run;
  const none = { update: null, failed: false, events: [] };
  if (!live(run, cycle)) return none;
  const update = await check(run, cycle);
  if (!live(run, cycle)) return none;
  if (update === null) return { ...none, events: [noUpdate(run, cycle)] };
  settings.log.info(`Update ${update.version} is available.`);
  if (!settings.autoDownload) return { ...none, update, events: [['update-available', update]] };
  emitNow(run, 'update-available', update);
  const downloaded = await download(run, cycle, update);
  if (!live(run, cycle)) return none;
  const armError = settings.installOnQuit ? await armInstall(run, cycle, downloaded) : null;
  if (!live(run, cycle)) return none;
  settings.log.info(`Update ${downloaded.version} is downloaded${run.armed ? ' and installs when the app quits' : ''}.`);
  const events = [['update-downloaded', downloaded]];
  if (armError !== null) events.push(['error', armError]);
  return { update, failed: armError !== null, events };
}

async function check(run, cycle) {
  const { settings, context } = run;
  run.lastCheckAt = context.clock().now();
  emitNow(run, 'checking-for-update');
  const options = {
    ...settings.passed,
    signal: cycle.controller.signal,
    onSkipped: (skipped) => {
      cycle.skipped = skipped;
      if (live(run, cycle)) callHook(run, 'onSkipped', skipped);
    },
  };
  if (cycle.user) options.ignoreRollout = true;
  return context.client.checkForUpdate(options);
}

// The event of a check that found nothing to take. An update downloaded
// earlier that the feed no longer offers is not installed: the release was
// withdrawn (the feed names the running version again), or the rollout that
// brought it was halted or narrowed. One the user asked for in spite of the
// rollout stays.
function noUpdate(run, cycle) {
  const { log } = run.settings;
  const skipped = cycle.skipped;
  const downloaded = run.downloaded;
  const withdrawn =
    downloaded !== null &&
    (skipped === null || (skipped.reason === 'rollout' && skipped.version === downloaded.version && !run.downloadedByUser));
  if (withdrawn) {
    run.downloaded = null;
    if (run.armed) {
      run.armed = false;
      run.context.client.cancelInstallOnQuit();
    }
    log.warn(`The downloaded update ${downloaded.version} is no longer offered; it will not be installed.`);
  }
  if (skipped !== null) {
    log.info(`Update ${skipped.version} is skipped (${skipped.reason}).`);
    return ['update-skipped', skipped];
  }
  log.info('No update is available.');
  return ['update-not-available'];
}

// The update's download; one downloaded earlier in this run is taken again.
async function download(run, cycle, update) {
  cycle.phase = 'download';
  const earlier = run.downloaded;
  if (earlier !== null && earlier.version === update.version && earlier.sha512 === update.archive.sha512) {
    run.downloadedByUser ||= cycle.user;
    return earlier;
  }
  const options = {
    ...run.settings.passed,
    signal: cycle.controller.signal,
    onProgress: (progress) => {
      if (!live(run, cycle)) return;
      callHook(run, 'onProgress', progress);
      emitNow(run, 'download-progress', progress);
    },
  };
  const downloaded = await run.context.client.downloadUpdate(update, options);
  if (live(run, cycle)) {
    run.downloaded = downloaded;
    run.downloadedByUser = cycle.user;
  }
  return downloaded;
}

// Arms the install on quit (again: a second call replaces the first, and
// checks that the files are still there). Resolves with the error when it
// cannot be armed; a download that is gone is made again next time.
async function armInstall(run, cycle, downloaded) {
  cycle.phase = 'install';
  try {
    await run.context.client.installOnQuit({ ...run.settings.handover, update: downloaded });
    if (live(run, cycle)) run.armed = true;
    return null;
  } catch (error) {
    if (live(run, cycle)) {
      run.armed = false;
      if (error?.code !== 'ERR_HANDOVER_REFUSED') run.downloaded = null;
    }
    return error;
  }
}

function finishCycle(run, cycle, failed) {
  run.cycle = null;
  run.failures = failed ? run.failures + 1 : 0;
  if (run.started) armTimer(run, nextDelay(run));
}

// The wait before the next check: the interval, or after failed checks the
// back-off (the interval, then twice as long each time, up to a day), plus
// up to 10 % at random. It is never shorter than the interval.
function nextDelay(run) {
  const interval = run.settings.intervalMs;
  const base = run.failures === 0 ? interval : Math.min(interval * 2 ** (run.failures - 1), Math.max(interval, MAX_BACKOFF_MS));
  const random = Number(run.context.random());
  const share = Number.isFinite(random) ? Math.min(Math.max(random, 0), 1) : 0;
  return Math.round(base * (1 + JITTER * share));
}

function armTimer(run, delay) {
  clearTimer(run);
  run.dueAt = run.context.clock().now() + delay;
  run.waitMs = delay;
  waitFor(run, delay);
}

function waitFor(run, remaining) {
  const step = Math.min(remaining, MAX_TIMER_MS);
  run.timer = run.context.clock().setTimeout(() => {
    run.timer = null;
    if (!run.started) return;
    if (remaining > step) waitFor(run, remaining - step);
    else beginCycle(run, { user: false });
  }, step);
}

function clearTimer(run) {
  if (run.timer === null) return;
  run.context.clock().clearTimeout(run.timer);
  run.timer = null;
}

// Electron's powerMonitor, where there is one: the system woke up.
// Older Electrons refuse it before the app is ready; then the timer alone
// schedules the checks.
function watchResume(run) {
  const onResume = () => resumed(run);
  let monitor;
  try {
    monitor = run.context.powerMonitor();
    if (!monitor) return;
    monitor.on('resume', onResume);
  } catch (error) {
    run.settings.log.warn(`Cannot watch the system's wake-up (${describe(error)}); checks follow the timer only.`);
    return;
  }
  run.resume = { monitor, onResume };
}

function unwatchResume(run) {
  if (run.resume === null) return;
  const { monitor, onResume } = run.resume;
  run.resume = null;
  try {
    monitor.removeListener('resume', onResume);
  } catch {}
}

// On wake-up the check runs at once (the network is back, and hours may
// have passed), unless the last one began less than the shortest interval
// ago, or failed checks are backing off and their wait has not passed. The
// timers stood still while the system slept: the wait left is then taken
// from the wall clock.
function resumed(run) {
  if (!run.started || run.cycle !== null) return;
  const now = run.context.clock().now();
  const due = run.dueAt !== null && now >= run.dueAt;
  const recent = run.lastCheckAt !== null && now - run.lastCheckAt < MIN_INTERVAL_MS;
  if (due || (run.failures === 0 && !recent)) {
    beginCycle(run, { user: false });
    return;
  }
  if (run.dueAt === null) return;
  clearTimer(run);
  waitFor(run, Math.min(run.dueAt - now, run.waitMs));
}

// What became of the last update, read once (again after a failed read).
// At start it is written to the log too.
function lastUpdateOf(run, { log = false } = {}) {
  if (run.lastRead !== null) return run.lastRead;
  const generation = run.generation;
  const read = (async () => {
    try {
      const last = await run.context.client.lastUpdate({ ...run.settings.outcome });
      if (log && last) logLastUpdate(run, last);
      return last;
    } catch (error) {
      run.lastRead = null;
      if (!log || run.generation === generation) emitNow(run, 'error', error);
      return null;
    }
  })();
  run.lastRead = read;
  return read;
}

function logLastUpdate(run, last) {
  const { log } = run.settings;
  const about = `The last update${last.version === null ? '' : ` to ${last.version}`}: ${last.outcome}`;
  if (last.outcome === 'updated') log.info(`${about}.`);
  else log.warn(`${about} (${last.error ?? last.message}).`);
}

// quitAndInstall: the downloaded update, through quitAndHandover. That
// first takes back the install armed for the quit; when the quit is vetoed,
// it is armed again.
async function installNow(run, options = {}) {
  const downloaded = run.downloaded;
  if (options === null || typeof options !== 'object') {
    emitNow(run, 'error', optionsError('the options of quitAndInstall must be an object'));
    return false;
  }
  if (downloaded === null) {
    emitNow(run, 'error', new HandoverError('ERR_HANDOVER_OPTIONS', 'Cannot install the update: none has been downloaded yet (wait for update-downloaded). Nothing has changed.'));
    return false;
  }
  try {
    await run.context.client.quitAndHandover({ ...run.settings.handover, ...options, update: downloaded });
    return true;
  } catch (error) {
    emitNow(run, 'error', error);
    if (run.armed && run.settings.installOnQuit) await armAgain(run, downloaded);
    return false;
  }
}

async function armAgain(run, downloaded) {
  try {
    await run.context.client.installOnQuit({ ...run.settings.handover, update: downloaded });
  } catch (error) {
    run.armed = false;
    emitNow(run, 'error', error);
  }
}

// The app's onSkipped and onProgress are called as checkForUpdate and
// downloadUpdate would call them (not after stop()); one that throws is
// logged, and the update goes on.
function callHook(run, name, value) {
  const hook = run.settings[name];
  if (hook === undefined) return;
  try {
    hook(value);
  } catch (error) {
    run.settings.log.error(`The app's ${name} threw: ${describe(error)}`);
  }
}

// An event, now. An error with no listener is logged rather than thrown
// (EventEmitter would throw it into the app's event loop); a listener that
// throws is logged, and the update goes on.
function emitNow(run, name, ...args) {
  if (name === 'error' && run.emitter.listenerCount('error') === 0) {
    run.settings.log.error(`Automatic update failed: ${describe(args[0])}`);
    return;
  }
  try {
    run.emitter.emit(name, ...args);
  } catch (error) {
    run.settings.log.error(`A listener of '${name}' threw: ${describe(error)}`);
  }
}

function describe(error) {
  if (error instanceof Error) return error.code ? `${error.code}: ${error.message}` : error.message;
  return String(error);
}

module.exports = { createAutoUpdater, systemClock, DEFAULT_INTERVAL_MS, MIN_INTERVAL_MS, MAX_BACKOFF_MS };
