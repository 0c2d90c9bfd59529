'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('path');
const { HandoverError, isHandoverError } = require('../index.js');

// A second copy of the package's error module, as an app that bundles the
// package and also has it in node_modules holds: another class.
function otherCopy() {
  const file = require.resolve('../lib/errors.js');
  const saved = require.cache[file];
  delete require.cache[file];
  try {
    return require(path.resolve(file));
  } finally {
    require.cache[file] = saved;
  }
}

test("isHandoverError knows the package's errors, from this copy or another, and nothing else", () => {
  const other = otherCopy();
  assert.notEqual(other.HandoverError, HandoverError);
  const plainWithCode = Object.assign(new Error('x'), { code: 'ERR_HANDOVER_REFUSED' });
  const namedWithOtherCode = Object.assign(new Error('x'), { name: 'HandoverError', code: 'ENOENT' });
  const cases = [
    [new HandoverError('ERR_HANDOVER_REFUSED', 'refused', { reason: 'not-packaged' }), true],
    [new other.HandoverError('ERR_HANDOVER_VETOED', 'vetoed'), true],
    [plainWithCode, false],
    [namedWithOtherCode, false],
    [{ name: 'HandoverError', code: 'ERR_HANDOVER_START', message: 'not an Error' }, false],
    [null, false],
    ['ERR_HANDOVER_START', false],
  ];
  for (const [value, expected] of cases) assert.equal(isHandoverError(value), expected, String(value?.code ?? value));
  assert.equal(new HandoverError('ERR_HANDOVER_REFUSED', 'refused', { reason: 'not-packaged' }).reason, 'not-packaged');
  assert.equal('reason' in new HandoverError('ERR_HANDOVER_START', 'not started'), false);
});
