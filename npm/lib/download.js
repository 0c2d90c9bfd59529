'use strict';
// The archive's download: streamed to a work file beside its final name,
// hashed as it is written, capped at the signed size, resumed after a cut,
// and checked whole (hash, then asar structure) before it takes its name.
//
//   <dir>/app-<version>.asar.partial        the bytes so far
//   <dir>/app-<version>.asar.partial.json   what they are: URL, size, hash, validator
//   <dir>/app-<version>.asar                the verified archive
//
// The archive is not flushed to disk here: a file found under its final name
// is verified again before it is used, and the hand-over flushes it before
// anything renames it into the app's place.

const nodePath = require('path');
const crypto = require('crypto');
const { HandoverError } = require('./errors.js');
const { asarProblem } = require('./asar-header.js');
const { openFileSink } = require('./file-sink.js');
const { createStateStore } = require('./state.js');
const { request, discard, statusError, downloadError, abortError, isAbort } = require('./transport.js');

const PROGRESS_INTERVAL_MS = 100;

// Downloads run here, by final path: two at once into one file would mix
// their bytes.
const running = new Set();

function checksumError(message) {
  return new HandoverError('ERR_HANDOVER_CHECKSUM', `${message} The partial download was removed; nothing was installed.`);
}

function archiveError(problem, url) {
  return new HandoverError(
    'ERR_HANDOVER_ARCHIVE',
    `The download from ${url.href} is not a well-formed asar archive: ${problem}. It was removed; nothing was installed.`,
  );
}

function writeFailure(what, dir, cause) {
  return downloadError(`The download could not be ${what} in ${dir} (${cause.code ?? cause.message}). Nothing was installed.`, cause);
}

// A validator for If-Range: a strong ETag, else Last-Modified; null when the
// server gave neither, and a resume could not tell a changed file.
function validatorOf(response) {
  const etag = response.headers.get('etag');
  if (etag && !etag.startsWith('W/')) return etag;
  return response.headers.get('last-modified') || null;
}

// The first byte of a 206 response, when it is the part we asked for.
function rangeStart(response, size) {
  const match = /^bytes (\d+)-(\d+)\/(\d+|\*)$/.exec(response.headers.get('content-range') ?? '');
  if (match === null || Number(match[2]) !== size - 1 || (match[3] !== '*' && Number(match[3]) !== size)) return null;
  return Number(match[1]);
}

// Calls onProgress at most every PROGRESS_INTERVAL_MS, and at the end
// unless the last call had it all.
function progressReporter(onProgress, { total, offset, now }) {
  const started = now();
  let last = -Infinity;
  let lastTransferred = -1;
  return (transferred, final = false) => {
    const at = now();
    if (!onProgress || (!final && at - last < PROGRESS_INTERVAL_MS) || (final && transferred === lastTransferred)) return;
    last = at;
    lastTransferred = transferred;
    const seconds = (at - started) / 1000;
    onProgress({ transferred, total, bytesPerSecond: seconds > 0 ? Math.round((transferred - offset) / seconds) : 0 });
  };
}

function createDownloader({ fs, now = () => Date.now() }) {
  async function sizeOf(file) {
    try {
      return (await fs.promises.stat(file)).size;
    } catch {
      return 0;
    }
  }

  async function sha512Of(file) {
    const hash = crypto.createHash('sha512');
    for await (const chunk of fs.createReadStream(file, { highWaterMark: 1 << 20 })) hash.update(chunk);
    return hash.digest('base64');
  }

  // Whether `file` is the archive: its size, its hash and its structure.
  async function isVerified(file, archive) {
    if ((await sizeOf(file)) !== archive.size) return false;
    return (await sha512Of(file)) === archive.sha512 && (await asarProblem(fs.promises, file)) === null;
  }

  // One request: a resume from `offset` when `validator` is known, else the
  // whole file. Resolves with the response and the offset its body starts at
  // (0 when the server sent the whole file), or null when the resume must
  // start over.
  async function open(fetchImpl, url, { offset, validator, size, signal, secret }) {
    const headers = offset > 0 ? { range: `bytes=${offset}-`, 'if-range': validator } : {};
    const response = await request(fetchImpl, url, { headers, signal }, 'update download', { secret });
    if (offset > 0 && response.status === 206) {
      if (rangeStart(response, size) === offset) return { response, offset };
      discard(response);
      return null;
    }
    // 416: the range no longer fits the file on the server.
    if (offset > 0 && response.status === 416) {
      discard(response);
      return null;
    }
    if (response.status !== 200) throw statusError(response, url, 'update download');
    return { response, offset: 0 };
  }

  // Receives the body into `partial` after its first `offset` bytes, capped
  // at `size`. Resolves with the SHA-512 of the whole file once all `size`
  // bytes are there; a cut, an abort or a failed write
  // rejects with the bytes so far kept for a resume, more bytes than `size`
  // with ERR_HANDOVER_CHECKSUM.
  async function receive({ response, partial, offset, size, url, dir, signal, report }) {
    let received = offset;
    let failure = null;
    let sink;
    try {
      sink = await openFileSink(fs, partial, offset);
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
      throw downloadError(`The update download from ${url.href} ended after ${received} of ${size} bytes. What arrived is kept, for a resume.`);
    }
    if (failure === null) {
      report(received, true);
      return digest;
    }
    if (failure instanceof HandoverError) throw failure;
    if (isAbort(failure, signal)) throw abortError('update download', signal);
    if (failure.syscall) throw writeFailure('written', dir, failure);
    throw downloadError(
      `The update download from ${url.href} broke off (${failure.cause?.code ?? failure.message}). What arrived is kept, for a resume.`,
      failure,
    );
  }

  // `secret`: the app's private headers and the origin they belong to, or null.
  async function download({ fetch: fetchImpl, url, archive, version, dir, onProgress, signal, secret = null }) {
    const name = `app-${version}.asar`;
    const target = nodePath.join(dir, name);
    const partial = `${target}.partial`;
    const records = createStateStore(fs, dir, writeFailure);
    const metaName = `${name}.partial`;
    const result = { path: target, version, size: archive.size, sha512: archive.sha512 };
    if (signal?.aborted) throw abortError('update download', signal);
    try {
      await fs.promises.mkdir(dir, { recursive: true });
    } catch (error) {
      throw writeFailure('written', dir, error);
    }
    if ((await sizeOf(target)) > 0) {
      if (await isVerified(target, archive)) return result;
      await fs.promises.rm(target, { force: true });
    }

    const startOver = async () => {
      await fs.promises.rm(partial, { force: true });
      await records.remove(metaName);
    };
    const meta = await records.read(metaName).catch(() => null);
    const same =
      meta !== null && meta.url === url.href && meta.size === archive.size && meta.sha512 === archive.sha512 && typeof meta.validator === 'string';
    let offset = same ? await sizeOf(partial) : 0;
    if (offset > archive.size) offset = 0;
    let complete = false;
    // All of it arrived before but was never checked: checked like new bytes.
    if (offset === archive.size) {
      complete = (await sha512Of(partial)) === archive.sha512;
      if (!complete) offset = 0;
    }
    if (offset === 0) await startOver();

    while (!complete) {
      const opened = await open(fetchImpl, url, { offset, validator: meta?.validator, size: archive.size, signal, secret });
      if (opened === null) {
        await startOver();
        offset = 0;
        continue;
      }
      const { response } = opened;
      offset = opened.offset;
      const declared = response.headers.get('content-length');
      if (declared !== null && offset + Number(declared) > archive.size) {
        discard(response);
        await startOver();
        throw checksumError(`The server announced ${offset + Number(declared)} bytes; the update was signed with ${archive.size}.`);
      }
      if (offset === 0) {
        await fs.promises.rm(partial, { force: true });
        await records.write(metaName, { url: url.href, size: archive.size, sha512: archive.sha512, validator: validatorOf(response) });
      }
      const report = progressReporter(onProgress, { total: archive.size, offset, now });
      let digest;
      try {
        digest = await receive({ response, partial, offset, size: archive.size, url, dir, signal, report });
      } catch (error) {
        if (error instanceof HandoverError && error.code === 'ERR_HANDOVER_CHECKSUM') await startOver();
        throw error;
      }
      if (digest !== archive.sha512) {
        await startOver();
        throw checksumError(`The download from ${url.href} does not match the SHA-512 the update was signed with.`);
      }
      complete = true;
    }

    // The hash held; now the structure, then the file takes its name.
    const problem = await asarProblem(fs.promises, partial);
    if (problem !== null) {
      await startOver();
      throw archiveError(problem, url);
    }
    await fs.promises.rename(partial, target);
    await records.remove(metaName);
    return result;
  }

  async function downloadOnce(job) {
    const key = nodePath.resolve(job.dir, `app-${job.version}.asar`);
    if (running.has(key)) {
      throw new HandoverError('ERR_HANDOVER_OPTIONS', `A download of version ${job.version} into ${job.dir} is running already.`);
    }
    running.add(key);
    try {
      return await download(job);
    } finally {
      running.delete(key);
    }
  }

  return { download: downloadOnce };
}

module.exports = { createDownloader };
