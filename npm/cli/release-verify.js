'use strict';
// verify's check of the files a manifest signs beside the archive and the
// unpacked tar:
//   archive.chunks       the chunk index: its size and SHA-512, then that it
//                        parses and lists the chunks the chunker cuts the
//                        archive into
//   archive.compressed   the archive in Brotli: its size and SHA-512, then
//                        that it decodes to exactly the archive's bytes
//   unpacked.compressed  the tar in Brotli: the same, against the tar
//   archive.deltas[i]    a delta from an older archive: its size and SHA-512,
//                        then, with its old archive at hand, that it decodes
//                        to exactly the archive's bytes (release-delta.js)
// An app that finds one of them wrong falls back or fails; the publisher
// learns it here instead. Every function throws an Error whose message names
// the field and the file; the CLI reports it as a refusal.

const fs = require('fs');
const zlib = require('zlib');
const { CHUNKER, chunkFile } = require('../lib/chunks/chunker.js');
const { parseChunkIndex, maxIndexBytes } = require('../lib/chunks/chunk-index.js');
const { fileFacts } = require('./release-unpacked.js');
const { checkDelta } = require('./release-delta.js');
const { decodedFacts } = require('./release-decode.js');


// The side files of the manifest `fields` (as parseManifest gives them):
// { field, what, entry, of } where `of` names the file it stands for.
function sideFilesOf(fields) {
  const files = [];
  if (fields.archive.chunks !== null) files.push({ field: 'archive.chunks', what: 'chunk index', entry: fields.archive.chunks, of: 'archive' });
  if (fields.archive.compressed !== null) files.push({ field: 'archive.compressed', what: 'compressed archive', entry: fields.archive.compressed, of: 'archive' });
  if (fields.unpacked?.compressed) files.push({ field: 'unpacked.compressed', what: 'compressed tar', entry: fields.unpacked.compressed, of: 'unpacked' });
  for (const [i, entry] of fields.archive.deltas.entries()) {
    files.push({ field: `archive.deltas[${i}]`, what: `delta from ${entry.from.version}`, entry, of: 'archive', delta: true });
  }
  return files;
}

// The first way the chunk list `listed` (from the index) differs from
// `cut` (the archive, cut by the chunker), or null when they agree.
function chunkDifference(listed, cut) {
  const count = Math.min(listed.lengths.length, cut.lengths.length);
  for (let i = 0; i < count; i += 1) {
    const same = listed.lengths[i] === cut.lengths[i] && listed.hashes.subarray(i * 32, (i + 1) * 32).equals(cut.hashes.subarray(i * 32, (i + 1) * 32));
    if (!same) return `its chunk ${i} is not the archive's chunk ${i}`;
  }
  if (listed.lengths.length !== cut.lengths.length) return `it lists ${listed.lengths.length} chunks; the archive cuts into ${cut.lengths.length}`;
  return null;
}

// Checks the side file `side` (from sideFilesOf) held at `file` (`where`
// names it in messages: its path, or the URL it was fetched from) against
// the manifest `fields`; `archive` is the archive's path, needed for the
// chunk index, and `findBase` finds a delta's old archive (release-delta.js).
// Resolves with a note when a part could not be checked by this version (a
// chunker or an encoding it does not know, a delta without its old
// archive), else null.
async function checkSideFile(side, file, where, { fields, archive, findBase }) {
  const label = `${side.field}: the ${side.what} ${where}`;
  let facts;
  try {
    facts = await fileFacts(file);
  } catch (error) {
    throw new Error(`${label} cannot be read (${error.code ?? error.message})`);
  }
  if (facts.size !== side.entry.size) throw new Error(`${label} is ${facts.size} bytes; the manifest says ${side.entry.size}`);
  if (facts.sha512 !== side.entry.sha512) throw new Error(`${label} does not match the manifest's SHA-512 for ${side.field}`);
  if (side.field === 'archive.chunks') return checkChunkIndex(label, side.entry, file, fields.archive, archive);
  if (side.delta) return checkDelta(label, side.entry, file, fields.archive, findBase);
  return checkDecoded(label, side.entry, file, side.of === 'archive' ? fields.archive : fields.unpacked, side.of === 'archive' ? 'archive' : 'unpacked tar');
}

async function checkChunkIndex(label, entry, file, signed, archive) {
  if (entry.chunker !== CHUNKER) return `${label} was cut by the chunker ${entry.chunker}, which this version does not know: apps of this version download whole`;
  if (entry.size > maxIndexBytes(signed.size)) throw new Error(`${label} is larger than any chunk index of a ${signed.size}-byte archive`);
  let listed;
  try {
    listed = parseChunkIndex(await fs.promises.readFile(file), signed.size);
  } catch (error) {
    throw new Error(`${label} does not parse: ${error.message}`);
  }
  let cut;
  try {
    cut = await chunkFile(archive);
  } catch (error) {
    throw new Error(`${label} cannot be compared with the archive ${archive}, which cannot be read (${error.code ?? error.message})`);
  }
  const difference = chunkDifference(listed, cut);
  if (difference !== null) throw new Error(`${label} does not describe the archive: ${difference}`);
  return null;
}

async function checkDecoded(label, entry, file, signed, name) {
  if (entry.encoding !== 'br') return `${label} is encoded as ${entry.encoding}, which this version does not know: apps of this version download the plain ${name}`;
  let decoded;
  try {
    decoded = await decodedFacts(file, signed.size, zlib.createBrotliDecompress());
  } catch (error) {
    throw new Error(`${label} cannot be read (${error.code ?? error.message})`);
  }
  if (decoded.broken !== undefined) throw new Error(`${label} is not a whole Brotli stream (${decoded.broken})`);
  if (decoded.beyond) throw new Error(`${label} decodes to more than the ${name}'s ${signed.size} signed bytes`);
  if (decoded.size !== signed.size) throw new Error(`${label} decodes to ${decoded.size} bytes, not the ${name}'s ${signed.size}`);
  if (decoded.sha512 !== signed.sha512) throw new Error(`${label} decodes to other bytes than the ${name}: not its signed SHA-512`);
  return null;
}

module.exports = { sideFilesOf, checkSideFile };
