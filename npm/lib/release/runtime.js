'use strict';
// What a release is built for: the Electron it needs, a range in npm's
// semver syntax, read by the semver package (the range grammar is large and
// subtle; a parser made for it and kept by npm's own maintainers beats one
// written here), and the platform and architecture of its signed target.

const semver = require('semver');
const { compareVersions } = require('./version.js');

// Prereleases count: an app on Electron 30.0.0-beta.3 runs the ABI of 30.
const RANGE_OPTIONS = { includePrerelease: true };

// Whether `range` is a range semver can read (an empty text is not one here,
// though semver reads it as "any").
function isElectronRange(range) {
  return typeof range === 'string' && range.trim() !== '' && semver.validRange(range, RANGE_OPTIONS) !== null;
}

// Whether the Electron `running` (a version text, or null when unknown) is
// within `range`. An unknown or unreadable version is not.
function electronSatisfies(running, range) {
  if (typeof running !== 'string' || semver.valid(running) === null) return false;
  return semver.satisfies(running, range, RANGE_OPTIONS);
}

// What checkForUpdate tells onSkipped about `manifest` when the running
// Electron (`settings.electronVersion`, null when unknown) is outside the
// range the release needs, else null. The running version, and a lower one
// without allowDowngrade, are left to the version checks (no update; a
// rollback refused as such).
function skippedForRuntime(manifest, settings) {
  const required = manifest.runtime.electron;
  if (required === null || electronSatisfies(settings.electronVersion, required)) return null;
  const order = compareVersions(manifest.version, settings.currentVersion);
  if (order === 0 || (order < 0 && !settings.allowDowngrade && !manifest.downgrade)) return null;
  return { version: manifest.version, reason: 'runtime', required, running: settings.electronVersion };
}

// What checkForUpdate tells onSkipped about a release built for another
// platform or architecture than `running` ({ platform, arch }), else null.
function skippedForTarget(manifest, running) {
  const required = manifest.target;
  if (required === null || (required.platform === running.platform && required.arch === running.arch)) return null;
  return { version: manifest.version, reason: 'target', required: { ...required }, running: { ...running } };
}

module.exports = { isElectronRange, electronSatisfies, skippedForRuntime, skippedForTarget };
