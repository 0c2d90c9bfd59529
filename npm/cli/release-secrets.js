'use strict';
// What the CLI never prints: the user name and password of a URL, and the
// values of --header (a private feed's token). Every line the CLI writes
// passes through redact(), whatever made the text: its own messages, the
// library's errors (which name the URL they fetched), Node's own (undici
// names a URL with credentials in full when it refuses one).
//
// Two nets, so that neither alone has to be perfect:
//   - the user information of anything written like a URL is hidden,
//     whichever URL it is (one the manifest named, say);
//   - the secrets the command line gave (a URL's user name and password in
//     every spelling, each header value) are hidden wherever they appear.
//     One shorter than MIN_SECRET is left to the first net: no secret is
//     that short, and hiding every "1" would garble the version numbers.

const HIDDEN = '***';
const MIN_SECRET = 4;

// A scheme (or none: a URL relative to the scheme), "//", then the user
// information up to the last "@" before the host: nothing in it ends the
// authority (/ ? #) or the word.
const USER_INFO = /((?:[a-z][a-z0-9+.-]*:)?\/\/)[^/?#\s"'<>`\\]*@/gi;

function createRedactor() {
  const secrets = new Set();

  function add(text) {
    if (typeof text === 'string' && text.length >= MIN_SECRET) secrets.add(text);
  }

  // Each spelling of a user name or password: as typed, as the URL parser
  // encodes it, and decoded.
  function addSpellings(text) {
    add(text);
    try {
      add(decodeURIComponent(text));
    } catch {
      // Not percent-encoded text: as typed is its only spelling.
    }
  }

  // The user information of `text`, as typed and as parsed (a URL that does
  // not parse still reaches a message; one that does may be spelled without
  // its slashes, "https:user:pass@host", or relative, "//user:pass@host").
  function addUrl(text) {
    const match = /^\s*(?:[a-z][a-z0-9+.-]*:)?\/\/([^/?#]*)@/i.exec(text);
    if (match !== null) {
      add(match[1]);
      for (const part of match[1].split(':')) addSpellings(part);
    }
    // Alone, "https:user:pass@host" is a URL with user information; against
    // an https: base, a path: either reading may reach a message.
    for (const base of [undefined, 'https://base.invalid/']) {
      try {
        const url = new URL(text.trim(), base);
        addSpellings(url.username);
        addSpellings(url.password);
      } catch {
        // Not a URL this way: its raw parts are registered above.
      }
    }
  }

  // Every secret a command line carries, before anything is parsed: URLs
  // with user information wherever they are, and the value of each
  // --header 'Name: value', so that not even a usage error can print one.
  function addArguments(args) {
    for (const [i, arg] of args.entries()) {
      if (arg.includes('@')) addUrl(arg.replace(/^--[a-z-]+=/, ''));
      const header = arg.startsWith('--header=') ? arg.slice('--header='.length) : args[i - 1] === '--header' ? arg : null;
      if (header === null) continue;
      add(header);
      const colon = header.indexOf(':');
      if (colon !== -1) add(header.slice(colon + 1).trim());
    }
  }

  function redact(text) {
    let out = String(text).replace(USER_INFO, `$1${HIDDEN}@`);
    // The longest first, so that a secret inside another is not left half.
    for (const secret of [...secrets].sort((a, b) => b.length - a.length)) out = out.split(secret).join(HIDDEN);
    return out;
  }

  return { add, addUrl, addArguments, redact };
}

// Whether `url` (a URL object) carries a user name or password.
function hasUserInfo(url) {
  return url.username !== '' || url.password !== '';
}

module.exports = { createRedactor, hasUserInfo, HIDDEN };
