'use strict';
// A downloaded file under its final name, only once it is the signed one:
// found there already and verified, or renamed there from its work file and
// checked through one descriptor. `ctx` is the downloader's context ({ fs,
// now, path }).

const { HandoverError } = require('../errors.js');
const { asarProblem, asarProblemOf } = require('../release/asar-header.js');
const { hashFile, hashOpenFile } = require('./file-hash.js');
const { shownUrl } = require('./transport.js');
const { checksumError } = require('./download-errors.js');
const { sizeOf } = require('./resume.js');

function archiveError(problem, url) {
  return new HandoverError(
    'ERR_HANDOVER_ARCHIVE',
    `The download from ${shownUrl(url)} is not a well-formed asar archive: ${problem}. It was removed; nothing was installed.`,
  );
}

// Whether `file` is the archive: its size, its hash and its structure
// (`asar`: false for a file that is not an archive).
async function isVerified(ctx, file, archive, asar) {
  if ((await sizeOf(ctx, file)) !== archive.size) return false;
  const { digest } = await hashFile(ctx.fs, file, 'sha512', 'base64');
  return digest === archive.sha512 && (!asar || (await asarProblem(ctx.fs.promises, file)) === null);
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
async function placeIfSigned(ctx, partial, target, archive, url, identity, asar) {
  const { fs } = ctx;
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

module.exports = { isVerified, placeIfSigned };
