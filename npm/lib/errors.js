'use strict';
// The one error type the package rejects with. `code` is stable, for
// programs; the message says the same for people, and what was left as it was.
//
// A message never carries the user information of a URL
// (`https://user:password@host/`): whoever builds it, the password of a
// private feed is hidden before the error exists, in its cause too, so that
// an app that logs its errors never writes a secret down.

// `scheme://` followed by everything up to the last `@` before the host's
// end: the user information, however many `@` it holds.
const USER_INFO = /\b([a-z][a-z0-9+.-]*:\/\/)[^/?#\s"'<>]*@/gi;

// `text` with the user information of every URL in it replaced by `***`.
function redactUserInfo(text) {
  return String(text).replace(USER_INFO, '$1***@');
}

// The cause as it is, or a copy of it without the user information its
// message (or its own cause's) held: a fetch's TypeError names the URL it
// refused whole.
function redactedCause(cause, depth = 0) {
  if (!(cause instanceof Error) || depth > 4) return cause;
  const message = redactUserInfo(cause.message);
  const inner = redactedCause(cause.cause, depth + 1);
  if (message === cause.message && inner === cause.cause) return cause;
  const copy = new Error(message, inner === undefined ? undefined : { cause: inner });
  copy.name = cause.name;
  if (cause.code !== undefined) copy.code = cause.code;
  if (cause.syscall !== undefined) copy.syscall = cause.syscall;
  return copy;
}

class HandoverError extends Error {
  constructor(code, message, { cause, reason } = {}) {
    super(redactUserInfo(message), cause === undefined ? undefined : { cause: redactedCause(cause) });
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

module.exports = { HandoverError, isHandoverError, redactUserInfo };
