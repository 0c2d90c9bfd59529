// How an Electron main process written as an ES module uses the launcher:
// compiled with tsc --noEmit by the tests. Each @ts-expect-error is a misuse
// the types must catch.
import { canSwapAsar, cancelInstallOnQuit, helperPath, installOnQuit, quitAndHandover, startHandover } from 'handover';
import type { HandoverError, HandoverErrorCode, SwapCheck, SwapRefusalReason } from 'handover';

export async function installUpdate(newAsar: string): Promise<string> {
  const helper: string | null = helperPath();
  const check: SwapCheck = await canSwapAsar({ oldAsar: '/opt/app/resources/app.asar' });
  if (!check.ok) {
    const reason: SwapRefusalReason = check.reason;
    if (reason === 'asar-integrity-fuse' || reason === 'resources-not-writable') return check.detail;
    // @ts-expect-error: not a reason the launcher gives
    if (reason === 'read-only') return check.detail;
    return reason;
  }
  // @ts-expect-error: only a refusal has a reason
  check.reason;

  try {
    const pid: number = await startHandover({ newAsar, pid: 42, helperPath: helper ?? undefined });
    await quitAndHandover({ newAsar, quit: 'exit' });
    return String(pid);
  } catch (error) {
    const code: HandoverErrorCode = (error as HandoverError).code;
    return code;
  }
}

export async function misuses(newAsar: string): Promise<void> {
  // @ts-expect-error: newAsar is required
  await startHandover({});
  // @ts-expect-error: pid is a number
  await startHandover({ newAsar, pid: '42' });
  // @ts-expect-error: quit is 'quit' or 'exit'
  await quitAndHandover({ newAsar, quit: 'close' });
  // @ts-expect-error: quitAndHandover needs its options
  await quitAndHandover();
  await installOnQuit({ newAsar, stateDir: '/state', relaunchOnFailure: false });
  const cancelled: boolean = cancelInstallOnQuit();
  void cancelled;
  // @ts-expect-error: the quit is the app's own: installOnQuit takes no quit
  await installOnQuit({ newAsar, quit: 'exit' });
  // @ts-expect-error: either newAsar or update
  await installOnQuit({ newAsar, update: undefined as unknown as DownloadedUpdate });
  // @ts-expect-error: canSwapAsar gives a promise
  canSwapAsar().ok;
}

// The signed update, from the check to the hand-over.
import { checkForUpdate, downloadUpdate, HandoverError as HandoverErrorClass } from 'handover';
import type { AbortSignalLike, CheckForUpdateOptions, DownloadedUpdate, DownloadProgress, Fetch, Update } from 'handover';

const publicKeys = ['ed25519:LmWCxyAKPlPkTs48G0bQ1SZkDH3dxx2jDRecB+UGaoo='] as const;

// A fetch of one's own (a proxy agent, say) in place of Electron's net.fetch.
const ownFetch: Fetch = async (url, init) => {
  const range: string | undefined = init.headers?.range;
  void range;
  void url;
  return { status: 200, ok: true, headers: { get: () => null }, body: null };
};

// `signal`: an AbortController's signal (no DOM types are loaded here).
export async function update(log: (line: string) => void, signal: AbortSignalLike): Promise<void> {
  const options: CheckForUpdateOptions = {
    url: 'https://updates.example.com/stable.json',
    publicKeys,
    appId: 'com.example.app',
    fetch: ownFetch,
    signal,
    timeoutMs: 30000,
  };
  try {
    const found: Update | null = await checkForUpdate(options);
    if (found === null) return;
    const notes: string | null = found.notes;
    log(`${found.version} (${found.archive.size} bytes, expires ${found.expiresAt}): ${notes ?? ''}`);
    const needs: string | null = found.runtime.electron;
    if (found.downgrade) log(`this takes you back to ${found.version}`);
    const share: number = found.rollout.percentage;
    log(`${share} % of installs, built for ${found.target === null ? 'any platform' : `${found.target.platform} ${found.target.arch}`}`);
    if (found.unpacked !== null) log(`with app.asar.unpacked (${found.unpacked.size} bytes) for Electron ${needs ?? 'any'}`);
    const downloaded: DownloadedUpdate = await downloadUpdate(found, {
      signal,
      installedAsar: '/opt/app/resources/app.asar',
      onProgress: ({ transferred, total, bytesPerSecond }: DownloadProgress) => log(`${transferred}/${total} at ${bytesPerSecond} B/s`),
    });
    const folder: string | null = downloaded.unpackedPath;
    if (folder !== null) log(`the new app.asar.unpacked is at ${folder}`);
    await quitAndHandover({ update: downloaded, quit: 'exit' });
    // startHandover takes it the same way, and passes its SHA-512 to the helper.
    const pid: number = await startHandover({ update: downloaded, pid: 42 });
    void pid;
  } catch (error) {
    if (error instanceof HandoverErrorClass && (error.code === 'ERR_HANDOVER_ROLLBACK' || error.code === 'ERR_HANDOVER_SIGNATURE')) log(error.message);
    // @ts-expect-error: not a code the package gives
    if ((error as HandoverError).code === 'ERR_HANDOVER_TIMEOUT') log('never');
  }
}

export async function updateMisuses(found: Update, downloaded: DownloadedUpdate): Promise<void> {
  await checkForUpdate({ url: ['https://a.example.com/s.json', 'https://b.example.com/s.json'], appId: 'a', publicKeys: [] });
  await downloadUpdate(found, { headers: { 'X-Token': 't' } });
  // @ts-expect-error: header values are strings
  await checkForUpdate({ url: 'https://x', appId: 'a', publicKeys: [], headers: { 'X-Retries': 3 } });
  // @ts-expect-error: publicKeys is required
  await checkForUpdate({ url: 'https://updates.example.com/stable.json', appId: 'a' });
  // @ts-expect-error: publicKeys is a list of lines
  await checkForUpdate({ url: 'https://updates.example.com/stable.json', appId: 'a', publicKeys: 'ed25519:x' });
  // @ts-expect-error: allowDowngrade is a boolean
  await checkForUpdate({ url: 'https://x', appId: 'a', publicKeys, allowDowngrade: 'yes' });
  // @ts-expect-error: a check's update has no path yet: it must be downloaded first
  await quitAndHandover({ update: found });
  // @ts-expect-error: either newAsar or update
  await quitAndHandover({ update: downloaded, newAsar: '/tmp/new.asar' });
  // @ts-expect-error: either newAsar or update
  await startHandover({ update: downloaded, newAsar: '/tmp/new.asar' });
  // @ts-expect-error: a check's update has no path yet: it must be downloaded first
  await startHandover({ update: found });
  // @ts-expect-error: timeoutMs is a number of milliseconds
  await checkForUpdate({ url: 'https://x', appId: 'a', publicKeys, timeoutMs: '60s' });
  // @ts-expect-error: onProgress gets one object
  await downloadUpdate(found, { onProgress: (transferred: number, total: number) => void [transferred, total] });
  // @ts-expect-error: the archive's size is a number
  const size: string = found.archive.size;
  void size;
  // @ts-expect-error: a target, when signed, is one of the three platforms
  const platform: 'aix' | undefined = found.target?.platform;
  void platform;
}

// What became of the last update, the loop breaker, and errors told apart by code.
import { isHandoverError, lastUpdate, resetUpdateAttempts, updateAttempts } from 'handover';
import type { LastUpdate, SkippedUpdate, UpdateOutcome } from 'handover';

export function skippedText(skipped: SkippedUpdate): string {
  if (skipped.reason === 'rollout') return `${skipped.version}: not yet (${skipped.percentage} %)`;
  if (skipped.reason === 'target') return `${skipped.version} is for ${skipped.required.platform} ${skipped.required.arch}, not ${skipped.running.arch}`;
  // @ts-expect-error: only a rollout skip has a percentage
  const share: number = skipped.percentage;
  return `${skipped.version}: ${share}`;
}

export async function onStart(log: (line: string) => void): Promise<void> {
  const last: LastUpdate | null = await lastUpdate({ currentVersion: '1.2.0' });
  if (last !== null) {
    const outcome: UpdateOutcome = last.outcome;
    if (outcome === 'interrupted' || outcome === 'failed') log(`${last.version ?? '?'}: ${last.message} (${last.logPath ?? 'no log'})`);
    // @ts-expect-error: not an outcome
    if (outcome === 'succeeded') log('never');
    if (outcome === 'version-mismatch') log(`${last.version ?? '?'} is not what runs`);
    const firstError: string | null = last.error;
    log(firstError ?? 'no error');
  }
  const attempts: Record<string, number> = await updateAttempts({ stateDir: '/state' });
  if ((attempts['1.2.0'] ?? 0) > 0) await resetUpdateAttempts({ version: '1.2.0' });
  await checkForUpdate({
    url: 'https://updates.example.com/stable.json',
    publicKeys,
    appId: 'com.example.app',
    maxAttempts: 3,
    electronVersion: '30.1.0',
    onSkipped: (skipped: SkippedUpdate) =>
      log(
        skipped.reason === 'attempts'
          ? `${skipped.version}: ${skipped.failedAttempts}/${skipped.maxAttempts}`
          : skipped.reason === 'rollout'
            ? `${skipped.version}: not yet (${skipped.percentage} %)`
            : `${skipped.version} needs Electron ${skipped.required}, not ${skipped.running ?? 'none'}`,
      ),
    ignoreRollout: true,
    headers: { Authorization: 'Bearer token' },
  });
  // @ts-expect-error: maxAttempts is a number
  await checkForUpdate({ url: 'https://x', appId: 'a', publicKeys, maxAttempts: '2' });
}

export async function handOver(downloaded: DownloadedUpdate, log: (line: string) => void): Promise<void> {
  try {
    const check = await canSwapAsar({ update: downloaded, appExecutable: 'C:\\Apps\\My App\\My App.exe' });
    if (!check.ok && check.reason === 'unpacked-mismatch') log(check.detail);
    await quitAndHandover({ update: downloaded, stateDir: '/state', relaunchOnFailure: false, quitTimeoutMs: 5000 });
  } catch (error) {
    if (!isHandoverError(error)) throw error;
    if (error.code === 'ERR_HANDOVER_REFUSED') {
      const reason: SwapRefusalReason = error.reason;
      log(reason);
    } else {
      // @ts-expect-error: only a refusal has a reason
      const reason: SwapRefusalReason = error.reason;
      void reason;
      if (error.code === 'ERR_HANDOVER_VETOED') log('the quit was vetoed');
    }
  }
  // @ts-expect-error: appPath is now appExecutable
  await canSwapAsar({ appPath: 'C:\\Apps\\My App\\My App.exe' });
  // @ts-expect-error: relaunchOnFailure is a boolean
  await quitAndHandover({ update: downloaded, relaunchOnFailure: 'no' });
  // @ts-expect-error: a refusal needs its reason
  new HandoverErrorClass('ERR_HANDOVER_REFUSED', 'no reason');
  const refused = new HandoverErrorClass('ERR_HANDOVER_REFUSED', 'refused', { reason: 'not-packaged' });
  const reason: SwapRefusalReason = refused.reason;
  void reason;
}

// handover/testing: an app's own test of its update flow.
import { createHandover, createWine } from 'handover/testing';
import type { AppLike, Handover, HandoverSeams, PowerMonitorLike, Wine } from 'handover/testing';

export async function testOwnFlow(app: AppLike): Promise<LastUpdate | null> {
  const seams: HandoverSeams = {
    platform: 'win32',
    paths: { resourcesPath: 'C:\\Apps\\My App\\resources', execPath: 'C:\\Apps\\My App\\My App.exe' },
    app,
    spawn: () => ({ pid: 1, on: () => undefined, once: () => undefined, unref: () => undefined }),
    fetch: ownFetch,
    clock: { now: () => 0, setTimeout: () => 0, clearTimeout: () => undefined },
    stateDir: 'C:\\state',
  };
  const handover: Handover = createHandover(seams);
  await handover.quitAndHandover({ newAsar: 'C:\\new.asar', version: '1.2.0' });
  // @ts-expect-error: the platform's paths go in `paths`
  createHandover({ resourcesPath: 'C:\\x' });
  // The real handover.exe under Wine: one path model for all four steps.
  const wine: Wine = createWine({ env: { WINEPREFIX: '/tmp/prefix' } });
  const underWine = createHandover({ platform: wine.platform, arch: wine.arch, fs: wine.fs, spawn: wine.spawn, stateDir: wine.windowsPath('/tmp/state') });
  const hostFile: string = wine.hostPath('Z:\\tmp\\state\\last-update.json');
  // @ts-expect-error: an options object
  createWine('wine');
  await underWine.lastUpdate({ currentVersion: hostFile });
  return handover.lastUpdate();
}

// Automatic updates in a few lines, and the events an app shows.
import { createAutoUpdater } from 'handover';
import type { AutoUpdater, AutoUpdaterOptions, Logger } from 'handover';

export function automatic(log: (line: string) => void, signal: AbortSignalLike): AutoUpdater {
  const logger: Logger = { info: log, warn: log, error: log };
  const options: AutoUpdaterOptions = {
    url: 'https://updates.example.com/stable.json',
    publicKeys,
    appId: 'com.example.app',
    intervalMs: 60 * 60 * 1000,
    autoDownload: true,
    installOnQuit: true,
    logger,
    differential: false,
    helperPath: 'C:\\Apps\\My App\\handover.exe',
    onSkipped: (skipped: SkippedUpdate) => log(skipped.version),
  };
  const updater = createAutoUpdater(options);
  updater.on('checking-for-update', () => log('checking'));
  updater.on('update-available', (update) => log(`${update.version}: ${update.notes ?? ''}`));
  updater.on('update-not-available', () => log('up to date'));
  updater.on('update-skipped', (skipped) => log(skipped.reason));
  updater.on('download-progress', ({ transferred, total }) => log(`${transferred}/${total}`));
  updater.once('update-downloaded', (downloaded) => log(downloaded.unpackedPath ?? downloaded.path));
  updater.on('error', (error) => log(error.code === 'ERR_HANDOVER_REFUSED' ? error.reason : error.code));
  updater.start();
  const count: number = updater.listenerCount('error');
  void count;
  // @ts-expect-error: not an event of the auto-updater
  updater.on('update-cancelled', () => undefined);
  // @ts-expect-error: update-available gives the update, not its version
  updater.on('update-available', (version: string) => log(version));
  // @ts-expect-error: stop() cancels; the auto-updater takes no signal
  createAutoUpdater({ ...options, signal });
  // @ts-expect-error: intervalMs is a number of milliseconds
  createAutoUpdater({ ...options, intervalMs: '4h' });
  // @ts-expect-error: url, publicKeys and appId are required
  createAutoUpdater({ intervalMs: 1000 });
  return updater;
}

export async function userAsks(updater: AutoUpdater): Promise<void> {
  const found: Update | null = await updater.checkNow();
  void found;
  const last: LastUpdate | null = await updater.lastUpdate();
  void last;
  const quitting: boolean = await updater.quitAndInstall({ quit: 'exit', relaunchOnFailure: false });
  void quitting;
  // @ts-expect-error: quit is 'quit' or 'exit'
  await updater.quitAndInstall({ quit: 'close' });
  updater.stop();
}

// The same over the testing entry, with a clock, a random number and a powerMonitor of the test's.
export function automaticUnderTest(app: AppLike, powerMonitor: PowerMonitorLike): AutoUpdater {
  const handover = createHandover({ app, powerMonitor, random: () => 0.5, clock: { now: () => 0, setTimeout: () => 0, clearTimeout: () => undefined } });
  // @ts-expect-error: random gives a number
  createHandover({ random: () => 'half' });
  return handover.createAutoUpdater({ url: 'http://127.0.0.1:8080/stable.json', publicKeys, appId: 'com.example.app', currentVersion: '1.0.0' });
}
