'use strict';
// How the updater reaches the network: which fetch, which URLs, and what a
// failed transfer is called. The bytes that arrive are never trusted for
// where they came from: the envelope's signature and the archive's signed
// hash judge them. Redirects are followed here, a bounded number of them,
// and each Location must pass the same transport rule as the URL it came
// from: an https: URL that redirects to plain http: off this machine is
// refused like a plain http: URL given at first. An app's private headers
// (a token) are a secret, though: they go to the manifest's origin only,
// and neither they nor the user information of a URL appear in a message.
//
// Every request has an idle limit: when no byte arrives for that long
// while one is awaited (the answer's headers, or the next piece of its
// body), the request ends as a transport failure, so that a server that
// stalls cannot hold a download (and its lock) for ever.

const { HandoverError, redactUserInfo } = require('../errors.js');

// The envelope is a few hundred bytes; anything near this is no envelope, and
// nothing more of it is read.
const MAX_ENVELOPE_BYTES = 64 * 1024;

// How long a request may wait for its next byte.
const DEFAULT_IDLE_TIMEOUT_MS = 60 * 1000;

// A URL as messages show it: without its user information.
function shownUrl(url) {
  return redactUserInfo(typeof url === 'string' ? url : url.href);
}

// Node's global fetch, looked up at each call. In Electron's main process
// the app's surroundings give net.fetch instead (handover/surroundings.js).
function defaultFetch() {
  return (url, init) => globalThis.fetch(url, init);
}

function isLoopbackHost(hostname) {
  if (hostname === 'localhost' || hostname === '[::1]') return true;
  return /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(hostname);
}

// Refuses, before any connection, a URL the updater must not fetch: one that
// is not http: or https: (`badScheme` makes that error), and a plain http:
// one off the loopback interface unless the app allowed it.
function checkTransport(url, { allowInsecureTransport = false, what, badScheme }) {
  if (url.protocol !== 'https:' && url.protocol !== 'http:') throw badScheme(`${what} ${shownUrl(url)} is not an http: or https: URL`);
  if (url.protocol === 'http:' && !allowInsecureTransport && !isLoopbackHost(url.hostname)) {
    throw new HandoverError(
      'ERR_HANDOVER_INSECURE',
      `The update's ${what} ${shownUrl(url)} is plain http: off this machine; use https:, or pass allowInsecureTransport: true. Nothing was fetched.`,
    );
  }
}

function isAbort(error, signal) {
  return (signal && signal.aborted) || (error && error.name === 'AbortError');
}

function abortError(what, signal) {
  return new HandoverError('ERR_HANDOVER_ABORTED', `The ${what} was cancelled.`, { cause: signal?.reason });
}

function downloadError(message, cause) {
  return new HandoverError('ERR_HANDOVER_DOWNLOAD', message, cause === undefined ? undefined : { cause });
}

// The errors that mean a server did not answer (no connection, a body cut
// off, no envelope in time, a 5xx status), as opposed to one that answered
// with something wrong: only those send a check on to the next mirror.
const unanswered = new WeakSet();

function didNotAnswer(error) {
  return unanswered.has(error);
}

function noAnswer(error) {
  unanswered.add(error);
  return error;
}

// What kind of failure a transport error is, for a download that may leave
// one way for another and say why: 'transport' (no connection, a body cut
// off), 'idle-timeout' (no byte for the idle limit), 'http-error' (an error
// status, a redirect refused); the downloader adds its own kinds.
const kinds = new WeakMap();

function ofKind(error, kind) {
  kinds.set(error, kind);
  return error;
}

function kindOf(error) {
  return kinds.get(error) ?? null;
}

// The idle limit of one request: its signal ends the fetch once `ms` pass
// with no byte while one is awaited (between wait() and got()). `fired`
// tells an idle end from the app's own abort.
class IdleLimit {
  constructor(ms, signal) {
    this.ms = ms;
    this.fired = false;
    this.timer = null;
    this.controller = new AbortController();
    this.signal = signal ? AbortSignal.any([signal, this.controller.signal]) : this.controller.signal;
  }

  wait() {
    clearTimeout(this.timer);
    this.timer = setTimeout(() => {
      this.fired = true;
      this.controller.abort(new Error(this.text()));
    }, this.ms);
    // A stalled request keeps its socket, and so the process, alive anyway.
    this.timer.unref?.();
  }

  got() {
    clearTimeout(this.timer);
    this.timer = null;
  }

  text() {
    return `no byte arrived for ${this.ms / 1000} s`;
  }
}

// A failure of a body's read that the idle limit caused: its message says
// so; the reader of the body tells a cut from it by kindOf().
function idleFailure(idle) {
  return ofKind(new Error(idle.text()), 'idle-timeout');
}

// The response with a body whose reads run under the idle limit. A body
// that is not a web stream (an app's own fetch) is left as it is.
function withIdleLimit(response, idle) {
  const body = response.body;
  if (!body || typeof body.getReader !== 'function') return response;
  const reader = body.getReader();
  const guarded = new ReadableStream(
    {
      async pull(controller) {
        idle.wait();
        let piece;
        try {
          piece = await reader.read();
        } catch (error) {
          idle.got();
          controller.error(idle.fired ? idleFailure(idle) : error);
          return;
        }
        idle.got();
        if (piece.done) controller.close();
        else controller.enqueue(piece.value);
      },
      cancel(reason) {
        idle.got();
        return reader.cancel(reason);
      },
    },
    { highWaterMark: 0 },
  );
  return {
    type: response.type,
    status: response.status,
    ok: response.ok,
    url: response.url,
    headers: response.headers,
    body: guarded,
    get bodyUsed() {
      return guarded.locked;
    },
    arrayBuffer: () => new Response(guarded).arrayBuffer(),
    text: () => new Response(guarded).text(),
  };
}

// The headers a request to `url` carries: the app's private ones
// (`secret`: { origin, headers }, say a token) only on their origin, and
// never again once a redirect has left it; the request's own ones last, so
// that the private ones cannot change a range.
function headersFor(url, init, secret, leftOrigin) {
  const own = init.headers ?? {};
  if (!secret || leftOrigin || url.origin !== secret.origin) return own;
  return { ...secret.headers, ...own };
}

// The app's private headers (a token for a private feed), checked as
// header names and values; null when none are given. They are a secret:
// never logged, never written to the state folder, never in a message.
// `failure(what)` makes the error for headers that cannot be meant.
function privateHeaders(given, failure) {
  if (given === undefined || given === null) return null;
  if (typeof given !== 'object' || Array.isArray(given)) throw failure('headers must be an object of header names and values');
  const headers = {};
  for (const [name, value] of Object.entries(given)) {
    if (typeof value !== 'string') throw failure(`the header ${JSON.stringify(name)} must have a string value`);
    try {
      new Headers([[name, value]]);
    } catch {
      throw failure(`the header ${JSON.stringify(name)} is not a valid header name and value`);
    }
    headers[name.toLowerCase()] = value;
  }
  return Object.keys(headers).length === 0 ? null : headers;
}

// What a request to `url` may carry of the private headers: given only when
// the request starts on their origin, the manifest's.
function secretFor(url, headers) {
  return headers ? { origin: url.origin, headers } : null;
}

// A chain of redirects longer than this is a loop, or a server not to follow.
const MAX_REDIRECTS = 10;
const REDIRECTS = new Set([301, 302, 303, 307, 308]);

// The response for `url`, following redirects, or a coded error for a
// connection that failed or a redirect the transport rule refuses.
// `transport` is { allowInsecureTransport, secret, idleTimeoutMs }: `secret`
// the app's private headers and their origin, or none.
async function request(fetchImpl, url, init, what, transport = {}) {
  const { secret } = transport;
  const idleTimeoutMs = transport.idleTimeoutMs ?? DEFAULT_IDLE_TIMEOUT_MS;
  let at = url;
  let leftOrigin = false;
  for (let redirects = 0; ; redirects += 1) {
    leftOrigin = leftOrigin || (secret ? at.origin !== secret.origin : false);
    const headers = headersFor(at, init, secret, leftOrigin);
    const response = await requestOnce(fetchImpl, at, { ...init, headers }, what, idleTimeoutMs);
    // A fetch that hides where a redirect goes (a browser's opaque
    // redirect) cannot be followed under the rule: refused, not trusted.
    if (response.type === 'opaqueredirect') {
      discard(response);
      throw refusedAnswer(`The ${what} at ${shownUrl(at)} redirected, and the fetch in use does not tell where to. Nothing was installed.`);
    }
    const location = REDIRECTS.has(response.status) ? response.headers.get('location') : null;
    if (location === null) return response;
    discard(response);
    if (redirects === MAX_REDIRECTS) {
      throw refusedAnswer(`The ${what} at ${shownUrl(url)} redirected more than ${MAX_REDIRECTS} times. Nothing was installed.`);
    }
    let next;
    try {
      next = new URL(location, at);
    } catch {
      throw refusedAnswer(`The ${what} at ${shownUrl(at)} redirected to ${JSON.stringify(location)}, which is not a URL. Nothing was installed.`);
    }
    try {
      checkTransport(next, {
        allowInsecureTransport: transport.allowInsecureTransport,
        what: `redirect from ${shownUrl(at)} to`,
        badScheme: (message) => downloadError(`The update's ${message}. Nothing was fetched from it.`),
      });
    } catch (error) {
      throw ofKind(error, 'http-error');
    }
    at = next;
  }
}

function refusedAnswer(message) {
  return ofKind(downloadError(message), 'http-error');
}

// One fetch, with no redirect followed, under the idle limit until its
// headers arrive; its body's reads stay under it.
async function requestOnce(fetchImpl, url, init, what, idleTimeoutMs) {
  const idle = new IdleLimit(idleTimeoutMs, init.signal);
  idle.wait();
  let response;
  try {
    response = await fetchImpl(url.href, { ...init, signal: idle.signal, redirect: 'manual' });
  } catch (error) {
    if (init.signal?.aborted) throw abortError(what, init.signal);
    if (idle.fired) {
      throw ofKind(noAnswer(downloadError(`The ${what} could not be fetched from ${shownUrl(url)} (${idle.text()}). Nothing was installed.`)), 'idle-timeout');
    }
    if (isAbort(error, init.signal)) throw abortError(what, init.signal);
    const reason = error?.cause?.code ?? error?.cause?.message ?? error?.message ?? String(error);
    throw ofKind(noAnswer(downloadError(`The ${what} could not be fetched from ${shownUrl(url)} (${reason}). Nothing was installed.`, error)), 'transport');
  } finally {
    idle.got();
  }
  return withIdleLimit(response, idle);
}

// Lets the connection go without reading the rest of a body we do not want.
function discard(response) {
  if (response.body && !response.bodyUsed) response.body.cancel().catch(() => {});
}

function statusError(response, url, what) {
  discard(response);
  const error = ofKind(downloadError(`The ${what} could not be fetched from ${shownUrl(url)}: HTTP ${response.status}. Nothing was installed.`), 'http-error');
  return response.status >= 500 ? noAnswer(error) : error;
}

// The envelope's bytes, read up to MAX_ENVELOPE_BYTES and no further.
// `signal` ends the fetch and the read (ERR_HANDOVER_ABORTED); so does
// `timeoutMs` (ERR_HANDOVER_DOWNLOAD), so that a server that trickles the
// envelope cannot keep a check pending for ever.
async function fetchEnvelope(fetchImpl, url, { signal, timeoutMs, allowInsecureTransport, secret } = {}) {
  const timeout = AbortSignal.timeout(timeoutMs);
  const combined = signal ? AbortSignal.any([signal, timeout]) : timeout;
  try {
    return await readEnvelope(fetchImpl, url, { signal: combined, allowInsecureTransport, secret });
  } catch (error) {
    if (signal?.aborted) throw abortError('update check', signal);
    if (timeout.aborted) {
      throw noAnswer(downloadError(`The update envelope did not arrive from ${shownUrl(url)} within ${timeoutMs / 1000} s. Nothing was installed.`, error));
    }
    throw error;
  }
}

async function readEnvelope(fetchImpl, url, { signal, allowInsecureTransport, secret }) {
  if (signal.aborted) throw abortError('update check', signal);
  const response = await request(fetchImpl, url, { signal }, 'update envelope', { allowInsecureTransport, secret });
  if (!response.ok) throw statusError(response, url, 'update envelope');
  const tooLarge = () =>
    new HandoverError(
      'ERR_HANDOVER_MANIFEST_TOO_LARGE',
      `The update envelope at ${shownUrl(url)} is larger than ${MAX_ENVELOPE_BYTES} bytes: it is not an update envelope. Nothing was installed.`,
    );
  const declared = Number(response.headers.get('content-length'));
  if (declared > MAX_ENVELOPE_BYTES) {
    discard(response);
    throw tooLarge();
  }
  const chunks = [];
  let length = 0;
  try {
    for await (const chunk of response.body ?? []) {
      length += chunk.length;
      if (length > MAX_ENVELOPE_BYTES) throw tooLarge();
      chunks.push(chunk);
    }
  } catch (error) {
    discard(response);
    if (error instanceof HandoverError) throw error;
    throw noAnswer(downloadError(`The update envelope could not be read from ${shownUrl(url)} (${error.message}). Nothing was installed.`, error));
  }
  return Buffer.concat(chunks);
}

// The envelope from the first of `urls` (mirrors, in order) that answers,
// with the URL it came from. Only a mirror that did not answer (no
// connection, a cut, no envelope in time, a 5xx) sends the check on to the
// next: whatever a mirror did answer is judged, and its failure is final, so
// that a hostile mirror cannot make the app shop for a worse one.
// `optionsFor(url)` gives fetchEnvelope's options for each (its private
// headers among them).
async function fetchEnvelopeFromMirrors(fetchImpl, urls, optionsFor) {
  const failures = [];
  for (const url of urls) {
    try {
      return { url, bytes: await fetchEnvelope(fetchImpl, url, optionsFor(url)) };
    } catch (error) {
      if (!didNotAnswer(error) || urls.length === 1) throw error;
      failures.push(error);
    }
  }
  throw downloadError(
    `The update envelope could not be fetched from any of the ${urls.length} mirrors: ${failures.map((f) => f.message.replace(/ Nothing was installed\.$/, '')).join(' ')} Nothing was installed.`,
    failures[failures.length - 1],
  );
}

module.exports = {
  MAX_ENVELOPE_BYTES,
  DEFAULT_IDLE_TIMEOUT_MS,
  shownUrl,
  ofKind,
  kindOf,
  defaultFetch,
  isLoopbackHost,
  checkTransport,
  privateHeaders,
  secretFor,
  request,
  discard,
  statusError,
  downloadError,
  abortError,
  isAbort,
  didNotAnswer,
  fetchEnvelope,
  fetchEnvelopeFromMirrors,
};
