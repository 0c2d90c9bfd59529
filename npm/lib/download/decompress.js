'use strict';
// The archive out of its compressed file: Brotli-decoded (or by another
// decoder: a delta's) from a file whose signed hash already held into the
// archive's work file, hashed as it is written, and never more than the
// archive's signed size: a file that decodes to more (a decompression bomb)
// stops there.

const zlib = require('zlib');
const { HandoverError } = require('../errors.js');
const { openFileSink } = require('./file-sink.js');
const { abortError } = require('./transport.js');

const READ_BYTES = 1 << 20;

// The compressed file, though signed, does not decode to the archive's
// size: the caller fetches the plain file instead.
class DecodeFailure extends Error {}

// Decodes `compressedFile` into `partial` (made anew). Resolves with
// { digest, identity } of what was written (the SHA-512 in base64, and the
// file's device and inode) when it decoded to exactly `size` bytes; rejects
// with a DecodeFailure when it is no Brotli stream or decodes to fewer or
// more bytes (never writing more than `size`), ERR_HANDOVER_ABORTED for
// `signal`, the system's error for a failed read or write. The caller
// removes the work files whatever the outcome but success. `decoder` makes
// the transform stream that decodes (Brotli's by default); `format` names
// what it decodes, in messages.
async function decompressInto(fs, compressedFile, partial, size, signal, { decoder: makeDecoder = () => zlib.createBrotliDecompress(), format = 'Brotli stream' } = {}) {
  const sink = await openFileSink(fs, partial, 0);
  const source = fs.createReadStream(compressedFile, { highWaterMark: READ_BYTES });
  let decoder;
  try {
    decoder = makeDecoder();
  } catch (error) {
    source.destroy();
    await sink.finish({ complete: false }).catch(() => {});
    throw new DecodeFailure(`it cannot be decoded (${error.code ?? error.message})`);
  }
  let readFailure = null;
  source.on('error', (error) => {
    readFailure = error;
    decoder.destroy(error);
  });
  source.pipe(decoder);
  let written = 0;
  let failure = null;
  try {
    for await (const piece of decoder) {
      if (signal?.aborted) throw abortError('update download', signal);
      if (written + piece.length > size) throw new DecodeFailure(`it decodes to more than the ${size} bytes the update was signed with`);
      await sink.write(piece);
      written += piece.length;
    }
  } catch (error) {
    failure = readFailure ?? error;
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
  if (failure instanceof HandoverError || failure instanceof DecodeFailure || failure?.syscall) throw failure;
  if (failure !== null) throw new DecodeFailure(`it is no ${format} (${failure.code ?? failure.message})`);
  if (!complete) throw new DecodeFailure(`it decodes to ${written} bytes, not the ${size} the update was signed with`);
  return { digest, identity: sink.identity };
}

module.exports = { decompressInto, DecodeFailure };
