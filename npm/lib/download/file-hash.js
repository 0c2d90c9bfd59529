'use strict';
// A file's hash, read in large steps through one descriptor, with the
// device and inode of the file that was read: a caller can tell whether a
// path still names the file whose hash it has.

const { createHash } = require('crypto');

const READ_BYTES = 1 << 20;

// The digest of the whole file open at `handle` (a FileHandle), from its start.
async function hashOpenFile(handle, algorithm, encoding) {
  const hash = createHash(algorithm);
  const buffer = Buffer.allocUnsafe(READ_BYTES);
  for (let position = 0; ; ) {
    const { bytesRead } = await handle.read(buffer, 0, buffer.length, position);
    if (bytesRead === 0) return hash.digest(encoding);
    hash.update(buffer.subarray(0, bytesRead));
    position += bytesRead;
  }
}

// { digest, dev, ino } of `file`. `fs` is Node's fs module (original-fs in
// Electron, which would otherwise look into an .asar).
async function hashFile(fs, file, algorithm, encoding) {
  const handle = await fs.promises.open(file, 'r');
  try {
    const { dev, ino } = await handle.stat();
    return { digest: await hashOpenFile(handle, algorithm, encoding), dev, ino };
  } finally {
    await handle.close();
  }
}

module.exports = { hashOpenFile, hashFile };
