'use strict';
// The archive's download: streamed to a work file beside its final name,
// hashed as it is written, capped at the signed size, resumed after a cut,
// and checked whole (hash, then asar structure) before it takes its name.
//
//   <dir>/app-<version>.asar.partial        the bytes so far
//   <dir>/app-<version>.asar.partial.json   what they are: URL, size, hash, validator
//   <dir>/app-<version>.asar.lock           held by the one process downloading it
//   <dir>/app-<version>.asar.br.partial     the compressed archive so far (and its .json)
//   <dir>/app-<version>.asar.zst.partial    a delta so far (and its .json)
//   <dir>/app-<version>.asar.decoded.partial  the archive decoded from a delta
//   <dir>/app-<version>.asar                the verified archive
//
// Which bytes are fetched: the first of these ways that works.
//   - delta: a delta from the installed archive, when the release has one
//     (delta.js): fetched and resumed like the plain file, checked against
//     its own signed hash, then decoded with the installed archive as its
//     dictionary into its own work file;
//   - ranges: only what changed, when the manifest has a chunk index and an
//     installed archive is given (differential.js): the new archive is
//     assembled in the .partial file from the installed archive's chunks and
//     ranges fetched, and taken only if its SHA-512 is the signed one;
//   - compressed: the compressed file, when the manifest has one: fetched
//     and resumed like the plain one, checked against its own signed hash,
//     then decoded into the .partial file, capped at the signed size;
//   - whole: the plain file.
// A cut download waiting to be resumed goes first: a plain one skips the
// ranges and the compressed way, a compressed one skips the ranges, and
// either skips the delta when fewer of its bytes are left to fetch than
// the delta has (a delta that fails leaves it as it was).
// Any failure of a way but the last (an error status, a cut, a stall past
// the idle limit, bytes that are not the signed ones, a file that does not
// decode) leaves it for the next one in the same call; only the whole
// file's failure is the download's. An abort, a failed write, or a file
// that is the signed one and still no archive end the download at once.
// Each way considered and left goes into the result's `reasons` and the
// app's log (download-trail.js), and `way` names the one that gave the file
// ('cached' when a verified file was found in place). A cut compressed file
// keeps its bytes for a resume when the server sent them resumably, until
// the file is in place by any way.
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
const { request, discard, statusError, downloadError, abortError, isAbort, shownUrl, ofKind, kindOf } = require('./transport.js');
const { downloadDifferential, Fallback } = require('./differential.js');
const { decompressInto, DecodeFailure } = require('./decompress.js');
const { createProgress } = require('./progress.js');
const { createTrail } = require('./download-trail.js');
const { downloadDelta } = require('./delta.js');

// Downloads run here, by final path: two at once into one file would mix
// their bytes.
const running = new Set();

function checksumError(message) {
  return ofKind(new HandoverError('ERR_HANDOVER_CHECKSUM', `${message} The partial download was removed; nothing was installed.`), 'hash-mismatch');
}

function archiveError(problem, url) {
  return new HandoverError(
    'ERR_HANDOVER_ARCHIVE',
    `The download from ${shownUrl(url)} is not a well-formed asar archive: ${problem}. It was removed; nothing was installed.`,
  );
}

// A failure of this machine (its disk, its folder), not of the way: no
// other way would do better.
function writeFailure(what, dir, cause) {
  return ofKind(downloadError(`The download could not be ${what} in ${dir} (${cause.code ?? cause.message}). Nothing was installed.`, cause), 'write');
}

// The reason code under which a failed way is left for the next one, or
// null when the failure ends the download (an abort, a failed write, a
// busy lock, a signed file that is no archive).
function leavingReason(error) {
  if (!(error instanceof HandoverError)) return null;
  const kind = kindOf(error);
  if (kind === 'write') return null;
  if (kind !== null) return kind;
  if (error.code === 'ERR_HANDOVER_CHECKSUM') return 'hash-mismatch';
  if (error.code === 'ERR_HANDOVER_INSECURE') return 'http-error';
  if (error.code === 'ERR_HANDOVER_DOWNLOAD') return 'transport';
  return null;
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

  // `name` defaults to the archive's; `asar: false` downloads a file that is
  // not an archive (the unpacked folder's tar), whose structure is not checked here.
  // `file` ('archive', 'unpacked') names it in the trail; `progress` and
  // `trail` are the call's (progress.js, download-trail.js), made here when
  // not given. `unavailable` ({ ranges, compressed }: { reason, message })
  // says why a way has nothing to go on, for the trail.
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
    const { url, archive, version, dir, target, asar = true, trail, progress, file: label = 'archive' } = job;
    const name = path.basename(target);
    const partial = `${target}.partial`;
    const records = createStateStore(fs, dir, writeFailure, path);
    const result = { path: target, version, size: archive.size, sha512: archive.sha512, differential: null, way: 'cached' };
    const compressed = {
      ...job.compressed,
      partial: `${target}.br.partial`,
      metaName: `${name}.br.partial`,
    };
    if ((await sizeOf(target)) > 0) {
      if (await isVerified(target, archive, asar)) {
        progress.reuse(archive.size);
        trail.info(`${what(label)} is here already, downloaded and verified`);
        return result;
      }
      await fs.promises.rm(target, { force: true });
    }
    const plain = { url, size: archive.size, sha512: archive.sha512, partial, metaName: `${name}.partial` };
    const waiting = { plain: await resumeOffset(records, plain), compressed: job.compressed ? await resumeOffset(records, compressed) : 0 };
    const leave = (way, reason, message) => trail.leave(label, way, reason, message);

    if (job.delta) {
      const taken = await fromDelta(job, plain, compressed, waiting, records);
      if (taken) {
        trail.took(label, 'delta', `: ${taken.size} bytes from ${taken.from.version} for ${archive.size}`);
        return { ...result, way: 'delta' };
      }
    } else if (job.unavailable?.delta) {
      leave('delta', job.unavailable.delta.reason, job.unavailable.delta.message);
    }

    if (job.differential) {
      if (waiting.plain > 0 || waiting.compressed > 0) {
        const which = waiting.plain > 0 ? 'whole' : 'compressed';
        leave('ranges', 'resume-pending', `a cut download of the ${which} file waits to be resumed`);
      } else {
        const figures = await differentially(job, plain, records);
        if (figures !== null) {
          trail.took(label, 'ranges', `: ${figures.fetchedBytes} bytes fetched in ${figures.requests} requests, ${figures.reusedBytes} reused`);
          return { ...result, differential: figures, way: 'ranges' };
        }
      }
    } else if (job.unavailable?.ranges) {
      leave('ranges', job.unavailable.ranges.reason, job.unavailable.ranges.message);
    }

    if (job.compressed) {
      if (waiting.plain > 0) leave('compressed', 'resume-pending', 'a cut download of the whole file waits to be resumed');
      else if (await fromCompressed(job, compressed, plain, records)) {
        trail.took(label, 'compressed', ` (${job.compressed.size} bytes for ${archive.size})`);
        return { ...result, way: 'compressed' };
      }
    } else if (job.unavailable?.compressed) {
      leave('compressed', job.unavailable.compressed.reason, job.unavailable.compressed.message);
    }

    const identity = await fetchFile(job, plain, records);
    await orStartOver(records, plain, placeIfSigned(partial, target, archive, url, identity, asar));
    await records.remove(plain.metaName);
    progress.finish();
    // A compressed file cut earlier is of no use any more; the file is in
    // place whatever becomes of it.
    await startOver(records, compressed).catch(() => {});
    trail.took(label, 'whole');
    return { ...result, way: 'whole' };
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
      meta !== null && meta.url === shownUrl(file.url) && meta.size === file.size && meta.sha512 === file.sha512 && typeof meta.validator === 'string';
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
  // of it is left then; the trail says why).
  async function differentially(job, plain, records) {
    const { fetch: fetchImpl, url, archive, differential, compressed, target, signal, transport, progress, trail } = job;
    await startOver(records, plain);
    progress.start({ total: undefined });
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
        onProgress: ({ fetched, reused, total }) => progress.update(fetched, { reused, total }),
      });
    } catch (error) {
      if (!(error instanceof Fallback)) throw error;
      progress.leave();
      trail.leave(job.file ?? 'archive', 'ranges', error.reason, error.message);
      return null;
    }
    await orStartOver(records, plain, placeIfSigned(plain.partial, target, archive, url, figures.identity, true));
    const { reusedBytes, fetchedBytes, requests } = figures;
    progress.update(fetchedBytes - figures.indexBytes, { reused: reusedBytes, total: fetchedBytes - figures.indexBytes });
    progress.finish();
    return { reusedBytes, fetchedBytes, requests };
  }

  // The archive from a delta (delta.js): the delta taken once the archive
  // is in place, and the cut files of the other ways are of no more use;
  // false when the way was left (the trail says why).
  async function fromDelta(job, plain, compressed, waiting, records) {
    const left = (file, offset) => (offset > 0 ? file.size - offset : null);
    const io = {
      fs,
      path,
      fetchFile: (file) => fetchFile(job, file, records),
      place: (partial, identity) => placeIfSigned(partial, job.target, job.archive, job.url, identity, true),
      startOver: (file) => startOver(records, file),
      leavingReason,
      waiting: left(plain, waiting.plain) ?? left(compressed, waiting.compressed),
    };
    const taken = await downloadDelta(job, io);
    if (!taken) return false;
    await startOver(records, plain);
    if (job.compressed) await startOver(records, compressed);
    return taken;
  }

  // The file from its compressed file: true once it is in place; false when
  // the compressed way was left (the trail says why): its file could not
  // be had, or though signed it does not decode to the file. Nothing of it
  // is left then, but the bytes of a resumable cut, for a later call.
  async function fromCompressed(job, compressed, plain, records) {
    const { archive, url, target, signal, dir, asar = true, progress, trail } = job;
    const leave = (reason, message) => {
      progress.leave();
      trail.leave(job.file ?? 'archive', 'compressed', reason, message);
      return false;
    };
    try {
      await fetchFile(job, compressed, records);
    } catch (error) {
      const reason = leavingReason(error);
      if (reason === null) throw error;
      return leave(reason, error.message);
    }
    let decoded;
    try {
      decoded = await decompressInto(fs, compressed.partial, plain.partial, archive.size, signal);
    } catch (error) {
      await startOver(records, plain);
      await startOver(records, compressed);
      if (error instanceof DecodeFailure) return leave('decode-error', `The compressed file from ${shownUrl(compressed.url)} is signed, but ${error.message}.`);
      if (error instanceof HandoverError) throw error;
      throw writeFailure('written', dir, error);
    }
    await startOver(records, compressed);
    if (decoded.digest !== archive.sha512) {
      await startOver(records, plain);
      return leave('hash-mismatch', `The compressed file from ${shownUrl(compressed.url)} is signed, but it decodes to other bytes than the signed ones.`);
    }
    await orStartOver(records, plain, placeIfSigned(plain.partial, target, archive, url, decoded.identity, asar));
    progress.finish();
    return true;
  }

  // Fetches `file` ({ url, size, sha512, partial, metaName }) into its
  // partial file, resuming what waits there, until its SHA-512 is the signed
  // one: resolves with the identity of the file that was hashed.
  async function fetchFile({ fetch: fetchImpl, dir, signal, transport, progress, trail, file: label = 'archive' }, file, records) {
    const { url, partial, metaName } = file;
    const meta = await resumeRecord(records, file);
    let offset = await resumeOffset(records, file);
    // All of it arrived before but was never checked: checked like new bytes.
    if (offset === file.size) {
      const held = await hashFile(fs, partial, 'sha512', 'base64').catch(() => null);
      if (held !== null && held.digest === file.sha512) {
        progress.start({ total: file.size, offset: file.size });
        return { dev: held.dev, ino: held.ino };
      }
      offset = 0;
    }
    if (offset === 0) await startOver(records, file);

    const asked = { validator: meta?.validator, size: file.size, signal, transport };
    let opened;
    try {
      opened = await open(fetchImpl, url, { ...asked, offset });
      if (opened === null) {
        trail.info(`${what(label)}: the server did not resume ${shownUrl(url)} from byte ${offset}; starting over`);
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
      if (resumable) await records.write(metaName, { url: shownUrl(url), size: file.size, sha512: file.sha512, validator: validatorOf(response) });
      else await records.remove(metaName);
    } else {
      trail.info(`${what(label)}: resuming ${shownUrl(url)} from byte ${offset} of ${file.size}`);
    }
    progress.start({ total: file.size, offset });
    const report = (received) => progress.update(received);
    let received;
    try {
      received = await receive({ response, partial, offset, size: file.size, url, dir, signal, report, resumable });
    } catch (error) {
      if (!resumable || (error instanceof HandoverError && error.code === 'ERR_HANDOVER_CHECKSUM')) await startOver(records, file);
      throw error;
    }
    if (received.digest !== file.sha512) {
      await startOver(records, file);
      throw checksumError(`The download from ${shownUrl(url)} does not match the SHA-512 the update was signed with.`);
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

  async function downloadOnce(given) {
    const job = { ...given, progress: given.progress ?? createProgress(given.onProgress, now), trail: given.trail ?? createTrail(null, given.version) };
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

function what(label) {
  return label === 'unpacked' ? 'the unpacked tar' : 'the archive';
}

module.exports = { createDownloader };
