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

module.exports = { HandoverError };
