'use strict';
// The figures onProgress hears during one downloadUpdate call, across every
// file it fetches (the archive, then the unpacked tar) and every way it
// tries for each:
//
//   transferred  bytes fetched: by the ways left and the files done in this
//                call, and by the way under way (a resumed part included,
//                fetched by an earlier call)
//   total        the same, with what the way under way still has to fetch
//   reused       bytes not fetched because they are here already: chunks
//                copied from the installed archive, a file found downloaded
//                and verified
//
// A file not fetched is never in `total`: the unpacked tar counts only once
// the new archive shows that it is needed, so `total` can grow then. The
// bytes of a way that was left stay in both figures (they were fetched),
// so `transferred` never goes back. Calls come at most every
// PROGRESS_INTERVAL_MS, and once at the end of each file; a call that
// fetched nothing makes none.

const PROGRESS_INTERVAL_MS = 100;

function createProgress(onProgress, now = () => Date.now()) {
  const started = now();
  // What the ways left and the files done fetched and reused.
  let spent = 0;
  let kept = 0;
  // Bytes fetched by earlier calls (resumed parts): not part of the rate.
  let earlier = 0;
  // The way under way: { transferred, total, reused }.
  let current = null;
  let last = -Infinity;
  let lastSeen = null;

  function figures() {
    const transferred = spent + (current?.transferred ?? 0);
    const total = spent + (current?.total ?? 0);
    return { transferred, total, reused: kept + (current?.reused ?? 0) };
  }

  function emit(final) {
    if (!onProgress) return;
    if (current !== null && current.total === undefined) return;
    const { transferred, total, reused } = figures();
    if (total === 0) return;
    const at = now();
    const seen = `${transferred}/${total}/${reused}`;
    if ((!final && at - last < PROGRESS_INTERVAL_MS) || seen === lastSeen) return;
    last = at;
    lastSeen = seen;
    const seconds = (at - started) / 1000;
    onProgress({ transferred, total, reused, bytesPerSecond: seconds > 0 ? Math.max(0, Math.round((transferred - earlier) / seconds)) : 0 });
  }

  return {
    // A way starts: `total` its bytes to fetch (undefined until it knows),
    // `offset` the bytes of it already here from an earlier call.
    start({ total, offset = 0 }) {
      current = { transferred: offset, total, reused: 0 };
      earlier += offset;
    },
    // The way under way has fetched `transferred` bytes (and copied `reused`).
    update(transferred, { total = current.total, reused = current.reused } = {}) {
      current = { transferred, total, reused };
      emit(false);
    },
    // The way under way was left for another: what it fetched stays counted,
    // what it copied does not (the next way does without it).
    leave() {
      if (current === null) return;
      spent += current.transferred;
      current = null;
    },
    // The way under way gave the file.
    finish() {
      if (current === null) return;
      spent += current.transferred;
      kept += current.reused;
      current = null;
      emit(true);
    },
    // A file of `bytes` found here already, downloaded and verified.
    reuse(bytes) {
      kept += bytes;
    },
    // The call is done: the last figures, unless they were told already.
    end() {
      emit(true);
    },
  };
}

module.exports = { createProgress, PROGRESS_INTERVAL_MS };
