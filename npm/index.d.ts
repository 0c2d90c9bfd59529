/**
 * Why the app's archive cannot be swapped here. Stable codes, for programs;
 * the `detail` beside each says the same for people.
 *
 * - `not-packaged`: `app.isPackaged` is false (an `electron .` run): the
 *   archive beside the runtime is Electron's own.
 * - `old-archive-missing`: the archive to replace is not a file, or its
 *   folder does not exist.
 * - `not-an-executable`: Windows: the app's executable is not a Windows
 *   program (it does not start with `MZ`), or cannot be read; the archive
 *   (`app.getAppPath()`) passed by mistake, say.
 * - `unpacked-mismatch`: the new archive lists unpacked files that the
 *   installed `app.asar.unpacked` does not hold with the listed size (and
 *   integrity hash, where the header has one), and the update brings no
 *   folder to replace it; or the folder it brings (`unpackedPath`) no longer
 *   holds them; or it brings one that cannot be put in place here (the
 *   in-process swap of Linux and macOS, a `handover.exe` without
 *   `--new-unpacked`). `detail` names the first few files, or the reason.
 * - `not-windows`: `startHandover` was called on another platform than
 *   Windows, where `handover.exe` cannot run.
 * - `no-helper`: Windows: `handover.exe` was found neither in the resources
 *   folder, nor in `app.asar.unpacked`, nor in this package's `bin/`.
 * - `resources-not-writable`: the folder holding `app.asar` is not writable by
 *   this user (a per-machine installation, a read-only file system).
 * - `asar-integrity-fuse`: Windows: the app's executable has the
 *   `EnableEmbeddedAsarIntegrityValidation` fuse on; it would refuse a swapped
 *   archive and the app would not start again.
 * - `appimage`: Linux: the app runs as an AppImage (`APPIMAGE` is set).
 * - `snap`: Linux: the app runs as a snap (`SNAP` is set).
 * - `signed-app-bundle`: macOS: the app bundle is signed; its sealed
 *   resources forbid changing the archive.
 */
export type SwapRefusalReason =
  | 'not-packaged'
  | 'old-archive-missing'
  | 'not-an-executable'
  | 'unpacked-mismatch'
  | 'not-windows'
  | 'no-helper'
  | 'resources-not-writable'
  | 'asar-integrity-fuse'
  | 'appimage'
  | 'snap'
  | 'signed-app-bundle';

/** The answer of {@link canSwapAsar}. */
export type SwapCheck =
  | { ok: true }
  | { ok: false; reason: SwapRefusalReason; detail: string };

/** Where the swap happens. Every path is absolute. */
export interface SwapOptions {
  /** The archive to replace. Default: `process.resourcesPath/app.asar`. */
  oldAsar?: string;
  /**
   * The app's executable, started again at the end (`--app-path`). Default:
   * `process.execPath`. Not `app.getAppPath()`, which is the archive.
   */
  appExecutable?: string;
  /** Renamed {@link SwapOptions.appExecutable}; passing it is an error. */
  appPath?: never;
  /** The `handover.exe` to start (Windows). Default: {@link helperPath}(). */
  helperPath?: string;
}

/** What {@link canSwapAsar} takes: with the new archive, its unpacked files are checked too. */
export type CanSwapOptions = SwapOptions &
  ({ newAsar?: string; update?: undefined } | { update?: DownloadedUpdate; newAsar?: undefined });

/** Where the outcome is recorded, and what the helper does on failure. */
export interface OutcomeOptions {
  /**
   * The launcher's state folder: the pending record and `handover.exe`'s
   * result go there. Default: `app.getPath('userData')/handover`.
   */
  stateDir?: string;
  /**
   * Start the app again when the update fails or is refused after it quit
   * (`--on-failure relaunch`). Default: true.
   */
  relaunchOnFailure?: boolean;
}

/**
 * The new archive: a path (`newAsar`) with its version, or the update that
 * {@link downloadUpdate} resolved with (`update`), whose SHA-512 the helper
 * checks again (`--sha512`).
 */
export type NewArchiveOptions =
  | {
      /** The new archive, downloaded and verified by the app. Absolute; must exist. */
      newAsar: string;
      update?: undefined;
      /** The version of the new archive, for {@link lastUpdate}. */
      version?: string;
    }
  | {
      /** The downloaded update; its `path` must still hold `size` bytes. */
      update: DownloadedUpdate;
      newAsar?: undefined;
      version?: undefined;
    };

/** What `startHandover` takes: the new archive as a path (`newAsar`), or as a downloaded `update`. */
export type HandoverOptions = SwapOptions &
  OutcomeOptions & {
    /** The process `handover.exe` waits for. Default: `process.pid`. */
    pid?: number;
  } & NewArchiveOptions;

/** How `quitAndHandover` ends the app once the helper runs (Windows). */
export interface QuitOptions {
  /**
   * `'quit'` (the default) calls `app.quit()`, which a `before-quit` handler
   * can veto; `'exit'` calls `app.exit(0)`, which nothing can.
   */
  quit?: 'quit' | 'exit';
  /**
   * With `quit: 'quit'`: how long the quit may take, from `app.quit()` to
   * `will-quit`, before it counts as vetoed (a window's `beforeunload` keeps
   * the app open without telling). Default: 15000.
   */
  quitTimeoutMs?: number;
}

/**
 * What `quitAndHandover` takes: the new archive as a path (`newAsar`), or as
 * the update that {@link downloadUpdate} resolved with (`update`).
 */
export type QuitAndHandoverOptions = HandoverOptions & QuitOptions;

/**
 * What `installOnQuit` takes: what {@link quitAndHandover} takes but `quit`
 * and `quitTimeoutMs` (the quit is the app's own). `relaunchOnFailure`
 * applies only to a quit after `app.relaunch()`.
 */
export type InstallOnQuitOptions = HandoverOptions;

/**
 * - `ERR_HANDOVER_OPTIONS`: a relative path, a missing new archive, a bad
 *   pid, `appPath` (now `appExecutable`); an option of `checkForUpdate` or
 *   `downloadUpdate` that is wrong.
 * - `ERR_HANDOVER_REFUSED`: the swap cannot work here; `reason` says why.
 *   A refusal of a downloaded update's version counts as a failed attempt
 *   for the loop breaker (`maxAttempts`, once per run), except one caused by
 *   the call: `not-windows`, `not-packaged`, and `old-archive-missing`,
 *   `not-an-executable` or `no-helper` about a path the app passed.
 * - `ERR_HANDOVER_VETOED`: `quitAndHandover` asked the app to quit, and the
 *   quit was vetoed (a `before-quit` handler, or no `will-quit` within
 *   `quitTimeoutMs`); nothing was started.
 * - `ERR_HANDOVER_START`: `handover.exe` could not be started (antivirus
 *   software or a policy that blocks programs, usually); `cause` is the
 *   system's error.
 * - `ERR_HANDOVER_SWAP`: the in-process swap (Linux, macOS) failed; `cause`
 *   is the system's error.
 * - `ERR_HANDOVER_NO_APP`: `quitAndHandover` was called outside the Electron
 *   main process.
 *
 * In each of those cases nothing has changed and the app keeps running.
 * Checking and downloading an update, one code per attack or failure:
 *
 * - `ERR_HANDOVER_MANIFEST_TOO_LARGE`: the envelope is over 64 KiB (no more
 *   of it is read).
 * - `ERR_HANDOVER_SIGNATURE`: no valid signature by a trusted key: an
 *   unknown key, a truncated or garbage signature, one changed byte. The
 *   message lists the trusted keys as their `ed25519:` lines (with their key
 *   ids) and the key ids the envelope's signatures name.
 * - `ERR_HANDOVER_WRONG_APP`: the release is for another `appId` or `channel`.
 * - `ERR_HANDOVER_ROLLBACK`: the manifest was released before the latest one
 *   this app has accepted on its channel (an old manifest replayed).
 * - `ERR_HANDOVER_EXPIRED`: the manifest's `expiresAt` has passed: the
 *   publisher did not renew its signature (`handover-release sign
 *   --expires-in`), or a server replays an old manifest.
 * - `ERR_HANDOVER_MANIFEST`: the signed manifest is malformed.
 * - `ERR_HANDOVER_INSECURE`: a plain `http:` URL off the loopback interface;
 *   nothing was fetched.
 * - `ERR_HANDOVER_DOWNLOAD`: the transport failed (a connection error, an
 *   HTTP error status, a body shorter than the signed size, no byte for
 *   `idleTimeoutMs`; what arrived is kept for a resume when the server sent
 *   it resumably), or the download could not be written.
 * - `ERR_HANDOVER_BUSY`: another process (or this one) is downloading the
 *   same update into the same folder; nothing was changed, try again later.
 * - `ERR_HANDOVER_CHECKSUM`: the archive is not the signed one (its SHA-512
 *   differs, or the server sent more than its size); the partial file is
 *   removed. From `quitAndHandover` on Linux and macOS: the downloaded file
 *   no longer matches its signed SHA-512; nothing has changed.
 * - `ERR_HANDOVER_ARCHIVE`: the file is no well-formed asar archive; removed.
 * - `ERR_HANDOVER_ABORTED`: the `signal` cancelled the check or the download; what
 *   arrived is kept for a resume.
 * - `ERR_HANDOVER_STATE`: the state folder could not be read or written, so
 *   the rollback check cannot be made.
 */
export type HandoverErrorCode =
  | 'ERR_HANDOVER_OPTIONS'
  | 'ERR_HANDOVER_REFUSED'
  | 'ERR_HANDOVER_VETOED'
  | 'ERR_HANDOVER_START'
  | 'ERR_HANDOVER_SWAP'
  | 'ERR_HANDOVER_NO_APP'
  | 'ERR_HANDOVER_MANIFEST_TOO_LARGE'
  | 'ERR_HANDOVER_SIGNATURE'
  | 'ERR_HANDOVER_WRONG_APP'
  | 'ERR_HANDOVER_ROLLBACK'
  | 'ERR_HANDOVER_EXPIRED'
  | 'ERR_HANDOVER_MANIFEST'
  | 'ERR_HANDOVER_INSECURE'
  | 'ERR_HANDOVER_DOWNLOAD'
  | 'ERR_HANDOVER_BUSY'
  | 'ERR_HANDOVER_CHECKSUM'
  | 'ERR_HANDOVER_ARCHIVE'
  | 'ERR_HANDOVER_ABORTED'
  | 'ERR_HANDOVER_STATE';

/** What every {@link HandoverError} has. */
export interface HandoverErrorBase extends Error {
  readonly name: 'HandoverError';
  /** The system's error, or the failure behind this one, when there is one. */
  cause?: unknown;
}

/** The swap cannot work here: `reason` says why. */
export interface HandoverRefusedError extends HandoverErrorBase {
  code: 'ERR_HANDOVER_REFUSED';
  reason: SwapRefusalReason;
}

/** Every other failure: no `reason`. */
export interface HandoverFailureError extends HandoverErrorBase {
  code: Exclude<HandoverErrorCode, 'ERR_HANDOVER_REFUSED'>;
  reason?: undefined;
}

/**
 * The errors the package rejects with: a union on `code`, so that checking
 * `code === 'ERR_HANDOVER_REFUSED'` gives `reason`.
 */
export type HandoverError = HandoverRefusedError | HandoverFailureError;

export interface HandoverErrorConstructor {
  new (code: 'ERR_HANDOVER_REFUSED', message: string, options: { cause?: unknown; reason: SwapRefusalReason }): HandoverRefusedError;
  new (code: Exclude<HandoverErrorCode, 'ERR_HANDOVER_REFUSED'>, message: string, options?: { cause?: unknown }): HandoverFailureError;
  readonly prototype: HandoverError;
}

/** The class of the errors the package rejects with; `instanceof` narrows to {@link HandoverError}. */
export declare const HandoverError: HandoverErrorConstructor;

/**
 * Whether `error` is a {@link HandoverError}: by class, or by name and code
 * (another copy of the package, bundled apart, has another class).
 */
export declare function isHandoverError(error: unknown): error is HandoverError;

/** The part of an `AbortSignal` the download looks at, where no DOM or Node types are loaded. */
export interface AbortSignalLike {
  readonly aborted: boolean;
  readonly reason?: unknown;
}

/** The global `AbortSignal` where the DOM's or Node's types declare one, else {@link AbortSignalLike}. */
export type AbortSignalType = typeof globalThis extends { AbortSignal: { prototype: infer S } } ? S : AbortSignalLike;

/** What the updater passes to fetch: Electron's `net.fetch` and the global `fetch` take it. */
export interface FetchInit {
  headers?: Record<string, string>;
  signal?: AbortSignalType;
  redirect?: 'manual';
}

/** The part of a fetch `Response` the updater reads; `body` is a web `ReadableStream`. */
export interface FetchResponse {
  /** `'opaqueredirect'` (a redirect whose target is hidden) is refused. */
  readonly type?: string;
  readonly status: number;
  readonly ok: boolean;
  readonly headers: { get(name: string): string | null };
  readonly body: unknown;
}

/**
 * A replacement for the fetch the updater uses. It is called with
 * `redirect: 'manual'`: a redirect must come back as its 3xx response with
 * its `Location` header, which the updater checks and follows itself.
 */
export type Fetch = (url: string, init: FetchInit) => Promise<FetchResponse>;

export interface CheckForUpdateOptions {
  /**
   * The envelope's URL: `https:`, or `http:` on the loopback interface. Or a
   * list of mirrors, tried in order while one fails to answer (no
   * connection, a cut, a 5xx status); the first that answers is judged, and
   * a manifest that fails its checks there is an error, not a reason to try
   * the next.
   */
  url: string | readonly string[];
  /**
   * Headers for a private feed (a token, say), sent to the manifest's URL
   * and to the archive's, only on the origin of the manifest that answered:
   * never to another origin, not after a redirect to one, not to an archive
   * on another host. Never logged or stored.
   */
  headers?: Readonly<Record<string, string>>;
  /** The trusted public-key lines (`ed25519:…`), as `handover-release keygen` prints them. */
  publicKeys: readonly string[];
  /** The manifest's `appId` must be this. */
  appId: string;
  /** The manifest's `channel` must be this. Default: `'stable'`. */
  channel?: string;
  /** Default: `app.getVersion()`. */
  currentVersion?: string;
  /**
   * Offer a version below the running (or last installed) one, as a manifest
   * that signs `"downgrade": true` is offered; an older manifest is still
   * refused. Default: false.
   */
  allowDowngrade?: boolean;
  /** Fetch plain `http:` URLs off the loopback interface too. Default: false. */
  allowInsecureTransport?: boolean;
  /**
   * Take the release even when this install is outside its staged rollout,
   * a halted one (0 %) included: for a user's own "check for updates".
   * Default: false.
   */
  ignoreRollout?: boolean;
  /** The launcher's state folder. Default: `app.getPath('userData')/handover`. */
  stateDir?: string;
  /** Default: Electron's `net.fetch` in the main process, else the global `fetch`. */
  fetch?: Fetch;
  /**
   * The loop breaker: a version whose hand-over failed this many times is
   * skipped (the check resolves `null`) until {@link resetUpdateAttempts}
   * forgets its attempts. Default: 2.
   */
  maxAttempts?: number;
  /**
   * Called, before the check resolves `null`, when the release is skipped:
   * for its failed attempts, for the Electron it needs, for the platform and
   * architecture it was built for, or (`reason: 'rollout'`) because this
   * install is outside its staged rollout.
   */
  onSkipped?: (skipped: SkippedUpdate) => void;
  /** Cancels the check (`ERR_HANDOVER_ABORTED`). */
  signal?: AbortSignalType;
  /** How long the envelope may take to arrive whole (`ERR_HANDOVER_DOWNLOAD` after it). Default: 60000 ms. */
  timeoutMs?: number;
  /**
   * The running Electron's version, checked against the release's
   * `runtime.electron` range. Default: `process.versions.electron`. Outside
   * Electron, with none given, a release that names a range is skipped.
   */
  electronVersion?: string;
}

/** A release that {@link checkForUpdate} skipped. */
export type SkippedUpdate = SkippedForAttempts | SkippedForRuntime | SkippedForRollout | SkippedForTarget;

/**
 * Its hand-over failed `maxAttempts` times, or its download was refused
 * before a hand-over began as many times (the launcher's refusal of the
 * update, or of an install that cannot take it: see {@link SwapRefusalReason}).
 */
export interface SkippedForAttempts {
  version: string;
  reason: 'attempts';
  failedAttempts: number;
  maxAttempts: number;
}

/**
 * This install does not take it yet: it is outside the share of installs the
 * release names (`percentage`, 0 when the rollout is halted).
 */
export interface SkippedForRollout {
  version: string;
  reason: 'rollout';
  percentage: number;
}

/** It needs another Electron than the running one (a native module built for another ABI would crash at `require`). */
export interface SkippedForRuntime {
  version: string;
  reason: 'runtime';
  /** The release's range, in npm's semver syntax (prereleases included). */
  required: string;
  /** The running Electron's version; `null` when unknown (outside Electron, no `electronVersion`). */
  running: string | null;
}

/** A platform and processor architecture, as Node names them (`process.platform`, `process.arch`). */
export interface Target {
  platform: 'win32' | 'linux' | 'darwin';
  arch: string;
}

/**
 * It was built for another platform or architecture than the running
 * process's (a native module for x64 would not load on arm64). Reported only
 * where the release would otherwise have been offered; it never counts as
 * accepted.
 */
export interface SkippedForTarget {
  version: string;
  reason: 'target';
  /** The release's signed target. */
  required: Target;
  /** The running process's: `process.platform` and `process.arch`. */
  running: { platform: string; arch: string };
}

/** A newer release, validly signed, for this app and channel, not expired. */
export interface Update {
  appId: string;
  channel: string;
  version: string;
  notes: string | null;
  /** RFC 3339. */
  releasedAt: string;
  /** RFC 3339. */
  expiresAt: string;
  archive: {
    /** Absolute. */
    url: string;
    /** Bytes. */
    size: number;
    /** SHA-512 in base64. */
    sha512: string;
    /** The chunk index, when the release has one this version can use: a download fetches only what changed. */
    chunks?: UpdateFile & { chunker: string };
    /** The archive compressed with Brotli, when the release has it: a whole download fetches this instead. */
    compressed?: UpdateFile & { encoding: 'br' };
    /**
     * Deltas from older releases' archives, when the release has them: a
     * download whose installed archive is one of those (by SHA-512) fetches
     * its delta and rebuilds the archive from it.
     */
    deltas?: UpdateDelta[];
  };
  /** The tar of the release's `app.asar.unpacked`; `null` when the release has none. */
  unpacked: {
    /** Absolute. */
    url: string;
    /** Bytes. */
    size: number;
    /** SHA-512 in base64. */
    sha512: string;
    /** The tar compressed with Brotli, when the release has it: fetched instead of the tar when it is smaller. */
    compressed?: UpdateFile & { encoding: 'br' };
  } | null;
  /** The Electron the release runs on (npm's semver range syntax); `null` when it does not say. */
  runtime: { electron: string | null };
  /** The platform and architecture the release was built for; `null` when it does not say (any). */
  target: Target | null;
  /**
   * The publisher signed the release as a downgrade (a withdrawal of a
   * later version): its `version` may be below the running one, so that the
   * app can say "this takes you back to 1.1.0". False otherwise; a release
   * below the running version offered through `allowDowngrade` is not signed
   * as one (compare `version` with the running version to tell).
   */
  downgrade: boolean;
  /** The share of installs the release is offered to, as signed: 100 when the manifest names no rollout, 0 when it is halted. */
  rollout: { percentage: number };
}

/** A file published beside the archive, signed through its size and hash. */
export interface UpdateFile {
  /** Absolute. */
  url: string;
  /** Bytes. */
  size: number;
  /** SHA-512 in base64. */
  sha512: string;
}

/**
 * A delta published beside the archive: one zstd frame that gives the
 * archive when decoded with an older release's archive as its dictionary.
 */
export interface UpdateDelta extends UpdateFile {
  /** The older release's version and its archive's SHA-512 (base64): the delta serves installs whose archive has that hash. */
  from: { version: string; sha512: string };
}

/**
 * The figures of one {@link downloadUpdate} call, over every file it fetches
 * (the archive, then the unpacked tar when it is needed) and every way it
 * tries. Only what is fetched counts: a file found here already, downloaded
 * and verified by an earlier call, is in `reused`, never in `transferred`
 * or `total`.
 */
export interface DownloadProgress {
  /**
   * Bytes fetched: by this call (the bytes of a way that was left stay
   * counted, so this never goes back), and a resumed part of a file, fetched
   * by an earlier call.
   */
  transferred: number;
  /**
   * `transferred` and what the way under way still fetches: the archive,
   * its compressed file, or the ranges that changed; then the tar (or its
   * compressed file). The tar counts only once the new archive shows that it
   * is needed, so `total` can grow then; a tar not fetched is never in it.
   */
  total: number;
  /**
   * Bytes not fetched because they are here already: chunks copied from
   * the installed archive, and files found downloaded and verified (the
   * archive, the tar).
   */
  reused: number;
  /** The rate of this call's own bytes. */
  bytesPerSecond: number;
}

export interface DownloadOptions {
  /** The folder to download into. Default: the `stateDir` of the check. */
  dir?: string;
  /**
   * Called at most about ten times a second, and once at the end of each
   * file fetched. Only what is fetched counts (see {@link DownloadProgress}):
   * the unpacked tar joins `total` once the new archive shows that it is
   * needed, never when the installed folder already holds what the new
   * archive lists. Not called when nothing is fetched (the archive and the
   * tar were downloaded and verified by an earlier call).
   */
  onProgress?: (progress: DownloadProgress) => void;
  /**
   * The installed archive (absolute): the release's delta from it is
   * decoded with it, its chunks are reused when the release has a chunk
   * index, and its `.unpacked` folder is compared with the files the new
   * archive lists. Its SHA-512 picks the delta: the hash the last hand-over
   * recorded, else hashed once and remembered in `stateDir` with its path,
   * size and modification time. Default: `process.resourcesPath/app.asar`.
   */
  installedAsar?: string;
  /** Cancels the download; a later call resumes it. */
  signal?: AbortSignalType;
  fetch?: Fetch;
  /** Fetch only what changed (a delta, or the changed ranges) when the release allows it. Default: true; false always downloads the whole archive. */
  differential?: boolean;
  /**
   * Headers for a private feed, in place of those the check was given; sent
   * only on the origin of the update's manifest.
   */
  headers?: Readonly<Record<string, string>>;
  /**
   * How long any request may wait for its next byte (the answer's headers,
   * the next piece of its body) before it ends as a transport failure. On a
   * cheaper way the next way is tried; on the whole file the download
   * rejects with `ERR_HANDOVER_DOWNLOAD`, what arrived kept for a resume.
   * Default: 60000.
   */
  idleTimeoutMs?: number;
  /** Hears which way is taken, why others were left, fallbacks, resumes and failures. */
  logger?: Logger;
}

/**
 * How a file came:
 * - `delta`: a delta from the installed archive, decoded with it (zstd);
 * - `ranges`: only what changed, the rest copied from the installed archive;
 * - `compressed`: the file compressed with Brotli, decoded here;
 * - `whole`: the plain file;
 * - `cached`: not fetched: downloaded and verified by an earlier call.
 */
export type DownloadWay = 'delta' | 'ranges' | 'compressed' | 'whole' | 'cached';

/**
 * Why a way was left for the next one (more codes may come with more ways):
 * - `not-offered`: the release has no file for it that this version can use,
 *   or one that saves nothing (a compressed file no smaller than the plain
 *   one); a release with no deltas at all says nothing of the delta way;
 * - `disabled`: the app turned it off (`differential: false`);
 * - `no-installed-archive`: no installed archive to reuse (outside a packaged
 *   app without `installedAsar`), or it could not be read;
 * - `resume-pending`: a cut download of another way waits to be resumed;
 * - `cheaper-compressed`: the changed ranges come to no fewer bytes than the
 *   compressed file;
 * - `bad-index`: the chunk index cannot be used (malformed, too large, another chunker);
 * - `range-refused`: a range request was not answered with exactly that range;
 * - `http-error`: an error status, or a redirect that is refused;
 * - `transport`: the connection failed, or a body was cut off;
 * - `idle-timeout`: no byte arrived within `idleTimeoutMs`;
 * - `hash-mismatch`: bytes that are not the signed ones (SHA-512 or size);
 * - `decode-error`: the compressed file or the delta does not decode to the signed size;
 * - `no-zstd`: the running Node's zlib has no zstd with dictionaries (Node
 *   22.19 or later on 22.x, or 24.6 or later, has), which a delta needs;
 * - `no-delta-from-installed`: the release's deltas start from other
 *   archives than the installed one (by SHA-512: an older release, or an
 *   archive changed on disk).
 */
export type DownloadWayReason =
  | 'not-offered'
  | 'disabled'
  | 'no-installed-archive'
  | 'resume-pending'
  | 'cheaper-compressed'
  | 'bad-index'
  | 'range-refused'
  | 'http-error'
  | 'transport'
  | 'idle-timeout'
  | 'hash-mismatch'
  | 'decode-error'
  | 'no-zstd'
  | 'no-delta-from-installed';

/** A way that was considered for a file and left. */
export interface DownloadWayLeft {
  /** `archive`, or `unpacked`: the tar of `app.asar.unpacked`. */
  file: 'archive' | 'unpacked';
  /** The way left (`whole`, the last, is never left: its failure is the download's). */
  way: Exclude<DownloadWay, 'whole' | 'cached'>;
  reason: DownloadWayReason;
  /** The same for people; no URL user information, no header value. */
  message: string;
}

/** What a differential download cost. */
export interface DifferentialFigures {
  /** Bytes copied from the installed archive. */
  reusedBytes: number;
  /** Bytes fetched: the changed ranges and the chunk index. */
  fetchedBytes: number;
  /** HTTP requests: the ranges' and the index's. */
  requests: number;
}

/** A downloaded archive whose size, SHA-512 and asar structure were checked. */
export interface DownloadedUpdate {
  /** `<dir>/app-<version>.asar`. */
  path: string;
  version: string;
  size: number;
  sha512: string;
  /** How a differential download went; null when the archive came another way. */
  differential: DifferentialFigures | null;
  /** How the archive came. */
  way: DownloadWay;
  /** The ways considered and left, for the archive and then the tar, in the order tried. */
  reasons: DownloadWayLeft[];
  /** How the unpacked tar came; `null` when it was not needed (`unpackedPath` is `null`). */
  unpackedWay: Exclude<DownloadWay, 'ranges' | 'delta'> | null;
  /**
   * `<dir>/<version>/app.asar.unpacked`, extracted from the release's
   * checked tar and holding every unpacked file the new archive lists;
   * `null` when the release has no tar or the installed folder already
   * holds those files (then only the archive is swapped).
   */
  unpackedPath: string | null;
}

/**
 * Fetches the signed envelope at `url` (at most 64 KiB), verifies a
 * signature by one of `publicKeys` over its exact bytes, then checks the
 * manifest: well-formed, for `appId` and `channel`, not expired, not below
 * the running version or the highest accepted one. Resolves with the update,
 * or `null` when the release is the running version or one whose hand-over
 * failed `maxAttempts` times, or one that needs another Electron than the
 * running one, or one built for another platform or architecture (then
 * `onSkipped` is called first); rejects with a {@link HandoverError} for
 * each failed check.
 *
 * Once it has judged the release, it removes from `stateDir` the downloads
 * that no check will offer again: versions at or below the running one (or
 * the last one installed) and versions the loop breaker skips; never the
 * version offered, the one a pending hand-over names, or one being
 * downloaded.
 */
export declare function checkForUpdate(options: CheckForUpdateOptions): Promise<Update | null>;

/**
 * Streams the update's archive to disk (resuming a partial download), hashed
 * as it is written and capped at its signed size, checks its SHA-512 and its
 * asar structure, and resolves with where it is. It takes the cheapest way
 * the release offers (a delta from the installed archive, the ranges that
 * changed, the compressed file, the whole file); any failure of a cheaper way falls back to the next within
 * the call, and the result says which way came and why the others were left.
 * Once it is there, the downloads of every other version in the same folder
 * (archives, work files, tars, extracted folders) are removed, except the one
 * a pending hand-over names and one being downloaded.
 */
export declare function downloadUpdate(update: Update, options?: DownloadOptions): Promise<DownloadedUpdate>;

/**
 * The shipped `handover.exe`: `process.resourcesPath/handover.exe`, else
 * `app.asar.unpacked/node_modules/handover/bin/handover.exe`, else this
 * package's own `bin/handover.exe` (development); `null` when none exists.
 */
export declare function helperPath(): string | null;

/**
 * Whether the app's archive can be swapped here, without changing anything.
 * Every answer about this machine resolves, a refusal included (`ok: false`
 * with its `reason`); it rejects with a {@link HandoverError}
 * (`ERR_HANDOVER_OPTIONS`) only for options that cannot be meant: a relative
 * path, `appPath`, a new archive that is not there. With `newAsar` or
 * `update`, the new archive's unpacked files are checked too.
 */
export declare function canSwapAsar(options?: CanSwapOptions): Promise<SwapCheck>;

/**
 * Windows only: starts `handover.exe` detached, with no standard streams and
 * no window, and resolves with its pid once it runs. With a state folder
 * (`stateDir`, or Electron's `userData`), it first writes the pending record
 * for {@link lastUpdate}. Rejects with a {@link HandoverError} before
 * anything starts when an option is wrong, on any other platform
 * (`ERR_HANDOVER_REFUSED`, `not-windows`), and when the helper cannot be
 * started. The app must then quit by itself.
 *
 * An `update` whose `unpackedPath` is set replaces `app.asar.unpacked`
 * with the archive, as one unit: its files are flushed to disk and the
 * helper gets `--new-unpacked`. A helper inside the resources folder is
 * first copied to `stateDir` (checked byte for byte) and started from
 * there, outside the folder it replaces; `stateDir` is then needed. The
 * pending record names the pair.
 */
export declare function startHandover(options: HandoverOptions): Promise<number>;

/**
 * Checks everything first (the options, {@link canSwapAsar} with the new
 * archive, the state folder), then hands over.
 *
 * On Windows it writes the pending record and asks the app to quit. Only at
 * Electron's `will-quit`, once the quit is certain, does it start
 * `handover.exe` (with the app's pid, `--sha512` of a downloaded update,
 * `--result` in `stateDir`, `--on-failure relaunch`, and `--new-unpacked`
 * with an update that brings a folder, as {@link startHandover} does); then
 * the app exits.
 * The promise resolves once the helper runs, just before the app exits.
 * It rejects with `ERR_HANDOVER_VETOED` when the quit is vetoed: at once for
 * a `before-quit` handler that prevented it, after `quitTimeoutMs` when no
 * `will-quit` came (a window's `beforeunload`); then nothing runs, nothing
 * has changed, and its listeners are removed. With `quit: 'exit'` the
 * helper starts first and `app.exit(0)` follows; nothing can veto that.
 *
 * On Linux and macOS it swaps the archive itself, records the outcome,
 * relaunches the app and exits.
 *
 * Any failure before the quit rejects with a {@link HandoverError}, the app
 * still running and nothing changed. A helper that cannot be started at
 * `will-quit` rejects with `ERR_HANDOVER_START`; the app, already quitting,
 * is started again (unless `relaunchOnFailure` is false), and
 * {@link lastUpdate} reports `refused`.
 */
export declare function quitAndHandover(options: QuitAndHandoverOptions): Promise<void>;

/**
 * Install on quit: checks everything now, as {@link quitAndHandover} does
 * (rejecting with the same codes, nothing changed), and resolves. When the
 * app later quits, for any reason but the end of the session, the update is
 * installed at Electron's `will-quit` and the app stays closed: on Windows
 * `handover.exe` starts with `--relaunch never`; on Linux and macOS the app
 * swaps the archive itself. {@link lastUpdate} on the next start reports
 * the outcome.
 *
 * - A relaunch (`app.relaunch()` without options, then a quit) installs and
 *   starts the app again on the new version (`--relaunch always`). A
 *   relaunch with options stays Electron's own, and the update waits.
 * - The end of the session (log off, shut down, restart: a window's
 *   `session-end` on Windows, `powerMonitor`'s `shutdown` elsewhere)
 *   installs nothing; the update waits for the next quit.
 * - A second call replaces the first; {@link cancelInstallOnQuit} removes it,
 *   and {@link quitAndHandover} and {@link startHandover} cancel it first.
 */
export declare function installOnQuit(options: InstallOnQuitOptions): Promise<void>;

/**
 * Removes what {@link installOnQuit} armed; true when there was one.
 */
export declare function cancelInstallOnQuit(): boolean;

/**
 * What became of a hand-over:
 * - `updated`: the new archive is in place and the app was started again;
 * - `relaunch-failed`: the new archive is in place, the app did not start;
 * - `failed`: the swap failed and the old archive is in place;
 * - `restore-failed`: the swap failed and the old archive could not be put back;
 * - `refused`: refused before anything changed (a checksum that differs,
 *   a locked or refused path, a helper that could not be started);
 * - `timed-out`: the app did not exit in time; nothing changed;
 * - `interrupted`: the helper never finished: blocked by antivirus
 *   software, ended, or the machine shut down;
 * - `version-mismatch`: the archive was put in place, but the running app
 *   reports another version than the update's (the archive's package.json
 *   and the manifest disagree); counted as a failed attempt.
 */
export type UpdateOutcome =
  | 'updated'
  | 'relaunch-failed'
  | 'failed'
  | 'restore-failed'
  | 'refused'
  | 'timed-out'
  | 'interrupted'
  | 'version-mismatch';

/** The last hand-over, as the next start of the app learns it. */
export interface LastUpdate {
  outcome: UpdateOutcome;
  /** The version handed over, when it was known (a downloaded update, or `version`). */
  version: string | null;
  /** The helper's last log message (without its time stamp), or the launcher's own words. */
  message: string;
  /**
   * The first error line of the hand-over (a message beginning "Error" or
   * "Failed to"), whatever followed it; null when there was none.
   */
  error: string | null;
  /** When the hand-over ended (RFC 3339); for `interrupted`, when it began. */
  time: string | null;
  /** `handover.exe`'s log file; null for the in-process swap and for `interrupted`. */
  logPath: string | null;
}

export interface StateOptions {
  /** The launcher's state folder. Default: `app.getPath('userData')/handover`. */
  stateDir?: string;
  /**
   * The running app's version, against which an `updated` hand-over is
   * checked (`version-mismatch`). Default: `app.getVersion()` in Electron.
   */
  currentVersion?: string;
}

/**
 * On the start after a hand-over: what became of it; `null` when there was
 * none since the last call. Reading it clears the records (the answer stays
 * the same for the rest of this run), and counts a failed outcome as an
 * attempt of its version for the loop breaker of {@link checkForUpdate}.
 */
export declare function lastUpdate(options?: StateOptions): Promise<LastUpdate | null>;

/** The failed hand-overs per version, the last one counted. */
export declare function updateAttempts(options?: StateOptions): Promise<Record<string, number>>;

/**
 * Forgets the failed hand-overs of `version`, or of every version: that
 * release is offered again by {@link checkForUpdate}.
 */
export declare function resetUpdateAttempts(options?: StateOptions & { version?: string }): Promise<void>;

/**
 * The app's logger: `console`, electron-log, winston, or any object with
 * some of these. Each line is one string; no line holds the user information
 * of a URL or the value of a header. {@link downloadUpdate} writes which way
 * came, a way left for a reason that is how the release or the install is,
 * and a resume (`info`), a way left because it failed (`warn`), and the
 * download's failure (`error`), each line beginning `handover: `. The
 * auto-updater writes what it does; there a level the logger lacks goes to
 * its `info`, and without a logger warnings and errors go to the console
 * and nothing else is written.
 */
export interface Logger {
  info?(message: string): void;
  warn?(message: string): void;
  error?(message: string): void;
}

/** What {@link createAutoUpdater} takes besides the options of the check, the download and the hand-over. */
export interface AutoUpdaterOwnOptions {
  /**
   * The wait between checks. Default: 4 hours. Up to 10 % more is added at
   * random; a wait below 15 minutes is taken as 15 minutes.
   */
  intervalMs?: number;
  /** Download an update as soon as a check finds it. Default: true. */
  autoDownload?: boolean;
  /** Install a downloaded update when the app quits ({@link installOnQuit}). Default: true. */
  installOnQuit?: boolean;
  logger?: Logger;
}

/**
 * The options of {@link checkForUpdate} and {@link downloadUpdate} (given to
 * each as they are; `onSkipped` and `onProgress` are called as there), the
 * hand-over's paths, and the auto-updater's own. No `signal`: `stop()`
 * cancels what runs.
 */
export type AutoUpdaterOptions = Omit<CheckForUpdateOptions, 'signal'> &
  Omit<DownloadOptions, 'signal'> &
  Pick<SwapOptions, 'oldAsar' | 'appExecutable' | 'helperPath'> &
  Pick<OutcomeOptions, 'relaunchOnFailure'> &
  AutoUpdaterOwnOptions;

/**
 * The events of an {@link AutoUpdater}, with their arguments. Each check
 * emits `checking-for-update` and ends in one of `update-not-available`,
 * `update-skipped`, `update-available` (then, with `autoDownload`,
 * `download-progress` and `update-downloaded`) or `error`.
 */
export interface AutoUpdaterEvents {
  'checking-for-update': [];
  'update-available': [update: Update];
  'update-not-available': [];
  /** The release was skipped: what `onSkipped` gets. */
  'update-skipped': [skipped: SkippedUpdate];
  'download-progress': [progress: DownloadProgress];
  /** Downloaded and checked, and (with `installOnQuit`) armed to install when the app quits. */
  'update-downloaded': [update: DownloadedUpdate];
  /**
   * A check, download or install that failed. With no listener it is
   * written to the logger, never thrown.
   */
  error: [error: HandoverError];
}

/** What {@link AutoUpdater.quitAndInstall} takes. */
export type QuitAndInstallOptions = QuitOptions & Pick<OutcomeOptions, 'relaunchOnFailure'>;

/** An EventEmitter of {@link AutoUpdaterEvents}. */
export interface AutoUpdater {
  on<E extends keyof AutoUpdaterEvents>(event: E, listener: (...args: AutoUpdaterEvents[E]) => void): this;
  once<E extends keyof AutoUpdaterEvents>(event: E, listener: (...args: AutoUpdaterEvents[E]) => void): this;
  addListener<E extends keyof AutoUpdaterEvents>(event: E, listener: (...args: AutoUpdaterEvents[E]) => void): this;
  prependListener<E extends keyof AutoUpdaterEvents>(event: E, listener: (...args: AutoUpdaterEvents[E]) => void): this;
  off<E extends keyof AutoUpdaterEvents>(event: E, listener: (...args: AutoUpdaterEvents[E]) => void): this;
  removeListener<E extends keyof AutoUpdaterEvents>(event: E, listener: (...args: AutoUpdaterEvents[E]) => void): this;
  removeAllListeners(event?: keyof AutoUpdaterEvents): this;
  listenerCount(event: keyof AutoUpdaterEvents): number;
  /**
   * Reads what became of the last update (see {@link AutoUpdater.lastUpdate}),
   * then checks, and checks again every `intervalMs`. A failed check backs
   * off: the next waits the interval, then twice as long after each failure
   * in a row, up to a day (or the interval, when longer); a check that
   * succeeds ends the back-off. Electron's `powerMonitor` `resume` checks at
   * once, unless a check began less than 15 minutes before or failed checks
   * are waiting. A second call does nothing.
   */
  start(): void;
  /**
   * Clears the timers and cancels what runs (a download keeps what arrived,
   * for a resume); nothing of it is emitted. An update already armed to
   * install on quit stays armed ({@link cancelInstallOnQuit} takes it back).
   * `start()` or `checkNow()` may follow.
   */
  stop(): void;
  /**
   * The user's own "Check for updates": it takes a release this install's
   * rollout does not include yet. One check runs at a time: during a
   * download, or a check of the user's, it resolves with that one; during a
   * scheduled check it waits for it. Resolves with the update found (null:
   * none, skipped, failed or stopped) once the download and the arming have
   * ended too; never rejects (failures are emitted).
   */
  checkNow(): Promise<Update | null>;
  /**
   * Installs the downloaded update now, as {@link quitAndHandover} does.
   * Resolves true once the hand-over is on its way (the app is quitting);
   * false when nothing was done, the reason being emitted as `error`: no
   * update downloaded yet, a refusal, a vetoed quit (the install on quit is
   * armed again). Never rejects.
   */
  quitAndInstall(options?: QuitAndInstallOptions): Promise<boolean>;
  /**
   * What became of the last update ({@link lastUpdate} with the options'
   * `stateDir` and `currentVersion`), read once; null when there was none
   * or it could not be read (then emitted as `error`).
   */
  lastUpdate(): Promise<LastUpdate | null>;
}

/**
 * Automatic updates: a check on `start()` and then every `intervalMs`, the
 * download (`autoDownload`), and the install when the app quits
 * (`installOnQuit`), told as events. It is made of the functions above,
 * which stay for apps that want full control. Options it cannot take throw
 * `ERR_HANDOVER_OPTIONS` at once; those of the check are judged by the
 * first check, and emitted.
 */
export declare function createAutoUpdater(options: AutoUpdaterOptions): AutoUpdater;
