'use strict';
// The archive's download: streamed to a work file beside its final name,
// hashed as it is written, capped at the signed size, resumed after a cut,
// and checked whole (hash, then asar structure) before it takes its name.
//
//   <dir>/app-<version>.asar.partial        the bytes so far
//   <dir>/app-<version>.asar.partial.json   what they are: URL, size, hash, validator
//   <dir>/app-<version>.asar.lock           held by the one process downloading it
//   <dir>/app-<version>.asar                the verified archive
//
// Bytes are kept for a resume only when the response was the archive as far
// as it went: a 200 or 206 that names the signed size, with a strong
// validator to send as If-Range, not re-encoded on the way. Anything else
// (an error page, a server that cannot resume) is removed when it breaks
// off, so that the next attempt starts clean.
//
// The file that takes the archive's name is the file that was hashed: it is
// checked through its own descriptor, and its device and inode are compared
// before and after the rename.
// The archive is not flushed to disk here: a file found under its final name
// is verified again before it is used, and the hand-over flushes it before
// anything renames it into the app's place.

const nodePath = require('path');
const { HandoverError } = require('./errors.js');
const { asarProblem, asarProblemOf } = require('./asar-header.js');
const { openFileSink } = require('./file-sink.js');
const { hashFile, hashOpenFile } = require('./file-hash.js');
const { createStateStore } = require('./state.js');
const { acquireDownloadLock } = require('./download-lock.js');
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
    return (await hashFile(fs, file, 'sha512', 'base64')).digest;
  }

  // Whether `file` is the archive: its size, its hash and its structure
  // (`asar`: false for a file that is not an archive).
  async function isVerified(file, archive, asar) {
    if ((await sizeOf(file)) !== archive.size) return false;
    return (await sha512Of(file)) === archive.sha512 && (!asar || (await asarProblem(fs.promises, file)) === null);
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
    return downloadError(
      `The update download from ${url.href} announced ${announced} of the ${size} bytes the update was signed with: not the archive. Nothing was kept or installed.`,
    );
  }

  // Receives the body into `partial` after its first `offset` bytes, capped
  // at `size`. Resolves with the SHA-512 of the whole file and the file's
  // identity once all `size` bytes are there; a cut, an abort or a failed
  // write rejects (the caller keeps the bytes so far for a resume when they
  // are `resumable`), more bytes than `size` with ERR_HANDOVER_CHECKSUM.
  async function receive({ response, partial, offset, size, url, dir, signal, report, resumable }) {
    const kept = resumable ? 'What arrived is kept, for a resume.' : 'The server did not send it resumably: what arrived was removed.';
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
      throw downloadError(`The update download from ${url.href} ended after ${received} of ${size} bytes. ${kept}`);
    }
    if (failure === null) {
      report(received, true);
      return { digest, identity: sink.identity };
    }
    if (failure instanceof HandoverError) throw failure;
    if (isAbort(failure, signal)) throw abortError('update download', signal);
    if (failure.syscall) throw writeFailure('written', dir, failure);
    throw downloadError(
      `The update download from ${url.href} broke off (${failure.cause?.code ?? failure.message}). ${kept}`,
      failure,
    );
  }

  // `name` defaults to the archive's; `asar: false` downloads a file that is
  // not an archive (the unpacked folder's tar), whose structure is not checked here.
  async function download(job) {
    const { url, version, dir, signal } = job;
    const target = nodePath.join(dir, job.name ?? `app-${version}.asar`);
    if (signal?.aborted) throw abortError('update download', signal);
    try {
      await fs.promises.mkdir(dir, { recursive: true });
    } catch (error) {
      throw writeFailure('written', dir, error);
    }
    const release = await acquireDownloadLock(fs, `${target}.lock`, { version, dir, failure: (error) => writeFailure('locked', dir, error) });
    try {
      return await downloadLocked({ ...job, target });
    } catch (error) {
      // A file that vanished or could not be renamed is still an update error.
      if (error instanceof HandoverError) throw error;
      throw writeFailure('written', dir, error);
    } finally {
      await release();
    }
  }

  async function downloadLocked({ fetch: fetchImpl, url, archive, version, dir, onProgress, signal, transport, target, asar = true }) {
    const name = nodePath.basename(target);
    const partial = `${target}.partial`;
    const records = createStateStore(fs, dir, writeFailure);
    const metaName = `${name}.partial`;
    const result = { path: target, version, size: archive.size, sha512: archive.sha512 };
    if ((await sizeOf(target)) > 0) {
      if (await isVerified(target, archive, asar)) return result;
      await fs.promises.rm(target, { force: true });
    }

    const startOver = async () => {
      await fs.promises.rm(partial, { force: true });
      await records.remove(metaName);
    };
    // A check after which the bytes so far are not the archive's.
    const orStartOver = (promise) =>
      promise.catch(async (error) => {
        await startOver();
        throw error;
      });
    const meta = await records.read(metaName).catch(() => null);
    const same =
      meta !== null && meta.url === url.href && meta.size === archive.size && meta.sha512 === archive.sha512 && typeof meta.validator === 'string';
    let offset = same ? await sizeOf(partial) : 0;
    if (offset > archive.size) offset = 0;
    // All of it arrived before but was never checked: checked like new bytes.
    if (offset === archive.size) {
      if (await orStartOver(placeIfSigned(partial, target, archive, url, null, asar))) {
        await records.remove(metaName);
        return result;
      }
      offset = 0;
    }
    if (offset === 0) await startOver();

    const asked = { validator: meta?.validator, size: archive.size, signal, transport };
    let opened;
    try {
      opened = await open(fetchImpl, url, { ...asked, offset });
      if (opened === null) {
        await startOver();
        opened = await open(fetchImpl, url, { ...asked, offset: 0 });
      }
    } catch (error) {
      // Another range: nothing of it is the archive. A failed connection
      // keeps the bytes so far.
      if (error.code === 'ERR_HANDOVER_CHECKSUM') await startOver();
      throw error;
    }
    const { response } = opened;
    offset = opened.offset;
    const refusal = lengthRefusal(response, url, offset, archive.size);
    if (refusal !== null) {
      discard(response);
      await startOver();
      throw refusal;
    }
    const resumable = isResumable(response, offset, archive.size);
    if (offset === 0) {
      await fs.promises.rm(partial, { force: true });
      if (resumable) await records.write(metaName, { url: url.href, size: archive.size, sha512: archive.sha512, validator: validatorOf(response) });
      else await records.remove(metaName);
    }
    const report = progressReporter(onProgress, { total: archive.size, offset, now });
    let received;
    try {
      received = await receive({ response, partial, offset, size: archive.size, url, dir, signal, report, resumable });
    } catch (error) {
      if (!resumable || (error instanceof HandoverError && error.code === 'ERR_HANDOVER_CHECKSUM')) await startOver();
      throw error;
    }
    if (received.digest !== archive.sha512) {
      await startOver();
      throw checksumError(`The download from ${url.href} does not match the SHA-512 the update was signed with.`);
    }
    // The hash held; now the structure, then the file takes its name.
    await orStartOver(placeIfSigned(partial, target, archive, url, received.identity, asar));
    await records.remove(metaName);
    return result;
  }

  // Checks the file at `partial` and renames it to `target`, through one
  // descriptor: the file checked is the one that was hashed (`identity`,
  // its device and inode; null: it is hashed here), and the name it takes
  // is checked to be that file after the rename. Resolves false when the
  // file is not the signed archive by its hash; rejects when its structure
  // is wrong or the path was taken by another file.
  async function placeIfSigned(partial, target, archive, url, identity, asar) {
    const handle = await fs.promises.open(partial, 'r');
    try {
      const { dev, ino } = await handle.stat();
      const replaced = () => checksumError(`The downloaded file ${partial} was replaced by another while it was checked.`);
      if (identity !== null && (identity.dev !== dev || identity.ino !== ino)) throw replaced();
      if (identity === null && (await hashOpenFile(handle, 'sha512', 'base64')) !== archive.sha512) return false;
      const problem = asar ? await asarProblemOf(handle) : null;
      if (problem !== null) throw archiveError(problem, url);
      await fs.promises.rename(partial, target);
      const placed = await fs.promises.stat(target);
      if (placed.dev !== dev || placed.ino !== ino) {
        await fs.promises.rm(target, { force: true });
        throw replaced();
      }
      return true;
    } finally {
      await handle.close();
    }
  }

  async function downloadOnce(job) {
    const key = nodePath.resolve(job.dir, job.name ?? `app-${job.version}.asar`);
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
