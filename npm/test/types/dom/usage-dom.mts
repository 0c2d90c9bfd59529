// With the DOM's types loaded, as in an Electron project: the global fetch,
// a fetch shaped like Electron's net.fetch, and an AbortController's signal
// fit the updater's options.
import { checkForUpdate, downloadUpdate } from 'handover';
import type { Fetch } from 'handover';

declare const net: {
  fetch(input: string | Request, init?: RequestInit & { bypassCustomProtocolHandlers?: boolean }): Promise<Response>;
};

export async function withDomTypes(stateDir: string): Promise<void> {
  const viaNet: Fetch = (url, init) => net.fetch(url, init);
  const update = await checkForUpdate({ url: 'https://updates.example.com/stable.json', publicKeys: ['ed25519:x'], appId: 'a', stateDir, fetch: viaNet });
  if (update === null) return;
  const controller = new AbortController();
  await downloadUpdate(update, { signal: controller.signal, fetch });
  // The console is a logger, as electron-log is.
  await downloadUpdate(update, { logger: console });
  // @ts-expect-error: a signal, not a controller
  await downloadUpdate(update, { signal: controller });
}
