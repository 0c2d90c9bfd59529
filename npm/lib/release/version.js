'use strict';
// Semantic Versioning 2.0.0: which strings are versions, and their
// precedence. Build metadata (after "+") is kept in the text but has no part
// in the order: 1.0.0+a and 1.0.0+b are the same release.

// The grammar of semver.org, as one expression: numbers without leading
// zeros, dot-separated pre-release and build identifiers.
const VERSION = /^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?(?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?$/;

// Long enough for any real version, short enough that no comparison is costly.
const MAX_LENGTH = 256;

// The parts of a version, or null for a text that is none. Numbers are
// BigInts: the grammar sets no upper bound.
function parseVersion(text) {
  if (typeof text !== 'string' || text.length > MAX_LENGTH) return null;
  const match = VERSION.exec(text);
  if (match === null) return null;
  return {
    core: [BigInt(match[1]), BigInt(match[2]), BigInt(match[3])],
    prerelease: match[4] === undefined ? [] : match[4].split('.'),
  };
}

function isVersion(text) {
  return parseVersion(text) !== null;
}

function compareNumbers(a, b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

// Identifiers of digits only compare as numbers and sort before any other.
function compareIdentifiers(a, b) {
  const aNumeric = /^\d+$/.test(a);
  const bNumeric = /^\d+$/.test(b);
  if (aNumeric && bNumeric) return compareNumbers(BigInt(a), BigInt(b));
  if (aNumeric !== bNumeric) return aNumeric ? -1 : 1;
  return a < b ? -1 : a > b ? 1 : 0;
}

// -1, 0 or 1 as `a` has lower, the same or higher precedence than `b`.
// Throws a TypeError for a text that is no version.
function compareVersions(a, b) {
  const left = parseVersion(a);
  const right = parseVersion(b);
  if (left === null || right === null) throw new TypeError(`not a semantic version: ${JSON.stringify(left === null ? a : b)}`);
  for (let i = 0; i < 3; i += 1) {
    const order = compareNumbers(left.core[i], right.core[i]);
    if (order !== 0) return order;
  }
  // A pre-release comes before its release: 1.0.0-rc.1 < 1.0.0.
  const [x, y] = [left.prerelease, right.prerelease];
  if (x.length === 0 || y.length === 0) return compareNumbers(y.length, x.length);
  for (let i = 0; i < Math.min(x.length, y.length); i += 1) {
    const order = compareIdentifiers(x[i], y[i]);
    if (order !== 0) return order;
  }
  return compareNumbers(x.length, y.length);
}

module.exports = { isVersion, compareVersions };
