'use strict';
// The second half of a download whose release carries app.asar.unpacked:
// once the archive is in, the files its header lists as unpacked are
// compared with the installed folder; only when one differs is the release's
// tar fetched (like the archive: streamed, capped, hashed, resumable, from
// its compressed file when the release has a smaller one, falling back to
// the plain tar), extracted, and the extraction checked against the header.
//
//   <dir>/app-<version>.asar.unpacked.tar   the verified tar, kept for a repeat call
//   <dir>/app-<version>.asar.unpacked.lock  held while the tar is fetched, extracted and checked
//   <dir>/<version>/app.asar.unpacked       the extracted folder
//
// The tar's download, its extraction and the cleanup of a refused one run
// under one lock (download-lock.js): a second instance that asks for the
// same version meanwhile is refused with ERR_HANDOVER_BUSY, rather than
// extracting over the first one's folder or removing its verified tar.

const nodePath = require('path');
const { HandoverError } = require('../errors.js');
const { unpackedFiles } = require('../release/asar-header.js');
const { folderMismatches, listMismatches, extractTar } = require('../unpacked/unpacked.js');
const { TarError } = require('../unpacked/tar.js');
const { acquireDownloadLock } = require('./download-lock.js');
const { downloadError, shownUrl } = require('./transport.js');

function archiveError(message) {
  return new HandoverError('ERR_HANDOVER_ARCHIVE', `${message} It was removed; nothing was installed.`);
}

// Where the download of a version's unpacked folder lives in `dir`: the
// verified tar, the folder extracted from it, and the lock held meanwhile.
function unpackedDownloadPaths(path, dir, version) {
  return {
    tar: path.join(dir, `app-${version}.asar.unpacked.tar`),
    folder: path.join(dir, version, 'app.asar.unpacked'),
    lock: path.join(dir, `app-${version}.asar.unpacked.lock`),
  };
}

// Resolves with { path, way }: the extracted folder and the way its tar
// came (download.js), or null when the release has no tar,
// the new archive lists no unpacked file, or the installed folder
// (`<installedAsar>.unpacked`; none when `installedAsar` is null) already
// holds every file the new archive lists,
// by size and integrity hash. A listed file without a hash cannot be shown
// to match, so it brings the tar. `unpacked` is { url, size, sha512,
// compressed }, `compressed` (the tar in Brotli, smaller) or null with
// `unavailable` saying why. `path` is the path module of the app's
// platform, whose paths `job.dir` and `installedAsar` are.
async function downloadUnpacked({ fs, downloader, job, unpacked, archivePath, installedAsar, path = nodePath }) {
  if (unpacked === null) return null;
  const expected = await unpackedFiles(fs.promises, archivePath);
  const installedHoldsAll =
    expected.length === 0 ||
    (installedAsar !== null && (await folderMismatches(fs, `${installedAsar}.unpacked`, expected, { requireHash: true, join: path.join })).length === 0);
  if (installedHoldsAll) {
    job.trail?.info(expected.length === 0 ? 'the new archive lists no unpacked file: the unpacked tar is not needed' : 'app.asar.unpacked holds every file the new archive lists: the unpacked tar is not needed');
    return null;
  }
  const paths = unpackedDownloadPaths(path, job.dir, job.version);
  const release = await acquireDownloadLock(fs, paths.lock, {
    version: job.version,
    dir: job.dir,
    failure: (error) => downloadError(`The unpacked folder could not be locked in ${job.dir} (${error.code ?? error.message}). Nothing was installed.`, error),
  });
  try {
    return await fetchAndExtract({ fs, downloader, job, unpacked, expected, path, paths });
  } finally {
    await release();
  }
}

// The tar fetched (or found verified) and extracted into its folder, which
// is checked against the header; under the lock of the version's unpacked
// folder.
async function fetchAndExtract({ fs, downloader, job, unpacked, expected, path, paths }) {
  const { tar: tarPath, folder: target } = paths;
  const url = new URL(unpacked.url);
  const tar = await downloader.download({
    ...job,
    url,
    archive: { size: unpacked.size, sha512: unpacked.sha512 },
    name: path.basename(tarPath),
    // Not an archive: its entries are judged as it is extracted.
    asar: false,
    file: 'unpacked',
    differential: null,
    compressed: unpacked.compressed ?? null,
    unavailable: { compressed: unpacked.unavailable ?? null },
  });
  const removeAll = async () => {
    await fs.promises.rm(target, { recursive: true, force: true }).catch(() => {});
    await fs.promises.rm(tar.path, { force: true }).catch(() => {});
    // The version's folder, when the extraction made it and nothing else is in it.
    await fs.promises.rmdir(path.dirname(target)).catch(() => {});
  };
  try {
    await fs.promises.mkdir(path.dirname(target), { recursive: true });
    await extractTar(fs, tar.path, target, path);
  } catch (error) {
    await removeAll();
    if (error instanceof TarError) throw archiveError(`The unpacked tar from ${shownUrl(url)} is refused: ${error.message}.`);
    throw new HandoverError(
      'ERR_HANDOVER_DOWNLOAD',
      `The unpacked tar could not be extracted into ${target} (${error.code ?? error.message}). Nothing was installed.`,
      { cause: error },
    );
  }
  const wrong = await folderMismatches(fs, target, expected, { join: path.join });
  if (wrong.length > 0) {
    await removeAll();
    throw archiveError(`The unpacked tar from ${shownUrl(url)} does not hold the unpacked files the new archive lists: ${listMismatches(wrong)}.`);
  }
  return { path: target, way: tar.way };
}

module.exports = { downloadUnpacked, unpackedDownloadPaths };
