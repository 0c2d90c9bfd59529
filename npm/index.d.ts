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

export interface QuitAndHandoverOptions extends HandoverOptions {
  /**
   * How the app ends once the helper runs (Windows): `'quit'` (the default)
   * calls `app.quit()`, which a `before-quit` handler can veto; `'exit'`
   * calls `app.exit(0)`, which nothing can.
   */
  quit?: 'quit' | 'exit';
}

/**
 * - `ERR_HANDOVER_OPTIONS`: a relative path, a missing new archive, a bad
 *   pid, an app executable that cannot be read.
 * - `ERR_HANDOVER_REFUSED`: the swap cannot work here; `reason` says why.
 * - `ERR_HANDOVER_START`: `handover.exe` could not be started (antivirus
 *   software or a policy that blocks programs, usually); `cause` is the
 *   system's error.
 * - `ERR_HANDOVER_SWAP`: the in-process swap (Linux, macOS) failed; `cause`
 *   is the system's error.
 * - `ERR_HANDOVER_NO_APP`: `quitAndHandover` was called outside the Electron
 *   main process.
 *
 * In every case nothing has changed and the app keeps running.
 */
export type HandoverErrorCode =
  | 'ERR_HANDOVER_OPTIONS'
  | 'ERR_HANDOVER_REFUSED'
  | 'ERR_HANDOVER_START'
  | 'ERR_HANDOVER_SWAP'
  | 'ERR_HANDOVER_NO_APP';

/** The errors the launcher rejects with. */
export interface HandoverError extends Error {
  code: HandoverErrorCode;
  /** With `ERR_HANDOVER_REFUSED`. */
  reason?: SwapRefusalReason;
  cause?: unknown;
}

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
