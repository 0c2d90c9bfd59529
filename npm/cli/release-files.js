'use strict';
// The files a release publishes beside its envelope besides the archive:
//   <archive name>.chunks  the chunk index, from which an app downloads only
//                          the chunks its installed archive lacks
//   <archive name>.br      the archive compressed with Brotli, for an app
//                          that must download all of it
//   <tar name>.br          the unpacked folder's tar compressed the same
//                          way, when the release has one
// Each is described in the manifest by its URL (its name, relative to the
// envelope's URL), size and SHA-512, so the signature covers it.

const fs = require('fs');
const nodePath = require('path');
const crypto = require('crypto');
const zlib = require('zlib');
const { pipeline } = require('stream/promises');
const { Transform } = require('stream');
const { CHUNKER, chunkFile } = require('../lib/chunks/chunker.js');
const { encodeChunkIndex } = require('../lib/chunks/chunk-index.js');

// Quality 6 with a 16 MiB window: on real bundled code about 10 % of the
// archive, at about 20 MiB/s (quality 9 gains a point for three times the
// time; quality 11 takes minutes on a 150 MiB archive). The app's decoder
// holds the 16 MiB window.
const BROTLI_QUALITY = 6;
const BROTLI_WINDOW_BITS = 24;

function workName(file) {
  return `${file}.${process.pid}-${crypto.randomBytes(4).toString('hex')}.tmp`;
}

// Puts `work` in place as `file`, or removes it.
async function putInPlace(work, file, writing) {
  try {
    await writing;
    await fs.promises.rename(work, file);
  } catch (error) {
    await fs.promises.rm(work, { force: true });
    throw error;
  }
}

function sha512(bytes) {
  return crypto.createHash('sha512').update(bytes).digest('base64');
}

async function writeChunkIndex(asar, file) {
  const index = encodeChunkIndex(await chunkFile(asar));
  const work = workName(file);
  await putInPlace(work, file, fs.promises.writeFile(work, index, { flag: 'wx' }));
  return { size: index.length, sha512: sha512(index), chunker: CHUNKER };
}

// Compresses `source` (`size` bytes) into `file`. The same bytes and the
// same settings give the same file: a release made again is the same.
async function writeCompressed(source, file, size) {
  const hash = crypto.createHash('sha512');
  let written = 0;
  const measure = new Transform({
    transform(chunk, _, done) {
      hash.update(chunk);
      written += chunk.length;
      done(null, chunk);
    },
  });
  const brotli = zlib.createBrotliCompress({
    params: {
      [zlib.constants.BROTLI_PARAM_QUALITY]: BROTLI_QUALITY,
      [zlib.constants.BROTLI_PARAM_LGWIN]: BROTLI_WINDOW_BITS,
      [zlib.constants.BROTLI_PARAM_SIZE_HINT]: size,
    },
  });
  const work = workName(file);
  const writing = pipeline(fs.createReadStream(source, { highWaterMark: 1 << 20 }), brotli, measure, fs.createWriteStream(work, { flags: 'wx' }));
  await putInPlace(work, file, writing);
  return { size: written, sha512: hash.digest('base64'), encoding: 'br' };
}

// Writes the files asked for into `dir` (the envelope's folder), all at
// once (the chunker on its own thread, Brotli on the thread pool), and
// resolves with the manifest's archive.chunks, archive.compressed and
// unpacked.compressed (each undefined when not asked for). `size` is the
// archive's; `tar` ({ name, size }) is the unpacked tar in `dir`, when the
// release has one, compressed with the archive.
async function writeReleaseFiles({ asar, dir, size, chunks = true, compress = false, tar }) {
  const base = nodePath.basename(asar);
  const url = (name) => encodeURIComponent(name);
  const [index, compressed, tarCompressed] = await Promise.all([
    chunks ? writeChunkIndex(asar, nodePath.join(dir, `${base}.chunks`)) : undefined,
    compress ? writeCompressed(asar, nodePath.join(dir, `${base}.br`), size) : undefined,
    compress && tar ? writeCompressed(nodePath.join(dir, tar.name), nodePath.join(dir, `${tar.name}.br`), tar.size) : undefined,
  ]);
  return {
    chunks: index && { url: url(`${base}.chunks`), ...index },
    compressed: compressed && { url: url(`${base}.br`), ...compressed },
    unpackedCompressed: tarCompressed && { url: url(`${tar.name}.br`), ...tarCompressed },
  };
}

module.exports = { writeReleaseFiles, BROTLI_QUALITY, BROTLI_WINDOW_BITS };
