// The ESM entry of handover/testing: the CommonJS module's own function.
import testing from './testing.js';

export const { createHandover } = testing;
