'use strict';
// One file fetched into its partial file: streamed, capped at its signed
// size, hashed as it is written, and resumed after a cut.
//
// Bytes are kept for a resume only when the response was the file as far
// as it went: a 200 or 206 that names the signed size, with a strong
// validator to send as If-Range, not re-encoded on the way. Anything else
// (an error page, a server that cannot resume) is removed when it breaks
// off, so that the next attempt starts clean. `ctx` is the downloader's
// context ({ fs, now, path }).

const { HandoverError } = require('../errors.js');
const { openFileSink } = require('./file-sink.js');
const { hashFile } = require('./file-hash.js');
const { request, discard, statusError, downloadError, abortError, isAbort, shownUrl, ofKind, kindOf } = require('./transport.js');
const { checksumError, writeFailure } = require('./download-errors.js');
const { startOver, resumeRecord, resumeOffset } = require('./resume.js');
const { whatFile } = require('./download-trail.js');

// A validator for If-Range: a strong ETag, else Last-Modified; null when the
// server gave neither, and a resume could not tell a changed file.
function validatorOf(response) {
  const etag = response.headers.get('etag');
  if (etag && !etag.startsWith('W/')) return etag;
  return response.headers.get('last-modified') || null;
}

// The first byte of a 206 response, when it is the rest of the signed
// archive: its last byte and its total are the signed size's.
function rangeStart(response, size) {
  const match = /^bytes (\d+)-(\d+)\/(\d+)$/.exec(response.headers.get('content-range') ?? '');
  if (match === null || Number(match[2]) !== size - 1 || Number(match[3]) !== size) return null;
  return Number(match[1]);
}

// Whether what the response brings may be kept for a resume if it breaks
// off: its bytes are the archive's as they stand on the server (no content
// encoding), it says so with the signed size, and a strong validator can
// tell a changed file at the next request.
function isResumable(response, offset, size) {
  if (validatorOf(response) === null || response.headers.get('content-encoding') !== null) return false;
  if (response.status === 206) return true; // rangeStart checked its Content-Range
  return Number(response.headers.get('content-length')) === size - offset;
}

// One request: a resume from `offset` when `validator` is known, else the
// whole file. Resolves with the response and the offset its body starts at
// (0 when the server sent the whole file), or null when the resume must
// start over: any answer to a range request but a 2xx ends the partial
// file. A 206 for another range is refused, like bytes of another file.
async function open(fetchImpl, url, { offset, validator, size, signal, transport }) {
  // The archive as stored: a length that can be compared with the signed
  // size, and bytes that can be resumed.
  const headers = { 'accept-encoding': 'identity', ...(offset > 0 ? { range: `bytes=${offset}-`, 'if-range': validator } : {}) };
  const response = await request(fetchImpl, url, { headers, signal }, 'update download', transport);
  if (offset > 0 && response.status === 206) {
    if (rangeStart(response, size) === offset) return { response, offset };
    discard(response);
    throw checksumError(
      `The server answered the resume from byte ${offset} with a range that is not the rest of the ${size} signed bytes (Content-Range: ${response.headers.get('content-range')}).`,
    );
  }
  if (offset > 0 && response.status !== 200) {
    discard(response);
    return null;
  }
  if (response.status !== 200) throw statusError(response, url, 'update download');
  return { response, offset: 0 };
}

// The error for a response whose announced length is not the signed size,
// or null: more is not the archive, less cannot become it. A length with a
// content encoding is the encoded one: the cap on the bytes that arrive
// holds instead.
function lengthRefusal(response, url, offset, size) {
  const declared = response.headers.get('content-length');
  if (declared === null || response.headers.get('content-encoding') !== null) return null;
  const announced = offset + Number(declared);
  if (announced === size) return null;
  if (announced > size) return checksumError(`The server announced ${announced} bytes; the update was signed with ${size}.`);
  return ofKind(
    downloadError(
      `The update download from ${shownUrl(url)} announced ${announced} of the ${size} bytes the update was signed with: not the file. Nothing was kept or installed.`,
    ),
    'hash-mismatch',
  );
}

// Receives the body into `partial` after its first `offset` bytes, capped
// at `size`. Resolves with the SHA-512 of the whole file and the file's
// identity once all `size` bytes are there; a cut, a stall past the idle
// limit, an abort or a failed write rejects (the caller keeps the bytes so
// far for a resume when they are `resumable`), more bytes than `size` with
// ERR_HANDOVER_CHECKSUM. `report(received)` hears of each piece written.
async function receive(ctx, { response, partial, offset, size, url, dir, signal, report, resumable }) {
  const kept = resumable ? 'What arrived is kept, for a resume.' : 'The server did not send it resumably: what arrived was removed.';
  let received = offset;
  let failure = null;
  let sink;
  try {
    sink = await openFileSink(ctx.fs, partial, offset);
  } catch (error) {
    discard(response);
    throw error.syscall || error.code === 'ESHORT' ? writeFailure('read back', dir, error) : error;
  }
  try {
    for await (const chunk of response.body ?? []) {
      if (received + chunk.length > size) {
        throw checksumError(`The server sent more than the ${size} bytes the update was signed with.`);
      }
      await sink.write(chunk);
      received += chunk.length;
      report(received);
    }
  } catch (error) {
    failure = error;
  }
  let digest = null;
  try {
    digest = await sink.finish({ complete: failure === null && received === size });
  } catch (error) {
    failure ??= error;
  }
  if (failure === null && received < size) {
    throw ofKind(downloadError(`The update download from ${shownUrl(url)} ended after ${received} of ${size} bytes. ${kept}`), 'transport');
  }
  if (failure === null) return { digest, identity: sink.identity };
  if (failure instanceof HandoverError) throw failure;
  if (isAbort(failure, signal)) throw abortError('update download', signal);
  if (failure.syscall) throw writeFailure('written', dir, failure);
  const kind = kindOf(failure) ?? 'transport';
  throw ofKind(
    downloadError(`The update download from ${shownUrl(url)} broke off (${failure.cause?.code ?? failure.message}). ${kept}`, failure),
    kind,
  );
}

// The response for `file`: a resume of what waits there when the server
// takes it, else the whole file. The bytes so far are removed when a
// resume is refused, or answered with another range.
async function openResumed(ctx, job, file, records, meta, offset) {
  const { fetch: fetchImpl, signal, transport, trail, file: label = 'archive' } = job;
  const asked = { validator: meta?.validator, size: file.size, signal, transport };
  try {
    const opened = await open(fetchImpl, file.url, { ...asked, offset });
    if (opened !== null) return opened;
    trail.info(`${whatFile(label)}: the server did not resume ${shownUrl(file.url)} from byte ${offset}; starting over`);
    await startOver(ctx, records, file);
    return await open(fetchImpl, file.url, { ...asked, offset: 0 });
  } catch (error) {
    // Another range: nothing of it is the file. A failed connection
    // keeps the bytes so far.
    if (error.code === 'ERR_HANDOVER_CHECKSUM') await startOver(ctx, records, file);
    throw error;
  }
}

// Fetches `file` ({ url, size, sha512, partial, metaName }) into its
// partial file, resuming what waits there, until its SHA-512 is the signed
// one: resolves with the identity of the file that was hashed.
async function fetchFile(ctx, job, file, records) {
  const { dir, signal, progress, trail, file: label = 'archive' } = job;
  const { url, partial, metaName } = file;
  const meta = await resumeRecord(records, file);
  let offset = await resumeOffset(ctx, records, file);
  // All of it arrived before but was never checked: checked like new bytes.
  if (offset === file.size) {
    const held = await hashFile(ctx.fs, partial, 'sha512', 'base64').catch(() => null);
    if (held !== null && held.digest === file.sha512) {
      progress.start({ total: file.size, offset: file.size });
      return { dev: held.dev, ino: held.ino };
    }
    offset = 0;
  }
  if (offset === 0) await startOver(ctx, records, file);

  const opened = await openResumed(ctx, job, file, records, meta, offset);
  const { response } = opened;
  offset = opened.offset;
  const refusal = lengthRefusal(response, url, offset, file.size);
  if (refusal !== null) {
    discard(response);
    await startOver(ctx, records, file);
    throw refusal;
  }
  const resumable = isResumable(response, offset, file.size);
  if (offset === 0) {
    await ctx.fs.promises.rm(partial, { force: true });
    if (resumable) await records.write(metaName, { url: shownUrl(url), size: file.size, sha512: file.sha512, validator: validatorOf(response) });
    else await records.remove(metaName);
  } else {
    trail.info(`${whatFile(label)}: resuming ${shownUrl(url)} from byte ${offset} of ${file.size}`);
  }
  progress.start({ total: file.size, offset });
  const report = (received) => progress.update(received);
  let received;
  try {
    received = await receive(ctx, { response, partial, offset, size: file.size, url, dir, signal, report, resumable });
  } catch (error) {
    if (!resumable || (error instanceof HandoverError && error.code === 'ERR_HANDOVER_CHECKSUM')) await startOver(ctx, records, file);
    throw error;
  }
  if (received.digest !== file.sha512) {
    await startOver(ctx, records, file);
    throw checksumError(`The download from ${shownUrl(url)} does not match the SHA-512 the update was signed with.`);
  }
  return received.identity;
}

module.exports = { fetchFile };
