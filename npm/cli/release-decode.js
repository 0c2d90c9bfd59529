'use strict';
// What a published side file decodes to, for `verify`: the compressed
// archive or tar (Brotli) and a delta (zstd over its old archive) are read
// the same way, each through its own decoder.

const fs = require('fs');
const crypto = require('crypto');

const READ_BYTES = 1 << 20;

// What `file` decodes to through `decoder` (a transform stream), read no
// further than `cap` bytes past which it is wrong anyway: { size, sha512 },
// { beyond: true }, or { broken: reason } for a stream that does not decode.
// A failure to read the file itself rejects.
async function decodedFacts(file, cap, decoder) {
  const hash = crypto.createHash('sha512');
  const source = fs.createReadStream(file, { highWaterMark: READ_BYTES });
  source.on('error', (error) => decoder.destroy(error));
  source.pipe(decoder);
  let size = 0;
  try {
    for await (const piece of decoder) {
      size += piece.length;
      if (size > cap) return { beyond: true };
      hash.update(piece);
    }
  } catch (error) {
    if (error.syscall) throw error;
    return { broken: error.message };
  } finally {
    source.destroy();
    decoder.destroy();
  }
  return { size, sha512: hash.digest('base64') };
}

module.exports = { decodedFacts };
