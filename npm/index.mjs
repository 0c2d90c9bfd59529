// The ESM entry: the CommonJS module's own functions, not a second copy.
import launcher from './index.js';

export const {
  helperPath,
  canSwapAsar,
  startHandover,
  quitAndHandover,
  lastUpdate,
  updateAttempts,
  resetUpdateAttempts,
  checkForUpdate,
  downloadUpdate,
  HandoverError,
  isHandoverError,
} = launcher;
