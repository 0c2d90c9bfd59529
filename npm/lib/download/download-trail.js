'use strict';
// What a download tells about itself: the ways it considered for each file
// and left, and why (the result's `reasons`), and the same as lines for the
// app's logger ({ info, warn, error }, any of them missing: electron-log
// or console, say). A line never carries a secret: the user information of
// a URL is hidden in it, and no header value is ever put in one. A logger
// that throws does not break the download.
//
// Each reason is { file, way, reason, message }:
//   file     'archive', or 'unpacked' (the tar of app.asar.unpacked)
//   way      'delta', 'ranges', 'compressed' (the ways tried before 'whole')
//   reason   one of REASONS: a short code, stable for programs
//   message  the same for people

const { redactUserInfo } = require('../errors.js');

// Why a way was left.
const REASONS = {
  'not-offered': 'the release has no file for it that this version can use, or it saves nothing',
  disabled: 'the app turned it off (differential: false)',
  'no-installed-archive': 'no installed archive to reuse chunks of, or it could not be read',
  'resume-pending': 'a cut download of another way waits to be resumed, and costs less',
  'cheaper-compressed': 'the changed ranges come to no fewer bytes than the compressed file',
  'bad-index': 'the chunk index cannot be used (too large, malformed, another chunker)',
  'range-refused': 'the server did not answer a range request with exactly that range',
  'http-error': 'the server answered with an error status, or a redirect that is refused',
  transport: 'the connection failed, or the body was cut off',
  'idle-timeout': 'no byte arrived within the idle limit',
  'hash-mismatch': 'the bytes are not the signed ones (their SHA-512 or size differs)',
  'decode-error': 'the compressed file or the delta does not decode to the signed size',
  'no-zstd': "this Node's zlib has no zstd with dictionaries, which a delta needs",
  'no-delta-from-installed': "the release's deltas start from other archives than the installed one (by SHA-512)",
};

// A leaving that is how the release or the install is, not a failure,
// is told at info level; a failure at warn.
const EXPECTED = new Set(['not-offered', 'disabled', 'no-installed-archive', 'resume-pending', 'cheaper-compressed', 'no-zstd', 'no-delta-from-installed']);

const FILES = { archive: 'the archive', unpacked: 'the unpacked tar' };

function createTrail(logger, version) {
  const reasons = [];

  function say(level, text) {
    const write = logger?.[level];
    if (typeof write !== 'function') return;
    try {
      write.call(logger, `handover: version ${version}: ${redactUserInfo(text)}`);
    } catch {
      // The app's logger is its own business; the download goes on.
    }
  }

  return {
    reasons,
    info: (text) => say('info', text),
    warn: (text) => say('warn', text),
    error: (text) => say('error', text),
    // `way` was considered for `file` and left, for `reason`.
    leave(file, way, reason, message) {
      const shown = redactUserInfo(message);
      reasons.push({ file, way, reason, message: shown });
      say(EXPECTED.has(reason) ? 'info' : 'warn', `${FILES[file]}: the ${way} way was left (${reason}): ${shown}`);
    },
    took(file, way, detail = '') {
      say('info', `${FILES[file]} came by the ${way} way${detail}`);
    },
  };
}

// A file of a download as lines name it: 'unpacked' is the unpacked tar,
// anything else the archive.
function whatFile(label) {
  return label === 'unpacked' ? 'the unpacked tar' : 'the archive';
}

module.exports = { createTrail, whatFile, REASONS };
