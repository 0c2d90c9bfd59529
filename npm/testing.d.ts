// handover/testing: the package over injected pieces, for an app's own tests
// of its update flow.
import type {
  canSwapAsar,
  checkForUpdate,
  createAutoUpdater,
  downloadUpdate,
  Fetch,
  helperPath,
  installOnQuit,
  cancelInstallOnQuit,
  lastUpdate,
  quitAndHandover,
  resetUpdateAttempts,
  startHandover,
  updateAttempts,
} from './index.js';

/** The part of Electron's `app` the launcher uses; a stand-in needs only this. */
export interface AppLike {
  isPackaged?: boolean;
  getVersion?(): string;
  getPath?(name: 'userData'): string;
  /** The running app's version, against which lastUpdate() checks an `updated` hand-over. */
  getVersion?(): string;
  quit(): void;
  exit(code?: number): void;
  relaunch(): void;
  on(event: 'before-quit' | 'will-quit', listener: (event: { preventDefault(): void; readonly defaultPrevented?: boolean }) => void): unknown;
  on(event: 'browser-window-created', listener: (event: unknown, window: WindowLike) => void): unknown;
  removeListener(event: 'before-quit' | 'will-quit' | 'browser-window-created', listener: (...args: any[]) => void): unknown;
}

/** A `BrowserWindow` as the launcher watches it: for its `session-end` (Windows). */
export interface WindowLike {
  on(event: 'session-end', listener: () => void): unknown;
  removeListener(event: 'session-end', listener: () => void): unknown;
}

/**
 * Electron's `powerMonitor`, as the package watches it: the launcher for its
 * `shutdown`, the auto-updater for its `resume`.
 */
export interface PowerMonitorLike {
  on(event: 'shutdown' | 'resume', listener: () => void): unknown;
  removeListener(event: 'shutdown' | 'resume', listener: () => void): unknown;
}

/** The part of a `ChildProcess` the launcher uses. */
export interface ChildProcessLike {
  readonly pid?: number;
  on(event: 'error', listener: (error: Error) => void): unknown;
  once(event: 'spawn', listener: () => void): unknown;
  unref(): void;
}

/** `child_process.spawn`, as the launcher calls it. */
export type SpawnLike = (
  file: string,
  args: readonly string[],
  options: { detached: true; stdio: 'ignore'; windowsHide: true },
) => ChildProcessLike;

/** Time: `now()` in milliseconds since the epoch, and timers. */
export interface ClockLike {
  now(): number;
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(timer: any): void;
}

/** Where the app lives. */
export interface AppPaths {
  /** `process.resourcesPath`; null: not a packaged app. */
  resourcesPath?: string | null;
  /** `process.execPath`. */
  execPath?: string;
  /** This package's folder, where `bin/handover.exe` is looked for last. */
  packageDir?: string;
}

/** Every piece is optional; what is left out is the real one. */
export interface HandoverSeams {
  platform?: 'win32' | 'linux' | 'darwin' | (string & {});
  /** `process.arch`: what a release's signed `target.arch` is compared with. */
  arch?: 'x64' | 'arm64' | 'ia32' | (string & {});
  paths?: AppPaths;
  app?: AppLike;
  spawn?: SpawnLike;
  fetch?: Fetch;
  /** Node's `fs` module, or one with the same functions (all paths go through it). */
  fs?: Record<string, any>;
  clock?: ClockLike;
  /** The default state folder of every call. */
  stateDir?: string;
  /** `process.env`. */
  env?: Record<string, string | undefined>;
  /** The app's process id (`process.pid`). */
  pid?: number;
  /** Electron's `powerMonitor`. */
  powerMonitor?: PowerMonitorLike;
  /** `BrowserWindow.getAllWindows`: the windows open now. */
  browserWindows?: () => readonly WindowLike[];
  /** `Math.random`: the auto-updater's jitter. */
  random?: () => number;
}

/** The package's functions, over the injected pieces. */
export interface Handover {
  helperPath: typeof helperPath;
  canSwapAsar: typeof canSwapAsar;
  startHandover: typeof startHandover;
  quitAndHandover: typeof quitAndHandover;
  installOnQuit: typeof installOnQuit;
  cancelInstallOnQuit: typeof cancelInstallOnQuit;
  lastUpdate: typeof lastUpdate;
  updateAttempts: typeof updateAttempts;
  resetUpdateAttempts: typeof resetUpdateAttempts;
  checkForUpdate: typeof checkForUpdate;
  downloadUpdate: typeof downloadUpdate;
  /** The auto-updater over these functions, the clock, `random` and `powerMonitor`. */
  createAutoUpdater: typeof createAutoUpdater;
}

export declare function createHandover(seams?: HandoverSeams): Handover;

export interface WineOptions {
  /** The wine program. Default: `'wine'`, found on `PATH`. */
  wine?: string;
  /** Added to the environment of every program started (say, `WINEPREFIX`). */
  env?: Record<string, string | undefined>;
}

/**
 * What a test needs to drive the real `handover.exe` under Wine: Wine's
 * mapping of its `Z:` drive onto the host's root, and the pieces to give
 * {@link createHandover} with `platform: 'win32'`.
 */
export interface Wine {
  /** What a program under (64-bit) Wine runs as: give both to {@link createHandover}. */
  platform: 'win32';
  arch: 'x64';
  /** An absolute host path as Wine names it: `/tmp/a b` is `Z:\tmp\a b`. */
  windowsPath(hostPath: string): string;
  /** The host path behind a `Z:\` path; any other path as it is. */
  hostPath(path: string): string;
  /** Node's `fs`, reaching the host file behind every `Z:\` path. */
  fs: Record<string, any>;
  /** `child_process.spawn`, starting the Windows program through wine. */
  spawn(file: string, args?: readonly string[], options?: Record<string, unknown>): ChildProcessLike;
}

export declare function createWine(options?: WineOptions): Wine;
