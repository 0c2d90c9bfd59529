// The ESM entry: the CommonJS module's own functions, not a second copy.
import launcher from './index.js';

export const {
  helperPath,
  canSwapAsar,
  startHandover,
  quitAndHandover,
  installOnQuit,
  cancelInstallOnQuit,
  lastUpdate,
  updateAttempts,
  resetUpdateAttempts,
  checkForUpdate,
  downloadUpdate,
  createAutoUpdater,
  HandoverError,
  isHandoverError,
} = launcher;
