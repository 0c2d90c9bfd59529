'use strict';
// The one error type the package rejects with. `code` is stable, for
// programs; the message says the same for people, and what was left as it was.

class HandoverError extends Error {
  constructor(code, message, { cause, reason } = {}) {
    super(message, cause === undefined ? undefined : { cause });
    this.name = 'HandoverError';
    this.code = code;
    if (reason !== undefined) this.reason = reason;
  }
}

// Whether `error` is one of the package's errors. Besides instanceof, it
// knows one by its name and code: an app can hold two copies of the package
// (one bundled, one in node_modules), each with its own class.
function isHandoverError(error) {
  if (error instanceof HandoverError) return true;
  return (
    error instanceof Error &&
    error.name === 'HandoverError' &&
    typeof error.code === 'string' &&
    error.code.startsWith('ERR_HANDOVER_')
  );
}

module.exports = { HandoverError, isHandoverError };
