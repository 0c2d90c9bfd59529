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
//     whose base is the installed archive's SHA-512 (delta.js): fetched and
//     resumed like the plain file, checked against its own signed hash, then
//     decoded with the installed archive as its dictionary;
//   - ranges: only what changed, when the manifest has a chunk index and an
//     installed archive is given (chunks/differential.js): the new archive is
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
// as it went (fetch-file.js). The file that takes the archive's name is the
// file that was written: its device and inode are compared before and
// after the rename, and it is hashed again through its own descriptor once
// it has its name, after the last write (place.js).
// The archive is not flushed to disk here: a file found under its final name
// is verified again before it is used, and the hand-over flushes it before
// anything renames it into the app's place.
//
// Here: one download at a time per file, its lock, and the ways in order
// (ways.js). The functions take the downloader's context, `ctx`: { fs,
// now, path }.

const nodePath = require('path');
const { HandoverError } = require('../errors.js');
const { createStateStore } = require('../handover/state.js');
const { acquireDownloadLock } = require('./download-lock.js');
const { abortError } = require('./transport.js');
const { createProgress } = require('./progress.js');
const { createTrail, whatFile } = require('./download-trail.js');
const { writeFailure } = require('./download-errors.js');
const { sizeOf, workFiles, resumeOffset } = require('./resume.js');
const { isVerified } = require('./place.js');
const { byDelta, byRanges, byCompressed, whole } = require('./ways.js');

// Downloads run here, by final path: two at once into one file would mix
// their bytes.
const running = new Set();

// `name` defaults to the archive's; `asar: false` downloads a file that is
// not an archive (the unpacked folder's tar), whose structure is not checked here.
// `file` ('archive', 'unpacked') names it in the trail; `progress` and
// `trail` are the call's (progress.js, download-trail.js), made here when
// not given. `unavailable` ({ ranges, compressed }: { reason, message })
// says why a way has nothing to go on, for the trail.
async function downloadOnce(ctx, given) {
  const job = { ...given, progress: given.progress ?? createProgress(given.onProgress, ctx.now), trail: given.trail ?? createTrail(null, given.version) };
  const key = ctx.path.resolve(job.dir, job.name ?? `app-${job.version}.asar`);
  if (running.has(key)) {
    throw new HandoverError('ERR_HANDOVER_OPTIONS', `A download of version ${job.version} into ${job.dir} is running already.`);
  }
  running.add(key);
  try {
    return await download(ctx, job);
  } finally {
    running.delete(key);
  }
}

async function download(ctx, job) {
  const { version, dir, signal } = job;
  const target = ctx.path.join(dir, job.name ?? `app-${version}.asar`);
  if (signal?.aborted) throw abortError('update download', signal);
  try {
    await ctx.fs.promises.mkdir(dir, { recursive: true });
  } catch (error) {
    throw writeFailure('written', dir, error);
  }
  const release = await acquireDownloadLock(ctx.fs, `${target}.lock`, { version, dir, failure: (error) => writeFailure('locked', dir, error) });
  try {
    return await downloadLocked(ctx, { ...job, target });
  } catch (error) {
    // A file that vanished or could not be renamed is still an update error.
    if (error instanceof HandoverError) throw error;
    throw writeFailure('written', dir, error);
  } finally {
    await release();
  }
}

// The file found in place and verified, or the first way that gives it.
async function downloadLocked(ctx, job) {
  const { archive, version, dir, target, asar = true, trail, progress, file: label = 'archive' } = job;
  const result = { path: target, version, size: archive.size, sha512: archive.sha512, differential: null, way: 'cached' };
  if ((await sizeOf(ctx, target)) > 0) {
    if (await isVerified(ctx, target, archive, asar)) {
      progress.reuse(archive.size);
      trail.info(`${whatFile(label)} is here already, downloaded and verified`);
      return result;
    }
    await ctx.fs.promises.rm(target, { force: true });
  }
  const work = { ...workFiles(ctx, job), records: createStateStore(ctx.fs, dir, writeFailure, ctx.path) };
  const waiting = {
    plain: await resumeOffset(ctx, work.records, work.plain),
    compressed: job.compressed ? await resumeOffset(ctx, work.records, work.compressed) : 0,
  };
  if (await byDelta(ctx, job, work, waiting)) return { ...result, way: 'delta' };
  const figures = await byRanges(ctx, job, work, waiting);
  if (figures !== null) return { ...result, differential: figures, way: 'ranges' };
  if (await byCompressed(ctx, job, work, waiting)) return { ...result, way: 'compressed' };
  await whole(ctx, job, work);
  return { ...result, way: 'whole' };
}

// `path` is the path module of the platform whose paths `dir` holds (the
// host's by default; Windows' for a Windows app tested elsewhere).
function createDownloader({ fs, now = () => Date.now(), path = nodePath }) {
  const ctx = { fs, now, path };
  return { download: (job) => downloadOnce(ctx, job) };
}

module.exports = { createDownloader };
