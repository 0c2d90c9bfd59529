'use strict';
// Where each byte of the new archive comes from: copied from the installed
// archive, where a chunk with the same SHA-256 lies there, or fetched from
// the server. Pure: chunk lists in, a plan out.
//
// Fetched stretches are merged into fewer requests where the chunks between
// them are few: a request costs a round trip and its headers, a merged gap
// costs its bytes. Gaps are merged smallest first while they are at most
// MERGE_GAP_BYTES and all merged gaps together stay within a tenth of the
// bytes that must be fetched anyway (plus MERGE_SLACK_BYTES), so that a plan
// never fetches much more than the chunks that changed. Beyond MAX_REQUESTS
// stretches, the smallest gaps are merged whatever they cost: the number of
// requests is bounded.

const { HASH_BYTES } = require('./chunker.js');

const MERGE_GAP_BYTES = 32 * 1024;
const MERGE_SLACK_BYTES = 32 * 1024;
const MAX_REQUESTS = 128;

// The chunk list's chunks by their SHA-256: hash -> offset of its first copy.
function chunkMap({ lengths, hashes }) {
  const map = new Map();
  let offset = 0;
  for (let i = 0; i < lengths.length; i += 1) {
    const key = hashes.toString('latin1', i * HASH_BYTES, (i + 1) * HASH_BYTES);
    if (!map.has(key)) map.set(key, offset);
    offset += lengths[i];
  }
  return map;
}

// Merges the stretches [{ start, end }] (in order, apart) across the gaps
// chosen as above.
function mergeRanges(ranges, wanted, { mergeGap, slack, maxRequests }) {
  if (ranges.length < 2) return ranges;
  const gaps = [];
  for (let i = 1; i < ranges.length; i += 1) gaps.push({ after: i - 1, bytes: ranges[i].start - ranges[i - 1].end });
  gaps.sort((a, b) => a.bytes - b.bytes || a.after - b.after);
  const budget = Math.floor(wanted / 10) + slack;
  const merged = new Uint8Array(ranges.length);
  let added = 0;
  let count = ranges.length;
  for (const gap of gaps) {
    const cheap = gap.bytes <= mergeGap && added + gap.bytes <= budget;
    if (!cheap && count <= maxRequests) break;
    merged[gap.after] = 1;
    added += gap.bytes;
    count -= 1;
  }
  const result = [{ ...ranges[0] }];
  for (let i = 1; i < ranges.length; i += 1) {
    if (merged[i - 1]) result.at(-1).end = ranges[i].end;
    else result.push({ ...ranges[i] });
  }
  return result;
}

// The plan for the new archive `target` (its chunk list, from the index)
// given the chunks `installed` holds (a chunkMap):
//   fetches  [{ start, end }]        stretches of the new archive to fetch (end excluded)
//   copies   [{ from, to, length }]  stretches to copy from the installed archive
//   fetchBytes, reusedBytes          what each way brings; they add up to the size
//   changedBytes                     the chunks not found: the least any plan fetches
function planDownload(installed, target, limits = {}) {
  const options = { mergeGap: MERGE_GAP_BYTES, slack: MERGE_SLACK_BYTES, maxRequests: MAX_REQUESTS, ...limits };
  const missing = [];
  const found = [];
  let offset = 0;
  let changedBytes = 0;
  for (let i = 0; i < target.lengths.length; i += 1) {
    const length = target.lengths[i];
    const from = installed.get(target.hashes.toString('latin1', i * HASH_BYTES, (i + 1) * HASH_BYTES));
    if (from === undefined) {
      changedBytes += length;
      if (missing.length > 0 && missing.at(-1).end === offset) missing.at(-1).end += length;
      else missing.push({ start: offset, end: offset + length });
    } else {
      found.push({ from, to: offset, length });
    }
    offset += length;
  }
  const fetches = mergeRanges(missing, changedBytes, options);

  // What the fetches do not cover is copied, in runs as long as both sides allow.
  const copies = [];
  let next = 0;
  for (const chunk of found) {
    while (next < fetches.length && fetches[next].end <= chunk.to) next += 1;
    if (next < fetches.length && fetches[next].start <= chunk.to) continue;
    const last = copies.at(-1);
    if (last && last.to + last.length === chunk.to && last.from + last.length === chunk.from) last.length += chunk.length;
    else copies.push({ ...chunk });
  }
  const fetchBytes = fetches.reduce((sum, range) => sum + range.end - range.start, 0);
  return { fetches, copies, fetchBytes, reusedBytes: offset - fetchBytes, changedBytes };
}

module.exports = { MERGE_GAP_BYTES, MAX_REQUESTS, chunkMap, planDownload };
