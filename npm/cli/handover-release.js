#!/usr/bin/env node
'use strict';
// handover-release: the publisher's side of a signed release. Makes the
// signing key, writes and signs the manifest of a release, adds signatures
// (a key rotation) or renews the expiry (a scheduled job), and verifies an
// envelope as the app will.
//
// A private key or its passphrase never comes from the command line, where
// other users and shell histories see it: keys come from files (--key) or
// from HANDOVER_RELEASE_KEY, the passphrases from HANDOVER_RELEASE_PASSPHRASE
// (and HANDOVER_RELEASE_PASSPHRASE_<n> for the n-th --key).
// The standard output carries only what a script takes from it (the public
// key line of keygen, the report of verify); messages go to standard error.

const fs = require('fs');
const os = require('os');
const nodePath = require('path');
const crypto = require('crypto');
const { parseArgs } = require('util');
const envelopes = require('../lib/release/envelope.js');
const { PLATFORMS, isPercentage, manifestBytes, parseManifest, renewedManifestBytes, timestamp } = require('../lib/release/manifest.js');
const { asarProblem, packedFile, unpackedFiles } = require('../lib/release/asar-header.js');
const { listMismatches } = require('../lib/unpacked/unpacked.js');
const { isVersion } = require('../lib/release/version.js');
const { HandoverError } = require('../lib/errors.js');
const { readRelease, checkAppAndChannel, DEFAULT_CHECK_TIMEOUT_MS } = require('../lib/release/check.js');
const { defaultFetch, checkTransport, fetchEnvelope } = require('../lib/download/transport.js');
const { createDownloader } = require('../lib/download/download.js');
const { isElectronRange } = require('../lib/release/runtime.js');
const unpackedRelease = require('./release-unpacked.js');
const { writeReleaseFiles } = require('./release-files.js');
const { sideFilesOf, checkSideFile } = require('./release-verify.js');
const { createRedactor, hasUserInfo } = require('./release-secrets.js');
const releaseDeltas = require('./release-delta.js');

const USAGE = `Usage: handover-release <command> [options]
       (installed as handover too: npx handover <command> runs this package's CLI)

  keygen --out <file>
      Makes an Ed25519 signing key: writes it to <file> (PKCS#8 PEM, mode 600,
      never over an existing file), encrypted with HANDOVER_RELEASE_PASSPHRASE
      when that is set, and prints its public-key line for the app's code.

  manifest --asar <file> --version <v> --app-id <id> --out <envelope>
           [--channel stable] [--url <archive url>] [--expires-in <days, default 30>]
           [--notes <file>] [--rollout <percent>] [--key <file>]...
           [--unpacked <dir>] [--unpacked-url <tar url>] [--electron <range>] [--downgrade]
           [--platform <win32|linux|darwin> --arch <x64|arm64|...>] [--no-chunks] [--compress]
           [--delta-from <old archive>]... [--delta-from-dir <folder> [--deltas <n, default 3>]]
      Checks that <file> is a well-formed asar archive whose package.json
      says version <v>, and writes the signed manifest of the release: its
      size and SHA-512, its URL (default: the
      file's name, URL-encoded, relative to the envelope's URL), and its expiry.
      --downgrade signs "downgrade": true, so that apps running a higher
      version take this release (the withdrawal of a broken one).
      With an unpacked folder (--unpacked, default <file>.unpacked when it
      exists), checks that it holds every file the archive lists as
      unpacked, packs it into <archive file name>.unpacked.tar beside the
      envelope, and adds the tar's URL (--unpacked-url, default its name),
      size and SHA-512; an archive that lists unpacked files is refused
      without its folder. --electron adds the range of Electron versions the
      release runs on (npm's semver syntax); --platform and --arch (together,
      as Node's process.platform and process.arch spell them) the installs
      it is built for; a folder with a .node file needs all three. With
      --rollout, only that share of installs (0 to 100) takes the release.
      Beside the envelope it also writes <file name>.chunks, the chunk index
      from which apps download only what changed (not with --no-chunks), and
      with --compress <file name>.br, the archive compressed with Brotli for
      apps that download it whole (and the tar's, <tar name>.br). With
      --delta-from, it writes <file name>.from-<old version>.zst for each
      older release's archive given, a zstd delta from which apps that run
      that release (by its SHA-512) rebuild this archive; --delta-from-dir
      takes the last --deltas releases below this version among the *.asar
      files in <folder> (each version read from its package.json). Deltas
      need Node's zstd with dictionaries: Node 22.19 or later on 22.x, or
      24.6 or later. Upload them all beside the envelope. The folder of
      --out is made if it is missing.

  sign <envelope> [--key <file>]... [--public-key <line>]... [--expires-in <days>]
       [--rollout <percent>] [--drop-signature <keyid>]... [--out <file>]
      Adds a signature by each key (a key rotation). The envelope must carry a
      valid signature by one of the keys given, or by a --public-key. With
      --expires-in, the manifest gets a new expiry, and with --rollout a new
      share of installs (widen it, or halt it with 0); then it is signed anew
      by the keys given; the signatures of other keys would no longer hold,
      so it refuses unless each is named with --drop-signature.
      Writes the envelope in place, or to --out.

  verify <envelope> --public-key <line>... [--app-id <id>] [--channel <name>]
         [--asar <file> [--unpacked-tar <file>] [--delta-base <old archive>]...]
  verify --url <envelope URL> --public-key <line>... [--app-id <id>] [--channel <name>]
         [--asar <file> [--unpacked-tar <file>] [--delta-base <old archive>]...]
         [--header 'Name: value']... [--allow-insecure-transport]
      Checks the envelope as an app would: a signature by a trusted key, a
      well-formed manifest that has not expired, for --app-id and --channel
      when given, and, with --asar, the archive's size, SHA-512 and
      structure; when the manifest has an unpacked tar, its size, SHA-512
      and the unpacked files the archive lists (default tar: <archive file
      name>.unpacked.tar beside the envelope); and every file the manifest
      signs beside them, found beside the envelope under the names manifest
      gives them: the chunk index (size, SHA-512, and that it lists the
      archive's chunks) and each .br (size, SHA-512, and that it decodes to
      exactly the archive's or the tar's bytes), and each delta (size,
      SHA-512, and that it decodes with its old archive to exactly the
      archive's bytes; the old archive found by its SHA-512 among the
      --delta-base files and, for an envelope file, the *.asar files beside
      it whose package.json names the delta's version; without it, a
      warning says that only size and SHA-512 were checked). With --url, fetches the
      published envelope and every file its manifest names as the app does
      (the same transport rule and caps) and checks them; each --header goes
      with every request to the envelope's origin, as an app sends its
      private headers (values are never printed); an envelope file given
      too must be the published one. Exit status 0 or 1.

Keys: every --key <file>, and HANDOVER_RELEASE_KEY (the PEM text) when set.
An encrypted key is opened with its own passphrase, HANDOVER_RELEASE_PASSPHRASE_<n>
for the n-th --key (from 1), when that is set; else with HANDOVER_RELEASE_PASSPHRASE.
Exit status: 0 done, 1 refused or failed, 2 a wrong command line.
`;

const DEFAULT_EXPIRY_DAYS = 30;
const DAY_MS = 24 * 60 * 60 * 1000;

class UsageError extends Error {}
class Refusal extends Error {}

// Every line the CLI writes goes through the redactor: no URL's user
// information and no header value is ever printed.
const redactor = createRedactor();
const say = (message) => process.stderr.write(redactor.redact(`handover-release: ${message}\n`));
const print = (text) => process.stdout.write(redactor.redact(text));

function parse(args, options) {
  try {
    return parseArgs({ args, options: { help: { type: 'boolean', short: 'h' }, ...options }, allowPositionals: true, strict: true });
  } catch (error) {
    throw new UsageError(error.message);
  }
}

function required(values, name) {
  if (values[name] === undefined || values[name] === '') throw new UsageError(`--${name} is required`);
  return values[name];
}

function expiryDays(text) {
  if (text === undefined) return undefined;
  const days = Number(text);
  if (!/^\d+(\.\d+)?$/.test(text) || !(days > 0) || days > 3650) {
    throw new UsageError(`--expires-in takes a number of days above 0 (at most 3650), got ${JSON.stringify(text)}`);
  }
  return days;
}

// A share of installs: an integer from 0 to 100, in plain digits.
function rolloutPercentage(text) {
  if (text === undefined) return undefined;
  const percentage = Number(text);
  if (!/^\d{1,3}$/.test(text) || !isPercentage(percentage)) {
    throw new UsageError(`--rollout takes a whole percentage from 0 to 100, got ${JSON.stringify(text)}`);
  }
  return percentage;
}

// The passphrase in the variable `name`, or undefined when it is not set.
function passphrase(name = 'HANDOVER_RELEASE_PASSPHRASE') {
  const value = process.env[name];
  if (value === '') throw new Refusal(`${name} is set but empty`);
  return value;
}

// The variable that holds the passphrase of the n-th --key (from 1): its own,
// HANDOVER_RELEASE_PASSPHRASE_<n>, when set, so that a rotation can sign with
// two keys that have passphrases of their own; else the shared one.
function passphraseVariable(n) {
  const own = `HANDOVER_RELEASE_PASSPHRASE_${n}`;
  return process.env[own] === undefined ? 'HANDOVER_RELEASE_PASSPHRASE' : own;
}

function readFile(file, what) {
  try {
    return fs.readFileSync(file);
  } catch (error) {
    throw new Refusal(`the ${what} ${file} cannot be read (${error.code ?? error.message})`);
  }
}

function openPrivateKey(pem, source, variable = 'HANDOVER_RELEASE_PASSPHRASE') {
  const secret = passphrase(variable);
  const text = pem.toString('latin1');
  if (secret === undefined && (text.includes('-----BEGIN ENCRYPTED PRIVATE KEY-----') || text.includes('Proc-Type: 4,ENCRYPTED'))) {
    throw new Refusal(`the key in ${source} is encrypted: set ${variable}`);
  }
  try {
    return envelopes.loadPrivateKey(pem, secret);
  } catch (error) {
    if (/decrypt/i.test(error.message)) throw new Refusal(`the key in ${source} could not be decrypted: a wrong ${variable}?`);
    throw new Refusal(`${source} holds no Ed25519 private key in PEM form (${error.message})`);
  }
}

// Every key given, once each: the --key files, then HANDOVER_RELEASE_KEY.
function signingKeys(files = []) {
  const keys = [];
  for (const [i, file] of files.entries()) {
    if (file.includes('-----BEGIN')) {
      throw new UsageError('--key takes the name of a key file: a key is never read from the command line (or use HANDOVER_RELEASE_KEY)');
    }
    keys.push(openPrivateKey(readFile(file, 'key file'), file, passphraseVariable(i + 1)));
  }
  if (process.env.HANDOVER_RELEASE_KEY) keys.push(openPrivateKey(process.env.HANDOVER_RELEASE_KEY, 'HANDOVER_RELEASE_KEY'));
  const ids = keys.map((key) => envelopes.keyIdOf(crypto.createPublicKey(key)));
  return keys.filter((_, i) => ids.indexOf(ids[i]) === i);
}

function publicKeys(lines = []) {
  return lines.map((line) => {
    try {
      return envelopes.parsePublicKey(line);
    } catch (error) {
      throw new UsageError(error.message);
    }
  });
}

// Makes the folder `dir` (and those above it) when it is missing: a
// release's output folder is often a fresh one.
function makeFolder(dir) {
  try {
    fs.mkdirSync(dir, { recursive: true });
  } catch (error) {
    throw new Refusal(`the folder ${dir} could not be made (${error.code ?? error.message})`);
  }
}

// Writes `text` to `file` through a work file renamed into place: a reader
// (the static host's sync, say) sees the old envelope or the new one.
function writeAtomically(file, text) {
  makeFolder(nodePath.dirname(file));
  const work = `${file}.${process.pid}-${crypto.randomBytes(4).toString('hex')}.tmp`;
  try {
    fs.writeFileSync(work, text, { flag: 'wx' });
    fs.renameSync(work, file);
  } catch (error) {
    fs.rmSync(work, { force: true });
    throw new Refusal(`${file} could not be written (${error.code ?? error.message})`);
  }
}

// Whether `text` read as a URL on its own (as against an http: envelope's
// URL, where "https:user:pass@host" is no path) carries user information.
function hasUserInfoAlone(text) {
  try {
    return hasUserInfo(new URL(text));
  } catch {
    return false;
  }
}

// What is wrong with an archive URL as an app would resolve it (against
// the envelope's URL), or null: it must name an https: file (plain http:
// only where the apps allow it, which is warned about), and carry no
// fragment, which is never sent to the server, and no user name or
// password, which apps never send and every reader of the manifest sees.
// `warn`: say when the URL is plain http: (not when the transport rule is
// applied to the resolved URL anyway).
function archiveUrlProblem(label, text, { warn = true } = {}) {
  let url;
  try {
    url = new URL(text, 'https://envelope.invalid/');
  } catch {
    return `${label} ${JSON.stringify(text)} is not a URL`;
  }
  if (url.protocol !== 'https:' && url.protocol !== 'http:') return `${label} must be https: (or relative), got ${text} (read as a ${url.protocol} URL)`;
  if (url.hash !== '') return `${label} ${text} has a fragment (${url.hash}), which is never fetched`;
  if (hasUserInfo(url) || hasUserInfoAlone(text)) {
    redactor.addUrl(text);
    return `${label} ${text} carries a user name or password, which apps never send and every reader of the manifest would see: a private feed takes the app's headers option`;
  }
  if (url.protocol === 'http:' && warn) say(`warning: apps refuse the plain http: URL ${text} unless they pass allowInsecureTransport: true`);
  return null;
}

// The archive's URL in a manifest: --url as given, else the file's name as
// a relative URL, encoded so that a name with ":", "#", "?" or "%" names
// this file and nothing else.
function archiveUrlOf(given, asar) {
  const text = given ?? encodeURIComponent(nodePath.basename(asar));
  const problem = archiveUrlProblem(given === undefined ? 'the archive URL' : '--url', text);
  if (problem !== null) throw new UsageError(problem);
  return text;
}

// Runs a step of the unpacked folder's release; what it finds wrong is a refusal.
async function refusing(step) {
  try {
    return await step();
  } catch (error) {
    throw new Refusal(error.message);
  }
}

// The architectures Node names in process.arch: a target an app compares
// with its own, so a name it never reports (amd64, x86_64) would make a
// release no install takes.
const ARCHES = ['arm', 'arm64', 'ia32', 'loong64', 'mips', 'mipsel', 'ppc', 'ppc64', 'riscv64', 's390', 's390x', 'x64'];
const TARGET_OPTIONS = `--platform <${PLATFORMS.join('|')}> --arch <x64|arm64|...>`;

// The manifest's target from --platform and --arch, which go together;
// undefined when neither is given.
function targetOf(values) {
  const { platform, arch } = values;
  if (platform === undefined && arch === undefined) return undefined;
  if (platform === undefined || arch === undefined) throw new UsageError(`--platform and --arch go together: ${TARGET_OPTIONS}`);
  if (!PLATFORMS.includes(platform)) throw new UsageError(`--platform takes ${PLATFORMS.join(', ')} (as Node's process.platform spells them), got ${JSON.stringify(platform)}`);
  if (!ARCHES.includes(arch)) throw new UsageError(`--arch takes one of ${ARCHES.join(', ')} (as Node's process.arch spells them), got ${JSON.stringify(arch)}`);
  return { platform, arch };
}

// An archive whose header lists unpacked files is no release without its
// folder: every app would download it and then refuse it.
async function refuseMissingFolder(asar) {
  const listed = await refusing(() => unpackedFiles(fs.promises, asar));
  if (listed.length === 0) return;
  const names = listMismatches(listed.map((file) => file.path.join('/')));
  throw new Refusal(
    `${asar} lists ${listed.length} unpacked ${listed.length === 1 ? 'file' : 'files'} (${names}), but no folder ${asar}.unpacked was found: ` +
      `copy the app.asar.unpacked folder beside the archive, or give it with --unpacked <dir>. Nothing was written`,
  );
}

// The unpacked folder's part of the manifest: { unpacked, runtime, folder,
// tar }, with the tar written beside the envelope `out` (`tar`: its name
// and size there). A folder with a native module needs --electron and the
// `target`, since the module is built for one of each.
async function unpackedPart(values, asar, out, target) {
  const electron = values.electron;
  if (electron !== undefined && !isElectronRange(electron)) {
    throw new UsageError(`--electron ${JSON.stringify(electron)} is not a semver range (like ">=30 <31" or "^30.1.0")`);
  }
  if (values['unpacked-url'] !== undefined) {
    const problem = archiveUrlProblem('--unpacked-url', values['unpacked-url']);
    if (problem !== null) throw new UsageError(problem);
  }
  const folder = await refusing(async () => unpackedRelease.unpackedFolderOf(asar, values.unpacked));
  const runtime = electron === undefined ? undefined : { electron };
  if (folder === null) {
    if (values['unpacked-url'] !== undefined) throw new UsageError(`--unpacked-url needs an unpacked folder (--unpacked, or ${asar}.unpacked)`);
    await refuseMissingFolder(asar);
    return { unpacked: undefined, runtime };
  }
  await refusing(() => unpackedRelease.checkPair(asar, folder));
  if (await refusing(async () => unpackedRelease.hasNativeModule(folder))) {
    const missing = [electron === undefined ? '--electron <range>' : null, target === undefined ? TARGET_OPTIONS : null].filter(Boolean);
    if (missing.length > 0) {
      throw new Refusal(`${folder} holds a .node file: native modules need ${missing.join(' and ')}, as each is built for one Electron, platform and architecture`);
    }
  }
  const name = unpackedRelease.unpackedTarName(asar);
  makeFolder(nodePath.dirname(out));
  const tar = await refusing(() => unpackedRelease.writeUnpackedTar(folder, nodePath.join(nodePath.dirname(out), name)));
  return { unpacked: { url: values['unpacked-url'] ?? encodeURIComponent(name), ...tar }, runtime, folder, tar: { name, size: tar.size } };
}

async function archiveFacts(file) {
  let problem;
  try {
    problem = await asarProblem(fs.promises, file);
  } catch (error) {
    throw new Refusal(`the archive ${file} cannot be read (${error.code ?? error.message})`);
  }
  if (problem !== null) throw new Refusal(`${file} is not a well-formed asar archive: ${problem}`);
  return unpackedRelease.fileFacts(file);
}

// The archive's own version is the one the app reports once it runs: a
// manifest that names another would offer the same update at every start.
async function checkArchiveVersion(file, version) {
  let bytes;
  try {
    bytes = await packedFile(fs.promises, file, 'package.json');
  } catch (error) {
    throw new Refusal(`the archive ${file} cannot be read (${error.code ?? error.message})`);
  }
  if (bytes === null) throw new Refusal(`the archive ${file} holds no package.json at its top, so its version cannot be checked against --version`);
  let json;
  try {
    json = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes));
  } catch {
    json = undefined;
  }
  if (json === null || typeof json !== 'object' || Array.isArray(json)) throw new Refusal(`the archive's package.json (in ${file}) is not a JSON object`);
  if (typeof json.version !== 'string' || json.version === '') throw new Refusal(`the archive's package.json (in ${file}) has no version`);
  if (json.version !== version) throw new Refusal(`the archive's package.json says ${json.version}, not ${version}`);
}

function keygen(args) {
  const { values } = parse(args, { out: { type: 'string' } });
  const out = required(values, 'out');
  const secret = passphrase();
  const { privateKey, publicKey } = crypto.generateKeyPairSync('ed25519');
  const pem = privateKey.export(
    secret === undefined ? { type: 'pkcs8', format: 'pem' } : { type: 'pkcs8', format: 'pem', cipher: 'aes-256-cbc', passphrase: secret },
  );
  try {
    // 'wx': a key is never written over another, which would lose it.
    fs.writeFileSync(out, pem, { flag: 'wx', mode: 0o600 });
  } catch (error) {
    if (error.code === 'EEXIST') throw new Refusal(`${out} exists already; a key is never written over another`);
    throw new Refusal(`${out} could not be written (${error.code ?? error.message})`);
  }
  print(`${envelopes.publicKeyLine(publicKey)}\n`);
  say(`wrote the private key to ${out} (mode 600, ${secret === undefined ? 'NOT encrypted: set HANDOVER_RELEASE_PASSPHRASE to encrypt it' : 'encrypted with HANDOVER_RELEASE_PASSPHRASE'})`);
  say(`key id ${envelopes.keyIdOf(publicKey)}; the line on standard output is the public key for the app's publicKeys`);
  return 0;
}

async function manifest(args) {
  const { values } = parse(args, {
    asar: { type: 'string' },
    version: { type: 'string' },
    'app-id': { type: 'string' },
    channel: { type: 'string', default: 'stable' },
    url: { type: 'string' },
    'expires-in': { type: 'string' },
    notes: { type: 'string' },
    rollout: { type: 'string' },
    out: { type: 'string' },
    key: { type: 'string', multiple: true },
    unpacked: { type: 'string' },
    'unpacked-url': { type: 'string' },
    electron: { type: 'string' },
    platform: { type: 'string' },
    arch: { type: 'string' },
    downgrade: { type: 'boolean' },
    'no-chunks': { type: 'boolean' },
    compress: { type: 'boolean' },
    'delta-from': { type: 'string', multiple: true },
    'delta-from-dir': { type: 'string' },
    deltas: { type: 'string' },
  });
  const asar = required(values, 'asar');
  const version = required(values, 'version');
  const appId = required(values, 'app-id');
  const out = required(values, 'out');
  if (!isVersion(version)) throw new UsageError(`--version ${JSON.stringify(version)} is not a semantic version (like 1.2.0 or 1.2.0-beta.1)`);
  if (values.channel === '') throw new UsageError('--channel must not be empty');
  const days = expiryDays(values['expires-in']) ?? DEFAULT_EXPIRY_DAYS;
  const percentage = rolloutPercentage(values.rollout);
  const target = targetOf(values);
  const deltaProblem = releaseDeltas.deltaUsageProblem(values);
  if (deltaProblem !== null) throw new UsageError(deltaProblem);
  if (releaseDeltas.wantsDeltas(values)) await refusing(() => releaseDeltas.requireZstd(values['delta-from'] ? '--delta-from' : '--delta-from-dir'));
  const keys = signingKeys(values.key);
  if (keys.length === 0) throw new UsageError('no key: give --key <file> or set HANDOVER_RELEASE_KEY');
  const notes = values.notes === undefined ? undefined : readFile(values.notes, 'notes file').toString('utf8');

  const archiveUrl = archiveUrlOf(values.url, asar);
  const archive = await archiveFacts(asar);
  await checkArchiveVersion(asar, version);
  const deltaSources = await refusing(() => releaseDeltas.deltaSources(values, { asar, version, sha512: archive.sha512 }));
  if (values['delta-from-dir'] !== undefined && deltaSources.length === 0) say(`found no release below ${version} in ${values['delta-from-dir']}: no delta`);
  const { unpacked, runtime, folder, tar } = await unpackedPart(values, asar, out, target);
  makeFolder(nodePath.dirname(out));
  const { unpackedCompressed, ...sideFiles } = await releaseFiles(asar, nodePath.dirname(out), archive.size, values, tar);
  if (unpackedCompressed !== undefined) unpacked.compressed = unpackedCompressed;
  const deltaOptions = { asar, dir: nodePath.dirname(out), archive, cheaper: sideFiles.compressed?.size ?? archive.size, say };
  const deltas = deltaSources.length === 0 ? [] : await refusing(() => releaseDeltas.writeDeltas(deltaSources, deltaOptions));
  if (deltas.length > 0) sideFiles.deltas = deltas;
  const released = new Date();
  const payload = manifestBytes({
    appId,
    channel: values.channel,
    version,
    releasedAt: timestamp(released),
    expiresAt: timestamp(new Date(released.getTime() + days * DAY_MS)),
    archive: { url: archiveUrl, ...archive, ...sideFiles },
    notes,
    unpacked,
    runtime,
    // Signed, so that apps running a higher version take this one: a withdrawal.
    downgrade: values.downgrade === true ? true : undefined,
    rollout: percentage === undefined ? undefined : { percentage },
    target,
  });
  writeAtomically(out, envelopes.envelopeText(envelopes.signEnvelope(payload, keys)));
  const manifestFields = parseManifest(payload);
  say(
    `wrote ${out}: ${appId} ${manifestFields.channel} ${version}, ${archive.size} bytes at ${manifestFields.archive.url}, ` +
      `${unpacked === undefined ? '' : `unpacked ${folder} as ${unpacked.size} bytes at ${unpacked.url}, `}` +
      `${runtime === undefined ? '' : `Electron ${runtime.electron}, `}` +
      `${target === undefined ? '' : `for ${target.platform} ${target.arch}, `}` +
      `${values.downgrade === true ? 'offered as a downgrade to apps on higher versions, ' : ''}` +
      `expires ${manifestFields.expiresAt}, ${percentage === undefined ? '' : `rollout ${percentage} %, `}signed by ${keys.length === 1 ? 'key' : 'keys'} ${keys.map((k) => envelopes.keyIdOf(crypto.createPublicKey(k))).join(', ')}`,
  );
  return 0;
}

// The chunk index and the compressed archive and tar, as the options ask,
// written beside the envelope: their fields for the manifest
// (archive.chunks, archive.compressed, and unpackedCompressed for
// unpacked.compressed).
async function releaseFiles(asar, dir, size, values, tar) {
  let files;
  try {
    files = await writeReleaseFiles({ asar, dir, size, chunks: !values['no-chunks'], compress: values.compress === true, tar });
  } catch (error) {
    throw new Refusal(`the files beside the envelope could not be written in ${dir} (${error.code ?? error.message})`);
  }
  const fields = {};
  for (const [name, file] of Object.entries(files)) {
    if (file === undefined) continue;
    fields[name] = file;
    say(`wrote ${nodePath.join(dir, decodeURIComponent(file.url))}: ${file.size} bytes`);
  }
  return fields;
}

function readEnvelopeFile(file) {
  const bytes = readFile(file, 'envelope');
  let parts;
  try {
    parts = envelopes.readEnvelope(bytes);
  } catch (error) {
    throw new Refusal(`${file}: ${error.message}`);
  }
  return { bytes, raw: JSON.parse(bytes.toString('utf8')), ...parts };
}

function sign(args) {
  const { values, positionals } = parse(args, {
    key: { type: 'string', multiple: true },
    'public-key': { type: 'string', multiple: true },
    'expires-in': { type: 'string' },
    'drop-signature': { type: 'string', multiple: true },
    rollout: { type: 'string' },
    out: { type: 'string' },
  });
  if (positionals.length !== 1) throw new UsageError('sign takes one envelope file');
  if (values['drop-signature'] !== undefined && values['expires-in'] === undefined && values.rollout === undefined) {
    throw new UsageError('--drop-signature goes with --expires-in or --rollout: only a manifest signed anew drops signatures');
  }
  const [file] = positionals;
  const days = expiryDays(values['expires-in']);
  const percentage = rolloutPercentage(values.rollout);
  const keys = signingKeys(values.key);
  if (keys.length === 0) throw new UsageError('no key: give --key <file> or set HANDOVER_RELEASE_KEY');
  const envelope = readEnvelopeFile(file);

  // Only what a trusted key signed is signed again: a replaced envelope on
  // the host must not get a valid signature from a scheduled job.
  const trusted = [...keys.map((key) => envelopes.parsePublicKey(envelopes.publicKeyLine(key))), ...publicKeys(values['public-key'])];
  try {
    envelopes.verifyEnvelope(envelope.bytes, trusted);
  } catch (error) {
    throw new Refusal(`${file} carries no valid signature by a key given here (--key or --public-key), so it is not signed: ${error.message}`);
  }
  try {
    parseManifest(envelope.payload);
  } catch (error) {
    throw new Refusal(`${file}: ${error.message}`);
  }

  let signed;
  if (days === undefined && percentage === undefined) {
    signed = envelopes.addSignatures(envelope.raw, envelope.payload, keys);
  } else {
    const changes = {};
    const changed = [];
    if (days !== undefined) {
      changes.expiresAt = timestamp(new Date(Date.now() + days * DAY_MS));
      changed.push(`new expiry ${changes.expiresAt}`);
    }
    if (percentage !== undefined) {
      changes.rollout = { percentage };
      changed.push(percentage === 0 ? 'rollout halted (0 %)' : `rollout ${percentage} %`);
    }
    const payload = renewedManifestBytes(envelope.payload, changes);
    signed = envelopes.signEnvelope(payload, keys);
    const dropped = droppedSignatures(envelope, signed, values['drop-signature']);
    say(`${changed.join(', ')}${dropped.length > 0 ? `; dropped the signatures of ${dropped.join(', ')}, which no longer hold` : ''}`);
  }
  const out = values.out ?? file;
  writeAtomically(out, envelopes.envelopeText(signed));
  say(`wrote ${out}, signed by ${signed.signatures.map((entry) => entry.keyid).join(', ')}`);
  return 0;
}

// The key ids whose signatures a renewal drops: those of keys not given. A
// dropped signature can leave apps that trust only that key without an
// update, so each must be named with --drop-signature.
function droppedSignatures(envelope, signed, allowed = []) {
  const kept = new Set(signed.signatures.map((entry) => entry.keyid));
  const dropped = [...new Set(envelope.signatures.map((entry) => entry.keyid).filter((keyid) => !kept.has(keyid)))];
  const unnamed = dropped.filter((keyid) => !allowed.includes(keyid));
  if (unnamed.length > 0) {
    throw new Refusal(
      `the renewal would drop the signatures of ${unnamed.join(', ')}, whose keys are not given: ` +
        `give those keys with --key, or name each with --drop-signature <keyid>. Nothing was written`,
    );
  }
  return dropped;
}

// What verify checks the manifest against: the app's appId and channel,
// each only when given.
function expectedTarget(values) {
  for (const name of ['app-id', 'channel']) {
    if (values[name] === '') throw new UsageError(`--${name} must not be empty`);
  }
  return { appId: values['app-id'], channel: values.channel };
}

// Every URL the manifest `fields` names, with the name it goes by in messages.
function signedUrls(fields) {
  return [
    ['the archive URL', fields.archive.url],
    ...(fields.unpacked === null ? [] : [['unpacked.url', fields.unpacked.url]]),
    ...sideFilesOf(fields).map((side) => [`${side.field}.url`, side.entry.url]),
  ];
}

// Refuses a manifest that names a URL no app can fetch (`where` names the
// envelope); `fetched`: the URLs are resolved and put to the transport rule
// next, so plain http: is judged there.
function refuseUnfetchable(fields, where, { fetched = false } = {}) {
  for (const [label, text] of signedUrls(fields)) {
    const problem = archiveUrlProblem(label, text, { warn: !fetched });
    if (problem !== null) throw new Refusal(`${where}: ${problem}: no app can fetch it`);
  }
}

// The envelope file, judged as an app would judge it.
function verifyFile(file, trusted, expected) {
  const bytes = readFile(file, 'envelope');
  let verified;
  let fields;
  try {
    verified = envelopes.verifyEnvelope(bytes, trusted);
    fields = parseManifest(verified.payload);
    checkAppAndChannel(fields, expected);
  } catch (error) {
    throw new Refusal(`${file}: ${error.message}`);
  }
  if (!(Date.parse(fields.expiresAt) > Date.now())) {
    throw new Refusal(`${file}: the manifest expired at ${fields.expiresAt}; renew it with: handover-release sign ${file} --key <file> --expires-in <days>`);
  }
  refuseUnfetchable(fields, file);
  const urls = Object.fromEntries(sideFilesOf(fields).map((side) => [side.field, side.entry.url]));
  return { fields, archiveUrl: fields.archive.url, unpackedUrl: fields.unpacked?.url ?? null, urls, checked: {}, verifiedBy: verified.verifiedBy, fetched: false };
}

// The headers of --header 'Name: value' (each name once), or null. A value
// is never repeated in a message, nor a name that does not parse (it may
// hold the value, when the colon was left out).
function requestHeaders(given = []) {
  const headers = {};
  for (const [i, text] of given.entries()) {
    const colon = text.indexOf(':');
    const name = colon === -1 ? '' : text.slice(0, colon).trim();
    const value = text.slice(colon + 1).trim();
    const wrong = () => new UsageError(`--header number ${i + 1} is not a valid 'Name: value' header (it is not shown here)`);
    if (name === '') throw wrong();
    try {
      new Headers([[name, value]]);
    } catch {
      throw wrong();
    }
    const key = name.toLowerCase();
    if (Object.hasOwn(headers, key)) throw new UsageError(`--header ${key} is given twice`);
    headers[key] = value;
  }
  return Object.keys(headers).length === 0 ? null : headers;
}

// The published release, fetched and judged as an app fetches and judges it:
// the envelope from `text` (under the same transport rule and size cap), then
// the archive its manifest names, its unpacked tar and every side file,
// downloaded into a scratch folder (capped at the signed size, hashed,
// checked) and removed again. `headers` go with every request to the
// envelope's origin, and nowhere else, as an app's private headers do.
async function verifyPublished(text, trusted, expected, { allowInsecureTransport, file, headers, findBase }) {
  let url;
  try {
    url = new URL(text);
  } catch {
    throw new UsageError(`--url must be the envelope's absolute URL, got ${JSON.stringify(text)}`);
  }
  if (hasUserInfo(url)) {
    throw new UsageError(
      `--url ${url.href} carries a user name or password, which are never sent (fetch refuses such a URL): ` +
        `give the credentials as --header 'Authorization: Basic <base64 of user:password>', or the header the feed takes`,
    );
  }
  checkTransport(url, { allowInsecureTransport, what: 'envelope URL', badScheme: (what) => new UsageError(what) });
  const fetch = defaultFetch();
  const transport = { allowInsecureTransport, secret: headers === null ? null : { origin: url.origin, headers } };
  const scratch = fs.mkdtempSync(nodePath.join(os.tmpdir(), 'handover-verify-'));
  try {
    const bytes = await fetchEnvelope(fetch, url, { allowInsecureTransport, secret: transport.secret, timeoutMs: DEFAULT_CHECK_TIMEOUT_MS });
    if (file !== undefined && !bytes.equals(readFile(file, 'envelope'))) throw new Refusal(`the envelope at ${url.href} is not the file ${file}`);
    const { manifest, archiveUrl, verifiedBy } = readRelease(bytes, { trusted, ...expected, url, allowInsecureTransport, now: Date.now() });
    refuseUnfetchable(manifest, url.href, { fetched: true });
    const downloader = createDownloader({ fs });
    const job = { fetch, version: manifest.version, dir: scratch, transport };
    const archive = await downloader.download({ ...job, url: archiveUrl, archive: { size: manifest.archive.size, sha512: manifest.archive.sha512 } });
    const unpackedUrl = manifest.unpacked === null ? null : await fetchUnpackedTar(downloader, job, manifest, url, archive.path);
    const urls = {};
    const checked = {};
    for (const side of sideFilesOf(manifest)) {
      urls[side.field] = await fetchSideFile(downloader, job, side, url, { fields: manifest, archive: archive.path, findBase });
      checked[side.field] = ['fetched and verified'];
    }
    return { fields: manifest, archiveUrl: archiveUrl.href, unpackedUrl, urls, checked, verifiedBy, fetched: true };
  } catch (error) {
    if (error instanceof HandoverError) throw new Refusal(`${url.href}: ${error.message}`);
    throw error;
  } finally {
    fs.rmSync(scratch, { recursive: true, force: true });
  }
}

// The URL of `text` in the manifest, resolved against the envelope's URL
// and checked by the app's transport rule (`what` names it).
function releaseUrl(text, envelopeUrl, what, allowInsecureTransport) {
  let url;
  try {
    url = new URL(text, envelopeUrl);
  } catch {
    throw new Refusal(`${what} ${JSON.stringify(text)} is not a URL`);
  }
  checkTransport(url, { allowInsecureTransport, what, badScheme: (message) => new Refusal(message) });
  return url;
}

// The release's unpacked tar, fetched beside the archive and checked against
// the manifest and the archive's list of unpacked files; its URL.
async function fetchUnpackedTar(downloader, job, manifest, envelopeUrl, archivePath) {
  const url = releaseUrl(manifest.unpacked.url, envelopeUrl, 'unpacked tar URL', job.transport.allowInsecureTransport);
  const { size, sha512 } = manifest.unpacked;
  const tar = await downloader.download({ ...job, url, archive: { size, sha512 }, name: `app-${manifest.version}.asar.unpacked.tar`, asar: false });
  await refusing(() => unpackedRelease.verifyUnpackedTar(tar.path, manifest.unpacked, archivePath));
  return url.href;
}

// The file names of the side files in the scratch folder.
const SIDE_SUFFIXES = { 'archive.chunks': '.asar.chunks', 'archive.compressed': '.asar.br', 'unpacked.compressed': '.asar.unpacked.tar.br' };

// A side file of the release, fetched as the app fetches it (capped at its
// signed size, hashed) and checked (see release-verify.js); its URL.
async function fetchSideFile(downloader, job, side, envelopeUrl, context) {
  const url = releaseUrl(side.entry.url, envelopeUrl, `${side.field} URL`, job.transport.allowInsecureTransport);
  let fetched;
  try {
    const suffix = SIDE_SUFFIXES[side.field] ?? `.asar.from-${side.entry.from.version}.zst`;
    fetched = await downloader.download({ ...job, url, archive: { size: side.entry.size, sha512: side.entry.sha512 }, name: `app-${job.version}${suffix}`, asar: false });
  } catch (error) {
    if (error instanceof HandoverError) throw new Refusal(`${side.field}: the ${side.what} at ${url.href}: ${error.message}`);
    throw error;
  }
  await checkSide(side, fetched.path, url.href, context);
  return url.href;
}

// Checks a side file held at `file`; a part this version cannot check is
// said as a warning.
async function checkSide(side, file, where, context) {
  const note = await refusing(() => checkSideFile(side, file, where, context));
  if (note !== null) say(`warning: ${note}`);
}

async function verify(args) {
  const { values, positionals } = parse(args, {
    'public-key': { type: 'string', multiple: true },
    asar: { type: 'string' },
    'unpacked-tar': { type: 'string' },
    'app-id': { type: 'string' },
    channel: { type: 'string' },
    url: { type: 'string' },
    header: { type: 'string', multiple: true },
    'allow-insecure-transport': { type: 'boolean' },
    'delta-base': { type: 'string', multiple: true },
  });
  if (positionals.length > 1 || (positionals.length === 0 && values.url === undefined)) {
    throw new UsageError('verify takes one envelope file, or --url <envelope URL>');
  }
  if (values['unpacked-tar'] !== undefined && values.asar === undefined) throw new UsageError('--unpacked-tar goes with --asar');
  if (values['delta-base'] !== undefined && values.asar === undefined && values.url === undefined) throw new UsageError('--delta-base goes with --asar or --url');
  if (values.header !== undefined && values.url === undefined) throw new UsageError('--header goes with --url: it is sent with the requests');
  const headers = requestHeaders(values.header);
  const trusted = publicKeys(values['public-key']);
  if (trusted.length === 0) throw new UsageError('--public-key is required');
  const expected = expectedTarget(values);
  const [file] = positionals;
  const result =
    values.url === undefined
      ? verifyFile(file, trusted, expected)
      : await verifyPublished(values.url, trusted, expected, {
          allowInsecureTransport: values['allow-insecure-transport'] === true,
          file,
          headers,
          findBase: releaseDeltas.createBaseFinder(values['delta-base'] ?? [], null),
        });
  const tarChecked = values.asar === undefined ? null : await verifyLocalArchive(values, result, file);
  print(report(result, values.asar, tarChecked));
  return 0;
}

// verify's line on standard output: what was checked, file by file.
function report({ fields, archiveUrl, unpackedUrl, urls, checked, verifiedBy, fetched }, asar, tarChecked) {
  const checks = (list) => list.filter(Boolean).map((check) => `, ${check}`).join('');
  const fetchedCheck = fetched ? 'fetched and verified' : null;
  const side = (field, size, label = field) => (urls[field] === undefined ? '' : `, ${label} ${urls[field]} (${size} bytes${checks(checked[field] ?? [])})`);
  const { archive, unpacked, target } = fields;
  return (
    `OK: ${fields.appId} ${fields.channel} ${fields.version}${target === null ? '' : ` for ${target.platform} ${target.arch}`}, ` +
    `archive ${archiveUrl} (${archive.size} bytes${checks([fetchedCheck, asar === undefined ? null : `matches ${asar}`])})` +
    `${archive.chunks === null ? '' : side('archive.chunks', archive.chunks.size)}` +
    `${archive.compressed === null ? '' : side('archive.compressed', archive.compressed.size)}` +
    `${unpacked === null ? '' : `, unpacked ${unpackedUrl} (${unpacked.size} bytes${checks([fetchedCheck, tarChecked === null ? null : `matches ${tarChecked}`])})`}` +
    `${unpacked?.compressed ? side('unpacked.compressed', unpacked.compressed.size) : ''}` +
    archive.deltas.map((delta, i) => side(`archive.deltas[${i}]`, delta.size, `delta from ${delta.from.version}`)).join('') +
    `${fields.runtime.electron === null ? '' : `, Electron ${fields.runtime.electron}`}, expires ${fields.expiresAt}, ` +
    `${fields.rollout.percentage === 100 ? '' : `rollout ${fields.rollout.percentage} %, `}signed by ${verifiedBy.join(', ')}\n`
  );
}

// The local archive (--asar) against the manifest, its unpacked tar when
// the manifest has one (--unpacked-tar, default beside the envelope file),
// and the side files beside the envelope file under the names manifest
// gives them (<archive name>.chunks, <archive name>.br, <tar>.br); the
// tar's path, or null when there was none to check. What was checked is
// added to `result.checked`.
async function verifyLocalArchive(values, result, file) {
  const { fields } = result;
  const archive = await archiveFacts(values.asar);
  if (archive.size !== fields.archive.size) throw new Refusal(`${values.asar} is ${archive.size} bytes; the manifest says ${fields.archive.size}`);
  if (archive.sha512 !== fields.archive.sha512) throw new Refusal(`${values.asar} does not match the manifest's SHA-512`);
  if (fields.unpacked === null && values['unpacked-tar'] !== undefined) {
    throw new Refusal(`${file ?? values.url}: the manifest has no unpacked tar to check ${values['unpacked-tar']} against`);
  }
  const tar =
    fields.unpacked === null || (values['unpacked-tar'] === undefined && file === undefined)
      ? null
      : values['unpacked-tar'] ?? nodePath.join(nodePath.dirname(file), unpackedRelease.unpackedTarName(values.asar));
  if (tar !== null) await refusing(() => unpackedRelease.verifyUnpackedTar(tar, fields.unpacked, values.asar));
  const base = file === undefined ? null : nodePath.join(nodePath.dirname(file), nodePath.basename(values.asar));
  const local = { 'archive.chunks': base && `${base}.chunks`, 'archive.compressed': base && `${base}.br`, 'unpacked.compressed': tar && `${tar}.br` };
  const findBase = releaseDeltas.createBaseFinder(values['delta-base'] ?? [], file === undefined ? null : nodePath.dirname(file));
  for (const side of sideFilesOf(fields)) {
    const path = side.delta ? base && nodePath.join(nodePath.dirname(base), releaseDeltas.deltaName(values.asar, side.entry.from.version)) : local[side.field];
    if (path === null) continue;
    await checkSide(side, path, path, { fields, archive: values.asar, findBase });
    (result.checked[side.field] ??= []).push(`matches ${path}`);
  }
  return tar;
}

const COMMANDS = { keygen, manifest, sign, verify };

async function main(argv) {
  redactor.addArguments(argv);
  const [command, ...args] = argv;
  if (command === undefined || command === '--help' || command === '-h' || command === 'help') {
    (command === undefined ? process.stderr : process.stdout).write(USAGE);
    return command === undefined ? 2 : 0;
  }
  if (!Object.hasOwn(COMMANDS, command)) {
    say(`unknown command ${JSON.stringify(command)}`);
    process.stderr.write(USAGE);
    return 2;
  }
  if (args.includes('--help') || args.includes('-h')) {
    process.stdout.write(USAGE);
    return 0;
  }
  try {
    return await COMMANDS[command](args);
  } catch (error) {
    if (error instanceof UsageError) {
      say(`${command}: ${error.message}`);
      process.stderr.write(`Run handover-release --help for the options.\n`);
      return 2;
    }
    // The library's coded errors (a transport rule, say) are refusals too.
    if (error instanceof Refusal || error instanceof HandoverError) {
      say(`${command}: ${error.message}`);
      return 1;
    }
    throw error;
  }
}

main(process.argv.slice(2)).then(
  (status) => {
    process.exitCode = status;
  },
  (error) => {
    say(`failed: ${error.stack ?? error}`);
    process.exitCode = 1;
  },
);
