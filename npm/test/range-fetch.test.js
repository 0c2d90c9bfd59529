'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { fetchRanges, RangeRefused, IN_FLIGHT } = require('../lib/chunks/range-fetch.js');
const { scratch } = require('./support.js');
const { pseudoRandom, rangeServer } = require('./chunk-support.js');

const source = pseudoRandom(600 * 1024, 'remote');
const ranges = Array.from({ length: 12 }, (_, i) => ({ start: i * 50000 + 100, end: i * 50000 + 100 + 7000 + i * 1000 }));

async function fetchInto(t, behaviour, options = {}) {
  const server = await rangeServer(t);
  const url = server.serve('/app.asar', source, behaviour);
  const file = path.join(scratch(t), 'work');
  fs.writeFileSync(file, Buffer.alloc(source.length, 0xee));
  const handle = await fs.promises.open(file, 'r+');
  try {
    const requests = await fetchRanges({ fetch: globalThis.fetch, url, ranges, size: source.length, handle, ...options });
    return { requests, server, bytes: fs.readFileSync(file) };
  } finally {
    await handle.close();
  }
}

test('each range arrives at its offset, one request each, a few at a time on kept-alive connections', async (t) => {
  let heard = 0;
  const { requests, server, bytes } = await fetchInto(t, {}, { onBytes: (n) => (heard += n) });
  const wanted = ranges.reduce((sum, range) => sum + range.end - range.start, 0);
  assert.equal(requests, ranges.length);
  assert.equal(server.stats.served, wanted);
  assert.equal(heard, wanted);
  // Kept alive: fewer connections than requests (the client's pool may open one more than it keeps busy).
  assert.ok(server.stats.connections <= IN_FLIGHT + 2 && server.stats.connections < ranges.length, `${server.stats.connections} connections`);
  assert.deepEqual(server.stats.requests.map((r) => r.range).sort(), ranges.map((r) => `bytes=${r.start}-${r.end - 1}`).sort());
  const expected = Buffer.alloc(source.length, 0xee);
  for (const { start, end } of ranges) source.copy(expected, start, start, end);
  assert.ok(bytes.equals(expected));
});

test('an answer that is not exactly the part asked for is refused', async (t) => {
  const cases = [
    ['the whole file instead', { ignoreRange: true }],
    ['another part', { wrongRange: true }],
    ['a compressed part', { gzip: true }],
    ['parts of two versions', { etags: ['"v1"', '"v2"'] }],
    ['an error page', { status: 503 }],
  ];
  for (const [name, behaviour] of cases) {
    await assert.rejects(fetchInto(t, behaviour), (error) => error instanceof RangeRefused, name);
  }
});

test('a cut connection fails the download; an abort cancels it', async (t) => {
  await assert.rejects(fetchInto(t, { cutAfter: 1000 }), { code: 'ERR_HANDOVER_DOWNLOAD', message: /broke off/ });
  const controller = new AbortController();
  await assert.rejects(fetchInto(t, {}, { signal: controller.signal, onBytes: () => controller.abort() }), { code: 'ERR_HANDOVER_ABORTED' });
  await assert.rejects(fetchInto(t, {}, { signal: AbortSignal.abort() }), { code: 'ERR_HANDOVER_ABORTED' });
});
