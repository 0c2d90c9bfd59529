'use strict';
// The archive out of its compressed file: Brotli-decoded from a file whose
// signed hash already held into the archive's work file, hashed as it is
// written, and never more than the archive's signed size: a file that
// decodes to more (a decompression bomb) stops there and is an error.

const zlib = require('zlib');
const { HandoverError } = require('./errors.js');
const { openFileSink } = require('./file-sink.js');
const { abortError } = require('./transport.js');

const READ_BYTES = 1 << 20;

function bombError(size) {
  return new HandoverError(
    'ERR_HANDOVER_DOWNLOAD',
    `The compressed update decodes to more than the ${size} bytes the update was signed with. It was removed; nothing was installed.`,
  );
}

// Decodes `compressedFile` into `partial` (made anew). Resolves with
// { digest, identity } of what was written (the SHA-512 in base64, and the
// file's device and inode) when it decoded to exactly `size` bytes, or null
// when it decoded to fewer or is no Brotli stream; rejects with a bombError
// beyond `size`, ERR_HANDOVER_ABORTED for `signal`. The caller removes the
// work files whatever the outcome but success.
async function decompressInto(fs, compressedFile, partial, size, signal) {
  const sink = await openFileSink(fs, partial, 0);
  const source = fs.createReadStream(compressedFile, { highWaterMark: READ_BYTES });
  const decoder = zlib.createBrotliDecompress();
  source.on('error', (error) => decoder.destroy(error));
  source.pipe(decoder);
  let written = 0;
  let failure = null;
  try {
    for await (const piece of decoder) {
      if (signal?.aborted) throw abortError('update download', signal);
      if (written + piece.length > size) throw bombError(size);
      await sink.write(piece);
      written += piece.length;
    }
  } catch (error) {
    failure = error;
  } finally {
    source.destroy();
    decoder.destroy();
  }
  const complete = failure === null && written === size;
  let digest = null;
  try {
    digest = await sink.finish({ complete });
  } catch (error) {
    failure ??= error;
  }
  if (failure instanceof HandoverError || failure?.syscall) throw failure;
  if (!complete) return null;
  return { digest, identity: sink.identity };
}

module.exports = { decompressInto };
