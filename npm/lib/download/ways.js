'use strict';
// The ways a download can take, in the order download.js tries them:
//   ranges      only what changed: the new file assembled from the
//               installed archive's chunks and the ranges fetched
//               (chunks/differential.js)
//   compressed  the compressed file, fetched and resumed like the plain
//               one, checked against its own signed hash, then decoded
//   whole       the plain file
// Each way but the last resolves with what it gave, or with nothing when it
// was left for the next one (the trail says why); it rejects only for what
// ends the download (an abort, a failed write, a signed file that is no
// archive). `ctx` is the downloader's context ({ fs, now, path }); `work`
// the download's work files (resume.js) and its resume records; `waiting`
// the bytes of each that wait to be resumed.

const { HandoverError } = require('../errors.js');
const { shownUrl, kindOf } = require('./transport.js');
const { downloadDifferential, Fallback } = require('../chunks/differential.js');
const { decompressInto, DecodeFailure } = require('./decompress.js');
const { writeFailure } = require('./download-errors.js');
const { startOver, orStartOver } = require('./resume.js');
const { placeIfSigned } = require('./place.js');
const { fetchFile } = require('./fetch-file.js');
const { downloadDelta } = require('./delta.js');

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

function leave(job, way, reason, message) {
  job.trail.leave(job.file ?? 'archive', way, reason, message);
}

// The delta way, where the release has a delta from the installed archive
// (delta.js): fetched and resumed like the plain file, checked against its
// own signed hash, then decoded with the installed archive as its
// dictionary. What it took once the archive is in place (the cut files of
// the other ways are then of no more use), or false when it was left.
async function byDelta(ctx, job, work, waiting) {
  if (!job.delta) {
    if (job.unavailable?.delta) leave(job, 'delta', job.unavailable.delta.reason, job.unavailable.delta.message);
    return false;
  }
  const { plain, compressed, records } = work;
  const left = (file, offset) => (offset > 0 ? file.size - offset : null);
  const io = {
    fs: ctx.fs,
    path: ctx.path,
    fetchFile: (file) => fetchFile(ctx, job, file, records),
    place: (partial, identity) => placeIfSigned(ctx, partial, job.target, job.archive, job.url, identity, true),
    startOver: (file) => startOver(ctx, records, file),
    leavingReason,
    waiting: left(plain, waiting.plain) ?? left(compressed, waiting.compressed),
  };
  const taken = await downloadDelta(job, io);
  if (!taken) return false;
  await startOver(ctx, records, plain);
  if (job.compressed) await startOver(ctx, records, compressed);
  job.trail.took(job.file ?? 'archive', 'delta', `: ${taken.size} bytes from ${taken.from.version} for ${job.archive.size}`);
  return taken;
}

// The ranges way, where the job has a chunk index and an installed archive
// and no cut download waits: its figures once the file is in place, or
// null when it was left.
async function byRanges(ctx, job, work, waiting) {
  if (!job.differential) {
    if (job.unavailable?.ranges) leave(job, 'ranges', job.unavailable.ranges.reason, job.unavailable.ranges.message);
    return null;
  }
  if (waiting.plain > 0 || waiting.compressed > 0) {
    const which = waiting.plain > 0 ? 'whole' : 'compressed';
    leave(job, 'ranges', 'resume-pending', `a cut download of the ${which} file waits to be resumed`);
    return null;
  }
  const figures = await differentially(ctx, job, work);
  if (figures !== null) job.trail.took(job.file ?? 'archive', 'ranges', `: ${figures.fetchedBytes} bytes fetched in ${figures.requests} requests, ${figures.reusedBytes} reused`);
  return figures;
}

// The new archive from the installed one and the ranges that changed,
// placed under its name: the figures, or null when it fell back (nothing
// of it is left then; the trail says why).
async function differentially(ctx, job, { plain, records }) {
  const { fetch: fetchImpl, url, archive, differential, compressed, target, signal, transport, progress } = job;
  await startOver(ctx, records, plain);
  progress.start({ total: undefined });
  let figures;
  try {
    figures = await downloadDifferential({
      fs: ctx.fs,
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
    leave(job, 'ranges', error.reason, error.message);
    return null;
  }
  await orStartOver(ctx, records, plain, placeIfSigned(ctx, plain.partial, target, archive, url, figures.identity, true));
  const { reusedBytes, fetchedBytes, requests } = figures;
  progress.update(fetchedBytes - figures.indexBytes, { reused: reusedBytes, total: fetchedBytes - figures.indexBytes });
  progress.finish();
  return { reusedBytes, fetchedBytes, requests };
}

// The compressed way, where the job has a compressed file and no cut
// download of the plain one waits: true once the file is in place, false
// when it was left.
async function byCompressed(ctx, job, work, waiting) {
  if (!job.compressed) {
    if (job.unavailable?.compressed) leave(job, 'compressed', job.unavailable.compressed.reason, job.unavailable.compressed.message);
    return false;
  }
  if (waiting.plain > 0) {
    leave(job, 'compressed', 'resume-pending', 'a cut download of the whole file waits to be resumed');
    return false;
  }
  if (!(await fromCompressed(ctx, job, work))) return false;
  job.trail.took(job.file ?? 'archive', 'compressed', ` (${job.compressed.size} bytes for ${job.archive.size})`);
  return true;
}

// The file from its compressed file: true once it is in place; false when
// the compressed way was left (the trail says why): its file could not
// be had, or though signed it does not decode to the file. Nothing of it
// is left then, but the bytes of a resumable cut, for a later call.
async function fromCompressed(ctx, job, { plain, compressed, records }) {
  const { archive, url, target, signal, dir, asar = true, progress } = job;
  const left = (reason, message) => {
    progress.leave();
    leave(job, 'compressed', reason, message);
    return false;
  };
  try {
    await fetchFile(ctx, job, compressed, records);
  } catch (error) {
    const reason = leavingReason(error);
    if (reason === null) throw error;
    return left(reason, error.message);
  }
  let decoded;
  try {
    decoded = await decompressInto(ctx.fs, compressed.partial, plain.partial, archive.size, signal);
  } catch (error) {
    await startOver(ctx, records, plain);
    await startOver(ctx, records, compressed);
    if (error instanceof DecodeFailure) return left('decode-error', `The compressed file from ${shownUrl(compressed.url)} is signed, but ${error.message}.`);
    if (error instanceof HandoverError) throw error;
    throw writeFailure('written', dir, error);
  }
  await startOver(ctx, records, compressed);
  if (decoded.digest !== archive.sha512) {
    await startOver(ctx, records, plain);
    return left('hash-mismatch', `The compressed file from ${shownUrl(compressed.url)} is signed, but it decodes to other bytes than the signed ones.`);
  }
  await orStartOver(ctx, records, plain, placeIfSigned(ctx, plain.partial, target, archive, url, decoded.identity, asar));
  progress.finish();
  return true;
}

// The whole way: the plain file, fetched (or resumed) and placed. Its
// failure is the download's.
async function whole(ctx, job, { plain, compressed, records }) {
  const { url, archive, target, asar = true, progress } = job;
  const identity = await fetchFile(ctx, job, plain, records);
  await orStartOver(ctx, records, plain, placeIfSigned(ctx, plain.partial, target, archive, url, identity, asar));
  await records.remove(plain.metaName);
  progress.finish();
  // A compressed file cut earlier is of no use any more; the file is in
  // place whatever becomes of it.
  await startOver(ctx, records, compressed).catch(() => {});
  job.trail.took(job.file ?? 'archive', 'whole');
}

module.exports = { byDelta, byRanges, byCompressed, whole };
