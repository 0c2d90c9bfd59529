'use strict';
// Whether this install takes a verified release now: its target and
// runtime, the anti-rollback floor and the version (accepted.js), the
// rollout, and the loop breaker; and, after a check, the downloads that no
// check will offer again, removed. `ctx` is the update client's context
// (updater.js).

const { compareVersions } = require('./version.js');
const { skippedForRuntime, skippedForTarget } = require('./runtime.js');
const { inRollout, installIdOf } = require('./rollout.js');
const { judgeRelease } = require('./accepted.js');
const { createStateStore } = require('../handover/state.js');
const { removeLeftovers } = require('../download/leftovers.js');

// Whether this install is in the release's rollout; ignoreRollout (a
// user's own "check for updates") takes it whatever the share, a halted
// rollout (0 %) included.
async function takesRollout(ctx, manifest, settings) {
  const { percentage } = manifest.rollout;
  if (settings.ignoreRollout || percentage === 100) return true;
  const installId = await installIdOf(createStateStore(ctx.fs(), settings.stateDir, undefined, ctx.path()));
  return inRollout(installId, manifest.appId, manifest.version, percentage);
}

// Whether this install takes the verified release now; when it does not,
// onSkipped says why, where it is a skip rather than no update.
async function offeredHere(ctx, manifest, settings) {
  // A release for another platform, architecture or Electron is skipped
  // before it counts as accepted: the floor it would set could refuse the
  // release published for this install. One for another target is still
  // judged against the floor (an old manifest replayed is refused as one),
  // and reported as skipped only where it would have been offered.
  const targetSkip = skippedForTarget(manifest, { platform: ctx.platform(), arch: ctx.arch() });
  if (targetSkip !== null) {
    if (await judgeRelease(ctx, manifest, settings, false)) settings.onSkipped?.(targetSkip);
    return false;
  }
  const runtimeSkip = skippedForRuntime(manifest, settings);
  if (runtimeSkip !== null) {
    settings.onSkipped?.(runtimeSkip);
    return false;
  }
  const taken = await takesRollout(ctx, manifest, settings);
  if (!(await judgeRelease(ctx, manifest, settings, taken))) return false;
  if (!taken) {
    settings.onSkipped?.({ version: manifest.version, reason: 'rollout', percentage: manifest.rollout.percentage });
    return false;
  }

  // The loop breaker: a version whose hand-over failed maxAttempts times
  // would fail again at every start. The last hand-over's outcome is
  // counted first, whether or not the app asked lastUpdate() for it.
  const failedAttempts = (await ctx.outcomes.updateAttempts(settings.stateDir, { currentVersion: settings.currentVersion }))[manifest.version] ?? 0;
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
async function tidyStateDir(ctx, settings, offered) {
  try {
    const running = { currentVersion: settings.currentVersion };
    const installed = await ctx.outcomes.installedVersion(settings.stateDir, running);
    const attempts = await ctx.outcomes.updateAttempts(settings.stateDir, running);
    const lowest = installed !== null && compareVersions(installed, settings.currentVersion) > 0 ? installed : settings.currentVersion;
    await removeLeftovers({
      fs: ctx.fs(),
      path: ctx.path(),
      dir: settings.stateDir,
      keep: offered === null ? [] : [offered],
      isLeftover: (version) => compareVersions(version, lowest) <= 0 || (attempts[version] ?? 0) >= settings.maxAttempts,
    });
  } catch {
    // Left for the next check.
  }
}

module.exports = { offeredHere, tidyStateDir };
