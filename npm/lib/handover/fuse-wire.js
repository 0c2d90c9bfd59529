'use strict';
// Electron's fuses: a sentinel string in the executable, followed by the wire:
// one byte of version, one byte giving the number of fuses, then one byte per
// fuse ('0' off, '1' on, 'r' removed). The executable is large (150 MiB and
// more), so it is searched in chunks, never read whole.

const SENTINEL = Buffer.from('dL7pKGdnNz796PbbjQWNKmHXBZaB9tsX', 'latin1');

// Positions on the wire, counted from 0.
const FUSE = Object.freeze({
  runAsNode: 0,
  enableCookieEncryption: 1,
  enableNodeOptionsEnvironmentVariable: 2,
  enableNodeCliInspectArguments: 3,
  enableEmbeddedAsarIntegrityValidation: 4,
  onlyLoadAppFromAsar: 5,
  loadBrowserProcessSpecificV8Snapshot: 6,
  grantFileProtocolExtraPrivileges: 7,
});

const FUSE_ON = 0x31; // '1'

const DEFAULT_CHUNK_SIZE = 1 << 20;

// Fills `buffer` from `position` until it is full or the file ends; gives the
// number of bytes read.
async function readAt(handle, buffer, position) {
  let filled = 0;
  while (filled < buffer.length) {
    const { bytesRead } = await handle.read(buffer, filled, buffer.length - filled, position + filled);
    if (bytesRead === 0) break;
    filled += bytesRead;
  }
  return filled;
}

// The file offset of the first sentinel, or -1. The last sentinel-length-1
// bytes of each chunk are carried to the front of the next, so that a sentinel
// straddling two chunks is found.
async function findSentinel(handle, chunkSize) {
  const keep = SENTINEL.length - 1;
  const buffer = Buffer.alloc(keep + chunkSize);
  let carried = 0;
  let offset = 0; // file offset of buffer[0]
  for (;;) {
    const bytesRead = await readAt(handle, buffer.subarray(carried, carried + chunkSize), offset + carried);
    const filled = carried + bytesRead;
    const at = buffer.subarray(0, filled).indexOf(SENTINEL);
    if (at !== -1) return offset + at;
    if (bytesRead < chunkSize) return -1;
    carried = Math.min(keep, filled);
    buffer.copy(buffer, 0, filled - carried, filled);
    offset += filled - carried;
  }
}

// Reads the fuse wire of an executable: { version, fuses } with `fuses` the
// raw bytes, or null when the file carries no sentinel (an Electron too old to
// have fuses, or no Electron at all).
async function readFuseWire(fsPromises, file, chunkSize = DEFAULT_CHUNK_SIZE) {
  const handle = await fsPromises.open(file, 'r');
  try {
    const at = await findSentinel(handle, chunkSize);
    if (at === -1) return null;
    const header = Buffer.alloc(2);
    const headerLength = await readAt(handle, header, at + SENTINEL.length);
    if (headerLength < 2) return { version: headerLength > 0 ? header[0] : 0, fuses: Buffer.alloc(0) };
    const fuses = Buffer.alloc(header[1]);
    const fusesLength = await readAt(handle, fuses, at + SENTINEL.length + 2);
    return { version: header[0], fuses: fuses.subarray(0, fusesLength) };
  } finally {
    await handle.close();
  }
}

// Whether a fuse is on: '1' on the wire. Off, removed, or past the end of a
// shorter (older) wire all count as off.
function isFuseOn(wire, fuse) {
  return wire !== null && fuse < wire.fuses.length && wire.fuses[fuse] === FUSE_ON;
}

module.exports = { FUSE, SENTINEL, readFuseWire, isFuseOn };
