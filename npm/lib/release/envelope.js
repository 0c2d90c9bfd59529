'use strict';
// The signed form of a release: a DSSE envelope ("Dead Simple Signing
// Envelope", as in-toto and sigstore use it) around the manifest's bytes,
// with Ed25519 signatures over DSSE's pre-authentication encoding (PAE).
//
//   { "payloadType": "application/vnd.handover.manifest+json",
//     "payload": base64(manifest bytes),
//     "signatures": [{ "keyid": hex SHA-256 of the key's SPKI DER, "sig": base64 }] }
//
// The signature covers the payload type and the payload's exact bytes, so
// nothing is parsed before it is verified, and no canonical JSON is needed.
// Several signatures let a release be trusted by an old and a new key during
// a key rotation.

const crypto = require('crypto');
const { HandoverError } = require('../errors.js');

const PAYLOAD_TYPE = 'application/vnd.handover.manifest+json';

// A public key as the app's code holds it: one line, the algorithm's name and
// the 32 bytes of the Ed25519 key in base64.
const PUBLIC_KEY_PREFIX = 'ed25519:';
const PUBLIC_KEY_LINE = /^ed25519:([A-Za-z0-9+/]{43}=)$/;
// DER of an Ed25519 SubjectPublicKeyInfo up to the key's 32 bytes.
const SPKI_ED25519_PREFIX = Buffer.from('302a300506032b6570032100', 'hex');
const SIGNATURE_BYTES = 64;

function pae(payloadType, payload) {
  const type = Buffer.from(payloadType, 'utf8');
  return Buffer.concat([
    Buffer.from(`DSSEv1 ${type.length} `, 'ascii'),
    type,
    Buffer.from(` ${payload.length} `, 'ascii'),
    payload,
  ]);
}

function spkiDer(key) {
  return key.export({ type: 'spki', format: 'der' });
}

function keyIdOf(key) {
  return crypto.createHash('sha256').update(spkiDer(key)).digest('hex');
}

function publicKeyLine(key) {
  const publicKey = key.type === 'private' ? crypto.createPublicKey(key) : key;
  return PUBLIC_KEY_PREFIX + spkiDer(publicKey).subarray(SPKI_ED25519_PREFIX.length).toString('base64');
}

// { keyid, key } for a public-key line; a TypeError for anything else.
function parsePublicKey(line) {
  const match = typeof line === 'string' ? PUBLIC_KEY_LINE.exec(line.trim()) : null;
  const raw = match === null ? null : Buffer.from(match[1], 'base64');
  if (raw === null || raw.length !== 32 || raw.toString('base64') !== match[1]) {
    throw new TypeError(`not a public-key line ("ed25519:" and 44 characters of base64): ${JSON.stringify(line)}`);
  }
  const key = crypto.createPublicKey({ key: Buffer.concat([SPKI_ED25519_PREFIX, raw]), format: 'der', type: 'spki' });
  return { keyid: keyIdOf(key), key };
}

// Base64 as a signer writes it, standard or URL-safe, and nothing else: the
// lenient decoder skips stray characters, which would let a changed byte
// pass unnoticed.
function strictBase64(text) {
  if (typeof text !== 'string' || text === '') return null;
  const bytes = Buffer.from(text, /[-_]/.test(text) ? 'base64url' : 'base64');
  return bytes.toString('base64') === text || bytes.toString('base64url') === text ? bytes : null;
}

// A key id from an envelope, as an error shows it: a well-formed one as it
// is, anything else quoted and cut short (it comes from outside).
const KEY_ID = /^[0-9a-f]{64}$/;
const MAX_LISTED_KEY_IDS = 8;
function shownKeyId(keyid) {
  return KEY_ID.test(keyid) ? keyid : JSON.stringify(keyid.slice(0, 64));
}

function signatureError(detail) {
  return new HandoverError('ERR_HANDOVER_SIGNATURE', `The update's envelope is refused: ${detail}. Nothing was installed.`);
}

// The envelope's parts, unverified, from its exact bytes. Anything that is
// not a well-formed envelope of this payload type is refused as unsigned: no
// part of it can be trusted before a signature is.
function readEnvelope(bytes) {
  let envelope;
  try {
    envelope = JSON.parse(new TextDecoder('utf-8', { fatal: true }).decode(bytes));
  } catch {
    throw signatureError('it is not a JSON document');
  }
  if (envelope === null || typeof envelope !== 'object' || Array.isArray(envelope)) {
    throw signatureError('it is not a signing envelope');
  }
  if (envelope.payloadType !== PAYLOAD_TYPE) {
    throw signatureError(`its payload type is ${JSON.stringify(envelope.payloadType)}, not ${PAYLOAD_TYPE}`);
  }
  const payload = strictBase64(envelope.payload);
  if (payload === null) throw signatureError('its payload is not base64');
  const { signatures } = envelope;
  if (!Array.isArray(signatures) || signatures.length === 0) throw signatureError('it carries no signature');
  const parsed = signatures.map((entry) => {
    const ok = entry !== null && typeof entry === 'object' && typeof entry.keyid === 'string';
    const sig = ok ? strictBase64(entry.sig) : null;
    if (sig === null) throw signatureError('a signature in it is not a key id with a base64 signature');
    return { keyid: entry.keyid, sig };
  });
  return { payload, signatures: parsed };
}

function signatureHolds(key, payload, sig) {
  if (sig.length !== SIGNATURE_BYTES) return false;
  try {
    return crypto.verify(null, pae(PAYLOAD_TYPE, payload), key, sig);
  } catch {
    return false;
  }
}

// The payload's bytes once at least one signature by a trusted key holds, and
// the ids of the keys whose signatures hold; else ERR_HANDOVER_SIGNATURE.
// `trusted` is a list of parsePublicKey() results. A key id only says which
// trusted key to try: a signature is never taken on its word.
function verifyEnvelope(bytes, trusted) {
  const { payload, signatures } = readEnvelope(bytes);
  const verifiedBy = [];
  for (const { keyid, sig } of signatures) {
    const key = trusted.find((candidate) => candidate.keyid === keyid);
    if (key !== undefined && !verifiedBy.includes(keyid) && signatureHolds(key.key, payload, sig)) verifiedBy.push(keyid);
  }
  if (verifiedBy.length === 0) throw unverifiedError(signatures, trusted);
  return { payload, verifiedBy };
}

// Why no signature holds, in the terms the publisher holds: the public-key
// lines that keygen prints (the app's publicKeys), each with its key id. An
// envelope names a signer by its key id only, so a key that is not trusted
// can be shown by that id alone, which keygen and sign print beside the line.
function unverifiedError(signatures, trusted) {
  const named = trusted.filter((candidate) => signatures.some(({ keyid }) => candidate.keyid === keyid));
  if (named.length > 0) {
    const lines = named.map(({ key }) => publicKeyLine(key)).join(', ');
    return signatureError(
      `no signature in it holds for the signed bytes: the signature it carries for the trusted key ${lines} does not verify (the envelope was changed after it was signed, or that signature is not the key's)`,
    );
  }
  // Both lists, so that a key rotation gone wrong can be told from a forgery.
  const carried = [...new Set(signatures.map(({ keyid }) => shownKeyId(keyid)))].slice(0, MAX_LISTED_KEY_IDS);
  const trustedLines = trusted.map(({ keyid, key }) => `${publicKeyLine(key)} (key id ${keyid})`).join(', ');
  const signers = `${carried.length === 1 ? 'the key with key id' : 'the keys with key ids'} ${carried.join(', ')}`;
  return signatureError(
    `it is signed by no trusted key. The trusted keys are ${trustedLines}; it is signed by ${signers} ` +
      "(an envelope names its signers by key id only: handover-release keygen prints a key's id with its ed25519: line, and manifest and sign the ids of the keys they sign with)",
  );
}

// An Ed25519 private key from its PEM text, decrypted with `passphrase` when
// it is encrypted; a TypeError when it is no Ed25519 key.
function loadPrivateKey(pem, passphrase) {
  const key = crypto.createPrivateKey({ key: pem, format: 'pem', passphrase });
  if (key.asymmetricKeyType !== 'ed25519') throw new TypeError(`the key is ${key.asymmetricKeyType}, not Ed25519`);
  return key;
}

function signatureBy(privateKey, payload) {
  const keyid = keyIdOf(crypto.createPublicKey(privateKey));
  return { keyid, sig: crypto.sign(null, pae(PAYLOAD_TYPE, payload), privateKey).toString('base64') };
}

// A new envelope around `payload`, signed by each of `privateKeys`.
function signEnvelope(payload, privateKeys) {
  return {
    payloadType: PAYLOAD_TYPE,
    payload: payload.toString('base64'),
    signatures: dedupe(privateKeys.map((key) => signatureBy(key, payload))),
  };
}

// The envelope with signatures by `privateKeys` added; one signature per key:
// a key that had signed before signs again in the same place.
function addSignatures(envelope, payload, privateKeys) {
  const added = privateKeys.map((key) => signatureBy(key, payload));
  const kept = envelope.signatures.filter((entry) => !added.some((signature) => signature.keyid === entry.keyid));
  return { ...envelope, signatures: dedupe([...kept, ...added]) };
}

function dedupe(signatures) {
  return signatures.filter((entry, i) => signatures.findIndex((other) => other.keyid === entry.keyid) === i);
}

// The envelope as a file holds it.
function envelopeText(envelope) {
  return `${JSON.stringify(envelope, null, 2)}\n`;
}

module.exports = {
  PAYLOAD_TYPE,
  pae,
  keyIdOf,
  publicKeyLine,
  parsePublicKey,
  readEnvelope,
  verifyEnvelope,
  loadPrivateKey,
  signEnvelope,
  addSignatures,
  envelopeText,
};
