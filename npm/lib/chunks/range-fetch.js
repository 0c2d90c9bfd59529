'use strict';
// Fetches stretches of one file into the same places of a local file: one
// single-range request per stretch (many static hosts and CDNs answer a
// request for several ranges with the whole file), a few in flight on
// kept-alive connections, each body written at its offset as it comes.
//
// A response must be exactly the part asked for: status 206, a
// Content-Range naming the stretch and the signed size, no content coding,
// and as many body bytes as asked. Anything else is a RangeRefused, on which
// the caller downloads the whole file instead; the bytes are judged only
// later, by the whole file's signed hash. A connection that fails, a body
// cut off or stalled past the idle limit is an ERR_HANDOVER_DOWNLOAD whose
// kindOf() says which ('transport', 'idle-timeout'), so that the caller
// can leave this way for the whole file too.

const { request, discard, abortError, downloadError, isAbort, shownUrl, ofKind, kindOf } = require('../download/transport.js');

const IN_FLIGHT = 4;

class RangeRefused extends Error {}

function refused(url, range, what) {
  return new RangeRefused(`${shownUrl(url)} answered the request for bytes ${range.start}-${range.end - 1} with ${what}`);
}

// What is wrong with `response` as the answer for `range` of a `size`-byte
// file, or null.
function responseProblem(response, range, size) {
  if (response.status !== 206) return `HTTP ${response.status}`;
  const coding = response.headers.get('content-encoding');
  if (coding !== null && coding.toLowerCase() !== 'identity') return `Content-Encoding ${coding}`;
  const contentRange = response.headers.get('content-range') ?? '';
  if (contentRange !== `bytes ${range.start}-${range.end - 1}/${size}`) return `Content-Range ${JSON.stringify(contentRange)}`;
  const length = response.headers.get('content-length');
  if (length !== null && Number(length) !== range.end - range.start) return `Content-Length ${length}`;
  return null;
}

// A strong validator shared by every answer, or the refusal of one that
// names another: parts of two versions of a file are never put together.
function sameVersion() {
  let seen = null;
  return (response) => {
    const etag = response.headers.get('etag');
    if (etag === null || etag.startsWith('W/')) return null;
    if (seen === null) seen = etag;
    return seen === etag ? null : `ETag ${etag} after ${seen}`;
  };
}

// The next piece of a body, or the stop's reason once it is stopped: a
// body read to its last byte may not notice an abort, and would never end.
function readOrStop(reader, signal) {
  if (reader === undefined) return Promise.resolve({ done: true });
  if (signal.aborted) return Promise.reject(signal.reason);
  let onAbort;
  const stopped = new Promise((_, reject) => {
    onAbort = () => reject(signal.reason);
    signal.addEventListener('abort', onAbort, { once: true });
  });
  return Promise.race([reader.read(), stopped]).finally(() => signal.removeEventListener('abort', onAbort));
}

// Fetches each of `ranges` ([{ start, end }], end excluded) of the
// `size`-byte file at `url` into `handle` (a FileHandle) at the same offsets.
// `onBytes(n)` hears of each piece written. Resolves with the number of
// requests made. Rejects with RangeRefused (see above), or a HandoverError:
// ERR_HANDOVER_ABORTED for `signal`, ERR_HANDOVER_DOWNLOAD for a failed
// connection or write. On the first failure the other requests are cancelled.
async function fetchRanges({ fetch: fetchImpl, url, ranges, size, handle, signal, transport, onBytes = () => {}, inFlight = IN_FLIGHT }) {
  const stop = new AbortController();
  const onAbort = () => stop.abort(signal.reason);
  if (signal?.aborted) throw abortError('update download', signal);
  signal?.addEventListener('abort', onAbort, { once: true });
  const checkVersion = sameVersion();
  const queue = [...ranges];
  let requests = 0;
  let failure = null;

  async function fetchOne(range) {
    requests += 1;
    const headers = { range: `bytes=${range.start}-${range.end - 1}`, 'accept-encoding': 'identity' };
    const response = await request(fetchImpl, url, { headers, signal: stop.signal }, 'update download', transport);
    const problem = responseProblem(response, range, size) ?? checkVersion(response);
    if (problem !== null) {
      discard(response);
      throw refused(url, range, problem);
    }
    let position = range.start;
    const reader = response.body?.getReader();
    try {
      for (;;) {
        const { done, value: piece } = await readOrStop(reader, stop.signal);
        if (done) break;
        if (position + piece.length > range.end) throw refused(url, range, 'more bytes than asked for');
        let written = 0;
        while (written < piece.length) {
          const { bytesWritten } = await handle.write(piece, written, piece.length - written, position + written);
          written += bytesWritten;
        }
        position += piece.length;
        onBytes(piece.length);
      }
    } catch (error) {
      reader?.cancel().catch(() => {});
      if (error instanceof RangeRefused) throw error;
      if (isAbort(error, stop.signal)) throw error;
      if (error.syscall) throw downloadError(`The update download could not be written (${error.code ?? error.message}). Nothing was installed.`, error);
      const kind = kindOf(error) ?? 'transport';
      throw ofKind(downloadError(`The update download from ${shownUrl(url)} broke off (${error.cause?.code ?? error.message}). Nothing was installed.`, error), kind);
    }
    if (position !== range.end) throw refused(url, range, `${position - range.start} of ${range.end - range.start} bytes`);
  }

  async function worker() {
    while (failure === null && queue.length > 0) {
      try {
        await fetchOne(queue.shift());
      } catch (error) {
        failure ??= error;
        stop.abort(error);
      }
    }
  }

  try {
    await Promise.all(Array.from({ length: Math.min(inFlight, ranges.length) }, worker));
  } finally {
    signal?.removeEventListener('abort', onAbort);
  }
  if (signal?.aborted) throw abortError('update download', signal);
  if (failure !== null) throw failure;
  return requests;
}

module.exports = { fetchRanges, RangeRefused, IN_FLIGHT };
