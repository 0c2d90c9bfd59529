'use strict';
// A download of what changed: the new archive assembled in a work file from
// the chunks the installed archive already holds and the stretches fetched
// from the server, then hashed whole.
//
//   1. the chunk index, read up to its signed size, checked against its SHA-512
//   2. the installed archive, cut by the same chunker on its own thread
//   3. the plan: what to copy, which ranges to fetch (chunk-plan.js)
//   4. the copies, then the ranges (range-fetch.js), each at its offset
//   5. the SHA-512 of the whole work file against the signed one
//
// Nothing from the index or the installed archive is trusted: they only say
// where bytes may come from, and the final hash judges the result. Whenever
// this way cannot work (no usable index, no readable installed archive, a
// server that does not answer ranges as asked, a connection that fails, a
// body cut off or stalled, a result that does not match) it rejects with a
// Fallback, whose `reason` says why, and the caller downloads the whole
// archive in the same call: a link that breaks ranges never keeps an
// update from arriving. An abort or a failed write reject with a
// HandoverError. Either way the work file is removed.

const crypto = require('crypto');
const { HandoverError } = require('../errors.js');
const { CHUNKER, chunkFile } = require('./chunker.js');
const { parseChunkIndex, maxIndexBytes, ChunkIndexError } = require('./chunk-index.js');
const { chunkMap, planDownload } = require('./chunk-plan.js');
const { fetchRanges, RangeRefused } = require('./range-fetch.js');
const { request, discard, abortError, downloadError, isAbort, kindOf } = require('../download/transport.js');

const COPY_BYTES = 1024 * 1024;

// This way cannot give the archive; `reason` is one of the download's
// reason codes (download-trail.js).
class Fallback extends Error {
  constructor(reason, message) {
    super(message);
    this.reason = reason;
  }
}

// The transport failures that leave this way for the whole download.
const LEAVING_KINDS = new Set(['transport', 'idle-timeout', 'http-error']);

function leavesWay(error) {
  return error instanceof HandoverError && error.code !== 'ERR_HANDOVER_ABORTED' && (LEAVING_KINDS.has(kindOf(error)) || error.code === 'ERR_HANDOVER_INSECURE');
}

function sha512(bytes) {
  return crypto.createHash('sha512').update(bytes).digest('base64');
}

// The index's bytes, never more than its signed size; a Fallback when they
// cannot be had or are not the signed ones.
async function fetchIndex(fetchImpl, chunks, signal, transport) {
  let response;
  try {
    response = await request(fetchImpl, chunks.url, { signal, headers: { 'accept-encoding': 'identity' } }, 'update download', transport);
  } catch (error) {
    if (error.code === 'ERR_HANDOVER_ABORTED') throw error;
    throw new Fallback(kindOf(error) ?? 'transport', `the chunk index could not be fetched (${error.message})`);
  }
  if (response.status !== 200) {
    discard(response);
    throw new Fallback('http-error', `the chunk index was answered with HTTP ${response.status}`);
  }
  const parts = [];
  let length = 0;
  try {
    for await (const part of response.body ?? []) {
      length += part.length;
      if (length > chunks.size) throw new Fallback('hash-mismatch', `the chunk index is larger than its signed ${chunks.size} bytes`);
      parts.push(part);
    }
  } catch (error) {
    discard(response);
    if (isAbort(error, signal)) throw abortError('update download', signal);
    if (error instanceof Fallback) throw error;
    throw new Fallback(kindOf(error) ?? 'transport', `the chunk index could not be read (${error.message})`);
  }
  const bytes = Buffer.concat(parts);
  if (bytes.length !== chunks.size || sha512(bytes) !== chunks.sha512) throw new Fallback('hash-mismatch', 'the chunk index does not match its signed SHA-512');
  return bytes;
}

function unreadable(installedAsar, error) {
  return new Fallback('no-installed-archive', `the installed archive ${installedAsar} could not be read (${error.code ?? error.message})`);
}

// Read through `fs`, the app's file system: the path is the app's.
async function installedChunks(fs, installedAsar, signal) {
  try {
    return await chunkFile(installedAsar, { signal, fs });
  } catch (error) {
    if (signal?.aborted) throw abortError('update download', signal);
    throw unreadable(installedAsar, error);
  }
}

async function copyChunks(fs, installedAsar, copies, work, { signal, onCopied }) {
  let source;
  try {
    source = await fs.promises.open(installedAsar, 'r');
  } catch (error) {
    throw unreadable(installedAsar, error);
  }
  const buffer = Buffer.allocUnsafe(COPY_BYTES);
  try {
    for (const { from, to, length } of copies) {
      for (let done = 0; done < length; ) {
        if (signal?.aborted) throw abortError('update download', signal);
        const want = Math.min(COPY_BYTES, length - done);
        const { bytesRead } = await source.read(buffer, 0, want, from + done);
        // The installed archive shrank since it was cut: it is not what its chunks said.
        if (bytesRead === 0) throw new Fallback('no-installed-archive', `the installed archive ${installedAsar} changed while it was read`);
        await writeAll(work, buffer.subarray(0, bytesRead), to + done);
        done += bytesRead;
        onCopied(bytesRead);
      }
    }
  } finally {
    await source.close().catch(() => {});
  }
}

async function writeAll(handle, bytes, position) {
  for (let written = 0; written < bytes.length; ) {
    const { bytesWritten } = await handle.write(bytes, written, bytes.length - written, position + written);
    written += bytesWritten;
  }
}

async function sha512Of(handle, size) {
  const hash = crypto.createHash('sha512');
  const buffer = Buffer.allocUnsafe(COPY_BYTES);
  for (let position = 0; position < size; ) {
    const { bytesRead } = await handle.read(buffer, 0, Math.min(COPY_BYTES, size - position), position);
    if (bytesRead === 0) break;
    hash.update(buffer.subarray(0, bytesRead));
    position += bytesRead;
  }
  return hash.digest('base64');
}

// Runs `tasks` (each given a signal that `signal` or the failure of another
// aborts) at once: their values, or the first failure that is not the
// abort it caused in the others.
async function together(signal, tasks) {
  const stop = new AbortController();
  const onAbort = () => stop.abort(signal.reason);
  signal?.addEventListener('abort', onAbort, { once: true });
  let outcomes;
  try {
    outcomes = await Promise.allSettled(
      tasks.map((task) =>
        task(stop.signal).catch((error) => {
          stop.abort(error);
          throw error;
        }),
      ),
    );
  } finally {
    signal?.removeEventListener('abort', onAbort);
  }
  if (signal?.aborted) throw abortError('update download', signal);
  const failed = outcomes.find((outcome) => outcome.status === 'rejected' && outcome.reason?.code !== 'ERR_HANDOVER_ABORTED');
  if (failed) throw failed.reason;
  const cancelled = outcomes.find((outcome) => outcome.status === 'rejected');
  if (cancelled) throw cancelled.reason;
  return outcomes.map((outcome) => outcome.value);
}

// Assembles the archive `archive` ({ size, sha512 }) at `url` into the file
// `work` from `installedAsar` and ranges fetched, as the index `chunks`
// ({ url: URL, size, sha512, chunker }) says. `onProgress({ fetched, reused,
// total })` hears of each step; `total` is the bytes to fetch. Resolves with
// { reusedBytes, fetchedBytes, requests, indexBytes, identity } once `work`
// holds the signed bytes (fetchedBytes and requests count the index too;
// identity is the device and inode of the file that was hashed). It falls
// back once it has planned when the ranges come to `cheaperWhole` bytes or
// more (the compressed archive's size, when there is one).
async function downloadDifferential({ fs, fetch: fetchImpl, url, archive, chunks, installedAsar, work, signal, transport, cheaperWhole, onProgress = () => {} }) {
  if (chunks.chunker !== CHUNKER) throw new Fallback('bad-index', `the chunk index was cut by ${chunks.chunker}, not ${CHUNKER}`);
  if (chunks.size > maxIndexBytes(archive.size)) throw new Fallback('bad-index', `the chunk index's signed size is more than ${maxIndexBytes(archive.size)} bytes`);
  // No installed archive: nothing to reuse, and no index to fetch for it.
  try {
    await fs.promises.stat(installedAsar);
  } catch (error) {
    throw unreadable(installedAsar, error);
  }
  // The installed archive is cut while the index arrives.
  const [indexBytes, installed] = await together(signal, [
    (stop) => fetchIndex(fetchImpl, chunks, stop, transport),
    (stop) => installedChunks(fs, installedAsar, stop),
  ]);
  let target;
  try {
    target = parseChunkIndex(indexBytes, archive.size);
  } catch (error) {
    if (error instanceof ChunkIndexError) throw new Fallback('bad-index', error.message);
    throw error;
  }
  const plan = planDownload(chunkMap(installed), target);
  // Where most of the archive changed, its compressed file may cost less.
  if (cheaperWhole !== undefined && plan.fetchBytes >= cheaperWhole) {
    throw new Fallback('cheaper-compressed', `the ${plan.fetchBytes} bytes that changed are no fewer than the ${cheaperWhole} of the compressed archive`);
  }
  const { requests, identity } = await assemble({ fs, fetch: fetchImpl, url, archive, installedAsar, plan, work, signal, transport, onProgress });
  return { reusedBytes: plan.reusedBytes, fetchedBytes: plan.fetchBytes + indexBytes.length, requests: requests + 1, indexBytes: indexBytes.length, identity };
}

// The work file made from `plan` ({ copies, fetches, fetchBytes }): the
// copies from the installed archive made while the ranges arrive (the disk
// and the network at once), then the whole file hashed. Resolves with the
// requests made and the identity of the file hashed; on any failure the
// work file is removed, and the failure is a Fallback where the whole
// download can do better.
async function assemble({ fs, fetch: fetchImpl, url, archive, installedAsar, plan, work, signal, transport, onProgress }) {
  let handle;
  try {
    handle = await fs.promises.open(work, 'w+');
  } catch (error) {
    throw downloadError(`The update download could not be written to ${work} (${error.code ?? error.message}). Nothing was installed.`, error);
  }
  let fetched = 0;
  let reused = 0;
  const report = () => onProgress({ fetched, reused, total: plan.fetchBytes });
  const copied = (n) => {
    reused += n;
    report();
  };
  const arrived = (n) => {
    fetched += n;
    report();
  };
  let requests;
  let digest;
  let identity;
  let failure = null;
  try {
    await handle.truncate(archive.size);
    [, requests] = await together(signal, [
      (stop) => copyChunks(fs, installedAsar, plan.copies, handle, { signal: stop, onCopied: copied }),
      (stop) =>
        fetchRanges({ fetch: fetchImpl, url, ranges: plan.fetches, size: archive.size, handle, signal: stop, transport, onBytes: arrived }),
    ]);
    digest = await sha512Of(handle, archive.size);
    const { dev, ino } = await handle.stat();
    identity = { dev, ino };
  } catch (error) {
    failure = error;
  }
  await handle.close().catch((error) => (failure ??= error));
  if (failure === null && digest !== archive.sha512) failure = new Fallback('hash-mismatch', 'the assembled archive does not match the signed SHA-512');
  if (failure === null) return { requests, identity };

  await fs.promises.rm(work, { force: true });
  throw assemblyFailure(failure, signal, work);
}

// What a failure of the assembly means: a Fallback for what the whole
// download can do better, else the download's own error.
function assemblyFailure(failure, signal, work) {
  if (failure instanceof RangeRefused) return new Fallback('range-refused', failure.message);
  if (failure instanceof Fallback) return failure;
  if (isAbort(failure, signal)) return abortError('update download', signal);
  if (leavesWay(failure)) return new Fallback(kindOf(failure) ?? 'http-error', failure.message);
  if (failure instanceof HandoverError) return failure;
  return downloadError(`The update download could not be written to ${work} (${failure.code ?? failure.message}). Nothing was installed.`, failure);
}

module.exports = { downloadDifferential, Fallback };
