'use strict';
// A download's work files and what is kept of them for a resume: each file
// fetched (the plain one, the compressed one) has a partial file beside the
// target and a resume record in the download's folder (URL, size, hash,
// validator). A record that does not name the same file at the same URL
// leaves nothing to resume. `ctx` is the downloader's context ({ fs, now,
// path }).

const { shownUrl } = require('./transport.js');

async function sizeOf(ctx, file) {
  try {
    return (await ctx.fs.promises.stat(file)).size;
  } catch {
    return 0;
  }
}

// The work files of `job` (whose `target` is its final path): the plain
// file's and the compressed file's ({ url, size, sha512, partial, metaName },
// the compressed one empty but for its names when the release has none).
function workFiles(ctx, job) {
  const { url, archive, target } = job;
  const name = ctx.path.basename(target);
  return {
    plain: { url, size: archive.size, sha512: archive.sha512, partial: `${target}.partial`, metaName: `${name}.partial` },
    compressed: { ...job.compressed, partial: `${target}.br.partial`, metaName: `${name}.br.partial` },
  };
}

async function startOver(ctx, records, file) {
  await ctx.fs.promises.rm(file.partial, { force: true });
  await records.remove(file.metaName);
}

// A check after which the bytes so far are not the file's.
function orStartOver(ctx, records, file, promise) {
  return promise.catch(async (error) => {
    await startOver(ctx, records, file);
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
async function resumeOffset(ctx, records, file) {
  if ((await resumeRecord(records, file)) === null) return 0;
  const offset = await sizeOf(ctx, file.partial);
  return offset > file.size ? 0 : offset;
}

module.exports = { sizeOf, workFiles, startOver, orStartOver, resumeRecord, resumeOffset };
