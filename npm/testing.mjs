// The ESM entry of handover/testing: the CommonJS module's own functions.
import testing from './testing.js';

export const { createHandover, createWine } = testing;
