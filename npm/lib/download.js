'use strict';
// The archive's download: streamed to a work file beside its final name,
// hashed as it is written, capped at the signed size, resumed after a cut,
// and checked whole (hash, then asar structure) before it takes its name.
//
//   <dir>/app-<version>.asar.partial        the bytes so far
//   <dir>/app-<version>.asar.partial.json   what they are: URL, size, hash, validator
//   <dir>/app-<version>.asar.lock           held by the one process downloading it
//   <dir>/app-<version>.asar.br.partial     the compressed archive so far (and its .json)
//   <dir>/app-<version>.asar                the verified archive
//
// Which bytes are fetched, in this order:
//   - a resume of a cut plain or compressed download, when one is waiting;
//   - only what changed, when the manifest has a chunk index and an
//     installed archive is given (differential.js): the new archive is
//     assembled in the .partial file from the installed archive's chunks and
//     ranges fetched, and taken only if its SHA-512 is the signed one;
//   - the compressed archive, when the manifest has one: fetched and resumed
//     like the plain one, checked against its own signed hash, then decoded
//     into the .partial file, capped at the archive's signed size;
//   - the plain archive.
// Each of the first ways falls back to the next quietly (the result's
// `differential` tells which way it went); only the last one's failure is
// the download's.
//
// Bytes are kept for a resume only when the response was the archive as far
// as it went: a 200 or 206 that names the signed size, with a strong
// validator to send as If-Range, not re-encoded on the way. Anything else
// (an error page, a server that cannot resume) is removed when it breaks
// off, so that the next attempt starts clean.
//
// The file that takes the archive's name is the file that was written: its
// device and inode are compared before and after the rename, and it is
// hashed again through its own descriptor once it has its name, after the
// last write.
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
const { downloadDifferential, Fallback } = require('./differential.js');
const { decompressInto } = require('./decompress.js');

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
// unless the last call had it all. `reused` is what was copied locally;
// `total` may be given with each call (a differential download knows it
// only once it has planned).
function progressReporter(onProgress, { total, offset, now }) {
  const started = now();
  let last = -Infinity;
  let lastSeen = '';
  return (transferred, final = false, { reused = 0, total: known = total } = {}) => {
    const at = now();
    const seen = `${transferred}/${reused}`;
    if (!onProgress || (!final && at - last < PROGRESS_INTERVAL_MS) || (final && seen === lastSeen)) return;
    last = at;
    lastSeen = seen;
    const seconds = (at - started) / 1000;
    onProgress({ transferred, total: known, reused, bytesPerSecond: seconds > 0 ? Math.round((transferred - offset) / seconds) : 0 });
  };
}

// `path` is the path module of the platform whose paths `dir` holds (the
// host's by default; Windows' for a Windows app tested elsewhere).
function createDownloader({ fs, now = () => Date.now(), path = nodePath }) {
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
    const target = path.join(dir, job.name ?? `app-${version}.asar`);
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

  async function downloadLocked(job) {
    const { url, archive, version, dir, target, asar = true } = job;
    const name = path.basename(target);
    const partial = `${target}.partial`;
    const records = createStateStore(fs, dir, writeFailure, path);
    const result = { path: target, version, size: archive.size, sha512: archive.sha512, differential: null };
    if ((await sizeOf(target)) > 0) {
      if (await isVerified(target, archive, asar)) return result;
      await fs.promises.rm(target, { force: true });
    }
    const plain = { url, size: archive.size, sha512: archive.sha512, partial, metaName: `${name}.partial` };
    const compressed = job.compressed && {
      ...job.compressed,
      partial: `${target}.br.partial`,
      metaName: `${name}.br.partial`,
    };
    const waiting = { plain: await resumeOffset(records, plain), compressed: compressed ? await resumeOffset(records, compressed) : 0 };

    if (job.differential && waiting.plain === 0 && waiting.compressed === 0) {
      const figures = await differentially(job, plain, records);
      if (figures !== null) return { ...result, differential: figures };
    }
    if (compressed && waiting.plain === 0) {
      if (await fromCompressed(job, compressed, plain, records)) return result;
    }
    const identity = await fetchFile(job, plain, records);
    await orStartOver(records, plain, placeIfSigned(partial, target, archive, url, identity, asar));
    await records.remove(plain.metaName);
    return result;
  }

  async function startOver(records, file) {
    await fs.promises.rm(file.partial, { force: true });
    await records.remove(file.metaName);
  }

  // A check after which the bytes so far are not the file's.
  function orStartOver(records, file, promise) {
    return promise.catch(async (error) => {
      await startOver(records, file);
      throw error;
    });
  }

  // The resume record of `file` when it is the same file at the same URL.
  async function resumeRecord(records, file) {
    const meta = await records.read(file.metaName).catch(() => null);
    const same =
      meta !== null && meta.url === file.url.href && meta.size === file.size && meta.sha512 === file.sha512 && typeof meta.validator === 'string';
    return same ? meta : null;
  }

  // How many bytes of `file` wait to be resumed.
  async function resumeOffset(records, file) {
    if ((await resumeRecord(records, file)) === null) return 0;
    const offset = await sizeOf(file.partial);
    return offset > file.size ? 0 : offset;
  }

  // The new archive from the installed one and the ranges that changed,
  // placed under its name: the figures, or null when it fell back (nothing
  // of it is left then).
  async function differentially({ fetch: fetchImpl, url, archive, differential, compressed, target, signal, transport, onProgress }, plain, records) {
    await startOver(records, plain);
    let report = null;
    let figures;
    try {
      figures = await downloadDifferential({
        fs,
        fetch: fetchImpl,
        url,
        archive,
        chunks: differential.chunks,
        installedAsar: differential.installedAsar,
        cheaperWhole: compressed?.size,
        work: plain.partial,
        signal,
        transport,
        onProgress: ({ fetched, reused, total }) => {
          report ??= progressReporter(onProgress, { total, offset: 0, now });
          report(fetched, false, { reused, total });
        },
      });
    } catch (error) {
      if (error instanceof Fallback) return null;
      throw error;
    }
    await orStartOver(records, plain, placeIfSigned(plain.partial, target, archive, url, figures.identity, true));
    const { reusedBytes, fetchedBytes, requests } = figures;
    report?.(fetchedBytes - figures.indexBytes, true, { reused: reusedBytes, total: fetchedBytes - figures.indexBytes });
    return { reusedBytes, fetchedBytes, requests };
  }

  // The archive from its compressed file: true once it is in place; false
  // when the compressed file, though signed, does not decode to the archive
  // (the plain archive is fetched then). Nothing of it is left either way.
  async function fromCompressed(job, compressed, plain, records) {
    const { archive, url, target, signal, dir } = job;
    await fetchFile(job, compressed, records);
    let decoded = null;
    try {
      decoded = await decompressInto(fs, compressed.partial, plain.partial, archive.size, signal);
    } catch (error) {
      await startOver(records, plain);
      if (error instanceof HandoverError) throw error;
      throw writeFailure('written', dir, error);
    } finally {
      await startOver(records, compressed);
    }
    if (decoded === null || decoded.digest !== archive.sha512) {
      await startOver(records, plain);
      return false;
    }
    await orStartOver(records, plain, placeIfSigned(plain.partial, target, archive, url, decoded.identity, true));
    return true;
  }

  // Fetches `file` ({ url, size, sha512, partial, metaName }) into its
  // partial file, resuming what waits there, until its SHA-512 is the signed
  // one: resolves with the identity of the file that was hashed.
  async function fetchFile({ fetch: fetchImpl, dir, onProgress, signal, transport }, file, records) {
    const { url, partial, metaName } = file;
    const meta = await resumeRecord(records, file);
    let offset = await resumeOffset(records, file);
    // All of it arrived before but was never checked: checked like new bytes.
    if (offset === file.size) {
      const held = await hashFile(fs, partial, 'sha512', 'base64').catch(() => null);
      if (held !== null && held.digest === file.sha512) return { dev: held.dev, ino: held.ino };
      offset = 0;
    }
    if (offset === 0) await startOver(records, file);

    const asked = { validator: meta?.validator, size: file.size, signal, transport };
    let opened;
    try {
      opened = await open(fetchImpl, url, { ...asked, offset });
      if (opened === null) {
        await startOver(records, file);
        opened = await open(fetchImpl, url, { ...asked, offset: 0 });
      }
    } catch (error) {
      // Another range: nothing of it is the file. A failed connection
      // keeps the bytes so far.
      if (error.code === 'ERR_HANDOVER_CHECKSUM') await startOver(records, file);
      throw error;
    }
    const { response } = opened;
    offset = opened.offset;
    const refusal = lengthRefusal(response, url, offset, file.size);
    if (refusal !== null) {
      discard(response);
      await startOver(records, file);
      throw refusal;
    }
    const resumable = isResumable(response, offset, file.size);
    if (offset === 0) {
      await fs.promises.rm(partial, { force: true });
      if (resumable) await records.write(metaName, { url: url.href, size: file.size, sha512: file.sha512, validator: validatorOf(response) });
      else await records.remove(metaName);
    }
    const report = progressReporter(onProgress, { total: file.size, offset, now });
    let received;
    try {
      received = await receive({ response, partial, offset, size: file.size, url, dir, signal, report, resumable });
    } catch (error) {
      if (!resumable || (error instanceof HandoverError && error.code === 'ERR_HANDOVER_CHECKSUM')) await startOver(records, file);
      throw error;
    }
    if (received.digest !== file.sha512) {
      await startOver(records, file);
      throw checksumError(`The download from ${url.href} does not match the SHA-512 the update was signed with.`);
    }
    return received.identity;
  }

  // Renames the file at `partial` to `target` and checks it there, through
  // one descriptor: the file renamed is the one that was written
  // (`identity`, its device and inode), the name it takes is checked to be
  // that file, and its hash and structure are read through the descriptor
  // after the rename, the last step before the download resolves. Bytes put
  // into the file by another writer after they were hashed as they came (a
  // second process that took its work file over) are found here; so is a
  // write while it is read, by the file's time. Rejects, with nothing left
  // under `target`, when the file is not the signed one.
  async function placeIfSigned(partial, target, archive, url, identity, asar) {
    const handle = await fs.promises.open(partial, 'r');
    let placed = null;
    try {
      const { dev, ino } = await handle.stat();
      const replaced = () => checksumError(`The downloaded file ${partial} was replaced by another while it was checked.`);
      if (identity !== null && (identity.dev !== dev || identity.ino !== ino)) throw replaced();
      await fs.promises.rename(partial, target);
      const named = await fs.promises.stat(target);
      if (named.dev !== dev || named.ino !== ino) {
        await fs.promises.rm(target, { force: true });
        throw replaced();
      }
      placed = { dev, ino };
      const before = await handle.stat({ bigint: true });
      const digest = await hashOpenFile(handle, 'sha512', 'base64');
      const problem = digest === archive.sha512 && asar ? await asarProblemOf(handle) : null;
      const after = await handle.stat({ bigint: true });
      if (after.mtimeNs !== before.mtimeNs || after.size !== before.size || digest !== archive.sha512) {
        throw checksumError(`The download from ${url.href} was changed by another writer after it was hashed: it no longer matches the SHA-512 the update was signed with.`);
      }
      if (problem !== null) throw archiveError(problem, url);
      return true;
    } catch (error) {
      if (placed !== null) {
        const named = await fs.promises.stat(target).catch(() => null);
        if (named !== null && named.dev === placed.dev && named.ino === placed.ino) await fs.promises.rm(target, { force: true });
      }
      throw error;
    } finally {
      await handle.close();
    }
  }

  async function downloadOnce(job) {
    const key = path.resolve(job.dir, job.name ?? `app-${job.version}.asar`);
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
