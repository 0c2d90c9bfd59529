'use strict';
// The swap where the app can do it itself (Linux, macOS): the running app keeps
// the old archive's file open, and a rename over its path does not disturb it.

// Puts `newAsar` at `oldAsar` with one rename. Across file systems (EXDEV) the
// new archive is copied into a work file beside the old one, flushed to disk,
// and renamed onto the old path, so that the old path always names a whole
// archive: the old one until the last rename, the new one after it. On failure
// the old archive is untouched and the work file is gone; the error is thrown.
// `hashed` ({ dev, ino }, or null) is the file whose hash was checked: a
// `newAsar` that names another file by now is refused.
function swapAsar(fs, newAsar, oldAsar, hashed = null) {
  if (hashed !== null) {
    const now = fs.statSync(newAsar);
    if (now.dev !== hashed.dev || now.ino !== hashed.ino) throw new Error(`${newAsar} was replaced after it was hashed`);
  }
  try {
    fs.renameSync(newAsar, oldAsar);
    return;
  } catch (error) {
    // EXDEV: the two paths are on different file systems; rename cannot cross.
    if (error.code !== 'EXDEV') throw error;
  }
  const workFile = `${oldAsar}.handover-new`;
  try {
    fs.copyFileSync(newAsar, workFile);
    flush(fs, workFile);
    fs.renameSync(workFile, oldAsar);
  } catch (error) {
    removeQuietly(fs, workFile);
    throw error;
  }
  // The new archive is in place; the downloaded copy is no longer needed.
  removeQuietly(fs, newAsar);
}

function flush(fs, file) {
  const fd = fs.openSync(file, 'r+');
  try {
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
}

function removeQuietly(fs, file) {
  try {
    fs.unlinkSync(file);
  } catch {
    // Already gone, or it cannot be removed: nothing more to do about it here.
  }
}

module.exports = { swapAsar };
