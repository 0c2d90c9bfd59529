'use strict';
// Releases made as a publisher makes them: by the real CLI, run as a child
// process, and served from what it wrote by a real HTTP server on 127.0.0.1.

const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { spawnSync } = require('child_process');
const { scratch } = require('./support.js');
const { releaseServer } = require('./release-support.js');

const CLI = path.join(__dirname, '..', 'cli', 'handover-release.js');

// The CLI in an environment free of the release variables; its standard
// output, once it has succeeded.
function cli(args) {
  const env = Object.fromEntries(Object.entries(process.env).filter(([name]) => !name.startsWith('HANDOVER_RELEASE_')));
  const result = spawnSync(process.execPath, [CLI, ...args], { env, encoding: 'utf8' });
  assert.equal(result.status, 0, `handover-release ${args[0]}: ${result.stderr}`);
  return result.stdout;
}

// A feed on one server and one signing key: publish(asar, version, flags)
// runs `manifest` on the archive file (with `flags`), and serves the
// envelope at /stable.json with every file written beside it and the
// archive under its own name. `url` is the envelope's, `line` the key's
// public-key line.
async function cliFeed(t) {
  const dir = scratch(t);
  const keyFile = path.join(dir, 'release.pem');
  const line = cli(['keygen', '--out', keyFile]).trim();
  const server = await releaseServer(t);
  function publish(asar, version, flags = []) {
    const out = fs.mkdtempSync(path.join(dir, 'out-'));
    cli(['manifest', '--asar', asar, '--version', version, '--app-id', 'com.example.app', '--out', path.join(out, 'stable.json'), '--key', keyFile, ...flags]);
    for (const name of fs.readdirSync(out)) server.serve(`/${name}`, fs.readFileSync(path.join(out, name)));
    server.serve(`/${encodeURIComponent(path.basename(asar))}`, fs.readFileSync(asar));
  }
  return { url: server.url('/stable.json'), line, publish, server };
}

module.exports = { cli, cliFeed };
