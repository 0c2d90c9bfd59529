'use strict';
// The errors a download ends with that are its own, not the transport's.

const { HandoverError } = require('../errors.js');
const { downloadError, ofKind } = require('./transport.js');

// Bytes that are not the signed ones: nothing of them is kept.
function checksumError(message) {
  return ofKind(new HandoverError('ERR_HANDOVER_CHECKSUM', `${message} The partial download was removed; nothing was installed.`), 'hash-mismatch');
}

// A failure of this machine (its disk, its folder), not of the way: no
// other way would do better.
function writeFailure(what, dir, cause) {
  return ofKind(downloadError(`The download could not be ${what} in ${dir} (${cause.code ?? cause.message}). Nothing was installed.`, cause), 'write');
}

module.exports = { checksumError, writeFailure };
