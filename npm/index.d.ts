/**
 * Why the app's archive cannot be swapped here. Stable codes, for programs;
 * the `detail` beside each says the same for people.
 *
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
  /** The app's executable, started again at the end. Default: `process.execPath`. */
  appPath?: string;
  /** The `handover.exe` to start (Windows). Default: {@link helperPath}(). */
  helperPath?: string;
}

export interface HandoverOptions extends SwapOptions {
  /** The new archive, downloaded and verified by the app. Absolute; must exist. */
  newAsar: string;
  /** The process `handover.exe` waits for. Default: `process.pid`. */
  pid?: number;
}

/** How `quitAndHandover` ends the app once the helper runs (Windows). */
export interface QuitOptions {
  /**
   * `'quit'` (the default) calls `app.quit()`, which a `before-quit` handler
   * can veto; `'exit'` calls `app.exit(0)`, which nothing can.
   */
  quit?: 'quit' | 'exit';
}

/**
 * What `quitAndHandover` takes: the new archive as a path (`newAsar`), or as
 * the update that {@link downloadUpdate} resolved with (`update`).
 */
export type QuitAndHandoverOptions = SwapOptions &
  QuitOptions & {
    /** The process `handover.exe` waits for. Default: `process.pid`. */
    pid?: number;
  } & (
    | { newAsar: string; update?: undefined }
    | {
        /** The downloaded update; its `path` must still hold `size` bytes. */
        update: DownloadedUpdate;
        newAsar?: undefined;
      }
  );

/**
 * - `ERR_HANDOVER_OPTIONS`: a relative path, a missing new archive, a bad
 *   pid, an app executable that cannot be read; an option of
 *   `checkForUpdate` or `downloadUpdate` that is wrong.
 * - `ERR_HANDOVER_REFUSED`: the swap cannot work here; `reason` says why.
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
 *   unknown key, a truncated or garbage signature, one changed byte.
 * - `ERR_HANDOVER_WRONG_APP`: the release is for another `appId` or `channel`.
 * - `ERR_HANDOVER_ROLLBACK`: the version is below the running one, or below
 *   the highest this app has accepted.
 * - `ERR_HANDOVER_EXPIRED`: the manifest's `expiresAt` has passed.
 * - `ERR_HANDOVER_MANIFEST`: the signed manifest is malformed.
 * - `ERR_HANDOVER_INSECURE`: a plain `http:` URL off the loopback interface;
 *   nothing was fetched.
 * - `ERR_HANDOVER_DOWNLOAD`: the transport failed (a connection error, an
 *   HTTP error status, a body shorter than the signed size; what arrived is
 *   kept for a resume), or the download could not be written.
 * - `ERR_HANDOVER_CHECKSUM`: the archive is not the signed one (its SHA-512
 *   differs, or the server sent more than its size); the partial file is
 *   removed.
 * - `ERR_HANDOVER_ARCHIVE`: the file is no well-formed asar archive; removed.
 * - `ERR_HANDOVER_ABORTED`: the `signal` cancelled the download; what
 *   arrived is kept for a resume.
 * - `ERR_HANDOVER_STATE`: the state folder could not be read or written, so
 *   the rollback check cannot be made.
 */
export type HandoverErrorCode =
  | 'ERR_HANDOVER_OPTIONS'
  | 'ERR_HANDOVER_REFUSED'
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
  | 'ERR_HANDOVER_CHECKSUM'
  | 'ERR_HANDOVER_ARCHIVE'
  | 'ERR_HANDOVER_ABORTED'
  | 'ERR_HANDOVER_STATE';

/** The errors the package rejects with. */
export declare class HandoverError extends Error {
  constructor(code: HandoverErrorCode, message: string, options?: { cause?: unknown; reason?: SwapRefusalReason });
  readonly name: 'HandoverError';
  code: HandoverErrorCode;
  /** With `ERR_HANDOVER_REFUSED`. */
  reason?: SwapRefusalReason;
  cause?: unknown;
}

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
  redirect?: 'follow';
}

/** The part of a fetch `Response` the updater reads; `body` is a web `ReadableStream`. */
export interface FetchResponse {
  readonly status: number;
  readonly ok: boolean;
  readonly headers: { get(name: string): string | null };
  readonly body: unknown;
}

/** A replacement for the fetch the updater uses. */
export type Fetch = (url: string, init: FetchInit) => Promise<FetchResponse>;

export interface CheckForUpdateOptions {
  /** The envelope's URL: `https:`, or `http:` on the loopback interface. */
  url: string;
  /** The trusted public-key lines (`ed25519:…`), as `handover-release keygen` prints them. */
  publicKeys: readonly string[];
  /** The manifest's `appId` must be this. */
  appId: string;
  /** The manifest's `channel` must be this. Default: `'stable'`. */
  channel?: string;
  /** Default: `app.getVersion()`. */
  currentVersion?: string;
  /** Accept a version below the running or the highest accepted one. Default: false. */
  allowDowngrade?: boolean;
  /** Fetch plain `http:` URLs off the loopback interface too. Default: false. */
  allowInsecureTransport?: boolean;
  /** The launcher's state folder. Default: `app.getPath('userData')/handover`. */
  stateDir?: string;
  /** Default: Electron's `net.fetch` in the main process, else the global `fetch`. */
  fetch?: Fetch;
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
  };
}

export interface DownloadProgress {
  /** Bytes on disk, a resumed part included. */
  transferred: number;
  total: number;
  bytesPerSecond: number;
}

export interface DownloadOptions {
  /** The folder to download into. Default: the `stateDir` of the check. */
  dir?: string;
  /** Called at most about ten times a second, and once at the end. */
  onProgress?: (progress: DownloadProgress) => void;
  /** Cancels the download; a later call resumes it. */
  signal?: AbortSignalType;
  fetch?: Fetch;
}

/** A downloaded archive whose size, SHA-512 and asar structure were checked. */
export interface DownloadedUpdate {
  /** `<dir>/app-<version>.asar`. */
  path: string;
  version: string;
  size: number;
  sha512: string;
}

/**
 * Fetches the signed envelope at `url` (at most 64 KiB), verifies a
 * signature by one of `publicKeys` over its exact bytes, then checks the
 * manifest: well-formed, for `appId` and `channel`, not expired, not below
 * the running version or the highest accepted one. Resolves with the update,
 * or `null` when the release is the running version; rejects with a
 * {@link HandoverError} for each failed check.
 */
export declare function checkForUpdate(options: CheckForUpdateOptions): Promise<Update | null>;

/**
 * Streams the update's archive to disk (resuming a partial download), hashed
 * as it is written and capped at its signed size, checks its SHA-512 and its
 * asar structure, and resolves with where it is.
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
 * Rejects with a {@link HandoverError} (`ERR_HANDOVER_OPTIONS`) when a path
 * is relative, or when the app's executable cannot be read (Windows).
 */
export declare function canSwapAsar(options?: SwapOptions): Promise<SwapCheck>;

/**
 * Starts `handover.exe` detached, with no standard streams and no window, and
 * resolves with its pid once it runs. Rejects with a {@link HandoverError}
 * before anything starts when an option is wrong, and when the helper cannot
 * be started.
 */
export declare function startHandover(options: HandoverOptions): Promise<number>;

/**
 * Checks with {@link canSwapAsar}, then on Windows starts `handover.exe` and
 * quits the app; on Linux and macOS swaps the archive itself, relaunches the
 * app and exits. Rejects with a {@link HandoverError}, the app still running
 * and nothing changed, when any step before the quit fails.
 */
export declare function quitAndHandover(options: QuitAndHandoverOptions): Promise<void>;
